#!/usr/bin/env bash
# The daemon end to end with one rule whose query returns a large result (default 50,000 rows in
# pages of 1,000 from the Timestream stand-in), 4 workers, several cycles: per cycle the wall time
# of the evaluation, the daemon's CPU per 1,000 rows and its resident memory; first the memory 1 s
# after start, while the first query runs (bench/daemon_idle_memory.sh measures an idle daemon).
# Starts redis-server and the stand-in on free loopback ports and stops them by PID.
# Usage: [PAGE_LATENCY_MS=N] bench/daemon_large_result.sh BUILD_DIR [ROWS] [CYCLES] [CYCLE_SECS]
# (PAGE_LATENCY_MS: the stand-in waits this long before answering each page, as the service does)
set -euo pipefail
build=$(cd "$1" && pwd)
rows=${2:-50000}
cycles=${3:-5}
cycle_secs=${4:-20}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/bench_lib.sh"
cd "$work"

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --logfile redis.log &
pids+=($!)
until redis-cli -p "$redis_port" PING >/dev/null 2>&1; do sleep 0.05; done
redis-cli -p "$redis_port" -x SET checks:metricquery:big <"$root/deploy/demo/rules/cpu.json" >/dev/null

# One answer per page; each cycle's query reads every page, values moving between cycles.
python3 - "$rows" "$cycles" >standin.json <<'PY'
import json, sys
rows, cycles = int(sys.argv[1]), int(sys.argv[2]) + 2
columns = [{"Name": "hostname"}, {"Name": "cpu"}, {"Name": "usage"}]
responses = []
for cycle in range(cycles):
    pages = (rows + 999) // 1000
    for page in range(pages):
        data = []
        for i in range(page * 1000, min(rows, (page + 1) * 1000)):
            value = 50 + (i * 7 + cycle * 13) % 50
            data.append({"Data": [{"ScalarValue": f"host{i // 8:05}"}, {"ScalarValue": str(i % 8)},
                                  {"ScalarValue": f"{value}.25"}]})
        answer = {"QueryId": f"q{cycle}", "ColumnInfo": columns, "Rows": data}
        if page + 1 < pages:
            answer["NextToken"] = f"c{cycle}p{page + 1}"
        responses.append({"page": answer})
print(json.dumps({"credentials": {"AKIDBENCH": "bench-secret"}, "region": "eu-west-1",
                  "responses": responses}))
PY
standin_port=$(free_port)
python3 "$root/tests/fixtures/timestream_standin.py" --port "$standin_port" --script standin.json \
  --page-latency-ms "${PAGE_LATENCY_MS:-0}" &
pids+=($!)
until python3 -c "import socket; socket.create_connection(('127.0.0.1', $standin_port))" 2>/dev/null; do
  sleep 0.1
done

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "port": $redis_port, "prefix": "checks"},
 "state_store": {"host": "127.0.0.1", "port": $redis_port, "prefix": "states"},
 "timestream": {"region": "eu-west-1"},
 "tuning": {"worker_threads": 4, "cycle_secs": $cycle_secs, "query_deadline_secs": $((cycle_secs - 2))}}
JSON
env -u DEBUG AWS_ACCESS_KEY_ID=AKIDBENCH AWS_SECRET_ACCESS_KEY=bench-secret \
  AWS_ENDPOINT_URL_TIMESTREAM_QUERY="http://127.0.0.1:$standin_port" AWS_EC2_METADATA_DISABLED=true \
  "$build/src/kelpwarden" --config kelpwarden.conf 2>daemon.log &
daemon=$!
pids+=($daemon)

ticks=$(getconf CLK_TCK)
cpu_seconds() { awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$daemon/stat"; }
# VmRSS, RssAnon and Pss in MB.
memory_mb() { memory_kb "$daemon" | awk '{ printf "%10.1f %10.1f %10.1f", $1 / 1024, $2 / 1024, $3 / 1024 }'; }
echo "rows per cycle: $rows, 4 workers, cycle $cycle_secs s; wall: from the cycle's line to the"
echo "last row's state update (query pages included); CPU: the daemon's, over that time"
echo "memory at the end of each cycle's evaluation, and the highest RssAnon seen while it ran"
echo "(sampled every 50 ms)"
printf '%-6s %12s %14s %16s %10s %10s %10s %10s\n' cycle "rows" "eval wall s" "CPU s/1000 rows" \
  "VmRSS MB" "RssAnon MB" "Pss MB" "peak anon"
sleep 1
printf '%-6s %12s %14s %16s %s\n' "at 1 s" - - - "$(memory_mb)"
anon_kb() { awk '/^RssAnon:/ { print $2 }' "/proc/$daemon/status"; }
# Rows evaluated so far: one state-update script call each.
evaluated() {
  redis-cli -p "$redis_port" INFO commandstats |
    sed -n 's/^cmdstat_evalsha:calls=\([0-9]*\),.*/\1/p' | awk '{ print $1 + 0 } END { if (NR == 0) print 0 }'
}
for cycle in $(seq "$cycles"); do
  # The cycle starts when the scheduler's line for it appears (the rule is queued then).
  until [ "$(grep -c 'Cycle:' daemon.log)" -ge "$cycle" ]; do sleep 0.02; done
  start=$(date +%s.%N)
  start_cpu=$(cpu_seconds)
  peak=0
  until [ "$(evaluated)" -ge "$((cycle * rows))" ]; do
    now_kb=$(anon_kb)
    [ "$now_kb" -gt "$peak" ] && peak=$now_kb
    sleep 0.05
  done
  end=$(date +%s.%N)
  end_cpu=$(cpu_seconds)
  printf '%-6s %12s %14.2f %16.3f %s %10.1f\n' "$cycle" "$rows" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" \
    "$(awk -v a="$start_cpu" -v b="$end_cpu" -v r="$rows" 'BEGIN { print (b - a) * 1000 / r }')" "$(memory_mb)" \
    "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
done
kill -TERM "$daemon"
wait "$daemon" || true
grep -E 'ERROR' daemon.log | head -5 || true
