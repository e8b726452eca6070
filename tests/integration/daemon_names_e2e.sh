#!/usr/bin/env bash
# Hosts and objects that hold ':' through the whole daemon, in a private network namespace: host
# 10.0.0.1:9100 with object cpu0 and host 10.0.0.1 with object 9100:cpu0 come in one result and
# are two objects, each with its own state, its own override and its own packets; an override
# written the old, ambiguous way applies to neither. kelpctl shows and explains both. Real
# redis-server, openssl s_server over mutual TLS, the Timestream stand-in.
# Usage: daemon_names_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

count_packets() {  # "HOST","OBJECT" RC
  "$kelpctl" decode alerts.bin | grep -Fc "\"rc\":$2,\"hostname\":$1" || true
}
a='"10.0.0.1:9100","objectname":"cpu0"'
b='"10.0.0.1","objectname":"9100:cpu0"'

cd "$work"
start_redis
redis-cli -p 6379 SET store:metricquery:cpu '{
  "name": "CPU usage", "query": "SELECT instance, cpu, usage FROM t WHERE time > ago({interval})",
  "query_interval": "15m", "warning": 80, "critical": 95,
  "fields": {"hostname": "instance", "objectname": "cpu", "value": "usage"},
  "alert_threshold": "above", "alert_duration_secs": 2,
  "messages": {"normal": "{host} {obj} ok {measure}", "warning": "{host} {obj} warm {measure}",
               "critical": "{host} {obj} hot {measure} over {critical}"}}' >/dev/null
# Each pair's own override: the first makes 90 critical, the second keeps it normal.
redis-cli -p 6379 SET 'store:mhst:10.0.0.1\:9100:cpu0' '{"upper_warning": 50, "upper_critical": 85}' >/dev/null
redis-cli -p 6379 SET 'store:mhst:10.0.0.1:9100\:cpu0' '{"upper_warning": 95, "upper_critical": 99}' >/dev/null
# Written without escapes, the key could mean either pair: it is read for none.
redis-cli -p 6379 SET 'store:mhst:10.0.0.1:9100:cpu0' '{"upper_warning": 1, "upper_critical": 2}' >/dev/null

cat >standin.json <<'JSON'
{"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1",
 "answers": [{"match": "SELECT", "page": {"QueryId": "q",
   "ColumnInfo": [{"Name": "instance"}, {"Name": "cpu"}, {"Name": "usage"}],
   "Rows": [{"Data": [{"ScalarValue": "10.0.0.1:9100"}, {"ScalarValue": "cpu0"}, {"ScalarValue": "90"}]},
            {"Data": [{"ScalarValue": "10.0.0.1"}, {"ScalarValue": "9100:cpu0"}, {"ScalarValue": "90"}]}]}}]}
JSON
/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 --script standin.json &
pids+=($!)
start_alerting_server
wait_port 8443

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1}}
JSON
start_daemon daemon.log
# The critical one: its first sighting, then its window (2 to 4 s) with a packet every cycle.
wait_packets "$a" 2 2 30
wait_packets "$b" 0 1 30
sleep 4
[ "$(count_packets "$a" 0)" = 0 ] || fail "a false recovery of 10.0.0.1:9100 cpu0"
[ "$(count_packets "$b" 0)" = 1 ] || fail "10.0.0.1 9100:cpu0 was sent as new or recovered again"
for rc in 1 2; do
  [ "$(count_packets "$b" $rc)" = 0 ] || fail "10.0.0.1 9100:cpu0 took the other host's state"
done
[ "$(count_packets "$a" 1)" = 0 ] || fail "10.0.0.1:9100 cpu0 took the other host's thresholds"
grep -q 'Alert:  10.0.0.1:9100 cpu0 10.0.0.1:9100 cpu0 hot 90.0 over 85' daemon.log ||
  fail "no alert line with the override's threshold"

[ "$(redis-cli -p 6379 GET 'state:metricquery:cpu:10.0.0.1\:9100:cpu0' | grep -c '"state":"critical"')" = 1 ] ||
  fail "no critical state under the escaped key of 10.0.0.1:9100 cpu0"
[ "$(redis-cli -p 6379 GET 'state:metricquery:cpu:10.0.0.1:9100\:cpu0' | grep -c '"state":"normal"')" = 1 ] ||
  fail "no normal state under the escaped key of 10.0.0.1 9100:cpu0"
[ "$(redis-cli -p 6379 EXISTS 'state:metricquery:cpu:10.0.0.1:9100:cpu0')" = 0 ] ||
  fail "a state under the ambiguous key"

states=$("$kelpctl" states --config kelpwarden.conf cpu)
echo "$states" | grep -Eq '^metricquery:cpu +10\.0\.0\.1 +9100:cpu0 +normal ' ||
  fail "kelpctl states: $states"
echo "$states" | grep -Eq '^metricquery:cpu +10\.0\.0\.1:9100 +cpu0 +critical ' ||
  fail "kelpctl states: $states"
why=$("$kelpctl" why --config kelpwarden.conf cpu 10.0.0.1:9100 cpu0)
echo "$why" | grep -Fq 'Thresholds now: warning 50, critical 85 from the override mhst:10.0.0.1\:9100:cpu0' ||
  fail "kelpctl why: $why"
echo "$why" | grep -Fq 'Object id: metricquery:cpu:10.0.0.1\:9100:cpu0' || fail "kelpctl why: $why"
why=$("$kelpctl" why --config kelpwarden.conf cpu 10.0.0.1 9100:cpu0)
echo "$why" | grep -Fq 'from the override mhst:10.0.0.1:9100\:cpu0' || fail "kelpctl why: $why"
lint=$("$kelpctl" lint --config kelpwarden.conf || true)
echo "$lint" | grep -Fq 'the key name is ambiguous: it has 2' || fail "kelpctl lint: $lint"
stop_daemon daemon.log TERM
echo "names end to end: ok"
