#!/usr/bin/env bash
# Stores that stop taking writes while the scheduler sleeps (CLIENT PAUSE ... WRITE on real
# redis-servers, as a failover does) must not delay the next cycle: the registry entry is renewed
# meanwhile, but off the scheduler's path. Cycles are watched through the
# query times that the Timestream stand-in records.
# Usage: daemon_paused_store_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

cycle=4
pause_ms=2500
cd "$work"
start_redis
redis-server --port 6380 --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --logfile "$work/redis-state.log" &
pids+=($!)
wait_port 6380

/usr/bin/python3 - <<'PY'
import json, subprocess
rule = {
    "name": "CPU", "query": 'SELECT hostname, cpu, usage FROM "db"."t0" WHERE time > ago({interval})',
    "query_interval": "1m", "warning": 80, "critical": 95,
    "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
    "alert_threshold": "above", "alert_duration_secs": 3600,
    "messages": {"normal": "{host}/{obj} fine", "warning": "{host}/{obj} high",
                 "critical": "{host}/{obj} very high"}}
subprocess.run(["redis-cli", "-p", "6379", "SET", "store:metricquery:cpu", json.dumps(rule)],
               check=True, stdout=subprocess.DEVNULL)
page = {"QueryId": "q0", "ColumnInfo": [{"Name": n} for n in ("hostname", "cpu", "usage")],
        "Rows": [{"Data": [{"ScalarValue": v} for v in ("h0", "0", "10")]}]}
json.dump({"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1",
           "answers": [{"match": '"db"."t0"', "page": page}]}, open("standin.json", "w"))
PY
/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 --script standin.json \
  --record requests.jsonl &
pids+=($!)
wait_port 8443

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "port": 6380, "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "tuning": {"worker_threads": 1, "cycle_secs": $cycle}}
JSON
start_daemon daemon.log

cycles() { grep -c 'Cycle:' daemon.log || true; }
wait_cycles() {
  for _ in $(seq 1000); do
    [ "$(cycles)" -ge "$1" ] && return 0
    sleep 0.01
  done
  fail "no cycle $1"
}
# Two cycles to settle; then both stores stop taking writes shortly after the next cycle ended,
# well inside the scheduler's pause, and take them again well before the next is due.
wait_cycles 2
wait_cycles 3
sleep 0.3
redis-cli -p 6380 CLIENT PAUSE "$pause_ms" WRITE >/dev/null
redis-cli -p 6379 CLIENT PAUSE "$pause_ms" WRITE >/dev/null
paused=$(date +%s.%N)
wait_cycles 6

# The queries from the settled cycle on: consecutive ones a cycle apart, with a generous margin
# that the paused renewal (about 2 s behind) would still have broken.
/usr/bin/python3 - "$paused" "$cycle" <<'PY' || fail "a cycle was delayed by the paused stores"
import json, sys
paused, cycle = float(sys.argv[1]), float(sys.argv[2])
times = [json.loads(line)["at"] for line in open("requests.jsonl")
         if json.loads(line)["target"].endswith(".Query")]
times = [t for t in times if t > paused - cycle]
if len(times) < 3:
    sys.exit(f"too few queries: {times}")
gaps = [b - a for a, b in zip(times, times[1:])]
print("query gaps after the pause:", " ".join(f"{g:.2f}" for g in gaps))
if any(abs(g - cycle) > 1.0 for g in gaps):
    sys.exit(f"queries at {times}, paused at {paused}")
PY
grep -q 'Main loop work took' daemon.log && fail "a cycle was slow"
grep -q 'started .* late' daemon.log && fail "a cycle started late"
stop_daemon daemon.log INT
echo "paused stores: ok"
