#!/usr/bin/env bash
# Test-only: a Firebird release that Debian does not package (2.5, 5.0),
# built from the official source into a private prefix, for the tests that
# run against that server and with that client.
#
#   build-firebird.sh VERSION [TARBALL|FOLDER] [--prefix]
#
# With --prefix it only prints the prefix it would build, and builds nothing.
# Prints the prefix on its last line. The result is kept on the machine,
# keyed by the checksum of the tarball (or of the folder's files), and a
# complete one is used again without building. Where PATLINK_FIREBIRD_ARCHIVES
# names a folder holding this very prefix already built (PREFIX-NAME.tar.xz,
# listed in the folder's SHA256SUMS), it is unpacked instead of built. Without a tarball or folder,
# the release tag is cloned from the official repository where the network
# allows. Nothing is installed into the system: the release's own installer
# never runs; its build-root step lays out the tree, which is copied.
set -euo pipefail

version=${1:?VERSION (2.5.9 or 5.0.4)}
source=${2:-}
base=${PATLINK_FIREBIRD_BUILDS:-/opt/patlink-firebird-builds}
jobs=$(nproc)

die() { echo "build-firebird.sh: $*" >&2; exit 1; }

case $version in
  2.5.*) tag=R${version//./_} ;;
  5.0.*) tag=v$version ;;
  *) die "no build recipe for Firebird $version" ;;
esac

mkdir -p "$base"
work=$(mktemp -d "$base/work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tree under $work/src, and the key it is cached by.
if [ -z "$source" ]; then
  git clone -q --depth 1 --branch "$tag" https://github.com/FirebirdSQL/firebird.git "$work/src" \
    || die "no source given for $version, and the official repository could not be cloned"
  key=git-$(git -C "$work/src" rev-parse HEAD)
elif [ -f "$source" ]; then
  key=$(sha256sum "$source" | cut -c1-16)
elif [ -d "$source" ]; then
  key=dir-$(cd "$source" && find . -type f ! -path './.git/*' -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -c1-16)
else
  die "$source is neither a tarball nor a folder"
fi

# A change to what the recipe below builds changes the release's suffix,
# so that a machine's earlier build is not taken for it.
case $version in
  2.5.*) recipe=-r2 ;;
  *) recipe= ;;
esac
prefix=$base/$version-$key$recipe
if [ "${3:-}" = --prefix ]; then echo "$prefix"; exit 0; fi
if [ -f "$prefix/.complete" ]; then
  echo "Firebird $version in $prefix: present"
  echo "$prefix"
  exit 0
fi

# One build of a release at a time on the machine.
exec 9>"$base/$version-$key.lock"
flock 9
if [ -f "$prefix/.complete" ]; then echo "$prefix"; exit 0; fi

# A tree that this recipe built elsewhere: only under the same name, hence
# the same version, source and recipe, and only when its checksum holds.
archives=${PATLINK_FIREBIRD_ARCHIVES:-}
archive=$(basename "$prefix").tar.xz
if [ -n "$archives" ] && [ -f "$archives/$archive" ]; then
  if (cd "$archives" && grep " $archive\$" SHA256SUMS | sha256sum -c --quiet -); then
    rm -rf "$prefix"
    tar -xJf "$archives/$archive" -C "$work"
    if [ -f "$work/$(basename "$prefix")/.complete" ]; then
      mv "$work/$(basename "$prefix")" "$prefix"
      echo "Firebird $version in $prefix: unpacked from $archives/$archive"
      echo "$prefix"
      exit 0
    fi
    echo "build-firebird.sh: $archive holds no complete tree; building from source" >&2
  else
    echo "build-firebird.sh: $archive does not match its checksum; building from source" >&2
  fi
fi

if [ -f "$source" ]; then
  mkdir "$work/src"
  tar -xf "$source" -C "$work/src" --strip-components=1
elif [ -d "$source" ]; then
  cp -a "$source" "$work/src"
fi
cd "$work/src"
[ -f autogen.sh ] || die "no autogen.sh in the tree of $version"

log=$work/build.log
echo "Firebird $version: building into $prefix (log: $log while it runs)"
fail() { tail -n 40 "$log" >&2; die "$1 failed for $version"; }

case $version in
  2.5.*)
    # gcc 12 compiles the bundled ICU 3.0 as C++17, where two narrowing
    # conversions are errors: the flags are unsigned, and the collation
    # ranges' values are cast to the field they fill.
    sed -i 's/typedef le_int32 ScriptFlags;/typedef le_uint32 ScriptFlags;/' \
      extern/icu/source/layout/IndicReordering.h
    sed -i 's/UCOL_SPECIAL_FLAG | (\([A-Z_]*\) << 24)/(int32_t)(UCOL_SPECIAL_FLAG | (\1 << 24))/' \
      extern/icu/source/tools/genuca/genuca.cpp
    # Before a thread posts an error, 2.5 asks with pthread_kill(T, 0)
    # whether each thread T that posted one before still lives; today's
    # glibc faults on a thread that has ended, and that ends the server (or
    # a client) at its next error, such as an attach to a dropped database.
    # Buffers are then only re-used by a thread of the same id.
    grep -q 'if (pthread_kill((pthread_t)thread, 0) == ESRCH)' src/common/fb_exception.cpp ||
      die "the thread check of src/common/fb_exception.cpp is not where 2.5.9 has it"
    sed -i 's/if (pthread_kill((pthread_t)thread, 0) == ESRCH)/if (false)/' src/common/fb_exception.cpp
    options=(--enable-superserver --with-system-editline)
    ;;
  5.0.*)
    options=(--enable-binreloc --with-system-editline)
    ;;
esac

NOCONFIGURE=1 ./autogen.sh >"$log" 2>&1 || fail autogen
./configure --prefix="$prefix" "${options[@]}" >>"$log" 2>&1 || fail configure
# The 2.5 makefiles are not always safe in parallel: what one pass leaves,
# a second one at one job finishes.
make -j"$jobs" >>"$log" 2>&1 || make >>"$log" 2>&1 || fail make
make -C gen -f Makefile.install buildRoot >>"$log" 2>&1 || fail "the build-root step"

rm -rf "$prefix"
mkdir -p "$prefix"
cp -a "gen/buildroot$prefix/." "$prefix/"
[ -x "$prefix/bin/fbserver" ] || [ -x "$prefix/bin/firebird" ] || die "no server in $prefix/bin"
date -u +%FT%TZ > "$prefix/.complete"
echo "Firebird $version in $prefix: $(du -sh "$prefix" | cut -f1)"
echo "$prefix"
