#!/usr/bin/env bash
# Signing as the release does it (cmake/sign.cmake's patlink_sign_commands,
# the certificate and key named by the environment), with a throwaway
# self-signed certificate whose key has a password: a 32-bit and a 64-bit
# program of the build's release folder and the x64 package, verified with osslsigncode against
# that certificate, SHA-256, their version resources as before, the same
# bytes when signed twice; no signing without a certificate, none with only
# one of the two files, and no file left signed whose signature fails.
#
#   signing-test.sh SIGN_CMAKE RELEASE_FOLDER VERSION_HEADER WORK_DIR
set -uo pipefail
sign_cmake=$(realpath "$1")
release=$(realpath "$2")
header=$(realpath "$3")
work=$4
rm -rf "$work"
mkdir -p "$work"
work=$(realpath "$work")
check_archive=$(dirname "$(realpath "$0")")/check-archive.py
failures=0
pass() { echo "ok: $1"; }
fail() { failures=$((failures + 1)); echo "FAILED: $1"; shift; for line in "$@"; do echo "    $line"; done; }
expect_eq() { if [ "$2" == "$3" ]; then pass "$1"; else fail "$1" "expected: $2" "actual:   $3"; fi; }

# The throwaway certificates: one to sign with, another nobody signed with.
keys=$work/keys
mkdir -p "$keys"
printf 'throwaway\n' > "$keys/password"
for name in signer stranger; do
  openssl req -x509 -newkey rsa:2048 -days 2 -subj "/CN=patlink test $name" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$keys/$name.key" -out "$keys/$name.pem" -passout "file:$keys/password" 2>/dev/null ||
    { echo "FAILED: openssl made no certificate"; exit 1; }
done

# The 64-bit package beside the release folder: signed the same way.
msi=$(ls "$release"/../patlink-*-x64.msi 2>/dev/null | head -n 1)
[ -n "$msi" ] || { echo "FAILED: no x64 package beside $release"; exit 1; }

# A project that signs copies of the programs the way the release target does.
project=$work/project
mkdir -p "$project"
cat > "$project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(signing NONE)
set(PATLINK_VERSION_HEADER $header)
include($sign_cmake)
set(files \${CMAKE_BINARY_DIR}/patlink-32.exe \${CMAKE_BINARY_DIR}/patlink-check-64.exe \${CMAKE_BINARY_DIR}/patlink-x64.msi)
set(commands)
patlink_sign_commands(commands \${files})
add_custom_command(OUTPUT \${CMAKE_BINARY_DIR}/signed.stamp
  COMMAND \${CMAKE_COMMAND} -E copy $release/win32/patlink.exe \${CMAKE_BINARY_DIR}/patlink-32.exe
  COMMAND \${CMAKE_COMMAND} -E copy $release/win64/patlink-check.exe \${CMAKE_BINARY_DIR}/patlink-check-64.exe
  COMMAND \${CMAKE_COMMAND} -E copy $msi \${CMAKE_BINARY_DIR}/patlink-x64.msi
  \${commands}
  COMMAND \${CMAKE_COMMAND} -E touch \${CMAKE_BINARY_DIR}/signed.stamp)
add_custom_target(sign ALL DEPENDS \${CMAKE_BINARY_DIR}/signed.stamp)
CMAKE
build_signed() {  # BUILD_DIR [NAME=VALUE...]: configures and builds with that environment; sets $log
  log=$(env -u PATLINK_SIGNING_CERT -u PATLINK_SIGNING_KEY -u PATLINK_SIGNING_PASSWORD_FILE \
      -u PATLINK_SIGNING_CA_FILE -u PATLINK_SIGNING_TIMESTAMP_URL "${@:2}" \
      sh -c 'cmake -S "$0" -B "$1" && cmake --build "$1"' "$project" "$1" 2>&1)
}
signer=(PATLINK_SIGNING_CERT="$keys/signer.pem" PATLINK_SIGNING_KEY="$keys/signer.key"
        PATLINK_SIGNING_PASSWORD_FILE="$keys/password" PATLINK_SIGNING_CA_FILE="$keys/signer.pem")
