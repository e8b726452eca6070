#!/usr/bin/env bash
# One daemon with a rule of an InfluxQL source (a real influxd) and a Timestream rule (the
# stand-in), end to end in a private network namespace: both rules' alerts reach the alerting
# server, packet for packet as logged; with influxd gone the source's own alert is raised (and no
# alert per rule of it) while the Timestream rule goes on, and the source's recovery follows when
# influxd is back.
# Usage: daemon_sources_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

# Packets about HOST/OBJECT ($1, as host/object or just the object) with return code RC so far.
count_packets() {
  local host='[^"]*' object=$1
  if [[ $1 == */* && $1 != kelpwarden/* ]]; then host=${1%%/*}; object=${1#*/}; fi
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"$host\",\"objectname\":\"$object\"" || true
}

start_influxd() {
  cat >influxdb.conf <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:8088"
[meta]
  dir = "$work/influx/meta"
[data]
  dir = "$work/influx/data"
  wal-dir = "$work/influx/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:8086"
  log-enabled = false
[logging]
  level = "warn"
CONF
  influxd run -config influxdb.conf >influxd.log 2>&1 &
  influxd_pid=$!
  pids+=($influxd_pid)
  for _ in $(seq 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8086/ping)" = 204 ] && return 0
    sleep 0.05
  done
  fail "influxd did not start: $(cat influxd.log)"
}

cd "$work"
start_redis
start_alerting_server
start_influxd
curl -sf -XPOST http://127.0.0.1:8086/query --data-urlencode 'q=CREATE DATABASE telegraf' >/dev/null
now=$(date +%s)
printf 'cpu,host=db01,cpu=0 usage_user=99.5 %s\ncpu,host=db02,cpu=0 usage_user=3 %s\n' \
  $((now - 20)) $((now - 20)) |
  curl -sf -XPOST 'http://127.0.0.1:8086/write?db=telegraf&precision=s' --data-binary @- ||
  fail "the points were not written"

jq '.["metricquery:cpu"]' "$source_dir/deploy/demo/rules/cpu.json" |
  redis-cli -p 6379 -x SET store:metricquery:cpu >/dev/null
# The same rule on the InfluxDB source: its query in InfluxQL, its columns a tag and a column.
jq '.["metricquery:cpu"] | .source = "influx" | .name = "Influx CPU"
    | .query = "SELECT mean(usage_user) AS usage FROM cpu WHERE time > now() - {interval} GROUP BY host, cpu"
    | .fields = {"hostname": "host", "objectname": "cpu", "value": "usage"}' \
  "$source_dir/deploy/demo/rules/cpu.json" |
  redis-cli -p 6379 -x SET store:metricquery:influx_cpu >/dev/null
serve_rows web01=97.26

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "sources": {"influx": {"type": "influxql", "url": "http://127.0.0.1:8086", "database": "telegraf"}},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1, "failed_query_cycles": 2}}
JSON
"$kelpctl" check-config --config kelpwarden.conf >check.txt 2>&1 || fail "check-config: $(cat check.txt)"

start_daemon daemon.log
wait_packets db01/0 2 1 30
wait_packets db02/0 0 1 30
wait_packets web01/0 2 1 30
grep -q 'Alert:  db01 0 Influx CPU on db01/0 is 99.5% (critical at 95.5)' daemon.log ||
  fail "no critical alert of the InfluxQL rule"

# What the rule's query returns now, as kelpctl shows it (the rule by its suffix).
"$kelpctl" query --config kelpwarden.conf influx_cpu >query.txt 2>&1 || fail "kelpctl query: $(cat query.txt)"
grep -qx 'columns: cpu, host, time, usage' query.txt || fail "kelpctl query: $(cat query.txt)"
grep -qx '  cpu=0 host=db01 time=[0-9]* usage=99.5' query.txt || fail "kelpctl query: $(cat query.txt)"
grep -qx '2 rows, 2 shown' query.txt || fail "kelpctl query: $(cat query.txt)"
# A rule without a source is queried on Timestream, as the daemon does.
env AWS_ACCESS_KEY_ID=AKIDE2E AWS_SECRET_ACCESS_KEY=e2e-secret AWS_EC2_METADATA_DISABLED=true \
  AWS_ENDPOINT_URL_TIMESTREAM_QUERY=http://127.0.0.1:8443 \
  "$kelpctl" query --config kelpwarden.conf --rows 0 cpu >query.txt 2>&1 ||
  fail "kelpctl query: $(cat query.txt)"
grep -qx 'columns: hostname, cpu, usage' query.txt || fail "kelpctl query: $(cat query.txt)"
grep -qx '1 row, 0 shown' query.txt || fail "kelpctl query: $(cat query.txt)"

# influxd goes away: one alert about the source, none per rule of it, and Timestream goes on.
kill -9 "$influxd_pid"
wait "$influxd_pid" 2>/dev/null || true
wait_packets kelpwarden/source:influx 2 1 30
grep -q 'An error occurred while executing the query of source influx for rule Influx CPU' daemon.log ||
  fail "the failed query was not logged with its source"
serve_rows web01=10
wait_packets web01/0 0 1 30
[ "$(count_packets 'kelpwarden/metricquery:influx_cpu' 2)" = 0 ] ||
  fail "a rule's own alert while its source is down"
[ "$(count_packets kelpwarden/timestream 2)" = 0 ] || fail "Timestream was said to be down"

# influxd is back with its data: the source recovers.
start_influxd
wait_packets kelpwarden/source:influx 0 1 30
stop_daemon daemon.log TERM

# Every alert logged arrived, each a whole packet whose host field is the one decoded.
logged=$(grep -c '\] kelpwarden - Alert:  ' daemon.log || true)
"$kelpctl" decode alerts.bin >alerts.jsonl
received=$(wc -l <alerts.jsonl)
[ "$logged" = "$received" ] || fail "$logged alerts logged, $received received"
[ "$(stat -c %s alerts.bin)" = $((received * 408)) ] || fail "not whole 408-byte packets"
index=0
while read -r line; do
  host=$(jq -r .hostname <<<"$line")
  [ "$(dd if=alerts.bin bs=1 skip=$((index * 408 + 20)) count=${#host} 2>/dev/null)" = "$host" ] ||
    fail "packet $index does not hold host $host"
  index=$((index + 1))
done <alerts.jsonl
echo "sources end to end: ok"
