#!/usr/bin/env bash
# What gets alerted, end to end in a private network namespace: a host that stops reporting gets
# its "no data" packet; a silence added with kelpctl holds a problem's packets back, and the
# problem is sent once kelpctl expires the silence. Real redis-server, openssl s_server over
# mutual TLS, the Timestream stand-in (restarted with other rows to change what the hosts report).
# Usage: daemon_alert_policy_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

count_packets() {  # HOST RC
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"$1\"" || true
}
cd "$work"
start_redis
redis-cli -p 6379 SET store:metricquery:cpu '{
  "name": "CPU usage", "query": "SELECT hostname, cpu, usage FROM t WHERE time > ago({interval})",
  "query_interval": "15m", "warning": 80, "critical": 95,
  "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
  "alert_threshold": "above", "alert_duration_secs": 2,
  "no_data": {"after_secs": 3, "state": "critical"},
  "messages": {"normal": "{host} back to {measure}", "warning": "{host} warm {measure}",
               "critical": "{host} hot {measure}", "no_data": "{host} silent for {since} s"}}' \
  >/dev/null
start_alerting_server
serve_rows web01=10 web02=10

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1}}
JSON
start_daemon daemon.log
wait_packets web01 0 1 30
wait_packets web02 0 1 30

# web02 dies: its rows vanish, and one "no data" packet follows.
serve_rows web01=10
wait_packets web02 2 1 30
grep -Eq 'Alert:  web02 0 web02 silent for [0-9]+ s' daemon.log || fail "no no-data alert line"
sleep 3
[ "$(count_packets web02 2)" = 1 ] || fail "the no-data alert was repeated"

# Maintenance of web01: its problem is held back for as long as the silence lasts.
id=$("$kelpctl" silence add --config kelpwarden.conf --host web01 --for 10m --comment "e2e maintenance") ||
  fail "kelpctl silence add failed"
serve_rows web01=99
for _ in $(seq 100); do
  grep -q "Silence $id started: host=web01" daemon.log && break
  sleep 0.1
done
grep -q "Silence $id started: host=web01" daemon.log || fail "the silence never started"
# The problem's window (2, 4 s) passes inside the silence.
for _ in $(seq 150); do
  grep -Eq 'held back by 1 active silence(;|$)' daemon.log && grep -Eq 'Cycle: .*; [1-9][0-9]* held back' daemon.log && break
  sleep 0.1
done
sleep 5
[ "$(count_packets web01 2)" = 0 ] || fail "a silenced problem was sent"
"$kelpctl" states --config kelpwarden.conf cpu | grep -Eq '^metricquery:cpu +web01 +0 +critical +silenced ' ||
  fail "kelpctl states does not show the silence: $("$kelpctl" states --config kelpwarden.conf cpu)"

# The silence is expired: the problem it held is sent once, past its window.
"$kelpctl" silence expire --config kelpwarden.conf "$id" >/dev/null || fail "kelpctl silence expire failed"
wait_packets web01 2 1 30
grep -Eq "Silence $id ended: it held back the packets of 1 object" daemon.log ||
  fail "no line for the silence's end"
sleep 3
[ "$(count_packets web01 2)" = 1 ] || fail "the held problem was sent more than once"
stop_daemon daemon.log TERM
echo "alert policy end to end: ok"
