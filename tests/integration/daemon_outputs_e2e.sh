#!/usr/bin/env bash
# Alerts beside the packet server, end to end in a private network namespace: a real Alertmanager
# (Debian's prometheus-alertmanager on a loopback port, its own data folder) and two webhook
# receivers, one of which never answers. Checks the alerts' labels, that a problem stays active in
# Alertmanager past its packet window, that a recovery resolves it at once, that an Alertmanager
# outage ends with the right active set, that webhook bodies carry a valid signature and come in
# the packets' order, and that the stuck receiver delays neither the packets nor the other outputs.
# Usage: daemon_outputs_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

alertmanager=$(command -v prometheus-alertmanager || true)
[ -n "$alertmanager" ] || { echo "prometheus-alertmanager is not installed; skipped"; exit 77; }

count_packets() {  # HOST RC
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"$1\"" || true
}
start_alertmanager() {
  "$alertmanager" --config.file=am.yml --storage.path="$work/am" \
    --web.listen-address=127.0.0.1:9093 --cluster.listen-address= --log.level=warn \
    2>>alertmanager.log &
  am_pid=$!
  pids+=($am_pid)
  wait_port 9093
}
# The hosts Alertmanager holds an active alert for, one per line, sorted.
active_hosts() {
  local alerts
  alerts=$(curl -s 'http://127.0.0.1:9093/api/v2/alerts?active=true') || return 0
  jq -r '.[] | select(.status.state == "active") | .labels.host' <<<"$alerts" | sort
}
wait_active() {  # EXPECTED (hosts, one per line) SECONDS
  for _ in $(seq $(($2 * 10))); do
    [ "$(active_hosts)" = "$1" ] && return 0
    sleep 0.1
  done
  fail "Alertmanager shows active alerts for [$(active_hosts | tr '\n' ' ')], not [$(tr '\n' ' ' <<<"$1")]"
}

cd "$work"
start_redis
redis-cli -p 6379 SET store:metricquery:cpu '{
  "name": "CPU usage", "query": "SELECT hostname, cpu, usage FROM t WHERE time > ago({interval})",
  "query_interval": "15m", "warning": 80, "critical": 95,
  "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
  "alert_threshold": "above", "alert_duration_secs": 2,
  "messages": {"normal": "{host} back to {measure}", "warning": "{host} warm {measure}",
               "critical": "{host} hot {measure}"}}' >/dev/null
start_alerting_server
cat >am.yml <<'YAML'
route:
  receiver: nobody
  group_wait: 1s
  group_interval: 1s
receivers:
  - name: nobody
YAML
start_alertmanager
printf 'e2e-hook-secret\n' >hook.secret
chmod 600 hook.secret
/usr/bin/python3 "$source_dir/tests/fixtures/webhook_receiver.py" --port 9100 --record hook.jsonl \
  --secret-file hook.secret &
pids+=($!)
echo hang >stuck.control
/usr/bin/python3 "$source_dir/tests/fixtures/webhook_receiver.py" --port 9101 --record stuck.jsonl \
  --control stuck.control &
pids+=($!)
wait_port 9100
wait_port 9101
serve_rows web01=99 web02=99

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state", "database": 1},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "alertmanager": {"urls": ["http://127.0.0.1:9093", "http://127.0.0.1:9100/am2"],
                  "labels": {"team": "e2e"},
                  "timeout_secs": 1},
 "webhooks": [{"url": "http://127.0.0.1:9101/stuck", "timeout_secs": 3, "drain_secs": 1},
              {"url": "http://127.0.0.1:9100/hook", "secret_file": "$work/hook.secret"}],
 "http": {"listen": "127.0.0.1:9464"},
 "tuning": {"worker_threads": 2, "cycle_secs": 2}}
JSON
"$kelpctl" check-config kelpwarden.conf >check.out 2>&1 || fail "check-config: $(cat check.out)"
start_daemon daemon.log

# Both problems fire at first sighting: packets, Alertmanager and the signed webhook, while the
# other webhook hangs on its first post.
wait_packets web01 2 1 20
wait_packets web02 2 1 20
wait_active $'web01\nweb02' 20
labels=$(curl -s 'http://127.0.0.1:9093/api/v2/alerts?filter=host="web01"' | jq -c '.[0].labels')
[ "$labels" = '{"alertname":"metricquery:cpu","host":"web01","object":"0","rule":"CPU usage","severity":"critical","team":"e2e"}' ] ||
  fail "labels of web01: $labels"
summary=$(curl -s 'http://127.0.0.1:9093/api/v2/alerts?filter=host="web01"' | jq -r '.[0].annotations | "\(.summary)|\(.value)"')
[ "$summary" = "web01 hot 99.0|99.0" ] || fail "annotations of web01: $summary"
for _ in $(seq 100); do grep -q '"path": "/hook"' hook.jsonl 2>/dev/null && break; sleep 0.1; done
grep -q '"path": "/hook"' hook.jsonl || fail "the webhook received nothing"

