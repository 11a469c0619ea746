#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${PATLINK_SKIP_INSTALL:-}" != 1 ]; then
  bash scripts/install-deps.sh
  # Test-only: the i386 Wine and qemu that run the 32-bit Windows programs.
  bash scripts/install-wine32.sh || echo "test.sh: the 32-bit Windows tests will fail (above: why)"
else
  # qemu's binfmt_misc entry does not outlive a reboot: checked, and made again, every time.
  bash scripts/install-wine32.sh binfmt || echo "test.sh: the 32-bit Windows tests will fail (above: why)"
fi
# Test-only: Firebird 2.5 and 5.0, built from the release trees beside the
# checkout where they are (kept on the machine once built).
servers=()
sources=../shared/firebird-sources
for release in 2.5.9:25 5.0.4:50; do
  version=${release%%:*}
  tarball=$sources/firebird-$version.tar.xz
  [ -f "$tarball" ] || { echo "test.sh: no $tarball: the tests against Firebird $version are left out"; continue; }
  (cd "$sources" && grep " firebird-$version.tar.xz\$" SHA256SUMS | sha256sum -c --quiet -)
  prefix=$(bash scripts/build-firebird.sh "$version" "$tarball" | tail -n 1)
  servers+=("-DPATLINK_FIREBIRD${release##*:}_PREFIX=$prefix")
done
cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug "${servers[@]}"
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
# Fuzzing and the unit and store tests under AddressSanitizer and UBSan.
bash scripts/sanitize.sh
