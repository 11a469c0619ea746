#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
#
#   PATLINK_SKIP_INSTALL=1   skip the installation step
#   PATLINK_TEST_JOBS=N      ctest's parallel jobs (default: two per processor;
#                            most entries wait on servers, windows and bounds)
#   extra arguments go to ctest, e.g. -L quick
set -euo pipefail
cd "$(dirname "$0")/.."
suite_start=$SECONDS
if [ "${PATLINK_SKIP_INSTALL:-}" != 1 ]; then
  bash scripts/install-deps.sh
  # Test-only: the i386 Wine and qemu that run the 32-bit Windows programs.
  bash scripts/install-wine32.sh || echo "test.sh: the 32-bit Windows tests will fail (above: why)"
else
  # qemu's binfmt_misc entry does not outlive a reboot: checked, and made again, every time.
  bash scripts/install-wine32.sh binfmt || echo "test.sh: the 32-bit Windows tests will fail (above: why)"
fi
echo "== installed: $((SECONDS - suite_start)) s"

# Test-only: Firebird 2.5 and 5.0 from the release trees beside the checkout,
# unpacked from the builds beside them where those match, built otherwise
# (kept on the machine either way); in the background while the project
# builds, and waited for before the tests.
mkdir -p build
servers=()
preparing=()
sources=../shared/firebird-sources
export PATLINK_FIREBIRD_ARCHIVES=${PATLINK_FIREBIRD_ARCHIVES:-$PWD/../shared/firebird-builds}
for release in 2.5.9:25 5.0.4:50; do
  version=${release%%:*}
  tarball=$sources/firebird-$version.tar.xz
  [ -f "$tarball" ] || { echo "test.sh: no $tarball: the tests against Firebird $version are left out"; continue; }
  (cd "$sources" && grep " firebird-$version.tar.xz\$" SHA256SUMS | sha256sum -c --quiet -)
  prefix=$(bash scripts/build-firebird.sh "$version" "$tarball" --prefix | tail -n 1)
  servers+=("-DPATLINK_FIREBIRD${release##*:}_PREFIX=$prefix")
  bash scripts/build-firebird.sh "$version" "$tarball" >"build/firebird-$version.log" 2>&1 &
  preparing+=("$!:$version")
done

cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug "${servers[@]}"
cmake --build build -j"$(nproc)"
echo "== built: $((SECONDS - suite_start)) s"
for job in "${preparing[@]}"; do
  if ! wait "${job%%:*}"; then
    tail -n 40 "build/firebird-${job#*:}.log" >&2
    echo "test.sh: Firebird ${job#*:} could not be prepared" >&2
    exit 1
  fi
  tail -n 2 "build/firebird-${job#*:}.log" | head -n 1
done
echo "== Firebird trees ready: $((SECONDS - suite_start)) s"

# The sanitizer build compiles beside ctest at the lowest priority, so that
# no test measuring time is starved by it; its fuzzers and tests run after.
nice -n 19 bash scripts/sanitize.sh --build-only build-sanitize >build/sanitize-build.log 2>&1 &
sanitize_build=$!

status=0
# Twice as many jobs as processors: each entry of a lane is one
# (tests/CMakeLists.txt).
ctest --test-dir build --output-on-failure -j"${PATLINK_TEST_JOBS:-$(($(nproc) * 2))}" "$@" 2>&1 |
  tee build/ctest.log || status=$?
echo "== ctest: $((SECONDS - suite_start)) s"
# Where the time goes: the slowest entries of this run.
echo "Slowest entries:"
sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' build/ctest.log |
  sort -rn | head -n 15 | awk '{ printf "  %7.1f s  %s\n", $1, $2 }'

if ! wait "$sanitize_build"; then
  tail -n 40 build/sanitize-build.log >&2
  status=1
fi
# Fuzzing and the unit and store tests under AddressSanitizer and UBSan.
bash scripts/sanitize.sh build-sanitize || status=1
echo "== sanitize: $((SECONDS - suite_start)) s"
exit "$status"
