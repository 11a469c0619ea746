#!/usr/bin/env bash
# Builds the release again from a copy of the same sources in other folders
# and compares its programs and zip with the build's own, byte for byte: no
# time and no folder may tell two builds apart. The MSI packages are compared
# by their tables and streams: wixl gives each package a random package code
# and its build time in the summary information, which is all that may differ. The copy is a clone of the
# commit with the work tree's uncommitted changes and new files laid over it,
# so that it carries the same version ("-dirty" included). Only the release
# is built there: no tests, no Linux programs.
#
#   reproducible.sh SOURCE_DIR BUILD_DIR ARCHIVE WORK_DIR
set -uo pipefail
source=$(realpath "$1")
build=$(realpath "$2")
archive=$(realpath "$3")
work=$4
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
copy=$work/elsewhere/source
again=$work/elsewhere/build
started=$(date +%s)

if ! commit=$(git -C "$source" rev-parse HEAD 2>/dev/null); then
  echo "FAILED: $source is no git work tree; the copy needs its commit"
  exit 1
fi
git clone -q --shared --no-checkout "$source" "$copy" &&
  git -C "$copy" checkout -q --detach "$commit" || exit 1
git -C "$source" diff HEAD --binary | git -C "$copy" apply --allow-empty || exit 1
git -C "$source" ls-files -z --others --exclude-standard | (cd "$source" && xargs -0r cp --parents -t "$copy") || exit 1

# The main build's settings that reach the Windows programs.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
settings=(-G "$(cached CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DPATLINK_BUILD_TESTS=OFF)
for name in PATLINK_COMPANY_NAME PATLINK_IBASE_H PATLINK_UNICODE_DATA_DIR PATLINK_CLDR_DIR \
            PATLINK_SIGNING_CERT PATLINK_SIGNING_KEY PATLINK_SIGNING_PASSWORD_FILE PATLINK_SIGNING_CA_FILE; do
  settings+=("-D$name=$(cached "$name")")
done
if ! cmake -S "$copy" -B "$again" "${settings[@]}" > "$work/configure.log" 2>&1 ||
   ! cmake --build "$again" -j2 --target windows-zip windows-msi > "$work/build.log" 2>&1; then
  echo "FAILED: the second build failed; see $work/configure.log and $work/build.log"
  tail -20 "$work/build.log" 2>/dev/null
  exit 1
fi
echo "second build: $(( $(date +%s) - started )) s"

failures=0
compare() {  # what first second
  if cmp -s "$2" "$3"; then
    echo "ok: $1 the same"
  else
    failures=$((failures + 1))
    echo "FAILED: $1 differs: $2 and $3"
    echo "    first differing bytes (offset, octal values):"
    cmp -l "$2" "$3" 2>&1 | head -5 | sed 's/^/    /'
  fi
}
for folder in win32 win64; do
  for program in patlink patlink-local patlink-check; do
    file=$folder/$program.exe
    compare "$file" "$build/release/$file" "$again/release/$file"
    # What would differ in a build elsewhere: either build's folders.
    for path in "$source" "$build" "$copy" "$again"; do
      if grep -qaF "$path" "$build/release/$file" "$again/release/$file"; then
        failures=$((failures + 1))
        echo "FAILED: $file holds the folder $path"
      fi
    done
  done
done
compare "$(basename "$archive")" "$archive" "$again/$(basename "$archive")"
for arch in x64 x86; do
  msi=$(basename "$archive" -windows.zip)-$arch.msi
  for side in first second; do
    from=$build/$msi
    [ "$side" == second ] && from=$again/$msi
    mkdir -p "$work/tables/$side/$arch"
    (cd "$work/tables/$side/$arch" && msidump -t -s "$from" > /dev/null) || {
      failures=$((failures + 1)); echo "FAILED: msidump could not read $from"; }
    # The package code (9) and the times (12, 13), here and in their stream.
    rm -f "$work/tables/$side/$arch/_Streams/"*SummaryInformation
    sed -i -E '/^(9|12|13)\t/d' "$work/tables/$side/$arch/_SummaryInformation.idt"
  done
  if diff -r "$work/tables/first/$arch" "$work/tables/second/$arch" > "$work/tables/$arch.diff"; then
    echo "ok: $msi the same tables and streams ($(ls "$work/tables/first/$arch" | wc -l) entries)"
  else
    failures=$((failures + 1))
    echo "FAILED: $msi differs:"; head -20 "$work/tables/$arch.diff" | sed 's/^/    /'
  fi
done

if [ "$failures" == 0 ]; then
  rm -rf "$work/elsewhere"
  echo "all the same ($(( $(date +%s) - started )) s)"
  exit 0
fi
echo "$failures difference(s); the second build stays in $again"
echo "(a build older than the work tree's changes differs too: build it again first)"
exit 1
