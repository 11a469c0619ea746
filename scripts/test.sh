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
cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
# Fuzzing and the unit and store tests under AddressSanitizer and UBSan.
bash scripts/sanitize.sh
