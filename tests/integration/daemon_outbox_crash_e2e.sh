#!/usr/bin/env bash
# Held alerts outlive the process, end to end in a private network namespace: the daemon holds
# the first sightings of five hosts while the packet server is down and the webhook answers 503,
# is killed with SIGKILL, and is started again with both receivers up. Every packet and every
# webhook body arrives (a duplicate is allowed, a miss is not), although the states already say
# they were sent; the state store's copies are empty after an orderly stop.
# Usage: daemon_outbox_crash_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

hosts=(web01 web02 web03 web04 web05)
count_packets() {  # HOST RC
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"$1\"" || true
}
count_bodies() {  # HOST
  [ -f hook.jsonl ] || { echo 0; return; }
  jq -r '.body | fromjson | .host' hook.jsonl | grep -cx "$1" || true
}
# Entries held in the state store's lists of every instance and output.
held_in_store() {
  local total=0 key
  while IFS= read -r key; do
    total=$((total + $(redis-cli -p 6379 -n 1 LLEN "$key")))
  done < <(redis-cli -p 6379 -n 1 --scan --pattern 'state.outbox:*:list')
  echo "$total"
}

cd "$work"
start_redis
# A window far ahead: after the restart nothing is due again, so only the held alerts can arrive.
redis-cli -p 6379 SET store:metricquery:cpu '{
  "name": "CPU usage", "query": "SELECT hostname, cpu, usage FROM t WHERE time > ago({interval})",
  "query_interval": "15m", "warning": 80, "critical": 95,
  "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
  "alert_threshold": "above", "alert_duration_secs": 3600,
  "messages": {"normal": "{host} back to {measure}", "warning": "{host} warm {measure}",
               "critical": "{host} hot {measure}"}}' >/dev/null
serve_rows web01=99 web02=99 web03=99 web04=99 web05=99
echo fail >hook.control
/usr/bin/python3 "$source_dir/tests/fixtures/webhook_receiver.py" --port 9100 --record hook.jsonl \
  --control hook.control &
pids+=($!)
wait_port 9100

# The certificates, but no packet server yet.
start_alerting_server
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
rm -f alerts.bin alerts.bin.in

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state", "database": 1},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "webhooks": [{"url": "http://127.0.0.1:9100/hook", "timeout_secs": 1}],
 "tuning": {"worker_threads": 2, "cycle_secs": 1}}
JSON
start_daemon daemon1.log
# Five packets and five webhook bodies held, in memory and in the state store.
for _ in $(seq 200); do [ "$(held_in_store)" -ge 10 ] && break; sleep 0.1; done
[ "$(held_in_store)" -ge 10 ] || fail "the state store holds $(held_in_store) alerts, not 10: $(redis-cli -p 6379 -n 1 --scan --pattern "state.outbox:*" | tr "\n" " ")"
grep -q 'Alert delivery to localhost:5011 failing since' daemon1.log || fail "no packet outage"
kill -9 "$daemon_pid"
wait "$daemon_pid" 2>/dev/null || true

listen_for_alerts 127.0.0.1 alerts.bin
echo ok >hook.control
start_daemon daemon2.log
for host in "${hosts[@]}"; do
  wait_packets "$host" 2 1 30
  for _ in $(seq 300); do [ "$(count_bodies "$host")" -ge 1 ] && break; sleep 0.1; done
  [ "$(count_bodies "$host")" -ge 1 ] || fail "no webhook body about $host after the restart"
done
grep -Eq 'Took over 5 held alerts of instance [^ ]+, which is gone' daemon2.log ||
  fail "the packets were not taken over"
grep -Eq 'webhook http://127.0.0.1:9100: took over 5 held alerts of instance [^ ]+, which is gone' daemon2.log ||
  fail "the webhook bodies were not taken over"
# Once delivered, nothing is left in the store.
for _ in $(seq 100); do [ "$(held_in_store)" = 0 ] && break; sleep 0.1; done
[ "$(held_in_store)" = 0 ] || fail "the state store still holds $(held_in_store) alerts"
stop_daemon daemon2.log TERM
[ "$(redis-cli -p 6379 -n 1 --scan --pattern 'state.outbox:*:list' | wc -l)" = 0 ] ||
  fail "lists left after an orderly stop: $(redis-cli -p 6379 -n 1 --scan --pattern 'state.outbox:*')"
echo "outbox after a crash: ok"