# Past twice the window no packet goes out any more, yet Alertmanager keeps both active.
sleep 8
quiet_from=$(count_packets web01 2)
sleep 6
[ "$(count_packets web01 2)" = "$quiet_from" ] || fail "packets went on past twice the window"
wait_active $'web01\nweb02' 1

# A recovery resolves at once: long before the alert's end (4 cycles) would have come.
serve_rows web01=10 web02=99
wait_packets web01 0 1 20
for _ in $(seq 30); do [ "$(active_hosts)" = web02 ] && break; sleep 0.1; done
[ "$(active_hosts)" = web02 ] || fail "web01 was not resolved on recovery: [$(active_hosts | tr '\n' ' ')]"

# The second Alertmanager URL (here the recording receiver) gets every post too.
am2_posts() { jq -s '[.[] | select(.path == "/am2/api/v2/alerts")] | length' hook.jsonl; }
[ "$(jq -s -c '[.[] | select(.path == "/am2/api/v2/alerts") | .body | fromjson | .[]
      | select(.labels.host == "web01" and .labels.severity == "critical" and .endsAt != null
               and .startsAt != null)] | length > 0' hook.jsonl)" = true ] ||
  fail "the second Alertmanager URL got no firing alert of web01"

# Alertmanager down: web02 recovers and web03 appears meanwhile. Once it is back (memory empty),
# the retried and new posts leave web03 alone active.
kill "$am_pid"
wait "$am_pid" 2>/dev/null || true
serve_rows web02=10 web03=99
wait_packets web02 0 1 20
wait_packets web03 2 1 20
for _ in $(seq 100); do
  grep -q 'alertmanager http://127.0.0.1:9093: delivery failing since' daemon.log && break
  sleep 0.1
done
grep -q 'alertmanager http://127.0.0.1:9093: delivery failing since' daemon.log ||
  fail "no line for the Alertmanager outage"
# The other outputs go on meanwhile.
before=$(am2_posts)
for _ in $(seq 100); do [ "$(am2_posts)" -gt "$before" ] && break; sleep 0.1; done
[ "$(am2_posts)" -gt "$before" ] || fail "the second Alertmanager URL waited for the first"
start_alertmanager
wait_active web03 30
for _ in $(seq 100); do
  grep -q 'alertmanager http://127.0.0.1:9093: delivery restored after' daemon.log && break
  sleep 0.1
done
grep -q 'alertmanager http://127.0.0.1:9093: delivery restored after' daemon.log ||
  fail "no line for the end of the Alertmanager outage"

metrics=$(curl -s http://127.0.0.1:9464/metrics)
grep -q 'kelpwarden_output_up{output="webhook http://127.0.0.1:9101"} 0' <<<"$metrics" ||
  fail "the stuck webhook is not shown as down: $(grep output_ <<<"$metrics")"
grep -Eq 'kelpwarden_output_alerts_sent_total\{output="webhook http://127.0.0.1:9100"\} [1-9]' <<<"$metrics" ||
  fail "no webhook deliveries counted: $(grep output_ <<<"$metrics")"
grep -Eq 'Cycle: .*; other outputs [0-9]+ sent, [0-9]+ failed sends, [0-9]+ dropped, [0-9]+ held \(failing: webhook http://127.0.0.1:9101\)' daemon.log ||
  fail "the cycle line does not show the outputs"
stop_daemon daemon.log TERM
grep -Eq 'webhook http://127.0.0.1:9101: [0-9]+ alerts were left unsent at shutdown' daemon.log ||
  fail "the stuck webhook's unsent alerts were not counted"

# Every webhook body is signed and complete, and they came in the packets' order.
jq -c 'select(.path == "/hook")' hook.jsonl >webhook.jsonl
[ "$(jq -s 'map(.verified) | all' webhook.jsonl)" = true ] || fail "a webhook signature did not verify"
# The Alertmanager posts carry no signature: the secret belongs to the webhook.
[ "$(jq -s '[.[] | select(.path != "/hook") | .headers["X-Kelpwarden-Signature"]] | map(. == null) | all' hook.jsonl)" = true ] ||
  fail "an Alertmanager post was signed"
first=$(jq -c 'select(.body | fromjson | .host == "web01") | .body | fromjson' webhook.jsonl | head -n 1)
jq -e '.rule == "metricquery:cpu" and .rule_name == "CPU usage" and .object == "0" and
       .rc == 2 and .state == "critical" and .text == "web01 hot 99.0" and .value == 99 and
       .warning == 80 and .critical == 95 and .reason == "first_sighting" and
       (.since | test("^[0-9-]+T[0-9:.]+Z$")) and (.instance | length > 0)' <<<"$first" >/dev/null ||
  fail "the first webhook body of web01: $first"
hook_order=$(jq -r '.body | fromjson | "\(.host) \(.rc)"' webhook.jsonl)
packet_order=$("$kelpctl" decode alerts.bin | jq -r '"\(.hostname) \(.rc)"')
[ "$hook_order" = "$packet_order" ] ||
  fail "webhook order differs from the packets': $(diff <(echo "$hook_order") <(echo "$packet_order") || true)"
echo "outputs end to end: ok"
