# What the Wine test scripts share: a private prefix and virtual display,
# both stopped at exit by their own process ids, and the checks' counters.
# Sourced after WORK (an absolute folder of the script's own) is set.

export WINEPREFIX=$WORK/prefix WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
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

if [ ! -d "$drive_c/windows" ]; then "$wine" wineboot --init >/dev/null 2>&1; fi
"$wineserver" -p  # one server for all the runs of the script
"$wine" cmd /c exit >/dev/null 2>&1
