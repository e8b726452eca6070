#!/usr/bin/env bash
# The daemon seen from outside, end to end in a private network namespace: its HTTP endpoint
# answers healthy, ready and /metrics (which promtool accepts and a real Prometheus scrapes), ready
# turns 503 while the stores are away and 200 again after; clients that connect and say nothing,
# or send a request byte by byte, hold up no cycle; the status page, loaded in headless Chromium
# without console errors, shows a failing rule and a critical object of this set-up. SIGHUP reloads
# the configuration: a broken file leaves the running one in place, a valid change is taken.
# Usage: daemon_http_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

count_packets() {
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"[^\"]*\",\"objectname\":\"$1\"" || true
}
http_status() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:9464$1" || true; }
wait_status() {  # PATH STATUS SECONDS
  for _ in $(seq $(($3 * 10))); do
    [ "$(http_status "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 did not answer $2 within $3 s (last: $(http_status "$1"))"
}
cycles() { grep -c '\] kelpwarden - Cycle: ' daemon.log || true; }

cd "$work"
start_redis
# A rule with every object critical, and a rule naming a column that no row has.
jq '.["metricquery:cpu"] | .warning = -2 | .critical = -1 | .name = "Hot CPU"' "$source_dir/deploy/demo/rules/cpu.json" |
  redis-cli -p 6379 -x SET store:metricquery:hot >/dev/null
jq '.["metricquery:cpu"] | .fields.value = "nosuchcolumn" | .name = "Broken CPU"' "$source_dir/deploy/demo/rules/cpu.json" |
  redis-cli -p 6379 -x SET store:metricquery:broken >/dev/null
start_alerting_server
/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 \
  --script <(echo '{"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1"}') --demo &
pids+=($!)
wait_port 8443

write_config() {  # CYCLE_SECS CLIENT_CERTIFICATE [REDIS_PORT]
  cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "port": ${3:-6379}, "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "port": ${3:-6379}, "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/$2.crt", "ssl_key": "$work/$2.key"},
 "http": {"listen": "127.0.0.1:9464"},
 "tuning": {"worker_threads": 2, "cycle_secs": $1, "failed_query_cycles": 2}}
JSON
}
write_config 1 client
start_daemon daemon.log
wait_port 9464
wait_status /-/healthy 200 10
wait_status /-/ready 200 10
[ "$(http_status /nothing)" = 404 ] || fail "an unknown path is not 404"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST http://127.0.0.1:9464/metrics)" = 405 ] ||
  fail "POST is not refused"

# The broken rule is alerted as failing, once its rows were unusable for two cycles.
wait_packets 'kelpwarden/metricquery:broken' 2 1 30
grep -q 'Rule Broken CPU: [0-9]* of [0-9]* rows could not be used and were skipped; the first: ' daemon.log ||
  fail "no line about the skipped rows"

curl -s http://127.0.0.1:9464/metrics >metrics.txt
promtool check metrics <metrics.txt || fail "promtool finds fault with /metrics: $(cat metrics.txt)"
grep -Eq '^kelpwarden_rule_last_run_rows\{rule="metricquery:hot"\} [1-9]' metrics.txt ||
  fail "no rows of the test rule in /metrics"
grep -Eq '^kelpwarden_rule_last_run_success\{rule="metricquery:broken"\} 0$' metrics.txt ||
  fail "the broken rule is not shown as failing"
grep -Eq '^kelpwarden_rule_objects\{rule="metricquery:hot",state="critical"\} [1-9]' metrics.txt ||
  fail "no critical objects of the test rule"
grep -Eq '^kelpwarden_build_info\{version="[^"]+",revision="[^"]+"\} 1$' metrics.txt ||
  fail "no build info"

# A real Prometheus scrapes it.
cat >prometheus.yml <<YAML
global: {scrape_interval: 1s, scrape_timeout: 1s}
scrape_configs: [{job_name: kelpwarden, static_configs: [{targets: ["127.0.0.1:9464"]}]}]
YAML
prometheus --config.file=prometheus.yml --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:9090 >prometheus.log 2>&1 &
pids+=($!)
scraped=""
for _ in $(seq 300); do
  scraped=$(curl -s 'http://127.0.0.1:9090/api/v1/query?query=kelpwarden_rule_runs_total' || true)
  echo "$scraped" | grep -q '"rule":"metricquery:hot"' && break
  sleep 0.1
done
echo "$scraped" | grep -q '"rule":"metricquery:hot"' || fail "Prometheus did not scrape: $scraped"
up=$(curl -s 'http://127.0.0.1:9090/api/v1/query?query=up%7Bjob%3D%22kelpwarden%22%7D')
echo "$up" | grep -q '"value":\[[0-9.]*,"1"\]' || fail "the scrape target is not up: $up"

# The status page, in a real browser.
chromium --headless --no-sandbox --disable-gpu --enable-logging=stderr --v=0 \
  --virtual-time-budget=2000 --dump-dom http://127.0.0.1:9464/ >page.html 2>chromium.log || true
grep -q 'metricquery:broken' page.html || fail "the failing rule is not on the status page: $(cat page.html)"
grep -q 'none of its [0-9]* rows could be used' page.html || fail "the rule's error is not shown"
grep -q '<td class="bad">critical</td>' page.html || fail "no critical object on the status page"
# Chromium's own notices are not the status page's: its "Slow network is detected" intervention
# (it loads its fallback fonts from chrome://resources) comes of a loaded machine.
page_console=$(grep 'CONSOLE' chromium.log | grep -v 'source: chrome://' |
  grep -v 'Slow network is detected' || true)
