#!/usr/bin/env bash
# A problem whose alert window passes while the daemon is not running is told once after the
# restart: after kill -9 (a crash) at least once, after SIGTERM exactly once, and never again
# while it lasts. Real redis-server, openssl s_server over mutual TLS, the Timestream stand-in.
# Usage: daemon_missed_window_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

count_packets() {  # HOST RC
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"$1\"" || true
}
# Waits until the tracked state of HOST is STATE.
wait_state() {  # HOST STATE
  for _ in $(seq 100); do
    redis-cli -p 6379 GET "state:metricquery:cpu:$1:0" | grep -q "\"state\":\"$2\"" && return 0
    sleep 0.1
  done
  fail "the state of $1 never became $2"
}
cd "$work"
start_redis
# The window is (4 s, 8 s) at a cycle of 1 s.
redis-cli -p 6379 SET store:metricquery:cpu '{
  "name": "CPU usage", "query": "SELECT hostname, cpu, usage FROM t WHERE time > ago({interval})",
  "query_interval": "15m", "warning": 80, "critical": 95,
  "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
  "alert_threshold": "above", "alert_duration_secs": 4,
  "messages": {"normal": "{host} back to {measure}", "warning": "{host} warm {measure}",
               "critical": "{host} hot {measure}"}}' >/dev/null
start_alerting_server
serve_rows web01=10 web02=10

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1}}
JSON
start_daemon daemon1.log
wait_packets web01 0 1 30
wait_packets web02 0 1 30

# web01 turns critical and the daemon is killed before the window opens; the window passes.
serve_rows web01=99 web02=10
wait_state web01 critical
kill -9 "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true
sleep 9
[ "$(count_packets web01 2)" = 0 ] || fail "web01's problem was sent before its window"
start_daemon daemon2.log
wait_packets web01 2 1 30
grep -q 'Rule CPU usage: problems announced late, their alert window having passed while they were not evaluated: 1' daemon2.log ||
  fail "no line for the problem announced late"
sleep 3
[ "$(count_packets web01 2)" = 1 ] || fail "web01's problem was told $(count_packets web01 2) times"

# web02 turns critical and the daemon stops cleanly before the window opens: exactly one packet
# after the restart, and web01's problem, told already, is not told again.
serve_rows web01=99 web02=99
wait_state web02 critical
stop_daemon daemon2.log TERM
sleep 9
start_daemon daemon3.log
wait_packets web02 2 1 30
sleep 3
[ "$(count_packets web02 2)" = 1 ] || fail "web02's problem was told $(count_packets web02 2) times"
[ "$(count_packets web01 2)" = 1 ] || fail "web01's problem was told again"
grep -q '"announced":true' <(redis-cli -p 6379 GET state:metricquery:cpu:web02:0) ||
  fail "web02's state does not say it was announced"
stop_daemon daemon3.log TERM
echo "missed window end to end: ok"
