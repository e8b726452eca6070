#!/usr/bin/env bash
# The daemon watching itself, end to end in a private network namespace (its fixed ports 6379 and
# 5011 are free there): with the query service unreachable it raises one alert of its own, a
# restart does not repeat it, and it is recovered when the service answers; likewise for a check
# store that goes away and comes back. SIGTERM stops the daemon in order (status 0), and every
# alert it logged reaches the alerting server.
# Usage: daemon_self_alert_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

if [ "${KELPWARDEN_IN_NETNS:-}" != 1 ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "no private network namespace here (needs root and unshare); skipped"
    exit 77
  fi
  exec unshare --net env KELPWARDEN_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "$0" "$@"
fi

work=$(mktemp -d /tmp/kelpwarden-self.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for log in "$work"/daemon*.log; do echo "--- $log"; cat "$log"; done
  echo "--- packets"; "$kelpctl" decode "$work/alerts.bin" || true
  exit 1
}
wait_port() {
  for _ in $(seq 200); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  fail "nothing listens on port $1"
}
# Packets about OBJECT with return code RC received so far.
count_packets() {
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"[^\"]*\",\"objectname\":\"$1\"" || true
}
wait_packets() {  # OBJECT RC COUNT SECONDS
  for _ in $(seq $(($4 * 10))); do
    [ "$(count_packets "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.1
  done
  fail "no packet about $1 with rc $2 within $4 s"
}
start_redis() {
  redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
    --logfile "$work/redis.log" &
  redis_pid=$!
  pids+=($redis_pid)
  wait_port 6379
}
daemon_pid=
start_daemon() {  # LOG
  env -u DEBUG AWS_ACCESS_KEY_ID=AKIDE2E AWS_SECRET_ACCESS_KEY=e2e-secret \
    AWS_ENDPOINT_URL_TIMESTREAM_QUERY=http://127.0.0.1:8443 AWS_EC2_METADATA_DISABLED=true \
    SSL_CERT_FILE="$work/ca.crt" "$binary" --config kelpwarden.conf 2>"$1" &
  daemon_pid=$!
  pids+=($daemon_pid)
}
stop_daemon() {  # LOG
  kill -TERM "$daemon_pid"
  local status=0
  wait "$daemon_pid" || status=$?
  [ "$status" = 0 ] || fail "exit status $status after SIGTERM"
  grep -q 'Received SIGTERM: stopping' "$1" || fail "SIGTERM was not taken for a stop"
  tail -n 1 "$1" | grep -q 'Daemon shutting down' || fail "no orderly shutdown"
}

cd "$work"
start_redis
redis-cli -p 6379 -x SET store:metricquery:cpu <"$source_dir/deploy/demo/rules/cpu.json" >/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=e2e CA" -keyout ca.key -out ca.crt 2>/dev/null
for leaf in server client; do
  usage=serverAuth; [ $leaf = client ] && usage=clientAuth
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=%s\n' $usage >$leaf.ext
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$leaf" -keyout $leaf.key -out $leaf.csr 2>/dev/null
  openssl x509 -req -in $leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 -extfile $leaf.ext \
    -out $leaf.crt 2>/dev/null
done
mkfifo alerts.in
openssl s_server -accept 127.0.0.1:5011 -cert server.crt -key server.key -CAfile ca.crt -Verify 1 \
  -verify_return_error -quiet 0<>alerts.in >alerts.bin 2>s_server.log &
pids+=($!)
wait_port 5011

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1, "failed_query_cycles": 2}}
JSON
echo '{"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1"}' >standin.json

# The query service is not there: one alert about it.
start_daemon daemon1.log
wait_packets kelpwarden/timestream 2 1 60
stop_daemon daemon1.log

# Still not there after a restart: the state store remembers that it was said.
start_daemon daemon2.log
for _ in $(seq 300); do
  [ "$(grep -c 'An error occurred while executing the timestream query' daemon2.log)" -ge 4 ] && break
  sleep 0.1
done
sleep 3
[ "$(count_packets kelpwarden/timestream 2)" = 1 ] || fail "the alert about the query service was repeated"
[ "$(count_packets 'kelpwarden/metricquery:cpu' 2)" = 0 ] ||
  fail "a rule's own alert while the whole service is down"

# The service answers again: one recovery.
/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 --script standin.json \
  --demo &
pids+=($!)
wait_port 8443
wait_packets kelpwarden/timestream 0 1 60

# The check store goes away and comes back.
kill -9 "$redis_pid"
wait_packets kelpwarden/check_store 2 1 60
start_redis
wait_packets kelpwarden/check_store 0 1 60
stop_daemon daemon2.log

[ "$(count_packets kelpwarden/timestream 0)" = 1 ] || fail "more than one recovery"
logged=$(cat daemon1.log daemon2.log | grep -c '\] kelpwarden - Alert:  ' || true)
received=$("$kelpctl" decode alerts.bin | wc -l)
[ "$logged" = "$received" ] || fail "$logged alerts logged, $received received"
grep -q 'alerts were left unsent' daemon1.log daemon2.log && fail "alerts left unsent"
echo "self alerts: ok"