[ -z "$page_console" ] || fail "console messages: $page_console"

# Clients that say nothing, or a byte at a time, hold up neither cycles nor the other clients.
exec 5<>/dev/tcp/127.0.0.1/9464
exec 6<>/dev/tcp/127.0.0.1/9464
( for c in G E T ' ' / ; do printf %s "$c" >&6; sleep 1; done ) &
pids+=($!)
before=$(cycles)
sleep 3
[ "$(cycles)" -ge $((before + 2)) ] || fail "cycles stalled while slow clients were connected"
[ "$(http_status /-/healthy)" = 200 ] || fail "a slow client held up the health check"
exec 5>&- 6>&-

# The stores away: not ready (still healthy, the cycles go on); back: ready again.
kill -9 "$redis_pid"
wait_status /-/ready 503 15
# The page is read whole first: grep -q stops reading at the first match, and under pipefail the
# writer's broken pipe would fail the check whenever the page came in more than one piece.
grep -q 'did not answer' <<<"$(curl -s http://127.0.0.1:9464/-/ready)" || fail "no reason for 503"
[ "$(http_status /-/healthy)" = 200 ] || fail "a store outage made the daemon unhealthy"
start_redis
wait_status /-/ready 200 15

# SIGHUP with a broken file: the running configuration stays.
cp kelpwarden.conf good.conf
echo '{"check_store": ' >kelpwarden.conf
kill -HUP "$daemon_pid"
for _ in $(seq 50); do grep -q 'Reloading' daemon.log && break; sleep 0.1; done
grep -q '\[ERROR\] kelpwarden - Reloading kelpwarden.conf failed; the running configuration stays: ' daemon.log ||
  fail "no ERROR about the broken file"
sleep 2
kill -0 "$daemon_pid" || fail "SIGHUP ended the daemon"
[ "$(http_status /-/healthy)" = 200 ] || fail "not healthy after a failed reload"

# SIGHUP with a valid change: a new cycle length and a new client certificate are taken and said.
printf 'subjectAltName=DNS:localhost\nextendedKeyUsage=clientAuth\n' >client2.ext
openssl req -newkey rsa:2048 -nodes -subj "/CN=client2" -keyout client2.key -out client2.csr 2>/dev/null
openssl x509 -req -in client2.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
  -extfile client2.ext -out client2.crt 2>/dev/null
write_config 2 client2
kill -HUP "$daemon_pid"
for _ in $(seq 50); do grep -q 'Reloaded kelpwarden.conf' daemon.log && break; sleep 0.1; done
grep -q '\[INFO\] kelpwarden - Reloaded kelpwarden.conf: changed alerting.ssl_cert, alerting.ssl_key, tuning.cycle_secs$' daemon.log ||
  fail "no INFO line listing the changes"
grep -q '^kelpwarden_cycle_length_seconds 2$' <<<"$(curl -s http://127.0.0.1:9464/metrics)" ||
  fail "the new cycle length is not in force"
# The scheduler keeps the new pace, not only the new figure: cycles start about 2 s apart now.
reloaded_at=$(grep -c '' daemon.log)
for _ in $(seq 120); do
  [ "$(tail -n +"$reloaded_at" daemon.log | grep -c '\] kelpwarden - Cycle: ')" -ge 4 ] && break
  sleep 0.1
done
tail -n +"$reloaded_at" daemon.log | grep '\] kelpwarden - Cycle: ' | awk '
  { split($2, t, "[:,]"); at = t[1] * 3600 + t[2] * 60 + t[3] + t[4] / 1000
    if (NR > 1) { gap = at - last; if (gap < 0) gap += 86400; if (gap < 1.6) short++ ; n++ }
    last = at }
  END { exit !(n >= 2 && short == 0) }' ||
  fail "cycles do not keep the reloaded length of 2 s: $(tail -n +"$reloaded_at" daemon.log | grep 'Cycle: ')"
for _ in $(seq 100); do grep -q "Alert delivery now goes to localhost:5011 with the certificate $work/client2.crt" daemon.log && break; sleep 0.1; done
grep -q "Alert delivery now goes to localhost:5011 with the certificate $work/client2.crt" daemon.log ||
  fail "the new client certificate was not taken"

# The stores move to another server: every part of the daemon connects to it, none stays behind.
redis-server --port 6380 --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --logfile "$work/redis2.log" &
pids+=($!)
wait_port 6380
jq '.["metricquery:cpu"] | .warning = -2 | .critical = -1 | .name = "Hot CPU"' "$source_dir/deploy/demo/rules/cpu.json" |
  redis-cli -p 6380 -x SET store:metricquery:hot >/dev/null
write_config 2 client2 6380
kill -HUP "$daemon_pid"
for _ in $(seq 50); do grep -q 'The check store is now 127.0.0.1:6380' daemon.log && break; sleep 0.1; done
grep -q 'Reloaded kelpwarden.conf: changed check_store.port, state_store.port$' daemon.log ||
  fail "the store move was not taken at once"
kill -9 "$redis_pid"
for _ in $(seq 100); do
  [ -n "$(redis-cli -p 6380 --scan --pattern 'state:metricquery:hot:*' | head -n 1)" ] && break
  sleep 0.1
done
[ -n "$(redis-cli -p 6380 --scan --pattern 'state:metricquery:hot:*' | head -n 1)" ] ||
  fail "no state written to the new state store"
sleep 3
[ "$(http_status /-/ready)" = 200 ] || fail "not ready on the new stores: $(curl -s http://127.0.0.1:9464/-/ready)"

stop_daemon daemon.log TERM
echo "http endpoint: ok"
