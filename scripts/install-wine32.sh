#!/usr/bin/env bash
# Test-only: what the tests need to run the 32-bit Windows programs on an
# x86_64 machine whose kernel runs no i386 programs. Never needed by
# scripts/demo.sh or a build. Idempotent; as root (or through sudo).
#
#   install-wine32.sh           everything below
#   install-wine32.sh binfmt    only the qemu registration (a reboot removes it)
#
# - qemu-user from the release's backports suite (the stable one spends about
#   50 s of processor time starting each Wine process), registered in
#   binfmt_misc for i386 programs as "qemu-i386";
# - the i686 Linux cross compiler, for the Unix halves of the test libraries;
# - an i386 Wine (the same version as the installed wine64, whose wineserver
#   it uses) and the i386 Firebird client, unpacked into a private root
#   (PATLINK_WINE32_ROOT) rather than installed: installing wine32:i386 would
#   upgrade about a hundred amd64 packages.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

base=${PATLINK_WINE32_BASE:-/opt/patlink-wine32}
root=${PATLINK_WINE32_ROOT:-$base/root}
binfmt=/proc/sys/fs/binfmt_misc
entry=qemu-i386
interpreter=$base/bin/i386-binfmt-P
. /etc/os-release
codename=$VERSION_CODENAME

die() { echo "install-wine32.sh: $*" >&2; exit 1; }

# A static i386 program that only exits with 0: whether i386 programs run.
i386_runs() {
  local probe
  probe=$(mktemp)
  # ELF header, one loadable segment at 0x08048000, then
  # mov eax,1; xor ebx,ebx; int 0x80.
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00' > "$probe"
  printf '\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08\x34\x00\x00\x00' >> "$probe"
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00' >> "$probe"
  printf '\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08' >> "$probe"
  printf '\x00\x80\x04\x08\x5d\x00\x00\x00\x5d\x00\x00\x00\x05\x00\x00\x00' >> "$probe"
  printf '\x00\x10\x00\x00\xb8\x01\x00\x00\x00\x31\xdb\xcd\x80' >> "$probe"
  chmod +x "$probe"
  local rc=0
  "$probe" 2>/dev/null || rc=$?
  rm -f "$probe"
  return "$rc"
}

register_binfmt() {
  if [ ! -e "$binfmt/register" ]; then
    $SUDO mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
      die "binfmt_misc cannot be mounted at $binfmt: this machine cannot run the 32-bit Windows programs"
  fi
  if [ -e "$binfmt/$entry" ]; then
    grep -qx enabled "$binfmt/$entry" || echo 1 | $SUDO tee "$binfmt/$entry" >/dev/null
  elif ! i386_runs; then
    [ -x /usr/bin/qemu-i386 ] || die "qemu-i386 is not installed (run scripts/install-wine32.sh)"
    # P keeps argv[0], which qemu reads from the interpreter's -binfmt-P
    # name; F opens the interpreter now, so that it is found in any root.
    $SUDO mkdir -p "$(dirname "$interpreter")"
    $SUDO ln -sfn /usr/bin/qemu-i386 "$interpreter"
    printf ':%s:M::%s:%s:%s:POF' "$entry" \
      '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00' \
      '\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' \
      "$interpreter" | $SUDO tee "$binfmt/register" >/dev/null ||
      die "cannot register $entry in binfmt_misc (not root?)"
  fi
  # The kernel runs them itself, or through the entry.
  i386_runs || die "i386 programs still do not run (binfmt_misc entry $entry: $(tr '\n' ' ' < "$binfmt/$entry" 2>/dev/null))"
}

if [ "${1:-}" == binfmt ]; then register_binfmt; exit 0; fi

# --- the backports suite, derived from the machine's own Debian entry ---------
. "$(dirname "$0")/debian-entry.sh"
# Its URIs and keyring, with the suite <codename>-backports; not the security
# suite's entry; nothing added if some entry already names backports.
add_backports() {
  local files=() file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] && files+=("$file")
  done
  if grep -hv '^\s*#' "${files[@]}" | grep -Eq "(^|[[:space:]])$codename-backports([[:space:]]|$)"; then
    return
  fi
  local uris signed
  IFS="|" read -r uris signed < <(debian_entry "$codename") || true
  [ -n "$uris" ] || die "no Debian source entry for $codename found to derive $codename-backports from"
  {
    echo "Types: deb"
    echo "URIs: $uris"
    echo "Suites: $codename-backports"
    echo "Components: main"
    [ "$signed" != - ] && echo "Signed-By: $signed"
  } | $SUDO tee /etc/apt/sources.list.d/patlink-backports.sources >/dev/null
}

add_backports
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386  # installs nothing by itself
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "qemu-user/$codename-backports" \
  gcc-i686-linux-gnu g++-i686-linux-gnu libc6-dev-i386-cross libz-mingw-w64

register_binfmt

# --- the private i386 root -------------------------------------------------------
wine_version=$(dpkg-query -W -f '${Version}' wine64)
# The packages an install of wine32:i386 (pinned to wine64's version: the
# wineserver protocol must match) and libfbclient2:i386 would bring, and the
# X client libraries Wine loads at run time: the i386 and arch-all ones.
wanted=$(apt-get install -s --no-install-recommends "wine32:i386=$wine_version" libfbclient2:i386 \
    libxcursor1:i386 libxi6:i386 libxrandr2:i386 libxrender1:i386 libxinerama1:i386 \
    libxcomposite1:i386 libxfixes3:i386 libxxf86vm1:i386 |
  sed -n 's/^Inst \([^ ]*\) \(\[[^]]*\] \)\?(\([^ ]*\) .*\[\(i386\|all\)\])\( \[[^]]*\]\)\?$/\1=\3/p' | sort)
[ -n "$wanted" ] || die "apt-get found no i386 packages for wine32:i386=$wine_version"

if [ "$(cat "$root/.packages" 2>/dev/null)" != "$wanted" ]; then
  debs=$(mktemp -d)
  (cd "$debs" && apt-get download -q $wanted)
  $SUDO rm -rf "$root"
  $SUDO mkdir -p "$root/etc"
  for deb in "$debs"/*.deb; do $SUDO dpkg-deb -x "$deb" "$root"; done
  rm -rf "$debs"
  # What the packages' own scripts would have done: the library cache ...
  echo 'include /etc/ld.so.conf.d/*.conf' | $SUDO tee "$root/etc/ld.so.conf" >/dev/null
  $SUDO ldconfig -r "$root"
  # ... and the builtin zlib1.dll, without which user32.dll does not load.
  zlib=/usr/i686-w64-mingw32/lib/zlib1.dll
  out=$root/usr/lib/i386-linux-gnu/wine/i386-windows/zlib1.dll
  { head -c 64 "$zlib"; printf 'Wine builtin DLL'; printf '\0%.0s' $(seq 16); tail -c +97 "$zlib"; } |
    $SUDO tee "$out" >/dev/null
  printf '%s\n' "$wanted" | $SUDO tee "$root/.packages" >/dev/null
fi

QEMU_LD_PREFIX=$root "$root/usr/lib/wine/wine" --version >/dev/null ||
  die "the i386 Wine in $root does not start"
echo "i386 Wine in $root: $(QEMU_LD_PREFIX=$root "$root/usr/lib/wine/wine" --version)"
