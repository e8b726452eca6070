#!/usr/bin/env bash
# Three daemons sharing one check store, end to end in a private network namespace: ten rules in
# a real redis-server whose user lets the daemons only read (the registry and the leases are in
# the state store, a redis-server of its own), rows from the Timestream stand-in, each daemon sending to its own openssl
# s_server (127.0.0.1 to 127.0.0.3, port 5011) over mutual TLS. Each rule is queried once per
# cycle between them and each event arrives once; after one daemon is killed with SIGKILL the
# others run its rules within two cycles, with no event repeated; one frozen past its lease and
# back does not run a rule that another has taken.
# Usage: daemons_shared_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

cycle=2
cd "$work"
start_redis
redis-server --port 6380 --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --logfile "$work/redis-state.log" &
pids+=($!)
wait_port 6380

# Rule r<i> queries table t<i>, which has two rows: host h<i> object 0 critical, object 1 normal.
# With a window of an hour, the only events are the first sightings: one per object.
/usr/bin/python3 - <<'PY'
import json, subprocess
answers = []
for i in range(10):
    rule = {
        "name": f"Rule {i}",
        "query": f'SELECT hostname, cpu, usage FROM "db"."t{i}" WHERE time > ago({{interval}})',
        "query_interval": "1m", "warning": 80, "critical": 95,
        "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
        "alert_threshold": "above", "alert_duration_secs": 3600,
        "messages": {"normal": "{host}/{obj} fine", "warning": "{host}/{obj} high",
                     "critical": "{host}/{obj} very high"}}
    subprocess.run(["redis-cli", "-p", "6379", "SET", f"store:metricquery:r{i}", json.dumps(rule)],
                   check=True, stdout=subprocess.DEVNULL)
    rows = [[f"h{i}", "0", "99"], [f"h{i}", "1", "10"]]
    answers.append({"match": f'"db"."t{i}"', "page": {
        "QueryId": f"q{i}",
        "ColumnInfo": [{"Name": n} for n in ("hostname", "cpu", "usage")],
        "Rows": [{"Data": [{"ScalarValue": v} for v in row]} for row in rows]}})
json.dump({"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1", "answers": answers},
          open("standin.json", "w"))
PY
# From here on the check store's user may read, and run scripts that only read.
redis-cli -p 6379 ACL SETUSER default -@all +@read +@connection +@scripting +time +info -@write \
  >/dev/null
redis-cli -p 6379 SET store:probe 1 2>&1 | grep -q NOPERM || fail "the check store still takes writes"
/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 --script standin.json \
  --record requests.jsonl &
pids+=($!)
start_alerting_server
listen_for_alerts 127.0.0.2 alerts2.bin
listen_for_alerts 127.0.0.3 alerts3.bin
wait_port 8443

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "port": 6380, "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "127.0.0.1", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": $cycle}}
JSON

daemons=()
for i in 1 2 3; do
  export VELMORA_ALERTING_HOST=127.0.0.$i
  start_daemon daemon$i.log
  daemons+=("$daemon_pid")
done
unset VELMORA_ALERTING_HOST

live_instances() {
  "$kelpctl" instances --config kelpwarden.conf --json | grep -c '"instance":' || true
}
for _ in $(seq 100); do
  [ "$(live_instances)" = 3 ] && break
  sleep 0.1
done
[ "$(live_instances)" = 3 ] || fail "the three daemons did not all register"

# Query times per rule from the stand-in's record, within [FROM, TO).
query_times() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import json, re, sys
start, end = float(sys.argv[1]), float(sys.argv[2])
times = {}
for line in open("requests.jsonl"):
    entry = json.loads(line)
    if not entry["target"].endswith(".Query") or not start <= entry["at"] < end:
        continue
    table = re.search(r'"db"\."(t\d+)"', entry["body"]["QueryString"]).group(1)
    times.setdefault(table, []).append(entry["at"])
for table in sorted(times):
    print(table, " ".join(f"{t:.3f}" for t in times[table]))
