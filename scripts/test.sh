#!/usr/bin/env bash
# Installs what is needed, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${PATLINK_SKIP_INSTALL:-}" != 1 ]; then bash scripts/install-deps.sh; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure
# Fuzzing and the unit and store tests under AddressSanitizer and UBSan.
bash scripts/sanitize.sh
