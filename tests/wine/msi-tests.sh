#!/usr/bin/env bash
# The Windows Installer package of one bitness under Wine, as an
# administrator deploys it (msiexec /qn): the install (files, the event
# source's key, the Add/Remove Programs entry, the Start menu entry), the
# installed check, and (x64) a whole run of the installed patlink.exe
# through the test-only client library bridge against the private Firebird
# server (FIREBIRD), a higher version that replaces it in place, the same
# package refused once the higher one is there, and the removal, which
# leaves the prefix's files and registry keys as they were before the
# install. Server.cfg is never touched. BITS 64: the
# x64 package under the host's Wine, which also refuses the x86 one beside
# it, then takes it alone into Program Files (x86) (its programs cannot run
# there: the host's Wine has no 32-bit half); 32: the x86 one under the i386
# Wine (wine-harness.sh). One prefix for the whole script: that of PREFIX_DIR
# (check-tests.sh's, made once for both scripts, which never run at once);
# the script's own files go to PREFIX_DIR/msi.
#
#   msi-tests.sh BITS MSI OTHER_BITNESS_MSI VERSION WXS WINDOWS_BUILD_DIR GUIDE PREFIX_DIR BRIDGE_UNIX_SO
set -uo pipefail

bits=$1
msi=$(realpath "$2")
other_msi=$(realpath "$3")
version=$4
wxs=$(realpath "$5")
win=$(realpath "$6")
guide=$(realpath "$7")
work=$8
bridge_so=$9
mkdir -p "$work/msi"
work=$(realpath "$work")

WORK=$work BITS=$bits
source "$(dirname "$0")/wine-harness.sh"
work=$work/msi
# Shortcuts made by an install must not reach the host's desktop menus.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
if [ "$bits" == 64 ]; then arch=x64 dll_arch=x86_64 other=32; else arch=x86 dll_arch=i386 other=64; fi
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }
product_code() { msiinfo export "$1" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p'; }

# The Windows result of an msiexec run. Wine's log has no "MainEngineThread
# is returning" line, and its exit status keeps only the low 8 bits of the
# result (1603, a fatal error, as 67); its log ends with the install
# action's return value, 1 for success and 0 for failure. Both must agree.
msiexec() {  # name options...; sets $status (0, 1603 or what was found) and $log
  local log_file=$work/$1.log rc ended
  rm -f "$log_file"
  "$wine" msiexec "${@:2}" /qn /l*v "$(windows_path "$log_file")" >/dev/null 2>&1
  rc=$?
  log=$(tr -d '\r' < "$log_file" 2>/dev/null)
  ended=$(sed -n 's/^Action ended .*: INSTALL\. Return value \([0-9]*\)\.$/\1/p' <<< "$log" | tail -1)
  case "$rc/$ended" in
    0/1) status=0 ;;
    67/0) status=1603 ;;
    *) status="exit status $rc, install action's return value ${ended:-missing}" ;;
  esac
}

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\patlink'
query() { "$wine" reg query "$@" 2>/dev/null | tr -d '\r'; }
# The Add/Remove Programs entries of this bitness, "{product code} version"
# each, from one query (of the registry view given).
entries() {  # [/reg:32]
  query "$uninstall_key" /s "$@" | awk -v name="patlink ($bits-bit)" '
    function flush() { if (shown == name) print key, version; shown = version = "" }
    /^HKEY_/ { flush(); key = $0; sub(/.*\\/, "", key) }
    $1 == "DisplayName" { shown = $0; sub(/^ *DisplayName +REG_SZ +/, "", shown) }
    $1 == "DisplayVersion" { version = $3 }
    END { flush() }'
}
installed=$drive_c/"Program Files"/patlink
installed_win='C:\Program Files\patlink'
config=$drive_c/V_ZADEVAVAD
perimeter=$drive_c/AUTOMATED_PERIMETER

# The package built a second time from the same source with a higher
# version (and its guide marked), as the next release would be.
IFS=. read -r major minor patch <<< "$version"
higher=$major.$minor.$((patch + 1))
higher_code={5B0E7C2A-4F61-4D38-9E2B-7A1C6D3F8E40}
higher_msi=$work/patlink-$higher-$arch.msi
rm -rf "$work/higher" "$higher_msi"
mkdir -p "$work/higher"
cp "$win/patlink.exe" "$win/patlink-local.exe" "$win/patlink-check.exe" "$work/higher/"
{ cat "$guide"; printf 'patlink %s\r\n' "$higher"; } > "$work/higher/administrator-guide.txt"
(cd "$work/higher" && wixl -a "$arch" -D Bits="$bits" -D Version="$higher" -D ProductCode="$higher_code" -D Manufacturer=patlink \
  -o "$higher_msi" "$wxs") || { echo "FAILED: wixl could not build $higher_msi"; exit 1; }

