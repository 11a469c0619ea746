#!/usr/bin/env bash
# The release archive's programs under Wine, with a virtual display: their
# version resources as Windows reads them, and the archive's BITS-bit
# patlink-check.exe without a client library, with a gds32.dll of the other
# bitness beside it, in the perimetry application's folder and SysWOW64, one
# of its own only in the current folder and on the PATH, and with the
# test-only client library bridge against a sound database on the private
# Firebird server (FIREBIRD): beside the program, and with the server stopped. BITS 64:
# under the host's Wine; 32: under the i386 Wine (wine-harness.sh). Its own
# prefix and display, so that wine-tests.sh may run beside it.
#
#   check-tests.sh BITS ARCHIVE VERSION_HEADER WIN64_BUILD_DIR WIN32_BUILD_DIR WORK_DIR BRIDGE_UNIX_SO
set -uo pipefail

bits=$1
archive=$(realpath "$2")
# The build's full version ("1.1.0+g1a2b3c4") and the project's ("1.1.0").
version=$(sed -n 's/^#define PATLINK_VERSION "\(.*\)"$/\1/p' "$3")
project_version=${version%%+*}
win64=$(realpath "$4")
win32=$(realpath "$5")
work=$6
bridge_so=$7
mkdir -p "$work"
work=$(realpath "$work")

WORK=$work BITS=$bits
source "$(dirname "$0")/wine-harness.sh"
if [ "$bits" == 64 ]; then
  win=$win64 other=32 arch=x86_64 libraries="gds32.dll, fbclient.dll or ibclient64.dll"
else
  win=$win32 other=64 arch=i386 libraries="gds32.dll or fbclient.dll"
fi
if [ ! -e "$bridge_so" ]; then
  echo "FAILED: $bridge_so was not built (for the 32-bit programs it needs i686-linux-gnu-g++ and the"
  echo "    i386 root of scripts/install-wine32.sh when cmake configures the build)"
  exit 1
fi
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }

release=$work/release
rm -rf "$release"
python3 -m zipfile -e "$archive" "$release"

# --- version resources of the archive's programs -----------------------------
# Read by this build's own helper: the programs of both folders.
for folder in 32 64; do
  for program in patlink patlink-local patlink-check; do
    file=$release/win$folder/$program.exe
    info=$("$wine" "$win/version-probe.exe" "$(windows_path "$file")" 2>/dev/null | tr -d '\r')
    what="win$folder/$program.exe"
    expect_contains "$what: fixed version" "FixedFileVersion: $project_version.0" "$info"
    expect_contains "$what: an application" "FixedFileType: application" "$info"
    expect_contains "$what: product" "ProductName: patlink" "$info"
    expect_contains "$what: company" "CompanyName: ${PATLINK_COMPANY_NAME:-patlink}" "$info"
    expect_eq "$what: product version, the build's whole" "$version" "$(sed -n 's/^ProductVersion: //p' <<< "$info")"
    expect_eq "$what: file version, the build's whole" "$version" "$(sed -n 's/^FileVersion: //p' <<< "$info")"
    expect_contains "$what: description names the program" "FileDescription: $program: " "$info"
    expect_contains "$what: ... and its bitness" "($folder-bit)" "$info"
    expect_contains "$what: original file name" "OriginalFilename: $program.exe" "$info"
    expect_contains "$what: its event message shows an entry's text as it is" \
      'EventMessage1: patlink: one\r\npatlink: two %2' "$info"
    # One message per outcome of a run, naming it before the text.
    for message in 2:not-handed-off 3:refused-input 4:client-missing 5:database-failure 6:timeout \
      7:failure-shown 8:particulars-differ; do
      expect_contains "$what: event message ${message%%:*} names ${message#*:} before the entry's text" \
        "(${message#*:}).\\r\\npatlink: one\\r\\npatlink: two %2" "$(grep -a "^EventMessage${message%%:*}: " <<< "$info")"
    done
    expect_contains "$what: ... and no other" "no event message 9: " "$info"
  done
