# What the Wine test scripts share: a private prefix and virtual display,
# both stopped at exit by their own process ids, and the checks' counters.
# Sourced after WORK (an absolute folder of the script's own) and BITS (64:
# the host's x86_64 Wine; 32: the i386 Wine of scripts/install-wine32.sh)
# are set.

export WINEPREFIX=$WORK/prefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
# Both Wines use the host's wineserver: the i386 one comes in the same version.
wineserver=/usr/lib/wine/wineserver64
if [ "$BITS" == 32 ]; then
  # The i386 Wine from its private root, run by qemu's user-mode emulator
  # through binfmt_misc; a 32-bit prefix, which runs no 64-bit program.
  root=${PATLINK_WINE32_ROOT:-/opt/patlink-wine32/root}
  export WINEARCH=win32 QEMU_LD_PREFIX=$root WINESERVER=$wineserver
  wine=$root/usr/lib/wine/wine
  # The 32-bit cases are never skipped quietly: whatever is missing fails the script.
  missing=
  if [ ! -x "$wine" ]; then
    missing="no i386 Wine at $root (scripts/install-wine32.sh, as root, puts it there)"
  elif ! "$wine" --version >/dev/null 2>&1; then
    missing="the i386 Wine does not start: $("$wine" --version 2>&1 | head -2)"
    if ! grep -qs enabled /proc/sys/fs/binfmt_misc/qemu-i386; then
      missing+=" (binfmt_misc has no qemu-i386 entry, which a reboot removes:"
      missing+=" scripts/install-wine32.sh binfmt, as root, registers it)"
    fi
  fi
  if [ -n "$missing" ]; then
    echo "FAILED: the 32-bit programs cannot run under Wine: $missing"
    exit 1
  fi
else
  export WINEARCH=win64
  wine=/usr/lib/wine/wine64
fi
drive_c=$WINEPREFIX/drive_c

passed=0
failed=0
xvfb_pid=

cleanup() {
  "$wineserver" -k 2>/dev/null
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; fi
}
trap cleanup EXIT

pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAILED: $1"; shift; for line in "$@"; do echo "    $line"; done; }
expect_eq() {  # what expected actual
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "actual:   $3"; fi
}
expect_contains() {  # what needle haystack
  if [[ "$3" == *"$2"* ]]; then pass "$1"; else fail "$1" "expected to contain: $2" "actual: $3"; fi
}
expect_lacks() {  # what needle haystack
  if [[ "$3" != *"$2"* ]]; then pass "$1"; else fail "$1" "expected not to contain: $2" "actual: $3"; fi
}
# The end of a script: the counts, and its exit code.
report() { echo "$passed passed, $failed failed"; [ "$failed" -eq 0 ]; }

# A virtual display of our own.
display_file=$WORK/display
Xvfb -displayfd 6 -nolisten tcp -screen 0 1024x768x24 6>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$display_file")

# Once per prefix: windows placed without a window manager's answer (else
# each waits 2-3.5 s for one), and a crash ends its process at once, so that
# a fault fails its case instead of hanging it on the crash dialog.
settings='REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Debugger"=-
'
# A new prefix of the x86_64 Wine is a copy of one made once per machine for
# this Wine and these settings (making one costs 15 s and more), kept as
# the Firebird builds are.
make_prefix() {
  local templates=${PATLINK_WINE_TEMPLATES:-${XDG_CACHE_HOME:-$HOME/.cache}/patlink-wine-prefixes}
  local key template
  key=$({ "$wine" --version; echo "$BITS"; printf '%s' "$settings"; } | sha256sum | cut -c1-16)
  template=$templates/win$BITS-$key
  mkdir -p "$templates"
  (
    flock 8
    if [ ! -f "$template/.complete" ]; then
      rm -rf "$template" "$template.new"
      mkdir -p "$template.new"
      export WINEPREFIX=$template.new
      "$wine" wineboot --init >/dev/null 2>&1
      printf '%s' "$settings" > "$template.new/settings.reg"
      "$wine" regedit /S "Z:${template//\//\\}.new\\settings.reg" >/dev/null 2>&1
      "$wineserver" -w
      [ -d "$template.new/drive_c/windows" ] && mv "$template.new" "$template" && touch "$template/.complete"
    fi
  ) 8>"$templates/win$BITS.lock"
  [ -f "$template/.complete" ] || { echo "FAILED: no Wine prefix could be made in $template.new"; exit 1; }
  rm -rf "$WINEPREFIX"
  cp -a "$template" "$WINEPREFIX"
}
# The i386 Wine makes its prefixes in place: a copy of its template once hung
# in its first start (wineboot finishing what the template's own had not).
make_prefix_in_place() {
  "$wine" wineboot --init >/dev/null 2>&1
  printf '%s' "$settings" > "$WORK/settings.reg"
  "$wine" regedit /S "Z:${WORK//\//\\}\\settings.reg" >/dev/null 2>&1
}
if [ ! -d "$drive_c/windows" ]; then
  if [ "$BITS" == 32 ]; then make_prefix_in_place; else make_prefix; fi
fi
"$wineserver" -p  # one server for all the runs of the script
"$wine" cmd /c exit >/dev/null 2>&1