# What an earlier run of this script left installed goes first, and the
# bridge it puts in the system folder (check-tests.sh wants none there).
for code in $(entries | cut -d' ' -f1); do
  msiexec leftover /x "$code"
done
rm -f "$drive_c/windows/system32/gds32.dll"

# The perimetry application's configuration, as a clinic has it (naming the
# private server, for the run below).
rm -rf "$config" "$perimeter"
mkdir -p "$config" "$perimeter"
printf 'localhost\r\n; the perimetry application reads this file too\r\n' > "$config/Server.cfg"
touch -d '2020-01-02 03:04:05' "$config/Server.cfg"
config_state() { (cd "$config" && find . -printf '%p %s %T@\n' | sort && sha256sum Server.cfg); }
config_before=$(config_state)

# No event source of patlink before the install (check-tests.sh registers
# one in this prefix), and another program's source, which the removal must
# leave, as it must leave the Application log's key (never empty on Windows).
cat > "$work/before.reg" <<'REG'
REGEDIT4

[-HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application\patlink]

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\Application\Perimetry]
"TypesSupported"=dword:00000007
REG
"$wine" regedit /S "$(windows_path "$work/before.reg")" >/dev/null 2>&1

# The files of drive C: (but the system's folders and the perimetry
# application's, which the runs below use), and the registry's keys of
# software, services and users (but Wine's own, and the empty containers
# Windows Installer makes once).
# The run history is the runs' own, not the package's: it stays.
files() {
  (cd "$drive_c" && find . -path ./windows -prune -o -path './users/*/Temp' -prune \
    -o -path ./AUTOMATED_PERIMETER -prune -o -path ./ProgramData/patlink -prune -o -print | sort)
}
installer='HKEY_LOCAL_MACHINE\\Software\\(Classes\\Installer|Microsoft\\Windows\\CurrentVersion\\Installer)'
containers="^\\[($installer|$installer\\\\(Features|Products|UpgradeCodes|UserData|UserData\\\\S-1-5-18|UserData\\\\S-1-5-18\\\\(Components|Products)))\\]\$"
containers+='|^\[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\]$'
keys() {
  rm -f "$work/registry.reg"
  "$wine" regedit /E "$(windows_path "$work/registry.reg")" >/dev/null 2>&1
  iconv -f UTF-16LE -t UTF-8 "$work/registry.reg" | tr -d '\r' | sort |
    grep -E '^\[(HKEY_LOCAL_MACHINE\\Software|HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services|HKEY_USERS\\[^\\]*\\Software)(\\|\])' |
    grep -Ev "$containers" | grep -Ev '^\[HKEY_USERS\\[^\\]*\\Software\\Wine(\\|\])'
}
files_before=$(files)
keys_before=$(keys)

# --- the install -------------------------------------------------------------
msiexec install /i "$(windows_path "$msi")"
expect_eq "install: success" 0 "$status"
for file in patlink.exe patlink-local.exe patlink-check.exe; do
  expect_eq "install: $file as built" same "$(cmp -s "$win/$file" "$installed/$file" && echo same)"
done
expect_eq "install: the guide" same "$(cmp -s "$guide" "$installed/administrator-guide.txt" && echo same)"
expect_eq "install: nothing else in the folder" \
  "administrator-guide.txt patlink-check.exe patlink-local.exe patlink.exe" "$(ls "$installed" | sort | xargs)"
registry=$(query "$source_key")
expect_contains "install: the event source names the installed patlink.exe, expandable" \
  "EventMessageFile    REG_EXPAND_SZ    $installed_win\\patlink.exe" "$registry"
