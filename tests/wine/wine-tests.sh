#!/usr/bin/env bash
# The Windows programs of one build under Wine, with a virtual display:
# command line, configuration failure box, missing client library, the
# hand-off against the Windows perimetry stand-in and, given the test-only
# client library bridge and a private Firebird server (FIREBIRD), whole runs
# against the real database. BITS 64: the x86_64 build under the host's
# Wine; 32: the i686 build under the i386 Wine (wine-harness.sh).
#
#   wine-tests.sh BITS WINDOWS_BUILD_DIR WORK_DIR [BRIDGE_UNIX_SO [FAULT_CLIENT_DIR]]
set -uo pipefail

bits=$1
win=$(realpath "$2")
work=$3
bridge_so=${4:-}
faults=${5:-}
mkdir -p "$work"
work=$(realpath "$work")

WORK=$work BITS=$bits
source "$(dirname "$0")/wine-harness.sh"
if [ "$bits" == 64 ]; then
  arch=x86_64 libraries="gds32.dll, fbclient.dll or ibclient64.dll"
else
  arch=i386 libraries="gds32.dll or fbclient.dll"
fi
for built in "$bridge_so" "$faults"; do
  if [ -n "$built" ] && [ ! -e "$built" ]; then
    echo "FAILED: $built was not built (for the 32-bit programs it needs i686-linux-gnu-g++ and the"
    echo "    i386 root of scripts/install-wine32.sh when cmake configures the build)"
    exit 1
  fi
done
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }
perimeter=$drive_c/AUTOMATED_PERIMETER
config=$drive_c/V_ZADEVAVAD

