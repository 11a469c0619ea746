#!/usr/bin/env bash
# Benchmarks, printed to standard output:
#   locate  locating a patient in tables of 1,000 to 1,000,000 patients
#   wait    processor time of a run that waits 21 s for a window never made
#   latency patlink against the least a program can do, through a proxy
#           that delays each way by 0 and 10 ms: round trips, time, memory
#           and calls per client entry point; against the Firebird 3 server,
#           then the Firebird 4 one
#   scripts/benchmark.sh [locate|wait|latency]...   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${PATLINK_SKIP_INSTALL:-}" != 1 ]; then bash scripts/install-deps.sh; fi
build=$PWD/build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPATLINK_WINDOWS_BUILDS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target locate_benchmark patlink perimeter-standin \
  latency_floor fault_client >/dev/null

server=$build/bench-firebird
server4=$build/bench-firebird4
export FIREBIRD=$server
trap 'bash tests/fixtures/firebird-server.sh stop "$server"; bash tests/fixtures/firebird-server.sh stop "$server4"' EXIT
bash tests/fixtures/firebird-server.sh start "$server"

for what in "${@:-locate wait latency}"; do
  for job in $what; do
    case "$job" in
      locate)
        "$build/locate_benchmark"
        ;;
      wait)
        bash benchmarks/wait-cpu.sh "$build"
        ;;
      latency)
        # Both servers of the tests, through the system's client.
        echo "Firebird 3 server"
        python3 benchmarks/latency.py "$build"
        bash tests/fixtures/firebird-server.sh start "$server4" \
          "${PATLINK_FIREBIRD4_ROOT:-/opt/patlink-firebird4/root}"
        echo "Firebird 4 server"
        FIREBIRD=$server4 python3 benchmarks/latency.py "$build"
        ;;
    esac
  done
done