pe() {  # FILE WHAT: its version resource, or the size of its certificate table (0 when
        # unsigned), as check-archive.py reads them
  python3 - "$check_archive" "$1" "$2" <<'PY'
import runpy, sys
archive = runpy.run_path(sys.argv[1])
with open(sys.argv[2], "rb") as f:
    pe = archive["Pe"](f.read())
print(pe.version_info() if sys.argv[3] == "version" else pe.directories[archive["SECURITY"]][1])
PY
}
version_info() { pe "$1" version; }
signature_size() { pe "$1" signature; }

build_signed "$work/signed" "${signer[@]}"
expect_eq "certificate and key given: the release's commands sign" 0 "$?"
for pair in "patlink-32.exe:win32/patlink.exe" "patlink-check-64.exe:win64/patlink-check.exe"; do
  signed=$work/signed/${pair%%:*}
  original=$release/${pair#*:}
  verified=$(osslsigncode verify -CAfile "$keys/signer.pem" -in "$signed" 2>&1)
  expect_eq "${pair#*:}: the signature verifies against the certificate" 0 "$?"
  if grep -qi "digest algorithm *: *SHA256" <<< "$verified"; then pass "... with SHA-256"
  else fail "... with SHA-256" "$verified"; fi
  if grep -q "CN=patlink test signer" <<< "$verified"; then pass "... signed by the throwaway certificate"
  else fail "... signed by the throwaway certificate" "$verified"; fi
  osslsigncode verify -CAfile "$keys/stranger.pem" -in "$signed" >/dev/null 2>&1
  expect_eq "... and not against another" 1 "$(( $? != 0 ))"
  [ "$(signature_size "$original")" == 0 ] && [ "$(signature_size "$signed")" -gt 0 ]
  expect_eq "... the build's own file unsigned, the copy signed" 0 "$?"
  expect_eq "... its version resource as before" "$(version_info "$original")" "$(version_info "$signed")"
done

verified=$(osslsigncode verify -CAfile "$keys/signer.pem" -in "$work/signed/patlink-x64.msi" 2>&1)
expect_eq "the x64 package: the signature verifies against the certificate" 0 "$?"
if grep -qi "digest algorithm *: *SHA256" <<< "$verified"; then pass "... with SHA-256"
else fail "... with SHA-256" "$verified"; fi
osslsigncode verify -CAfile "$keys/stranger.pem" -in "$work/signed/patlink-x64.msi" >/dev/null 2>&1
expect_eq "... and not against another" 1 "$(( $? != 0 ))"
msiinfo export "$work/signed/patlink-x64.msi" File > "$work/signed-files.idt" &&
  msiinfo export "$msi" File > "$work/unsigned-files.idt" && cmp -s "$work/signed-files.idt" "$work/unsigned-files.idt"
expect_eq "... its tables as before" 0 "$?"

# Without a timestamp server the signing time is the commit's: the same bytes again.
build_signed "$work/signed-again" "${signer[@]}"
cmp -s "$work/signed/patlink-32.exe" "$work/signed-again/patlink-32.exe"
expect_eq "signed twice: the same bytes" 0 "$?"

build_signed "$work/unsigned"
expect_eq "no certificate: built" 0 "$?"
cmp -s "$work/unsigned/patlink-32.exe" "$release/win32/patlink.exe"
expect_eq "... and the files left as built" 0 "$?"

build_signed "$work/half" PATLINK_SIGNING_CERT="$keys/signer.pem"
expect_eq "a certificate without its key stops the configuration" 1 "$(( $? != 0 ))"
grep -q "needs both PATLINK_SIGNING_CERT and PATLINK_SIGNING_KEY" <<< "$log"
expect_eq "... saying so" 0 "$?"

build_signed "$work/untrusted" "${signer[@]}" PATLINK_SIGNING_CA_FILE="$keys/stranger.pem"
expect_eq "a signature that does not verify fails the build" 1 "$(( $? != 0 ))"
expect_eq "... and leaves the file unsigned" 0 "$(signature_size "$work/untrusted/patlink-32.exe")"

if [ "$failures" == 0 ]; then
  rm -rf "$work"
  echo "all as expected"
  exit 0
fi
echo "$failures failed; files in $work"
exit 1
