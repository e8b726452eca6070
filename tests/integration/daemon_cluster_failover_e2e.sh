#!/usr/bin/env bash
# The daemon over a Redis Cluster of three masters with a replica each, in a private network
# namespace: the master the daemon was configured with is killed (-9) for good, its replica takes
# over, and the state updates of every object, the dead master's included, go on within a few
# cycles and without failures afterwards.
# Usage: daemon_cluster_failover_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

cd "$work"
ports=(7001 7002 7003 7004 7005 7006)
declare -A node_pid
for port in "${ports[@]}"; do
  mkdir -p "node$port"
  redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work/node$port" \
    --logfile "$work/node$port/log" --cluster-enabled yes --cluster-config-file nodes.conf \
    --cluster-node-timeout 1000 --cluster-replica-validity-factor 0 \
    --repl-diskless-sync-delay 0 &
  node_pid[$port]=$!
  pids+=($!)
  wait_port "$port"
done
create=()
for port in "${ports[@]}"; do create+=("127.0.0.1:$port"); done
redis-cli --cluster create "${create[@]}" --cluster-replicas 1 --cluster-yes >create.log 2>&1 ||
  fail "redis-cli --cluster create: $(cat create.log)"
settled() {  # every running node sees cluster_state:ok
  local port
  for port in "$@"; do
    redis-cli -p "$port" CLUSTER INFO | grep -q 'cluster_state:ok' || return 1
  done
}
for _ in $(seq 300); do settled "${ports[@]}" && break; sleep 0.1; done
settled "${ports[@]}" || fail "the cluster did not become ready"
[ "$(redis-cli -p 7001 ROLE | head -n 1)" = master ] || fail "7001 is not a master"
for _ in $(seq 300); do
  synced=0
  for port in 7004 7005 7006; do
    redis-cli -p "$port" INFO replication | grep -q 'master_link_status:up' && synced=$((synced + 1))
  done
  [ "$synced" = 3 ] && break
  sleep 0.1
done
[ "$synced" = 3 ] || fail "the replicas did not sync"

jq ".[\"metricquery:cpu\"]" "$source_dir/deploy/demo/rules/cpu.json" | redis-cli -c -p 7002 -x SET store:metricquery:cpu >/dev/null
hosts=()
for i in $(seq -w 1 30); do hosts+=("web$i=50"); done
serve_rows "${hosts[@]}"

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "port": 7001, "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "port": 7001, "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1}}
JSON
start_daemon daemon.log

# How many of the 30 states were touched after SECONDS, read from the cluster's live nodes in one
# redis-cli (which follows the redirects).
touched_after() {
  local i
  for i in $(seq -w 1 30); do echo "GET state:metricquery:cpu:web$i:0"; done |
    redis-cli -c -p 7002 --raw 2>/dev/null |
    python3 -c 'import json, sys
after = float(sys.argv[1])
print(sum(1 for line in sys.stdin if line.startswith("{") and json.loads(line)["last_touched"] > after))' "$1"
}
for _ in $(seq 100); do [ "$(touched_after 0)" = 30 ] && break; sleep 0.1; done
[ "$(touched_after 0)" = 30 ] || fail "the daemon did not track the 30 objects"
keys_on_7001=$(redis-cli -p 7001 DBSIZE)
[ "$keys_on_7001" -gt 0 ] || fail "no state lives on the configured node"

id=$(redis-cli -p 7001 CLUSTER MYID)
heir=$(redis-cli -p 7002 CLUSTER NODES | awk -v id="$id" '$4 == id { split($2, a, "[:@]"); print a[2] }')
[ -n "$heir" ] || fail "7001 has no replica"
live=()
for port in "${ports[@]}"; do [ "$port" = 7001 ] || live+=("$port"); done
kill -9 "${node_pid[7001]}"
for _ in $(seq 300); do
  redis-cli -p 7002 CLUSTER NODES | grep '127.0.0.1:7001@' | grep -q fail && settled "${live[@]}" &&
    [ "$(redis-cli -p "$heir" ROLE | head -n 1)" = master ] && break
  sleep 0.1
done
[ "$(redis-cli -p "$heir" ROLE | head -n 1)" = master ] || fail "the replica of 7001 was not promoted"
promoted=$(date +%s.%N)

# Within a few cycles every state is touched again, those now on the promoted replica too.
for _ in $(seq 100); do [ "$(touched_after "$promoted")" = 30 ] && break; sleep 0.1; done
[ "$(touched_after "$promoted")" = 30 ] ||
  fail "only $(touched_after "$promoted") of 30 states were updated after the failover"
# And from then on no cycle fails.
sleep 1
mark=$(wc -l <daemon.log)
sleep 3
tail -n +"$((mark + 1))" daemon.log >after.log
grep -Eq 'state store failed|check store failed|Error connecting' after.log &&
  fail "failures after the failover: $(grep -E 'failed|Error connecting' after.log | head -n 3)"
grep -Eq 'Cycle: 1 rules queued.* [1-9][0-9]* rows evaluated' after.log || fail "no rows evaluated after the failover"
stop_daemon daemon.log TERM
echo "cluster failover end to end: ok"