PY
}
# Every rule queried about once per cycle in [FROM, TO): no two queries of one rule closer than
# half a cycle (a second run within a cycle makes one such gap), no gap longer than 1.75 cycles.
check_once_per_cycle() {
  local listing
  listing=$(query_times "$1" "$2")
  [ "$(echo "$listing" | grep -c .)" = 10 ] || fail "not every rule was queried: $listing"
  echo "$listing" | /usr/bin/python3 -c '
import sys
cycle = float(sys.argv[1])
for line in sys.stdin:
    table, *times = line.split()
    times = [float(t) for t in times]
    gaps = [b - a for a, b in zip(times, times[1:])]
    if any(g < 0.5 * cycle or g > 1.75 * cycle for g in gaps):
        sys.exit(f"{table} queried at {times}")
' "$cycle" || fail "a rule was not queried once per cycle (from $1 to $2): $listing"
}
# The events received by the three servers, one JSON line each.
all_events() { cat alerts.bin alerts2.bin alerts3.bin | "$kelpctl" decode; }
check_events_once() {
  local events
  events=$(all_events | grep -o '"rc":[0-9],"hostname":"[^"]*","objectname":"[^"]*"' | sort)
  [ "$(echo "$events" | grep -c .)" = 20 ] || fail "expected 20 events, got: $events"
  [ "$(echo "$events" | uniq -d | grep -c .)" = 0 ] || fail "events sent twice: $events"
  for i in $(seq 0 9); do
    # A here-string, not a pipe: grep -q leaving early would make the writer's SIGPIPE fail the check.
    grep -qx "\"rc\":2,\"hostname\":\"h$i\",\"objectname\":\"0\"" <<<"$events" || fail "no event h$i/0"
    grep -qx "\"rc\":0,\"hostname\":\"h$i\",\"objectname\":\"1\"" <<<"$events" || fail "no event h$i/1"
  done
}

# Settled after three cycles; then four cycles are watched.
sleep $((3 * cycle))
from=$(date +%s.%N)
sleep $((4 * cycle))
to=$(date +%s.%N)
check_once_per_cycle "$from" "$to"
check_events_once
# Ten rules over three daemons: one of them may well own none (about one run in twenty).
running=0
for i in 1 2 3; do
  grep -Eq '[1-9][0-9]* rules left to the 2 other instances' daemon$i.log ||
    fail "daemon $i did not share"
  if grep 'Cycle:' daemon$i.log | tail -n 1 | grep -Eq 'Cycle: [1-9][0-9]* rules queued'; then
    running=$((running + 1))
  fi
done
[ "$running" -ge 2 ] || fail "only $running daemons ran rules"
"$kelpctl" instances --config kelpwarden.conf >instances.txt || fail "kelpctl instances failed"
grep -q 'Cannot share the rules' daemon*.log && fail "a daemon could not share the rules"
[ "$(redis-cli -p 6379 DBSIZE)" = 10 ] || fail "the daemons wrote to the check store"
[ "$(grep -c "^$(hostname):" instances.txt)" = 3 ] || fail "kelpctl instances: $(cat instances.txt)"

# One daemon dies: within two cycles every rule is queried again, and nothing is said twice.
kill -9 "${daemons[1]}"
killed=$(date +%s.%N)
sleep $((5 * cycle))
listing=$(query_times "$killed" "$(/usr/bin/python3 -c "print($killed + 2 * $cycle + 0.5)")")
[ "$(echo "$listing" | grep -c .)" = 10 ] || fail "not every rule ran within two cycles: $listing"
check_once_per_cycle "$(/usr/bin/python3 -c "print($killed + 2 * $cycle + 0.5)")" "$(date +%s.%N)"
[ "$(live_instances)" = 2 ] || fail "the killed daemon is still listed"
grep -q 'is gone: 2 instances share the rules' daemon1.log || fail "daemon 1 did not see it go"
check_events_once

# Another daemon is frozen past its lease and registry entry (a machine cut off from Redis), then
# comes back: the last one takes its rules meanwhile, and no rule runs twice within a cycle, then
# or after it rejoins.
kill -STOP "${daemons[2]}"
frozen=$(date +%s.%N)
sleep $((3 * cycle))
[ "$(live_instances)" = 1 ] || fail "the frozen daemon is still listed"
kill -CONT "${daemons[2]}"
sleep $((4 * cycle))
[ "$(live_instances)" = 2 ] || fail "the frozen daemon did not rejoin"
query_times "$frozen" "$(date +%s.%N)" | /usr/bin/python3 -c '
import sys
cycle = float(sys.argv[1])
for line in sys.stdin:
    table, *times = line.split()
    times = [float(t) for t in times]
    if any(b - a < 0.5 * cycle for a, b in zip(times, times[1:])):
        sys.exit(f"{table} queried twice within a cycle: {times}")
    if times[-1] < times[0] + 3 * cycle:
        sys.exit(f"{table} not run since the freeze: {times}")
' "$cycle" || fail "rules ran twice or stopped around the frozen daemon"
check_events_once
# A run queued by one daemon while another held its lease would have been stopped by the worker.
# (A run that the freeze held up past its lease is stopped too, and says so in other words: the
# lease doing its job, not a fault.)
grep -q 'has taken over its lease' daemon*.log && fail "a daemon queued a rule another one held"

daemon_pid=${daemons[0]} stop_daemon daemon1.log TERM
daemon_pid=${daemons[2]} stop_daemon daemon3.log TERM
[ "$(live_instances)" = 0 ] || fail "stopped daemons are still listed"
echo "shared daemons: ok"
