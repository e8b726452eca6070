#!/usr/bin/env bash
# The whole daemon, end to end, in a private network namespace (where its fixed ports 6379 and 5011
# are always free and nothing leaves the machine): rules in a real redis-server, rows from the
# Timestream stand-in, alerts to openssl s_server over mutual TLS, and an orderly SIGINT shutdown.
# Then kelpctl reads what the daemon left behind: the tracked states, the rules, the packets.
# Usage: daemon_end_to_end.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

cd "$work"
start_redis
jq ".[\"metricquery:cpu\"]" "$source_dir/deploy/demo/rules/cpu.json" | redis-cli -p 6379 -x SET store:metricquery:cpu >/dev/null
redis-cli -p 6379 SET store:metricquery:off '{"enabled": false}' >/dev/null

cat >standin.json <<'JSON'
{"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1", "responses": [
 {"page": {"QueryId": "q", "ColumnInfo": [{"Name": "hostname"}, {"Name": "cpu"}, {"Name": "usage"}],
           "Rows": [], "NextToken": "t1"}},
 {"page": {"QueryId": "q", "ColumnInfo": [{"Name": "hostname"}, {"Name": "cpu"}, {"Name": "usage"}],
           "Rows": [{"Data": [{"ScalarValue": "web01"}, {"ScalarValue": "3"}, {"ScalarValue": "97.26"}]},
                    {"Data": [{"ScalarValue": "web02"}, {"ScalarValue": "0"}, {"NullValue": true}]},
                    {"Data": [{"ScalarValue": "web03"}, {"ScalarValue": "1"}, {"ScalarValue": "12.5"}]}]}}]}
JSON
/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 --script standin.json \
  --record requests.jsonl &
pids+=($!)

start_alerting_server
wait_port 8443

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "wrong.crt", "ssl_key": "wrong.key"},
 "tuning": {"worker_threads": 3}}
JSON
env -u DEBUG AWS_ACCESS_KEY_ID=AKIDE2E AWS_SECRET_ACCESS_KEY=e2e-secret \
  AWS_ENDPOINT_URL_TIMESTREAM_QUERY=http://127.0.0.1:8443 AWS_EC2_METADATA_DISABLED=true \
  SSL_CERT_FILE="$work/ca.crt" VELMORA_ALERTING_SSL_CERT="$work/client.crt" \
  VELMORA_ALERTING_SSL_KEY="$work/client.key" \
  "$binary" --config kelpwarden.conf 2>daemon.log &
daemon=$!
pids+=($daemon)

for _ in $(seq 200); do
  [ "$(stat -c %s alerts.bin)" -ge 816 ] && break
  sleep 0.05
done
kill -INT "$daemon"
status=0
wait "$daemon" || status=$?
[ "$status" = 0 ] || fail "exit status $status"

grep -q 'Alert:  web01 3 CPU usage on web01/3 is 97.3% (critical at 95.5)' daemon.log || fail "no critical alert"
grep -q 'Alert:  web03 1 CPU usage on web03/1 is back to 12.5%' daemon.log || fail "no first sighting"
grep -q "Rule CPU usage: 1 of 3 rows could not be used and were skipped; the first: the cell 2 for 'value' holds no ScalarValue" daemon.log ||
  fail "the null cell was not reported"
tail -n 1 daemon.log | grep -q 'Daemon shutting down' || fail "no orderly shutdown"
[ "$(stat -c %s alerts.bin)" = 816 ] || fail "expected two 408-byte packets, got $(stat -c %s alerts.bin) bytes"
# The first packet: flags 1, rc 2, host web01, object 3.
[ "$(head -c 8 alerts.bin | od -An -tx1 | tr -d ' \n')" = 0000000100000002 ] || fail "bad packet header"
[ "$(dd if=alerts.bin bs=1 skip=20 count=5 2>/dev/null)" = web01 ] || fail "bad packet host"
[ "$(redis-cli -p 6379 --raw EXISTS state:metricquery:cpu:web01:3)" = 1 ] || fail "no tracked state"
grep -q '"signature_ok": false' requests.jsonl && fail "a request failed the signature check"
[ "$(grep -c '"target": "Timestream_20181101.Query"' requests.jsonl)" = 2 ] || fail "expected two pages"
grep -q 'preparing the query for rule metricquery:off' daemon.log && fail "a disabled rule was run"

"$kelpctl" states --config kelpwarden.conf metricquery:cpu >states.txt || fail "kelpctl states failed"
grep -Eq '^metricquery:cpu +web01 +3 +critical +(pending|alerting|quiet) ' states.txt || fail "kelpctl states: $(cat states.txt)"
grep -Eq '^metricquery:cpu +web03 +1 +normal +- ' states.txt || fail "kelpctl states: $(cat states.txt)"
lint_status=0
"$kelpctl" lint --config kelpwarden.conf >lint.txt || lint_status=$?
[ "$lint_status" = 1 ] || fail "kelpctl lint: status $lint_status for a rule without fields"
grep -q '^ok   metricquery:cpu$' lint.txt || fail "kelpctl lint: $(cat lint.txt)"
grep -q '^FAIL metricquery:off$' lint.txt || fail "kelpctl lint: $(cat lint.txt)"
"$kelpctl" decode alerts.bin >alerts.jsonl || fail "kelpctl decode failed"
grep -q '"rc":2,"hostname":"web01","objectname":"3"' alerts.jsonl || fail "decode: $(cat alerts.jsonl)"
grep -q '"rc":0,"hostname":"web03","objectname":"1"' alerts.jsonl || fail "decode: $(cat alerts.jsonl)"
echo "end to end: ok"
