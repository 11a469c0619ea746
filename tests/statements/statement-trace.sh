#!/usr/bin/env bash
# Captures every statement prepared on the private test server while the
# end-to-end tests run, and checks that the programs sent nothing an
# InterBase 6 server would not understand, and no message longer than an old
# client can describe. A test whose programs prepared
# statements through Wine names their build (win64, win32) in a line of
# WORK_DIR/builds; the check fails when the trace saw none of that build's.
#
#   statement-trace.sh start FIREBIRD_ROOT WORK_DIR   start a trace session
#   statement-trace.sh check FIREBIRD_ROOT WORK_DIR   stop it and check what it saw
set -euo pipefail

action=${1:?start or check}
root=${2:?Firebird root}
work=${3:?work folder}
here=$(cd "$(dirname "$0")" && pwd)
name=patlink-statements
port=$(sed -n 's/^RemoteServicePort = //p' "$root/firebird.conf")
service=127.0.0.1/$port:service_mgr
export FIREBIRD=$root
tracemgr() { fbtracemgr -se "$service" -user SYSDBA -password pondglide "$@"; }

stop_session() {
  local id
  for id in $(tracemgr -list 2>/dev/null | awk -v n="$name" '
      /^Session ID:/ { id = $3 } /^ *name:/ && $2 == n { print id }'); do
    tracemgr -stop -id "$id" >/dev/null 2>&1 || true
  done
  if [ -f "$work/tracemgr.pid" ]; then
    local pid
    pid=$(cat "$work/tracemgr.pid")
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill "$pid" 2>/dev/null || true
    rm -f "$work/tracemgr.pid"
  fi
}

case "$action" in
  start)
    mkdir -p "$work"
    stop_session
    rm -f "$work/builds" "$work/messages.log"
    cat > "$work/trace.conf" <<'CONF'
database
{
	enabled = true
	log_statement_prepare = true
	time_threshold = 0
	max_sql_length = 65000
}
CONF
    setsid fbtracemgr -se "$service" -user SYSDBA -password pondglide -start -name "$name" \
      -config "$work/trace.conf" > "$work/trace.log" 2>&1 < /dev/null &
    echo $! > "$work/tracemgr.pid"
    # The session is live once a probe statement shows up in its output.
    echo "CREATE DATABASE '127.0.0.1/$port:$work/probe.fdb' USER 'SYSDBA' PASSWORD 'pondglide';" \
      | isql-fb -q >/dev/null 2>&1 || true
    for i in $(seq 100); do
      echo "SELECT 'trace-probe-$i' FROM RDB\$DATABASE;" \
        | isql-fb -q -user SYSDBA -password pondglide "127.0.0.1/$port:$work/probe.fdb" >/dev/null 2>&1
      grep -q "trace-probe-" "$work/trace.log" && exit 0
      sleep 0.2
    done
    echo "the trace session did not start:" >&2
    cat "$work/trace.log" >&2
    stop_session
    exit 1
    ;;
  check)
    stop_session
    echo "DROP DATABASE;" | isql-fb -q -user SYSDBA -password pondglide \
      "127.0.0.1/$port:$work/probe.fdb" >/dev/null 2>&1 || true
    python3 "$here/check-statements.py" "$work/trace.log" $(sort -u "$work/builds" 2>/dev/null)
    # Every message the programs sent or asked for meanwhile, as the
    # fault-injecting client measured it (PATLINK_MESSAGE_LOG), within the
    # programs' own limit.
    # No log: none of the end-to-end tests that write it ran.
    [ -f "$work/messages.log" ] || { echo "no message log: no run was measured"; exit 0; }
    limit=$(sed -n 's/.*kMaxMessageLength = \([0-9]*\);.*/\1/p' "$here/../../src/store/fb_client.h")
    awk -v limit="$limit" '
      $1 ~ /^patlink/ { n++; if ($3 > longest) longest = $3; if ($3 > limit) { print "too long for an old client: " $0; bad++ } }
      END {
        if (n == 0) { print "no message of the programs was measured"; exit 1 }
        printf "%d messages of the programs measured, the longest %d bytes (limit %d)\n", n, longest, limit
        exit bad > 0 }' "$work/messages.log"
    ;;
  *)
    echo "usage: $0 start|check FIREBIRD_ROOT WORK_DIR" >&2; exit 2 ;;
esac