done

# --- --version -------------------------------------------------------------------
# The GUI programs show it in a box, the check prints it; nothing else runs,
# nothing is traced or written to the event log.
for program in patlink patlink-local; do
  what="$program.exe --version"
  WINEDEBUG=warn+debugstr,warn+eventlog "$wine" "$win/probe.exe" run \
    "\"$(windows_path "$release/win$bits/$program.exe")\" --version" > "$work/version-run.out" 2>&1 &
  shown=$!
  box=$("$wine" "$win/probe.exe" dismiss-box "$program" 30000 2>/dev/null | tr -d '\r')
  wait "$shown"
  rc=$?
  expect_contains "$what: a box titled with the program" "title: $program" "$box"
  expect_contains "$what: ... naming its version and bitness" "text: $program $version ($bits-bit)" "$box"
  expect_eq "$what: exit code 0" 0 "$rc"
  expect_eq "$what: nothing traced, no event" 0 \
    "$(grep -ac 'OutputDebugStringA\|ReportEvent' "$work/version-run.out")"
done
out=$("$wine" "$release/win$bits/patlink-check.exe" --version 2>/dev/null)
rc=$?
expect_eq "patlink-check.exe --version: exit code 0" 0 "$rc"
expect_eq "... prints the version line alone" "patlink-check $version ($bits-bit)" "$(tr -d '\r' <<< "$out")"

# --- patlink-check.exe ----------------------------------------------------------
app=$work/app
dlls=$work/dlls
config=$drive_c/V_ZADEVAVAD
perimeter=$drive_c/AUTOMATED_PERIMETER
rm -rf "$config" "$perimeter"
mkdir -p "$config" "$perimeter"
printf 'localhost\r\n' > "$config/Server.cfg"
cp "$win/perimeter-standin.exe" "$perimeter/perimeter.exe"

fresh_app() {  # the archive's check of this bitness alone in its folder
  rm -rf "$app" "$dlls"
  mkdir -p "$app" "$dlls"
  cp "$release/win$bits/patlink-check.exe" "$app/"
}
run_check() {  # [parameters]; sets $rc and $out; runs in $current (default: the work folder)
  out=$(cd "${current:-$work}" && WINEDLLPATH=$dlls "$wine" "$app/patlink-check.exe" "$@" 2>/dev/null)
  rc=$?
  out=$(tr -d '\r' <<< "$out")
}

fresh_app
run_check
expect_eq "no client library: exit code 1" 1 "$rc"
expect_eq "... the version and bitness first" "patlink-check $version ($bits-bit)" "$(head -1 <<< "$out")"
# What Wine gives for the names: the host's name, the Unix user's.
second=$(sed -n 2p <<< "$out")
if [[ "$second" =~ ^Computer\ [^,]+,\ user\ $(id -un),\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ [+-][0-9]{2}:[0-9]{2}$ ]]; then
  pass "... then the computer, the user and the time with its offset"
else
  fail "... then the computer, the user and the time with its offset" "$second"
fi
expect_contains "... a problem with the client library, every name tried" \
  "PROBLEM  client library: No client library loads: $libraries (gds32.dll: " "$out"
expect_contains "... none of them anywhere" \
  "None of $libraries is in the programs' folder, the system folders, the perimetry application's folder, the current folder or on the PATH." "$out"
expect_contains "... the perimetry application is still checked" "OK       perimetry application:" "$out"

# The event log source: not registered, registered by a copy since removed,
# registered by this check.
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\patlink'
"$wine" reg delete "$source_key" /f >/dev/null 2>&1
run_check
expect_contains "an unregistered event source is a warning" \
  "WARNING  event log source: patlink is not registered" "$out"
expect_contains "... with the command to run" \
  'run: patlink-check.exe --register-event-source' "$out"
