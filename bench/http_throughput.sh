#!/usr/bin/env bash
# The HTTP client's requests per second over a kept connection: signed Timestream queries to the
# stand-in and InfluxDB writes to a real influxd, both on free loopback ports (stopped by PID).
# Usage: bench/http_throughput.sh BUILD_DIR [SECONDS]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/bench_lib.sh"
cd "$work"

cat >standin.json <<'JSON'
{"credentials": {"AKIDBENCH": "bench-secret"}, "region": "eu-west-1",
 "answers": [{"match": "SELECT", "page": {"QueryId": "q", "Rows": [],
              "ColumnInfo": [{"Name": "x", "Type": {"ScalarType": "BIGINT"}}]}}]}
JSON
standin_port=$(free_port)
python3 "$root/tests/fixtures/timestream_standin.py" --port "$standin_port" --script standin.json \
  >standin.log 2>&1 &
pids+=($!)

influx_port=$(free_port)
cat >influxdb.conf <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$(free_port)"
[meta]
  dir = "$work/influx/meta"
[data]
  dir = "$work/influx/data"
  wal-dir = "$work/influx/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:$influx_port"
  log-enabled = false
[logging]
  level = "warn"
CONF
influxd run -config influxdb.conf >influxd.log 2>&1 &
pids+=($!)
wait_port "$standin_port"
until curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$influx_port/ping" 2>/dev/null |
  grep -q 204; do sleep 0.05; done
curl -s -o /dev/null -XPOST "http://127.0.0.1:$influx_port/query" --data-urlencode \
  "q=CREATE DATABASE kelpwarden"
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
  "$build/bench/http_throughput" "$standin_port" "$influx_port" "$seconds"