# What the program wrote with OutputDebugStringA during one run.
# Wine prints about 300 characters of a line, then "...".
traced() {
  grep -a "OutputDebugStringA" |
    sed 's/.*OutputDebugStringA "\(.*\)\\n"$/\1/; s/.*OutputDebugStringA "\(.*\)"\.\.\.$/\1/; s/\\"/"/g; s/\\\\/\\/g'
}
# What a run writes to the event log, as Wine prints it: the ReportEventA
# calls (fixme:advapi) and the string ReportEventW receives (warn: or
# err:eventlog, cut after about 300 characters with "...").
debug_channels=warn+debugstr,warn+eventlog
# The run history, and how many lines it held before the last run.
history=$drive_c/ProgramData/patlink/runs.log
history_lines() { cat "$history" 2>/dev/null | wc -l; }
history_before=0
expect_history() {  # what words: the last run added one line, holding the words
  expect_eq "$1: one run history line" $((history_before + 1)) "$(history_lines)"
  expect_contains "$1: ... saying \"$2\"" "$2" "$(tail -n 1 "$history" 2>/dev/null | tr -d '\r')"
}
run_traced() {  # runs a command line; sets $trace, $rc and $out
  history_before=$(history_lines)
  out=$(WINEDEBUG=$debug_channels "$wine" "$win/probe.exe" run "$1" 2>&1)
  rc=$?
  trace=$(printf '%s\n' "$out" | traced)
}
# The run's trace lines still escaped as Wine prints them, joined as an
# entry joins them.
escaped_trace() {
  grep -a "OutputDebugStringA" | sed 's/.*OutputDebugStringA "\(.*\)\\n"$/\1/; s/.*OutputDebugStringA "\(.*\)"\.\.\.$/\1/' |
    awk '{ printf "%s%s", (NR > 1 ? "\\r\\n" : ""), $0 }'
}
# Each entry: "TYPE whole TEXT" or "TYPE cut TEXT", TYPE warn or err.
entries() {
  sed -nE 's/^[0-9a-f]+:(warn|err):eventlog:ReportEventW L"(.*)"\.\.\.$/\1 cut \2/p; t
           s/^[0-9a-f]+:(warn|err):eventlog:ReportEventW L"(.*)"$/\1 whole \2/p'
}
expect_entry() {  # what type id [output]: one entry of the type and message ID, its text the run's trace
  local output=${4:-$out} entry text whole
  expect_eq "$1: one event log entry" 1 "$(grep -ac ':advapi:ReportEventA (' <<< "$output")"
  # ReportEventA (source,type,category,ID,...), each in hexadecimal.
  expect_eq "$1: ... with message ID $3" "$3" \
    "$(sed -nE 's/^[0-9a-f]+:fixme:advapi:ReportEventA \([^,]*,[^,]*,[^,]*,0x([0-9a-f]+),.*/\1/p' <<< "$output" |
       xargs -I{} printf '%d\n' 0x{})"
  entry=$(entries <<< "$output")
  whole=$(escaped_trace <<< "$output")
  expect_eq "$1: ... of type $2" "$2" "${entry%% *}"
  text=${entry#* }
  if [ "${text%% *}" == cut ]; then
    text=${text#cut }
    if [ -n "$text" ] && [[ "$whole" == "$text"* ]]; then pass "$1: ... holding the trace"
    else fail "$1: ... holding the trace" "entry: $text" "trace: $whole"; fi
  else
    expect_eq "$1: ... holding the trace" "$whole" "${text#whole }"
  fi
}
expect_no_entry() {  # what
  expect_eq "$1: no event log entry" 0 "$(grep -ac ':advapi:ReportEventA (' <<< "$out")"
}

stop_standins() {  # by the process ids they logged
  local pid
  for pid in $(sed -n 's/^start pid=\([0-9]*\) .*/\1/p' "$perimeter/perimeter-standin.log" 2>/dev/null); do
    "$wine" "$win/probe.exe" kill "$pid" >/dev/null 2>&1
  done
}
reset_perimeter() {
  stop_standins
  rm -rf "$perimeter"; mkdir -p "$perimeter"
}
orders() { printf '%s\n' "$@" lifetime_s=30 > "$perimeter/perimeter-standin.cfg"; }
install_standin() { cp "$win/perimeter-standin.exe" "$perimeter/perimeter.exe"; }
start_standin() {  # as an application already running
  # Until its window is there: a Wine process can take many seconds to
  # start on a loaded machine, and a run before then would find none. A
  # start that never even wrote its log is the harness's, not the case's:
  # tried once more.
  for attempt in 1 2; do
    (cd "$perimeter" && "$wine" "$win/perimeter-standin.exe" >/dev/null 2>&1 &)
    for _ in $(seq 600); do { tr -d '\r' < "$perimeter/perimeter-standin.log"; } 2>/dev/null | grep -qx window && return; sleep 0.1; done
    [ -e "$perimeter/perimeter-standin.log" ] && break
  done
  echo "the stand-in made no window; its log: $(tr -d '\r' < "$perimeter/perimeter-standin.log" 2>&1 | tr '\n' ' ')"
}
messages() { grep -a '^message ' "$perimeter/perimeter-standin.log" 2>/dev/null | tr -d '\r' | sed 's/^message //'; }
standin_log=$perimeter/perimeter-standin.log
starts() { grep -c '^start' "$standin_log"; }
# How many times slower than the cases' times assume this Wine starts a
# program now, 1 to 8: the slower of two starts of the probe, a second each.
# It stretches those times, and, through PATLINK_TEST_TIME_SCALE, the test
# programs' bounds (patlink-short-bounds.exe, patlink-slow-start.exe, the
# probe's slow start), so that a loaded or emulated machine runs the same
# cases in proportion.
measure_time_scale() {
  local slowest=0 began took
  for _ in 1 2; do
    began=$(date +%s%N)
    "$wine" "$win/probe.exe" running >/dev/null 2>&1
    took=$(( ($(date +%s%N) - began) / 1000000 ))
    [ "$took" -gt "$slowest" ] && slowest=$took
  done
  scale=$(( slowest / 1000 + 1 ))
  [ "$scale" -gt 8 ] && scale=8
  export PATLINK_TEST_TIME_SCALE=$scale
  echo "time scale $scale (a start took $slowest ms)"
}
handoff() { "$wine" "$win/probe.exe" handoff "$@" 2>/dev/null | tr -d '\r'; }

rm -rf "$config"
# The build's version, which the first trace line of every run names.
version=$(sed -n 's/^#define PATLINK_VERSION "\(.*\)"$/\1/p' "${PATLINK_VERSION_HEADER:-/dev/null}")

# PATLINK_WINE_CASES: all (the default); programs: the cases without a
# database (command line, configuration, hand-off); database: the whole runs
# against it; main: only the main whole runs (new and known patients,
# dialect 1, a registration racing another workstation's), as for another
# release's client behind the bridge, whose folder
# PATLINK_BRIDGE_LIBRARY_PATH names.
cases=${PATLINK_WINE_CASES:-all}
client_path=${PATLINK_BRIDGE_LIBRARY_PATH:-}
if [ "$cases" == all ] || [ "$cases" == programs ]; then

# --- command line and the run without a client library ---------------------
run_traced 'patlink.exe Novak Jan 05031950 X1'
expect_eq "patlink ends with 0 without a client library" 0 "$rc"
expect_eq "the first trace line names the version and bitness" "patlink: version $version ($bits-bit)" "$(head -1 <<< "$trace")"
expect_entry "no client library" warn 4
expect_history "no client library" " client-missing id=- registered=no differ=no"
expect_contains "the missing library is traced with every name tried" \
  "No client library loads: $libraries (gds32.dll: " "$trace"
expect_contains "... and that none lies anywhere" "; None of $libraries is in the programs' folder" "$trace"
run_traced 'patlink-local.exe Novak Jan 05031950 X1'
expect_eq "patlink-local ends with 0 without a client library" 0 "$rc"

# A client library (a stub of this width) only in the current folder, which
# the records software chooses and its user may write to, is never loaded;
# on the PATH it is (and then lacks the client's entry points). Wine prints
# about 300 characters of a trace line: the folders' names are short.
if [ "$bits" == 64 ]; then other=32; else other=64; fi
stub=$win/gds32-${bits}bit/gds32.dll other_stub=$(dirname "$win")/win$other/gds32-${other}bit/gds32.dll
# In folders on drive C: with short names, so that no trace line is cut
# before its end, wherever the checkout lies.
rm -rf "$drive_c/cwd" "$drive_c/path" "$drive_c/other"; mkdir -p "$drive_c/cwd" "$drive_c/path" "$drive_c/other"
cp "$stub" "$drive_c/cwd/"; cp "$stub" "$drive_c/path/"; cp "$other_stub" "$drive_c/other/"
for program in patlink.exe patlink-local.exe; do
  pushd "$drive_c/cwd" >/dev/null
  run_traced "$program Novak Jan 05031950 X1"
  popd >/dev/null
  expect_lacks "$program: a gds32.dll only in the current folder is not loaded" "Entry point" "$trace"
  expect_contains "$program: ... the trace says where it lies, and that it is never loaded from there" \
    "a $bits-bit gds32.dll is in C:\cwd, the current folder, which the programs never" "$trace"
done
WINEPATH="C:\path" run_traced 'patlink.exe Novak Jan 05031950 X1'
expect_contains "a gds32.dll on the PATH is loaded" "Entry point isc_database_info not found in gds32.dll" "$trace"
# A client of the other width: what lies where, and how wide it is (the
# advice that follows is the check's, tested in check-tests.sh).
WINEPATH="C:\other" run_traced 'patlink.exe Novak Jan 05031950 X1'
expect_contains "a $other-bit gds32.dll on the PATH: the trace says it is of the other width" \
  "(gds32.dll: a file of that name is not $bits-bit like this program (error 193)); a $other-bit gds32.dll is in C:\other, on the PATH; this program is $bits-bit" "$trace"
expect_lacks "... never \"not found in the path\"" "not found in the path" "$trace"

run_traced 'patlink.exe "Van Dyke" "" 05031950 X1 ignored'
expect_contains "quotes keep blanks; an empty quoted parameter keeps its place" \
  "parameters: 5 (lengths 8, 0, 8, 2, 7)" "$trace"
run_traced "$(printf 'patlink.exe\ta\x01b   "c d"e "f')"
expect_contains "control characters separate; an open quote runs to the end" \
  "parameters: 4 (lengths 1, 1, 4, 1)" "$trace"
run_traced "\"Z:${win//\//\\}\\patlink.exe\" Dvořák Jiří"
expect_contains "a quoted program path is skipped; letters arrive whole from UTF-16" \
  "parameters: 2 (lengths 8, 6)" "$trace"
run_traced 'patlink.exe Novak Jan 05031950 Xø1'
expect_contains "an identifier outside code page 1250 fails the run quietly" \
  "failure, no hand-off: the patient identifier holds a character outside code page 1250" "$trace"
expect_eq "... with exit code 0" 0 "$rc"
expect_entry "a refused identifier" warn 3
expect_history "a refused identifier" " refused-input id=- "
for typed in Novak 05031950 Xø1; do expect_lacks "... nothing typed in it: $typed" "$typed" "$(entries <<< "$out")"; done

# --- the configuration file ----------------------------------------------------
mkdir -p "$config"
printf 'localhost\r\n' > "$config/Server.cfg"
"$wine" "$win/probe.exe" hold 'C:\V_ZADEVAVAD\Server.cfg' 60000 > "$work/hold.out" 2>/dev/null &
holder_pid=$!
for _ in $(seq 100); do grep -q held "$work/hold.out" 2>/dev/null && break; sleep 0.1; done
history_before=$(history_lines)
WINEDEBUG=$debug_channels "$wine" "$win/patlink.exe" Novak Jan 05031950 X1 >"$work/box-run.out" 2>&1 &
patlink_pid=$!
box=$("$wine" "$win/probe.exe" dismiss-error 15000 2>/dev/null | tr -d '\r')
wait "$patlink_pid"
rc=$?
expect_contains "a configuration file open for writing shows the failure box" "title: Application Error" "$box"
expect_contains "... naming the failure and its message" \
  'text: EFOpenError: Cannot open file "C:\V_ZADEVAVAD\Server.cfg". ' "$box"
expect_eq "... and ends with exit code 1" 1 "$rc"
expect_entry "... an error in the event log" err 7 "$(cat "$work/box-run.out")"
expect_history "... a failure shown" " failure-shown id=- "
kill "$holder_pid"; wait "$holder_pid"

printf '\xEF\xBB\xBF localhost:C \r\nother\r\n' > "$config/Server.cfg"
run_traced 'patlink.exe Novak Jan 05031950 X1'
expect_eq "a readable configuration ends with exit code 0" 0 "$rc"
rm -rf "$config/Server.cfg"; mkdir -p "$config/Server.cfg"
run_traced 'patlink.exe Novak Jan 05031950 X1'
expect_eq "a folder in place of the configuration file is no file" 0 "$rc"
rm -rf "$config"

# --- hand-off against the Windows stand-in ------------------------------------
reset_perimeter; orders refuse_first=5; start_standin
result=$(handoff 77)
expect_contains "running application: delivered, its refusal reported" \
  "delivered to the running perimetry application, which answered 0, not 1" "$result"
expect_eq "... exactly one message, reply not acted on" "1025 1 77 reply 0" "$(messages)"
expect_eq "... and no start" 1 "$(grep -c '^start' "$perimeter/perimeter-standin.log")"

reset_perimeter; orders delay_ms=500; install_standin
result=$(handoff 501)
expect_contains "not running: started and accepted" "started and accepted" "$result"
expect_contains "... started with 144 in its folder" 'args=144 cwd=C:\AUTOMATED_PERIMETER' \
  "$(head -1 "$perimeter/perimeter-standin.log")"
expect_eq "... one message" "1025 1 501 reply 1" "$(messages)"

reset_perimeter; orders refuse_first=3; install_standin
result=$(handoff -42)
expect_contains "answering 0 for a while: accepted at last" "started and accepted" "$result"
expect_eq "... the message repeated until 1" \
  "$(printf '1025 1 -42 reply 0\n1025 1 -42 reply 0\n1025 1 -42 reply 0\n1025 1 -42 reply 1')" "$(messages)"

reset_perimeter
result=$(handoff 5)
expect_eq "program file missing: ends at once, naming the file tried and what the result means" \
  'perimetry application could not be started: C:\AUTOMATED_PERIMETER\perimeter.exe: file not found (result 2) | start 2 attempts 0' "$result"

reset_perimeter; orders no_window=1; install_standin
result=$(handoff 6 2)
expect_contains "window never created: the wait ends, no message" "no window in time, nothing delivered" "$result"

reset_perimeter; orders hang=1; start_standin
result=$(handoff 7 20 500)
expect_contains "hung window: the delivery is bounded and reported as not delivered" \
  "not delivered" "$result"

# perimeter.exe running in this session is found by its file name; another
# program is not it.
probe_running() { "$wine" "$win/probe.exe" running 2>/dev/null | tr -d '\r'; }
reset_perimeter; orders; start_standin
expect_eq "another program's process is not the perimetry application" "not running" "$(probe_running)"
reset_perimeter; orders no_window=1; install_standin
handoff 3 0 >/dev/null
expect_eq "perimeter.exe started by a run is found running" running "$(probe_running)"
result=$(handoff 4 0)
expect_contains "... so a run then offers its number without starting it" "already starting" "$result"
expect_eq "... started once" 1 "$(starts)"
reset_perimeter
expect_eq "... and once ended, it is not running" "not running" "$(probe_running)"

# An application slow to show its window (6 s here, times the scale) is
# started once: a run arriving while it starts offers its number for its own
# span instead. The two runs that arrive together are for one patient: which
# of two Wine processes started at once takes its ticket first is the
# machine's choice.
measure_time_scale
reset_perimeter; orders delay_ms=$((6000 * scale)); install_standin
handoff 21 $((2 * scale)) > "$work/slow-21.out" &
first=$!
for _ in $(seq $((300 * scale))); do grep -q '^start' "$standin_log" 2>/dev/null && break; sleep 0.1; done
handoff 23 $((2 * scale)) > "$work/slow-22.out" &
second=$!
handoff 23 $((20 * scale)) > "$work/slow-23.out"
wait "$first" "$second"
handoff 24 > "$work/slow-24.out"
expect_eq "a window slow to appear: the application is started once" 1 "$(starts)"
expect_contains "... the starting run's span ends before the window appears" \
  "perimetry application started; no window in time" "$(cat "$work/slow-21.out")"
expect_contains "... a run arriving while it starts does not start it" "already starting" \
  "$(cat "$work/slow-22.out")"
expect_contains "... one whose span covers the window's appearance is accepted" \
  "already starting (running, window not yet there); accepted" "$(cat "$work/slow-23.out")"
expect_contains "... and one after it appeared sends once" \
  "delivered to the running perimetry application and accepted" "$(cat "$work/slow-24.out")"

# A start call that outlasts its bound, on its own thread: said as it
# happens, and the application it started is offered the number.
reset_perimeter; orders refuse_first=1; install_standin
result=$("$wine" "$win/probe.exe" slow-start 31 2>/dev/null | tr -d '\r')
expect_contains "a start that outlasts its bound is traced" \
  "note: the start of the perimetry application did not return within $scale s" "$result"
expect_contains "... and its application is offered the number all the same" \
  "start did not return in time and accepted (2 message(s) answered" "$result"
expect_eq "... started once" 1 "$(starts)"

# Several runs at once with the application closed: one start, every key delivered.
# Several runs at once for one patient with the application closed: one
# start, every run's key delivered.
reset_perimeter; orders delay_ms=700; install_standin
pids=()
for run in 1 2 3 4 5; do handoff 11 > "$work/handoff-$run.out" & pids+=($!); done
wait "${pids[@]}"
expect_eq "five runs at once start the application once" 1 \
  "$(grep -c '^start' "$perimeter/perimeter-standin.log")"
expect_eq "... and each delivers its key" 5 "$(messages | grep -c '^1025 1 11 reply 1$')"

# The hand-off's rules over generated cases: the last click wins, one start
# per session, a busy window still answered, a closing application started
# again, a launcher started once, each run within its stages' bounds.
# Seeded: PATLINK_SEED=N repeats it.
seed=${PATLINK_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}
rule_cases=$([ "$bits" == 64 ] && echo 5 || echo 2)
reset_perimeter
rules=$("$wine" "$win/probe.exe" handoff-rules "Z:${win//\//\\}\\perimeter-standin.exe" "$seed" "$rule_cases" \
  2>/dev/null | tr -d '\r')
if [ "$(tail -n 1 <<< "$rules")" == kept ]; then
  pass "the hand-off's rules over $rule_cases generated cases (PATLINK_SEED=$seed)"
else
  fail "the hand-off's rules over $rule_cases generated cases (PATLINK_SEED=$seed)" "$rules"
fi

fi  # all or programs

# --- whole runs against the real database, through the bridge ----------------
if [ "$cases" != programs ] && [ -n "$bridge_so" ] && [ -n "${FIREBIRD:-}" ]; then
  # The statement trace, if one runs, must see this build's statements.
  if [ -n "${PATLINK_STATEMENT_BUILDS:-}" ]; then echo "win$bits" >> "$PATLINK_STATEMENT_BUILDS"; fi
  # The bridge where Wine looks for it: beside the programs, and as a builtin
  # DLL with its Unix half under WINEDLLPATH; once as gds32.dll, once only as
  # fbclient.dll (a builtin finds its Unix half by its own name).
  install_bridge() {  # name: puts the programs and the bridge as NAME.dll in place
    rm -rf "$app" "$dlls"
    mkdir -p "$app" "$dlls/$arch-windows" "$dlls/$arch-unix"
    cp "$win/patlink.exe" "$win/patlink-local.exe" "$win/patlink-slow-start.exe" \
      "$win/patlink-short-bounds.exe" "$app/"
    cp "$win/bridge/gds32.dll" "$app/$1.dll"
    cp "$win/bridge/gds32.dll" "$dlls/$arch-windows/$1.dll"
    cp "$bridge_so" "$dlls/$arch-unix/$1.so"
  }
  # On drive C: under a short name, so that the trace lines naming the
  # client library keep their ends wherever the checkout lies.
  app=$drive_c/patlink
  app_windows='C:\patlink'
  dlls=$work/dlls

  database='localhost:\V_DATABASE\VDATA.GDB'
  # The system's isql, or the command PATLINK_WINE_ISQL gives (the server's
  # own, which creates its databases at once).
  read -r -a isql_command <<< "${PATLINK_WINE_ISQL:-isql-fb}"
  isql() { "${isql_command[@]}" -q -ch UTF8 -user SYSDBA -password pondglide "$@"; }
  fresh_database() {  # [extra statements [dialect [ID type]]]
    echo "DROP DATABASE;" | isql "$database" >/dev/null 2>&1
    # The login in the statement itself, quoted, as Firebird 2.5 wants it.
    "${isql_command[@]}" -q -ch UTF8 >/dev/null <<SQL
SET NAMES UTF8;
SET SQL DIALECT ${2:-3};
CREATE DATABASE '$database' USER 'SYSDBA' PASSWORD 'pondglide' DEFAULT CHARACTER SET WIN1250;
CREATE GENERATOR MAIN_GENERATOR;
SET GENERATOR MAIN_GENERATOR TO 500;
CREATE TABLE PATIENTS (ID ${3:-INTEGER} NOT NULL PRIMARY KEY, LAST_NAME VARCHAR(30),
  FIRST_NAME VARCHAR(30), PATIENT_ID VARCHAR(20), DATE_OF_BIRTH TIMESTAMP, DATE_IN TIMESTAMP,
  OTHER1 VARCHAR(20), OTHER2 VARCHAR(20), OTHER3 VARCHAR(20), EYE_LEFT VARCHAR(20),
  EYE_RIGHT VARCHAR(20), DOCTOR_NAME VARCHAR(40));
COMMIT;
${1:-}
SQL
  }
  # A dialect-1 date's day in two digits, as Firebird 3 and later print it.
  patients() {
    echo "SET HEADING OFF; SELECT CAST(ID AS INTEGER) || '|' || LAST_NAME || '|' || FIRST_NAME || '|' || PATIENT_ID
      || '|' || DATE_OF_BIRTH || '|' || IIF(COALESCE(DATE_IN, OTHER1, OTHER2, OTHER3, EYE_LEFT,
      EYE_RIGHT, DOCTOR_NAME) IS NULL, 'rest NULL', 'rest set') FROM PATIENTS ORDER BY ID;" |
      isql "$database" | sed 's/ *$//; s/|\([1-9]\)-\([A-Z][A-Z][A-Z]\)-/|0\1-\2-/' | grep -v '^$'
  }
  run_app() {  # program parameters...; sets $rc, $trace and $out
    history_before=$(history_lines)
    # A program whose first trace line never came, and that left no history
    # line, never ran: Wine's start of it failed (seen under load), which is
    # the harness's, not the case's: tried once more, and said so.
    for attempt in 1 2; do
      out=$(WINEDEBUG=$debug_channels WINEDLLPATH=$dlls PATLINK_BRIDGE_HANDLE_SIZE=$handles \
        LD_LIBRARY_PATH=$client_path "$wine" "$app/$1" "${@:2}" 2>&1)
      rc=$?
      trace=$(printf '%s\n' "$out" | traced)
      if [ -n "$trace" ] || [ "$(history_lines)" != "$history_before" ] || [ "$attempt" == 2 ]; then break; fi
      echo "note: $1 never started under Wine (exit code $rc, $(printf '%s' "$out" | tail -c 300 | tr '\n' ' ')); once more"
    done
  }

  install_bridge gds32
  fresh_database
  result=$(WINEDLLPATH=$dlls LD_LIBRARY_PATH=$client_path "$wine" "$win/probe.exe" transaction "$app_windows\\gds32.dll" \
    "$database" SYSDBA pondglide 2>/dev/null | tr -d '\r')
  expect_eq "the bridge's isc_start_transaction, cdecl with variable arguments, starts a transaction" \
    committed "$result"

  # 4-byte handles as Firebird's clients have them, 8-byte ones as InterBase's
  # 64-bit client (no 32-bit client has them).
  sizes="4 8"
  # Firebird's clients, the only ones behind the bridge in the main cases,
  # keep 4-byte handles.
  if [ "$bits" == 32 ] || [ "$cases" == main ]; then sizes=4; fi
  for handles in $sizes; do
  for program in patlink.exe patlink-local.exe; do
    what="$program, $handles-byte handles"
    fresh_database
    reset_perimeter; orders; start_standin
    run_app "$program" "Šťastná" "Łucja Ő" 29022000 W-1
    expect_eq "$what: a new patient ends with 0" 0 "$rc"
    expect_eq "$what: ... is registered with the letters as WIN1250" \
      "501|Šťastná|Łucja Ő|W-1|2000-02-29 00:00:00.0000|rest NULL" "$(patients)"
    expect_eq "$what: ... and its number reaches the window" "1025 1 501 reply 1" "$(messages)"
    expect_contains "$what: ... the trace names the client library with its path" \
      "client library $app_windows\\gds32.dll" "$trace"
    expect_no_entry "$what: ... a run that ends well"
    expect_history "$what: ..." " handed-off id=501 registered=yes differ=no db_ms="

    before=$(patients)
    reset_perimeter; orders; start_standin
    run_app "$program" "Other" "Names" 99999999 W-1
    expect_eq "$what: a known patient changes nothing" "$before" "$(patients)"
    expect_eq "$what: ... and is handed off" "1025 1 501 reply 1" "$(messages)"
    expect_contains "$what: ... other particulars are noted" \
      "the record's last name or date of birth differ from the caller's" "$trace"
    expect_entry "$what: ... in a warning entry" warn 8
    expect_history "$what: ... and the history" " handed-off id=501 registered=no differ=yes "
    for typed in Other Names 99999999; do expect_lacks "... nothing typed in them: $typed" "$typed" \
      "$(entries <<< "$out"; tail -n 1 "$history")"; done
    run_app "$program" "Šťastná" "Other" 29022000 W-1
    expect_lacks "$what: ... the same ones are not" "differ" "$trace"
    expect_no_entry "$what: ... nor written"

    reset_perimeter; orders delay_ms=500 refuse_first=1; install_standin
    run_app "$program" "Nowak" "Anna" 01012001 W-2
    expect_contains "$what: the application not running is started with 144" \
      'args=144 cwd=C:\AUTOMATED_PERIMETER' "$(head -1 "$perimeter/perimeter-standin.log")"
    expect_eq "$what: ... and receives the number" \
      "$(printf '1025 1 502 reply 0\n1025 1 502 reply 1')" "$(messages)"

    before=$(patients)
    reset_perimeter; orders; start_standin
    run_app "$program" "Nowak" "Anna" 29021951 W-3
    run_app "$program" "Nowak" "Anna" 01012001 ""
    expect_eq "$what: an invalid date and an empty identifier store nothing" "$before" "$(patients)"
    expect_eq "$what: ... and send nothing" "" "$(messages)"

    fresh_database "CREATE EXCEPTION NO_NEW 'no new patients';
SET TERM ^;
CREATE TRIGGER REFUSE FOR PATIENTS BEFORE INSERT AS BEGIN EXCEPTION NO_NEW; END^
SET TERM ;^
COMMIT;"
    reset_perimeter; orders; start_standin
    run_app "$program" "Nowak" "Anna" 01012001 W-4
    expect_eq "$what: an insert refused by the database ends with 0" 0 "$rc"
    expect_eq "$what: ... leaves no row" "" "$(patients)"
    expect_eq "$what: ... and sends nothing" "" "$(messages)"

    # An old dialect-1 database whose IDs arrive as doubles.
    fresh_database "" 1 "NUMERIC(15,0)"
    reset_perimeter; orders; start_standin
    run_app "$program" "Nowak" "Anna" 01012001 W-5
    run_app "$program" "Other" "Names" 99999999 W-5
    expect_eq "$what: dialect 1, NUMERIC(15,0) ID: registered once" \
      "501|Nowak|Anna|W-5|01-JAN-2001|rest NULL" "$(patients)"
    expect_eq "$what: ... and handed off both times" \
      "$(printf '1025 1 501 reply 1\n1025 1 501 reply 1')" "$(messages)"
  done
  done

  # Another workstation registers the same new patient at the same moment,
  # with a unique index on the identifier: its insert, not yet committed,
  # refuses this run's (nowait); the run rolls back, finds the other's
  # record once it is committed and hands that off.
  handles=4
  fresh_database "CREATE UNIQUE INDEX PATIENTS_PATIENT_ID ON PATIENTS (PATIENT_ID); COMMIT;"
  reset_perimeter; orders; start_standin
  # The run must reach its insert before the other's commit: its start's
  # time, times the scale.
  measure_time_scale
  { echo "INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)
      VALUES (900, 'Nowak', 'Anna', 'R-1', '2001-01-01');"
    sleep $((3 * scale)); echo "COMMIT;"; } | isql "$database" >/dev/null 2>&1 &
  other=$!
  sleep "$scale"
  run_app patlink.exe Nowak Anna 01012001 R-1
  wait "$other"
  expect_eq "a registration racing another workstation's ends with 0" 0 "$rc"
  expect_eq "... leaves the other's record alone" \
    "900|Nowak|Anna|R-1|2001-01-01 00:00:00.0000|rest NULL" "$(patients)"
  expect_eq "... and hands off its number" "1025 1 900 reply 1" "$(messages)"
  expect_contains "... and says so" "registered at the same moment" "$trace"

  if [ "$cases" == all ] || [ "$cases" == database ]; then

  # The loops over names and identifiers as callers send them: the same code
  # in both widths, which the Linux tests and the x86_64 Wine cover; the
  # i386 Wine, slow under emulation, runs what depends on the 32-bit build.
  if [ "$bits" == 64 ]; then

  # Identifiers that are blank: refused like an empty one, by both programs,
  # though a record without an identifier is there to be matched.
  handles=4
  fresh_database "INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (1, ''); COMMIT;"
  reset_perimeter; orders; start_standin
  before=$(patients)
  for program in patlink.exe patlink-local.exe; do
    for id in " " "$(printf '\t')" "   "; do
      run_app "$program" Nowak Anna 01012001 "$id"
      expect_contains "$program: blank identifier ${#id} character(s) refused" \
        "failure, no hand-off: the patient identifier is empty or blank" "$trace"
      expect_entry "$program: ... blank identifier ${#id}" warn 3
    done
  done
  expect_eq "... nothing stored" "$before" "$(patients)"
  expect_eq "... nothing sent" "" "$(messages)"

  # Names as callers send them: a known patient needs the identifier only;
  # a registration stores base letters, else CLDR's ASCII stand-ins.
  fresh_database "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (7, 'Horvath', 'K-1001'); COMMIT;"
  reset_perimeter; orders; start_standin
  for program in patlink.exe patlink-local.exe; do
    run_app "$program" "Horváth Núñez" "Søren" 12041961 K-1001
    expect_contains "$program: names outside code page 1250 stop no hand-off of a known patient" \
      "patient found, ID 7" "$trace"
  done
  expect_eq "... both handed off" "$(printf '1025 1 7 reply 1\n1025 1 7 reply 1')" "$(messages)"
  run_app patlink.exe "Ñandú" "Ștefan" 05031950 N-1
  expect_contains "a new patient's letters that code page 1250 lacks are stored as their base letters" \
    "501|Nandú|Ştefan|N-1|" "$(patients)"
  expect_contains "... which the trace says without the names" "a name was stored with stand-ins" "$trace"
  run_app patlink.exe "Novak" "Иван" 05031950 N-2
  expect_contains "a letter nothing in code page 1250 stands for registers nothing" \
    "failure, no hand-off: a name holds a character that code page 1250 cannot hold" "$trace"
  expect_lacks "... no record" "N-2" "$(patients)"

  # The caller's input as clinics' records software sends it, through the
  # Unicode command line, by both programs.
  nbsp=$'\u00a0'; shy=$'\u00ad'; zwsp=$'\u200b'; bom=$'\ufeff'
  fresh_database
  reset_perimeter; orders; start_standin
  for program in patlink.exe patlink-local.exe; do
    # An identifier of only a no-break space or a soft hyphen opens nobody.
    for id in "$nbsp" "$shy" "K-1${shy}001"; do
      run_app "$program" Novak Anna 01012001 "$id"
      expect_contains "$program: an identifier of nothing visible, or holding a soft hyphen, is refused" \
        "failure, no hand-off: the patient identifier" "$trace"
    done
    # A first name with a blank, not quoted: the date moved; nothing looked up.
    run_app "$program" Nowak Anna Maria 01011990 K-5
    expect_contains "$program: a moved command line is refused" \
      "failure, no hand-off: more than four parameters and the third is no DDMMYYYY date" "$trace"
  done
  expect_eq "... nothing stored" "" "$(patients)"
  expect_eq "... nothing sent" "" "$(messages)"
  for program in patlink.exe patlink-local.exe; do
    # One identifier however it is padded or composed: one record.
    for id in "K-1001" "K-1001$nbsp" " K-1001" "K-1001"$'\t' "K-1001"$'\r\n'; do
      run_app "$program" Nowak Anna 01012001 "$id"
    done
    for id in "Č-5" $'C\u030c-5'; do
      run_app "$program" Nowak Anna 01012001 "$id"
    done
    # Turkish dotless i, a zero-width space, a byte-order mark; blanks,
    # tabs and line ends around and inside names.
    run_app "$program" "  Yıl${zwsp}maz"$'\t' "${bom}Ayşe"$'\r\n' 01012001 "T-$program"
    expect_contains "$program: names holding ı and invisible characters are registered" \
      "patient registered" "$trace"
  done
  expect_eq "each identifier one record, names as a person would type them" \
    "$(printf '501|Nowak|Anna|K-1001|2001-01-01 00:00:00.0000|rest NULL\n502|Nowak|Anna|%s-5|2001-01-01 00:00:00.0000|rest NULL\n503|Yilmaz|Ayşe|T-patlink.exe|2001-01-01 00:00:00.0000|rest NULL\n504|Yilmaz|Ayşe|T-patlink-local.exe|2001-01-01 00:00:00.0000|rest NULL' Č)" \
    "$(patients)"
  expected=$(for last in 503 504; do
    for _ in 1 2 3 4 5; do echo "1025 1 501 reply 1"; done
    echo "1025 1 502 reply 1"; echo "1025 1 502 reply 1"; echo "1025 1 $last reply 1"
  done)
  expect_eq "... and the same number handed off for each form" "$expected" "$(messages)"
  # Records an earlier version or another program stored in older forms
  # are found, whatever form is sent, and nothing is added.
  fresh_database "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (11, 'Nowak', ' K-2001');
    INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (12, 'Nowak', 'K${nbsp}2002');
    INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (13, 'Nowak', 'K-2003' || ASCII_CHAR(9)); COMMIT;"
  reset_perimeter; orders; start_standin
  for program in patlink.exe patlink-local.exe; do
    for id in "K-2001" "K 2002" "K-2003${nbsp}"; do
      run_app "$program" Nowak Anna 01012001 "$id"
      expect_contains "$program: a record stored in an older form of \"$id\" is found" \
        "stored in an older form" "$trace"
    done
  done
  expect_eq "... each handed off under its number" \
    "$(printf '1025 1 %s reply 1\n' 11 12 13 11 12 13)" "$(messages)"
  expect_eq "... and nothing added" 3 \
    "$(echo 'SET HEADING OFF; SELECT COUNT(*) FROM PATIENTS;' | isql "$database" | tr -d ' \n')"
  run_app patlink.exe "$(printf 'W%.0s' {1..31})" Anna 01012001 CUT-1
  expect_contains "a last name longer than its column is cut, and the trace says so" \
    "LAST_NAME was cut to its column's 30 characters" "$trace"
  expect_lacks "... without the name" "WWW" "$trace"

  # What the server quotes in a refusal is hidden by construction.
  fresh_database "CREATE UNIQUE INDEX PATIENTS_LAST_NAME ON PATIENTS (LAST_NAME); COMMIT;
INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID) VALUES (1, 'O''Brien', 'P-1'); COMMIT;"
  run_app patlink.exe "O'Brien" "Siobhán" 17031988 7503150123
  expect_contains "a refused insert is traced with what the server quoted hidden" \
    'in unique index "***"; Problematic key value is *** (SQL code -803; status 335544349' "$trace"
  expect_entry "... a refused insert" warn 5
  expect_history "... a refused insert" " database-failure id=- "
  for typed in Brien Siobh 1988 7503150123; do
    expect_lacks "... and nothing typed: $typed" "$typed" "$trace"
    expect_lacks "... in the entry either: $typed" "$typed" "$(entries <<< "$out")"
  done

  fi  # the x86_64 Wine only

  # Runs that did nothing after the database: each leaves one entry.
  fresh_database "INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (9, 'H-1'); COMMIT;"
  reset_perimeter; orders hang=1; start_standin
  run_app patlink.exe Nowak Anna 01012001 H-1
  expect_contains "a hung window: not delivered" "hand-off: not delivered" "$trace"
  expect_entry "... the run that did nothing" warn 2
  # The record holds no names: the caller's differ, as the history says.
  expect_history "... the run that did nothing" " not-handed-off id=9 registered=no differ=yes db_ms="
  reset_perimeter
  run_app patlink.exe Nowak Anna 01012001 H-1
  expect_contains "no perimetry program: the start fails" "could not be started" "$trace"
  expect_entry "... the run that did nothing" warn 2

  # No server where Server.cfg points.
  mkdir -p "$config"
  printf '127.0.0.1/1\r\n' > "$config/Server.cfg"
  run_app patlink.exe Nowak Anna 01012001 H-1
  rm -rf "$config"
  expect_contains "no server: the connection fails" "failure, no hand-off:" "$trace"
  expect_entry "... the run that did nothing" warn 5
  expect_lacks "... nothing typed in the entry" "H-1" "$(entries <<< "$out")"

  # The registration lock: the machine's, named by a bucket, open to every
  # logged-on user for waiting and releasing only.
  lock=$("$wine" "$win/probe.exe" lock 7503150123 2>/dev/null | tr -d '\r')
  expect_contains "the registration lock is machine-wide" 'name Global\patlink-registration-' "$lock"
  expect_lacks "... its name does not hold the identifier" "7503150123" "$lock"
  expect_contains "... Authenticated Users may wait for it and release it, nothing more" \
    "dacl D:(A;;0x100001;;;AU)" "$lock"
  expect_contains "... another run waits for it" "second lock: another run held the lock" "$lock"

  # A roll-back that fails is the one database failure shown to the user.
  if [ -n "$faults" ]; then
    fresh_database
    reset_perimeter; orders; start_standin
    history_before=$(history_lines)
    LD_LIBRARY_PATH=$faults PATLINK_FAULTS=isc_dsql_exec_immed2:3:fail,isc_rollback_transaction:1:fail \
      WINEDEBUG=$debug_channels WINEDLLPATH=$dlls "$wine" "$app/patlink.exe" Nowak Anna 01012001 R-1 \
      >"$work/rollback-run.out" 2>&1 &
    patlink_pid=$!
    box=$("$wine" "$win/probe.exe" dismiss-error 30000 2>/dev/null | tr -d '\r')
    wait "$patlink_pid"
    rc=$?
    expect_contains "a failed roll-back shows the failure box" "title: Application Error" "$box"
    expect_contains "... naming the failure" "text: Error: injected fault" "$box"
    expect_eq "... and ends with exit code 1" 1 "$rc"
    expect_entry "... an error in the event log" err 7 "$(cat "$work/rollback-run.out")"
    expect_history "... a failure shown" " failure-shown "
    expect_eq "... nothing stored" "" "$(patients)"
    expect_eq "... nothing sent" "" "$(messages)"
  fi

  # A stalled server: the run ends at its bound through TerminateProcess, so
  # no unload code of the client runs after its thread was stopped inside it.
  # With bounds of 4 s (patlink-short-bounds.exe, times the scale): the real
  # ones are the same code, and the Linux tests sit through them.
  measure_time_scale
  if [ -n "$faults" ]; then
    fresh_database
    reset_perimeter; orders; start_standin
    # The insert is the commit: its transaction commits each statement.
    history_before=$(history_lines)
    out=$(LD_LIBRARY_PATH=$faults PATLINK_FAULTS=isc_dsql_exec_immed2:3:stall \
      WINEDEBUG=$debug_channels WINEDLLPATH=$dlls "$wine" "$app/patlink-short-bounds.exe" Nowak Anna 01012001 S-1 2>&1)
    rc=$?
    trace=$(printf '%s\n' "$out" | traced)
    expect_eq "a commit that stalls ends the run at the bound with 0" 0 "$rc"
    expect_contains "... saying the commit's outcome is unknown" \
      "no answer within $((4 * scale)) s during the commit; whether the patient was registered is unknown" "$trace"
    expect_lacks "... and no unload code runs" "unloaded at process end" "$out"
    expect_entry "... written by the watchdog before the end" warn 6
    expect_history "... and the history line" " timeout id=- registered=no differ=no db_ms="
    expect_eq "... nothing sent" "" "$(messages)"
  fi

  # A run whose number was accepted writes no entry, whatever follows: here
  # the release's commit of a known patient's transaction stalls until its bound.
  if [ -n "$faults" ]; then
    # The caller's particulars, so that no warning of another person's is due.
    fresh_database "INSERT INTO PATIENTS (ID, LAST_NAME, PATIENT_ID, DATE_OF_BIRTH) VALUES (9, 'Nowak', 'A-1', '2001-01-01'); COMMIT;"
    reset_perimeter; orders; start_standin
    history_before=$(history_lines)
    out=$(LD_LIBRARY_PATH=$faults PATLINK_FAULTS=isc_commit_transaction:1:stall \
      WINEDEBUG=$debug_channels WINEDLLPATH=$dlls "$wine" "$app/patlink-short-bounds.exe" Nowak Anna 01012001 A-1 2>&1)
    trace=$(printf '%s\n' "$out" | traced)
    expect_eq "an accepted number, then a release that stalls: accepted" "1025 1 9 reply 1" "$(messages)"
    expect_eq "... the run ends at the release's bound" \
      "patlink: the database server gave no answer within $((4 * scale)) s while the store was released" \
      "$(tail -n 1 <<< "$trace")"
    expect_no_entry "... and writes no event log entry"
    expect_history "... its history line says it was handed off" " handed-off id=9 "
  fi

  # A start call that does not return (patlink-slow-start.exe: start bound
  # 1 s, hand-off bound 4 s, times the scale): the run says so, offers the
  # number, and ends at the hand-off's bound; its number never accepted, it
  # leaves an entry.
  measure_time_scale
  fresh_database "INSERT INTO PATIENTS (ID, PATIENT_ID) VALUES (9, 'A-1'); COMMIT;"
  reset_perimeter; orders refuse_first=1000; install_standin
  run_app patlink-slow-start.exe Nowak Anna 01012001 A-1
  expect_contains "a start that does not return is traced" \
    "the start of the perimetry application did not return within $scale s" "$trace"
  expect_eq "... the run ends at the hand-off's bound" "patlink: hand-off ended at its bound of $((4 * scale)) s" \
    "$(tail -n 1 <<< "$trace")"
  expect_eq "... with exit code 0" 0 "$rc"
  expect_eq "... started once" 1 "$(starts)"
  expect_contains "... the number was offered" "1025 1 9 reply 0" "$(messages)"
  expect_entry "... a run whose number was not accepted" warn 6
  expect_history "... a run whose number was not accepted" " timeout id=9 registered=no differ=yes db_ms="

  # Only Firebird's own client installed, 8-byte handles or not.
  install_bridge fbclient
  handles=4
  fresh_database
  reset_perimeter; orders; start_standin
  run_app patlink.exe "Nowak" "Anna" 01012001 F-1
  expect_eq "fbclient.dll only: a new patient is registered" \
    "501|Nowak|Anna|F-1|2001-01-01 00:00:00.0000|rest NULL" "$(patients)"
  expect_eq "... and handed off" "1025 1 501 reply 1" "$(messages)"
  expect_contains "... through fbclient.dll, named with its path" \
    "client library $app_windows\\fbclient.dll" "$trace"
  fi  # all or database
  echo "DROP DATABASE;" | isql "$database" >/dev/null 2>&1
fi

stop_standins
report