mkdir -p "$work/elsewhere"
cp "$app/patlink-check.exe" "$work/elsewhere/"
(cd "$work" && "$wine" "$work/elsewhere/patlink-check.exe" --register-event-source >/dev/null 2>&1)
rm -rf "$work/elsewhere"
run_check
expect_contains "a registered source whose message file is gone is a warning" \
  "WARNING  event log source: patlink is registered, but its message file $(windows_path "$work/elsewhere")\\patlink-check.exe is missing" "$out"
run_check --register-event-source
expect_eq "--register-event-source: exit code 0" 0 "$rc"
expect_contains "... says what it wrote" \
  "$(printf 'Registered the event source patlink: %s\n  EventMessageFile = %s\\patlink-check.exe\n  TypesSupported = 7' \
    "$source_key" "$(windows_path "$app")")" "$out"
registry=$("$wine" reg query "$source_key" 2>/dev/null | tr -d '\r')
expect_contains "... the key holds the check's own path as the message file" \
  "EventMessageFile    REG_EXPAND_SZ    $(windows_path "$app")\\patlink-check.exe" "$registry"
expect_contains "... and the types it reports" "TypesSupported    REG_DWORD    0x7" "$registry"
run_check
expect_contains "... and the check reports it registered" \
  "OK       event log source: patlink is registered, messages from $(windows_path "$app")\\patlink-check.exe" "$out"

# Client libraries (stubs: only their width matters) where clients live.
if [ "$bits" == 64 ]; then
  stub=$win64/gds32-64bit/gds32.dll other_stub=$win32/gds32-32bit/gds32.dll
else
  stub=$win32/gds32-32bit/gds32.dll other_stub=$win64/gds32-64bit/gds32.dll
fi
# On 64-bit Windows the 32-bit programs load it; 32-bit Windows runs no 64-bit one.
if [ "$bits" == 64 ]; then
  use_other="Use the programs of win32 (the x86 package) on this workstation"
else
  use_other="Install the 32-bit InterBase or Firebird client library that came with the perimetry application's server"
fi
fresh_app
cp "$other_stub" "$app/"
run_check
expect_eq "a $other-bit gds32.dll beside the check: exit code 1" 1 "$rc"
expect_contains "... says it is of the other width" \
  "a $other-bit gds32.dll is in $(windows_path "$app"), this program's folder; this program is $bits-bit" "$out"
expect_contains "... and what to do" "$use_other" "$out"

fresh_app
cp "$other_stub" "$perimeter/gds32.dll"
run_check
rm -f "$perimeter/gds32.dll"
expect_contains "a $other-bit gds32.dll only in the perimetry application's folder: found there" \
  "a $other-bit gds32.dll is in C:\AUTOMATED_PERIMETER, the perimetry application's folder, where the programs do not look" "$out"
expect_contains "... and what to do" "$use_other" "$out"
if [ "$bits" == 64 ]; then
  expect_contains "... copying it beside the 32-bit programs" \
    "copy gds32.dll from C:\AUTOMATED_PERIMETER beside them" "$out"
  # Where 32-bit client set-ups put it on 64-bit Windows.
  syswow64=$drive_c/windows/syswow64
  cp "$other_stub" "$syswow64/gds32.dll"
  run_check
  rm -f "$syswow64/gds32.dll"
  expect_contains "a 32-bit gds32.dll in SysWOW64: found there" \
    'a 32-bit gds32.dll is in C:\windows\SysWOW64, the system folder of 32-bit programs' "$out"
  expect_contains "... the 32-bit programs load it" \
    "Use the programs of win32 (the x86 package) on this workstation: they load the 32-bit gds32.dll found there." "$out"
  expect_lacks "... no 64-bit client asked for" "install the 64-bit" "$out"
fi

# A client library of this width only in the current folder is never
# loaded, by the check as by the programs; on the PATH it is.
fresh_app
current=$work/current
rm -rf "$current" "$work/on-path"
mkdir -p "$current" "$work/on-path"
cp "$stub" "$current/"; cp "$stub" "$work/on-path/"
run_check
expect_lacks "a gds32.dll only in the current folder is not loaded" "Entry point" "$out"
expect_contains "... the check says where it lies" \
  "a $bits-bit gds32.dll is in $(windows_path "$current"), the current folder, which the programs never load a client library from" "$out"
