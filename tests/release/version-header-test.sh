#!/usr/bin/env bash
# cmake/version.cmake on small repositories of its own: the commit, "-dirty"
# for changed tracked files only, "+unknown" where the source is no work tree
# of its own, the commit's time, and a header left untouched when its text
# would not change (so that a build with nothing changed rebuilds nothing).
#
#   version-header-test.sh VERSION_CMAKE
set -uo pipefail
script=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

write_header() {  # SOURCE_DIR [env...]: prints the header's two defines
  env "${@:2}" cmake -DSOURCE_DIR="$1" -DPROJECT_VERSION=9.8.7 -DOUTPUT="$tmp/out.h" -P "$script" >/dev/null &&
    sed -n 's/^#define PATLINK_\(VERSION\|SOURCE_DATE_EPOCH\) //p' "$tmp/out.h" | tr -d '"' | tr '\n' ' '
}
expect() {  # what expected actual
  if [ "$2" == "$3" ]; then echo "ok: $1"; else echo "FAILED: $1: expected '$2', got '$3'"; failures=$((failures + 1)); fi
}

repo=$tmp/repo
git init -q "$repo"
echo one > "$repo/tracked.txt"
git -C "$repo" add tracked.txt
GIT_COMMITTER_DATE="@1700000000 +0000" git -C "$repo" -c user.name=t -c user.email=t@t \
  commit -q -m one --date="@1600000000 +0000"
short=$(git -C "$repo" rev-parse --short=7 HEAD)
mkdir -p "$repo/sub" "$tmp/plain"

# Each case: what, a change to the tree, and the header's version and epoch.
cases=(
  "a clean work tree|:|9.8.7+g$short 1700000000"
  "an untracked file is no change|echo x > $repo/untracked.txt|9.8.7+g$short 1700000000"
  "a changed tracked file|echo two > $repo/tracked.txt|9.8.7+g$short-dirty 1700000000"
  "a staged change|git -C $repo add tracked.txt|9.8.7+g$short-dirty 1700000000"
  "committed again: clean, with the new commit's time|GIT_COMMITTER_DATE='@1700000100 +0000' git -C $repo -c user.name=t -c user.email=t@t commit -q -m two|NEW 1700000100"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r what change expected <<< "$entry"
  eval "$change"
  expected=${expected/NEW/9.8.7+g$(git -C "$repo" rev-parse --short=7 HEAD)}
  expect "$what" "$expected " "$(write_header "$repo")"
done
expect "no git: unknown, no time" "9.8.7+unknown 0 " "$(write_header "$tmp/plain")"
expect "a folder inside another repository is not its commit" "9.8.7+unknown 0 " "$(write_header "$repo/sub")"
expect "SOURCE_DATE_EPOCH given wins" "9.8.7+g$(git -C "$repo" rev-parse --short=7 HEAD) 1234567890 " \
  "$(write_header "$repo" SOURCE_DATE_EPOCH=1234567890)"

# The same text again: the file is not written.
write_header "$repo" >/dev/null
touch -d @1000000000 "$tmp/out.h"
write_header "$repo" >/dev/null
expect "an unchanged header keeps its time" 1000000000 "$(stat -c %Y "$tmp/out.h")"
echo three > "$repo/tracked.txt"
write_header "$repo" >/dev/null
expect "a changed one is written" yes "$([ "$(stat -c %Y "$tmp/out.h")" -gt 1000000000 ] && echo yes || echo no)"

[ "$failures" == 0 ] && echo "all as expected" || echo "$failures failed"
[ "$failures" == 0 ]
