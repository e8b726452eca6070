#!/usr/bin/env bash
# The daemon watching itself, end to end in a private network namespace (its fixed ports 6379 and
# 5011 are free there): with the query service unreachable it raises one alert of its own, a
# restart does not repeat it, and it is recovered when the service answers; likewise for a check
# store that goes away and comes back. SIGTERM stops the daemon in order (status 0), and every
# alert it logged reaches the alerting server.
# Usage: daemon_self_alert_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

# Packets about OBJECT with return code RC received so far.
count_packets() {
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"[^\"]*\",\"objectname\":\"$1\"" || true
}

cd "$work"
start_redis
jq ".[\"metricquery:cpu\"]" "$source_dir/deploy/demo/rules/cpu.json" | redis-cli -p 6379 -x SET store:metricquery:cpu >/dev/null

start_alerting_server

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1, "failed_query_cycles": 2}}
JSON
echo '{"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1"}' >standin.json

# The query service is not there: one alert about it.
start_daemon daemon1.log
wait_packets kelpwarden/timestream 2 1 60
stop_daemon daemon1.log TERM

# Still not there after a restart: the state store remembers that it was said.
start_daemon daemon2.log
for _ in $(seq 300); do
  [ "$(grep -c 'An error occurred while executing the timestream query' daemon2.log)" -ge 4 ] && break
  sleep 0.1
done
sleep 3
[ "$(count_packets kelpwarden/timestream 2)" = 1 ] || fail "the alert about the query service was repeated"
[ "$(count_packets 'kelpwarden/metricquery:cpu' 2)" = 0 ] ||
  fail "a rule's own alert while the whole service is down"

# The service answers again: one recovery.
/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 --script standin.json \
  --demo &
pids+=($!)
wait_port 8443
wait_packets kelpwarden/timestream 0 1 60

# The check store goes away and comes back.
kill -9 "$redis_pid"
wait_packets kelpwarden/check_store 2 1 60
start_redis
wait_packets kelpwarden/check_store 0 1 60
stop_daemon daemon2.log TERM

[ "$(count_packets kelpwarden/timestream 0)" = 1 ] || fail "more than one recovery"
logged=$(cat daemon1.log daemon2.log | grep -c '\] kelpwarden - Alert:  ' || true)
received=$("$kelpctl" decode alerts.bin | wc -l)
[ "$logged" = "$received" ] || fail "$logged alerts logged, $received received"
grep -q 'alerts were left unsent' daemon1.log daemon2.log && fail "alerts left unsent"
echo "self alerts: ok"