expect_contains "install: ... and the types it reports" "TypesSupported    REG_DWORD    0x7" "$registry"
code=$(product_code "$msi")
expect_eq "install: an Add/Remove Programs entry, with the version" "$code $version" "$(entries)"
# Wine puts the Start menu of a per-machine package in the user's profile,
# where Windows takes the one of all users: found wherever it is.
shortcut=$(cd "$drive_c" && find . -path '*/Start Menu/Programs/patlink/patlink-check.lnk' | head -1)
expect_contains "install: a Start menu entry for the check" "patlink/patlink-check.lnk" "$shortcut"
link_strings=$(python3 -c '
import re, sys
data = open(sys.argv[1], "rb").read()
for text in re.findall(rb"(?:[\x20-\x7e]\x00){4,}", data): print(text.decode("utf-16-le"))
for text in re.findall(rb"[\x20-\x7e]{4,}", data): print(text.decode())' "$drive_c/$shortcut" 2>&1)
expect_contains "install: ... which opens a command prompt" 'cmd.exe' "$link_strings"
expect_contains "install: ... that runs the check and stays open" "/k \"$installed_win\\patlink-check.exe\"" "$link_strings"

# --- the installed programs at work --------------------------------------------
check_out=$(cd "$work" && "$wine" "$installed/patlink-check.exe" 2>/dev/null | tr -d '\r')
# The package's version is the numeric part of the programs' full one.
first=$(head -n 1 <<< "$check_out")
if grep -Eq "^patlink-check ${version//./\\.}\+(g[0-9a-f]+(-dirty)?|unknown) \($bits-bit\)\$" <<< "$first"; then
  expect_eq "the installed check: its version and bitness" ok ok
else
  expect_eq "the installed check: its version and bitness" "patlink-check $version+... ($bits-bit)" "$first"
fi
expect_contains "the installed check: the event source as the package registered it" \
  "OK       event log source: patlink is registered, messages from $installed_win\\patlink.exe" "$check_out"

# A whole run of the installed patlink.exe: under the host's Wine only. The
# installed files are the build's, byte for byte, and the i686 build's runs
# are wine32_tests' cases; under the emulated i386 Wine it costs seconds.
if [ "$bits" == 64 ]; then
  # The bridge in the system folder, where a client library's set-up puts it
  # (nothing is added to the installed folder), its Unix half under WINEDLLPATH.
  dlls=$work/dlls
  rm -rf "$dlls"
  mkdir -p "$dlls/$dll_arch-windows" "$dlls/$dll_arch-unix"
  cp "$win/bridge/gds32.dll" "$dlls/$dll_arch-windows/gds32.dll"
  cp "$bridge_so" "$dlls/$dll_arch-unix/gds32.so"
  cp "$win/bridge/gds32.dll" "$drive_c/windows/system32/gds32.dll"
  database='localhost:\V_DATABASE\VDATA.GDB'
  isql() { isql-fb -q -user SYSDBA -password pondglide "$@"; }
  echo "DROP DATABASE;" | isql "$database" >/dev/null 2>&1
  isql >/dev/null <<SQL
CREATE DATABASE '$database' DEFAULT CHARACTER SET WIN1250;
CREATE GENERATOR MAIN_GENERATOR;
SET GENERATOR MAIN_GENERATOR TO 501;
CREATE TABLE PATIENTS (ID INTEGER NOT NULL PRIMARY KEY, LAST_NAME VARCHAR(30),
  FIRST_NAME VARCHAR(30), PATIENT_ID VARCHAR(20), DATE_OF_BIRTH TIMESTAMP, DATE_IN TIMESTAMP,
  OTHER1 VARCHAR(20), OTHER2 VARCHAR(20), OTHER3 VARCHAR(20), EYE_LEFT VARCHAR(20),
  EYE_RIGHT VARCHAR(20), DOCTOR_NAME VARCHAR(40));
CREATE UNIQUE INDEX PATIENTS_PID ON PATIENTS (PATIENT_ID);
INSERT INTO PATIENTS (ID, LAST_NAME, FIRST_NAME, PATIENT_ID, DATE_OF_BIRTH)
  VALUES (501, 'Novak', 'Jan', 'K-1', '1950-03-05');
COMMIT;
SQL
  cp "$win/perimeter-standin.exe" "$perimeter/perimeter.exe"
  printf 'lifetime_s=10\n' > "$perimeter/perimeter-standin.cfg"
  # Into a file: the application it starts would hold a pipe open for its life.
  (cd "$work" && WINEDEBUG=warn+debugstr WINEDLLPATH=$dlls "$wine" "$installed/patlink.exe" Novak Jan 05031950 K-1 \
    > "$work/patlink.out" 2>&1)
  rc=$?
  trace=$(grep -a OutputDebugStringA "$work/patlink.out" | sed 's/.*OutputDebugStringA "\(.*\)\\n"$/\1/; s/\\"/"/g; s/\\\\/\\/g')
  expect_eq "the installed patlink.exe: exit code 0" 0 "$rc"
  expect_contains "... it loaded the client library from the system folder" \
    'patlink: client library C:\windows\system32\gds32.dll' "$trace"
  expect_eq "... started the perimetry application and handed the patient's number to its window" \
    "1025 1 501 reply 1" "$(grep -a '^message ' "$perimeter/perimeter-standin.log" 2>/dev/null | tr -d '\r' | sed 's/^message //')"
  for pid in $(sed -n 's/^start pid=\([0-9]*\) .*/\1/p' "$perimeter/perimeter-standin.log" 2>/dev/null); do
    "$wine" "$win/probe.exe" kill "$pid" >/dev/null 2>&1
  done
  rm -f "$drive_c/windows/system32/gds32.dll"
  echo "DROP DATABASE;" | isql "$database" >/dev/null 2>&1
fi

# --- a higher version replaces it --------------------------------------------
msiexec upgrade /i "$(windows_path "$higher_msi")"
expect_eq "upgrade to $higher: success" 0 "$status"
expect_eq "upgrade: one Add/Remove Programs entry, the new version's" "$higher_code $higher" "$(entries)"
expect_eq "upgrade: the new version's files in the same folder" same \
  "$(cmp -s "$work/higher/administrator-guide.txt" "$installed/administrator-guide.txt" && echo same)"
expect_contains "upgrade: the event source still registered" \
  "EventMessageFile    REG_EXPAND_SZ    $installed_win\\patlink.exe" "$(query "$source_key")"

# --- a lower version is refused ----------------------------------------------
msiexec downgrade /i "$(windows_path "$msi")"
expect_eq "the $version package over $higher: refused" 1603 "$status"
expect_contains "... having found the installed one" "Found application: $higher_code" "$log"
# Wine's log leaves out a launch condition's message: the package's own.
expect_contains "... saying why" \
  "$(printf 'NOT WIX_DOWNGRADE_DETECTED\tA later version of patlink (%s-bit) is already installed.' "$bits")" \
  "$(msiinfo export "$msi" LaunchCondition | tr -d '\r')"
expect_eq "... the installed one stays" "$higher_code $higher" "$(entries)"
expect_eq "... with its files" same \
  "$(cmp -s "$work/higher/administrator-guide.txt" "$installed/administrator-guide.txt" && echo same)"

# --- one bitness on a workstation ----------------------------------------------
# The 32-bit prefix runs no 64-bit package: there the x86 one is alone.
if [ "$bits" == 64 ]; then
  msiexec other-bitness /i "$(windows_path "$other_msi")"
  expect_eq "the $other-bit package beside the $bits-bit one: refused" 1603 "$status"
  expect_contains "... having found this one" "Found application: $higher_code" "$log"
  expect_contains "... saying why" \
    "$(printf 'NOT PATLINK_OTHER_BITNESS\tpatlink (%s-bit) is installed. Remove it first to install patlink (%s-bit).' \
      "$bits" "$other")" "$(msiinfo export "$other_msi" LaunchCondition | tr -d '\r')"
  expect_eq "... nothing of it installed" absent \
    "$([ -e "$drive_c/Program Files (x86)/patlink" ] && echo present || echo absent)"
fi

# --- the removal ----------------------------------------------------------------
msiexec remove /x "$(windows_path "$higher_msi")"
expect_eq "removal: success" 0 "$status"
expect_eq "removal: drive C:'s files as before the install" "$files_before" "$(files)"
expect_eq "removal: the registry's keys as before the install" "$keys_before" "$(keys)"

# --- the x86 package on 64-bit Windows -------------------------------------------
# Where clinics' 32-bit client libraries lead: into Program Files (x86).
if [ "$bits" == 64 ]; then
  x86_installed=$drive_c/"Program Files (x86)"/patlink
  msiexec x86-install /i "$(windows_path "$other_msi")"
  expect_eq "the x86 package on 64-bit Windows: success" 0 "$status"
  expect_eq "... into Program Files (x86)" \
    "administrator-guide.txt patlink-check.exe patlink-local.exe patlink.exe" "$(ls "$x86_installed" | sort | xargs)"
  expect_contains "... the event source names its patlink.exe" \
    'EventMessageFile    REG_EXPAND_SZ    C:\Program Files (x86)\patlink\patlink.exe' "$(query "$source_key")"
  # Windows keeps the entry in the 64-bit view, Wine in the 32-bit one.
  x86_bits=$bits bits=32
  expect_eq "... an Add/Remove Programs entry" "$(product_code "$other_msi") $version" \
    "$(entries; entries /reg:32)"
  bits=$x86_bits
  msiexec x86-remove /x "$(windows_path "$other_msi")"
  expect_eq "... removed: success" 0 "$status"
  expect_eq "... drive C:'s files as before" "$files_before" "$(files)"
  expect_eq "... the registry's keys as before" "$keys_before" "$(keys)"
fi
expect_eq "Server.cfg unchanged by install, upgrade and removal" "$config_before" "$(config_state)"

report
