#!/usr/bin/env bash
# The daemon decides as `kelpctl test` says: one timeline of 60 cycles at a 1 s cycle, three
# hosts, a window of 3 s (so states are seen at ages of exactly D and 2D), reminders and held dips,
# played through the real daemon (real redis-server, openssl s_server over mutual TLS, the
# Timestream stand-in answering each cycle's query with that cycle's rows) and through
# `kelpctl test` with the same rule and rows at the times the queries came. Every value carries its
# cycle in its last digits, so equal packet texts mean equal packets at equal cycles.
# Usage: daemon_rule_test_agreement_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

cycles=60
cd "$work"
start_redis
start_alerting_server

# The rule, the stand-in's answers (one page per query, in order) and the rows of each cycle.
/usr/bin/python3 - "$cycles" <<'PY'
import json, random, sys
cycles = int(sys.argv[1])
rule = {
    "name": "CPU usage", "query": "SELECT hostname, cpu, usage FROM t WHERE time > ago({interval})",
    "query_interval": "15m", "warning": 80, "critical": 95,
    "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
    "alert_threshold": "above", "alert_duration_secs": 3, "repeat_secs": 4,
    "recovery_after_secs": 1,
    "messages": {"normal": "{host} back to {measure:.3f}", "warning": "{host} warm {measure:.3f}",
                 "critical": "{host} hot {measure:.3f}"}}
draw = random.Random(43)
def level(host, k):
    if host == "web01":  # a long problem, then normal, then a problem that moves between levels
        if k < 4 or 30 <= k < 36:
            return 10
        if k >= 36:
            return 97 if (k // 5) % 2 else 85
        return 97
    if host == "web02":  # a problem with dips of one, two and three cycles
        return 10 if k in (8, 14, 15, 22, 23, 24) or k < 2 or k > 50 else 97
    return draw.choice([10, 10, 85, 97, 97])
rows = []
for k in range(cycles):
    rows.append([{"hostname": h, "cpu": "0", "usage": f"{level(h, k) + k / 1000:.3f}"}
                 for h in ("web01", "web02", "web03")])
def page(step):
    return {"page": {"QueryId": "q", "ColumnInfo": [{"Name": "hostname"}, {"Name": "cpu"},
                                                    {"Name": "usage"}],
                     "Rows": [{"Data": [{"ScalarValue": r[c]} for c in ("hostname", "cpu", "usage")]}
                              for r in step]}}
json.dump({"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1",
           "responses": [page(step) for step in rows]}, open("standin.json", "w"))
json.dump(rule, open("rule.json", "w"))
json.dump(rows, open("rows.json", "w"))
PY

/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 \
  --script standin.json --record queries.jsonl &
pids+=($!)
wait_port 8443

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1}}
JSON
start_daemon daemon.log
# The rule comes once the daemon keeps to its grid: its first run is on a slot.
for _ in $(seq 100); do grep -q 'Cycle: ' daemon.log && break; sleep 0.1; done
grep -q 'Cycle: ' daemon.log || fail "the daemon never ran a cycle"
redis-cli -p 6379 SET store:metricquery:cpu "$(cat rule.json)" >/dev/null
for _ in $(seq $((cycles * 2 + 60))); do
  queried=$(grep -c '"target": "Timestream_20181101.Query"' queries.jsonl 2>/dev/null || true)
  [ "${queried:-0}" -ge "$cycles" ] && break
  sleep 0.5
done
sleep 2  # the last cycle's packets on their way
stop_daemon daemon.log TERM
if grep -q 'started [0-9.]* s late' daemon.log; then
  grep "started [0-9.]* s late" daemon.log | head -3
  echo "a cycle started late on this loaded machine: its rules were judged off the grid; skipped"
  exit 77
fi

# The same rows through kelpctl test, each at the time its query came (whole cycles apart).
/usr/bin/python3 - <<'PY'
import json
queries = [json.loads(line) for line in open("queries.jsonl")]
queries = [q for q in queries if q["target"].endswith(".Query")]
rows = json.load(open("rows.json"))
first = queries[0]["at"]
steps = [{"at": round(q["at"] - first), "rows": step} for q, step in zip(queries, rows)]
json.dump({"rule": json.load(open("rule.json")), "rule_key": "metricquery:cpu", "steps": steps},
          open("timeline.test.json", "w"))
PY
"$kelpctl" test --json timeline.test.json >test.json || true

"$kelpctl" decode alerts.bin >packets.txt
/usr/bin/python3 - <<'PY' || fail "the daemon and kelpctl test sent different packets"
import json, sys
daemon = []
for line in open("packets.txt"):
    line = line.strip()
    if not line.startswith("{"):
        continue
    packet = json.loads(line)
    if not packet["hostname"].startswith("web"):
        continue  # the daemon's own alerts (its queries fail once the timeline is over)
    daemon.append((packet["hostname"], packet["rc"], packet["data"]))
report = json.load(open("test.json"))
tested = []
for one in report["tests"]:
    for step in one["steps"]:
        for sent in step["sent"]:
            tested.append((sent["host"], sent["rc"], sent["text"]))
daemon.sort()
tested.sort()
if daemon != tested:
    print("daemon only:", sorted(set(daemon) - set(tested)))
    print("kelpctl test only:", sorted(set(tested) - set(daemon)))
    sys.exit(1)
kinds = {t[2].split(" ")[1] for t in tested}
if len(tested) < 20 or not {"hot", "warm", "back"} <= kinds:
    print("too few packets to mean anything:", tested)
    sys.exit(1)
print(f"{len(tested)} packets alike")
PY
echo "daemon and kelpctl test agree: ok"