# Whoever may write to the current folder must not choose the client.
expect_lacks "... and never proposes copying it from there" "copy gds32.dll from" "$out"
expect_contains "... but installing the client" \
  "Install the $bits-bit InterBase or Firebird client library that came with the perimetry application's server" "$out"
unset current
WINEPATH=$(windows_path "$work/on-path") run_check
expect_contains "a gds32.dll on the PATH is loaded" \
  "PROBLEM  client library: Entry point isc_database_info not found in gds32.dll" "$out"

# The bridge as wine-tests.sh installs it: beside the program (or in FOLDER),
# and as a builtin DLL with its Unix half under WINEDLLPATH.
install_bridge() {  # [FOLDER]
  fresh_app
  mkdir -p "$dlls/$arch-windows" "$dlls/$arch-unix"
  cp "$win/bridge/gds32.dll" "${1:-$app}/gds32.dll"
  cp "$win/bridge/gds32.dll" "$dlls/$arch-windows/gds32.dll"
  cp "$bridge_so" "$dlls/$arch-unix/gds32.so"
}
install_bridge

# The statement trace, if one runs, must see this build's statements.
if [ -n "${PATLINK_STATEMENT_BUILDS:-}" ]; then echo "win$bits" >> "$PATLINK_STATEMENT_BUILDS"; fi
database='localhost:\V_DATABASE\VDATA.GDB'
isql() { isql-fb -q -user SYSDBA -password pondglide "$@"; }
echo "DROP DATABASE;" | isql "$database" >/dev/null 2>&1
isql >/dev/null <<SQL
CREATE DATABASE '$database' DEFAULT CHARACTER SET WIN1250;
CREATE GENERATOR MAIN_GENERATOR;
SET GENERATOR MAIN_GENERATOR TO 502;
CREATE TABLE PATIENTS (ID INTEGER NOT NULL PRIMARY KEY, LAST_NAME VARCHAR(30),
  FIRST_NAME VARCHAR(30), PATIENT_ID VARCHAR(20), DATE_OF_BIRTH TIMESTAMP, DATE_IN TIMESTAMP,
  OTHER1 VARCHAR(20), OTHER2 VARCHAR(20), OTHER3 VARCHAR(20), EYE_LEFT VARCHAR(20),
  EYE_RIGHT VARCHAR(20), DOCTOR_NAME VARCHAR(40));
CREATE UNIQUE INDEX PATIENTS_PID ON PATIENTS (PATIENT_ID);
INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID) VALUES (501, 'Novak', 'Jan', 'K-1');
INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID) VALUES (502, 'Nowak', 'Anna', 'K-2');
COMMIT;
SQL
contents() {
  echo "SET HEADING OFF; SELECT ID, LAST_NAME, PATIENT_ID FROM PATIENTS ORDER BY ID;
    SELECT GEN_ID(MAIN_GENERATOR, 0) FROM RDB\$DATABASE;" | isql "$database" | sed 's/ *$//' | grep -v '^$'
}

before=$(contents)
for parameters in "" "--local"; do
  what="bridge and a sound database${parameters:+, $parameters}"
  run_check $parameters
  expect_eq "$what: exit code 0" 0 "$rc"
  expect_lacks "$what: no problem" "PROBLEM" "$out"
  expect_lacks "$what: no warning" "WARNING" "$out"
  expect_contains "$what: the client library with its path" \
    "OK       client library: $(windows_path "$app")\\gds32.dll" "$out"
  expect_contains "$what: ... found beside the check, for the programs only beside them" \
    "Found beside patlink-check.exe, in $(windows_path "$app"): patlink${parameters:+-local}.exe finds it there only when it lies in this same folder." "$out"
  expect_contains "$what: the server's version" "Firebird 3.0; database in dialect 3" "$out"
  expect_contains "$what: the index" "OK       index on PATIENT_ID: PATIENTS_PID, unique" "$out"
  expect_eq "$what: rows and generator as before" "$before" "$(contents)"
