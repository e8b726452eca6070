#!/usr/bin/env bash
# A query service that takes the connection and never answers, end to end: each query ends at its
# deadline with the time-out logged, a rule still running is not queued again, and SIGINT ends the
# daemon within seconds although a query is in flight.
# Usage: daemon_hanging_query_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

cd "$work"
start_redis
jq ".[\"metricquery:cpu\"]" "$source_dir/deploy/demo/rules/cpu.json" | redis-cli -p 6379 -x SET store:metricquery:cpu >/dev/null
# Accepts connections and never says a word.
/usr/bin/python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8443)); s.listen(64)
held = []
while True:
    held.append(s.accept()[0])
' &
pids+=($!)
wait_port 8443

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1, "query_deadline_secs": 3}}
JSON

start_daemon daemon.log
for _ in $(seq 300); do
  grep -q 'did not finish within 3 s' daemon.log && break
  sleep 0.1
done
grep -q 'did not finish within 3 s' daemon.log || fail "no query ended at its deadline"
grep -q 'A timestream request failed: .*timed out' daemon.log || fail "a time-out was not logged"
grep -q 'Skipping rule metricquery:cpu: its previous run has not finished after' daemon.log ||
  fail "a rule still running was queued again"
# Two workers, one rule: never two of its queries at once.
[ "$(grep -c 'Worker thread started' daemon.log)" = 2 ] || fail "expected two workers"

sleep 1  # a query is in flight again now
start=$(date +%s)
stop_daemon daemon.log INT
took=$(($(date +%s) - start))
[ "$took" -le 8 ] || fail "the stop took $took s"
echo "hanging query: ok"
