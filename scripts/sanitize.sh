#!/usr/bin/env bash
# AddressSanitizer and UBSan: a short libFuzzer run of each fuzz target, then
# the unit and store tests once. Exits non-zero on any finding.
#
#   scripts/sanitize.sh [--build-only] [BUILD_DIR]   default build-sanitize
#   PATLINK_FUZZ_SECONDS=N               fuzzing time per target, default 30
#
# Inputs that break a target are kept in BUILD_DIR/fuzz-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_only=
if [ "${1:-}" = --build-only ]; then build_only=1; shift; fi
build=${1:-build-sanitize}
seconds=${PATLINK_FUZZ_SECONDS:-30}
targets=(split_command_line utf8_to_win1250 server_lines birth_date)

step_start=$SECONDS
step_done() { echo "== $1: $((SECONDS - step_start)) s"; step_start=$SECONDS; }

# -O1: fast enough to fuzz, and still every check of the sanitizers.
CC=clang CXX=clang++ cmake -S . -B "$build" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DPATLINK_WINDOWS_BUILDS=OFF -DPATLINK_SANITIZE=ON -DPATLINK_FUZZ=ON
cmake --build "$build" -j"$(nproc)" \
  --target "${targets[@]/#/fuzz_}" unit_tests property_tests store_tests
step_done build
[ -z "$build_only" ] || exit 0

export ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$source_dir/tests/fuzz/lsan.supp:print_suppressions=0

failed=()
fuzzing=()
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
# The fuzzers side by side, each for its whole time, while the tests below run.
for target in "${targets[@]}"; do
  # The fuzzer adds what it finds to the first folder: a copy, so the
  # committed seeds stay a handful.
  cp -r "tests/fuzz/corpus/$target" "$work/$target"
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz-artifacts/$target-" "$work/$target" >"$build/fuzz-logs/$target.log" 2>&1 &
  fuzzing+=("$!:$target")
done
# The fixture tests firebird_start and firebird_stop come along with store_tests.
# Full stacks on malloc, so that the client library's known leaks match lsan.supp.
run_tests() {
  ASAN_OPTIONS=$ASAN_OPTIONS:fast_unwind_on_malloc=0 ctest --test-dir "$build" "$@" --output-on-failure \
    2>&1 | tee "$build/fuzz-logs/ctest.log"
  return "${PIPESTATUS[0]}"
}
if ! run_tests -R '^(unit_tests|property_tests|store_tests)$'; then
  # LeakSanitizer's own stop-the-world thread sometimes crashes at exit while
  # the client library's threads wind down: a fault of the sanitizer, not a
  # finding. Only then, and once, the failed tests run again.
  if grep -q 'LeakSanitizer has encountered a fatal error' "$build/fuzz-logs/ctest.log" &&
      ! grep -qE 'ERROR: (Leak|Address|Undefined)Sanitizer|runtime error:|\[  FAILED  \]' "$build/fuzz-logs/ctest.log"; then
    echo "sanitize: LeakSanitizer's tracer crashed; running the failed tests once more"
    run_tests --rerun-failed || failed+=(ctest)
  else
    failed+=(ctest)
  fi
fi
step_done "unit_tests, property_tests, store_tests"

for job in "${fuzzing[@]}"; do
  target=${job#*:}
  log=$build/fuzz-logs/$target.log
  if wait "${job%%:*}"; then
    echo "fuzz_$target: $(grep -E '^stat::(number_of_executed_units|new_units_added)' "$log" | tr '\n' ' ')"
  else
    tail -n 60 "$log"
    failed+=("fuzz_$target")
  fi
done
step_done "fuzzing"

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitize: findings in ${failed[*]} (logs in $build/fuzz-logs, inputs in $build/fuzz-artifacts)" >&2
  exit 1
fi
echo "sanitize: no findings"