done
# What defeats every registration: a last name in a character set without
# code page 1250's letters, and a trigger that replaces the ID. The test
# record is rolled back; only the trigger's draw from the generator stays.
install_bridge
isql "$database" >/dev/null <<SQL
ALTER TABLE PATIENTS DROP LAST_NAME;
ALTER TABLE PATIENTS ADD LAST_NAME VARCHAR(30) CHARACTER SET WIN1252;
SET TERM ^ ;
CREATE TRIGGER SET_ID FOR PATIENTS ACTIVE BEFORE INSERT POSITION 0 AS
BEGIN NEW.ID = GEN_ID(MAIN_GENERATOR, 1); END^
SET TERM ; ^
COMMIT;
SQL
rows_before=$(contents | head -n -1)
run_check
expect_eq "a WIN1252 last name and a trigger that replaces the ID: exit code 1" 1 "$rc"
expect_contains "... the column's character set is a problem" \
  "PROBLEM  column PATIENTS.LAST_NAME: VARCHAR(30) CHARACTER SET WIN1252, which cannot hold letters of code page 1250" "$out"
expect_contains "... ... as the server says" "Cannot transliterate character between character sets" "$out"
expect_contains "... the trigger is named, a warning" \
  "WARNING  triggers on PATIENTS: BEFORE INSERT trigger SET_ID replaces the ID a registration brings: a test record inserted with ID 1502 was stored with 503 (rolled back)" "$out"
expect_contains "... the generator's move is reported" "MAIN_GENERATOR moved from 502 to 503 during the test" "$out"
expect_eq "... the rows as before" "$rows_before" "$(contents | head -n -1)"
expect_eq "... the generator one further" 503 "$(contents | tail -1 | tr -d ' ')"

# The server stopped: the check ends at its database bound (shortened here),
# through TerminateProcess while a thread waits inside the client library.
install_bridge
server=$(cat "$FIREBIRD/server.pid")
trap 'kill -CONT "$server" 2>/dev/null; cleanup' EXIT  # never left stopped
kill -STOP "$server"
started=$(date +%s%N)
PATLINK_CHECK_BOUNDS_MS=3000 run_check
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
kill -CONT "$server"
trap cleanup EXIT
expect_eq "a stopped server: exit code 1" 1 "$rc"
expect_contains "... the connection gave no answer within the bound" \
  "PROBLEM  connection: the database server gave no answer within 3 s" "$(tail -1 <<< "$out")"
# Not before the bound. That it did not wait for the server shows in its
# ending at all: the server stays stopped until the check has ended. How long
# after the bound the process took to end is the machine's, not the check's.
expect_eq "... ended at the bound, not before it, the server still stopped" yes \
  "$([ "$took_ms" -ge 3000 ] && echo yes || echo "no: $took_ms ms")"

echo "DROP DATABASE;" | isql "$database" >/dev/null 2>&1

# The source registered above, removed again as before deleting the folder.
run_check --unregister-event-source
expect_eq "--unregister-event-source: exit code 0" 0 "$rc"
expect_contains "... says what it removed" \
  "$(printf 'Removed the event source patlink: %s\n  EventMessageFile was %s\\patlink-check.exe' \
    "$source_key" "$(windows_path "$app")")" "$out"
expect_eq "... the key is gone" absent "$("$wine" reg query "$source_key" >/dev/null 2>&1 && echo present || echo absent)"
run_check --unregister-event-source
expect_eq "... again: exit code 0" 0 "$rc"
expect_contains "... says there was none" \
  "The event source patlink was not registered (no key $source_key); nothing removed." "$out"
run_check --help
expect_contains "the usage names both of the event source's options" \
  "patlink-check --register-event-source | --unregister-event-source" "$out"

report
