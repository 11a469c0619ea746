#!/usr/bin/env bash
# Test-only: Firebird 4.0 server and client from Debian's next release,
# unpacked into a private root (PATLINK_FIREBIRD4_ROOT) rather than installed,
# for the tests that run against a Firebird 4 server and with its client.
# Programs from the root run through the root's own dynamic loader; nothing
# of it is installed into the system, and the machine's apt sources and
# state stay as they are: the next release's package lists live in a private
# apt state beside the root. Idempotent: a complete root is kept, and nothing
# is downloaded again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
cd "$(dirname "$0")"

base=${PATLINK_FIREBIRD4_BASE:-/opt/patlink-firebird4}
root=${PATLINK_FIREBIRD4_ROOT:-$base/root}
suite=trixie
packages="firebird4.0-server firebird4.0-server-core firebird4.0-common firebird4.0-utils libfbclient2"

die() { echo "install-firebird4.sh: $*" >&2; exit 1; }

if [ -s "$root/.packages" ] && [ -x "$root/usr/lib/firebird/4.0/bin/firebird" ]; then
  echo "Firebird 4 in $root: present"
  exit 0
fi

. ./debian-entry.sh
. /etc/os-release
IFS='|' read -r uris signed < <(debian_entry "$VERSION_CODENAME")
[ -n "${uris:-}" ] || die "no Debian source entry for $VERSION_CODENAME found to derive $suite from"

# The private apt state: the machine's entry with the suite changed, its own
# lists and cache, and an empty status, so that the dependencies are those
# of an empty system (the root's own libc included).
state=$base/apt
mkdir -p "$state/preferences.d" "$state/sources.list.d" "$state/lists/partial" "$state/cache/archives/partial"
{
  echo "Types: deb"
  echo "URIs: $uris"
  echo "Suites: $suite"
  echo "Components: main"
  if [ "$signed" != - ]; then echo "Signed-By: $signed"; fi
} > "$state/sources.list.d/$suite.sources"
: > "$state/status"
apt_private() {
  apt-get -q -o APT::Sandbox::User=root -o Dir::Etc::sourcelist=/dev/null -o Dir::Etc::sourceparts="$state/sources.list.d" \
    -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache" -o Dir::State::status="$state/status" \
    -o Dir::Etc::preferences=/dev/null -o Dir::Etc::preferencesparts="$state/preferences.d" \
    -o APT::Architecture=amd64 -o APT::Architectures::=amd64 -o APT::Install-Recommends=false \
    -o Debug::NoLocking=true "$@"
}
apt_private update

# What an install of the packages would bring onto an empty system, but for
# what only the packages' own install scripts use, which never run here.
scripts_only='^(adduser|base-passwd|debconf|firebird4\.0-common-doc|init-system-helpers|libaudit.*|libdb5\.3.*|libdebconfclient0|libgdbm.*|libpam.*|libperl.*|libsemanage.*|libsepol.*|login\.defs|passwd|perl|perl-base|perl-modules-.*)='
wanted=$(apt_private install -s $packages |
  sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*\[\(amd64\|all\)\])\( \[[^]]*\]\)\?$/\1=\2/p' |
  grep -Ev "$scripts_only" | sort)
[ -n "$wanted" ] || die "apt-get found no packages for $packages in $suite"

debs=$base/debs
rm -rf "$debs"
mkdir -p "$debs"
(cd "$debs" && apt_private download $wanted)
rm -rf "$root"
mkdir -p "$root"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
rm -rf "$debs"
# Links to absolute paths (/etc/firebird/4.0/firebird.conf ...) lead to the
# same path inside the root, as they would on the system it was made for.
find "$root" -type l -lname '/*' -print0 | while IFS= read -r -d '' link; do
  ln -sfnr "$root$(readlink "$link")" "$link"
done
[ -x "$root/usr/lib/firebird/4.0/bin/firebird" ] || die "no server in $root/usr/lib/firebird/4.0/bin"
printf '%s\n' "$wanted" > "$root/.packages"
echo "Firebird 4 in $root: $(grep -c . "$root/.packages") packages, $(du -sh "$root" | cut -f1)"
