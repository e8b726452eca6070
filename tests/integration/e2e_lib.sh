# Shared by the end-to-end scripts: sourced after `set -euo pipefail` with $kelpctl set. Re-runs
# the calling script in a private network namespace (the daemon's fixed ports 6379 and 5011 are
# free there and nothing leaves the machine), makes a work folder that goes away at the end, and
# stops every process recorded in `pids` by PID.

if [ "${KELPWARDEN_IN_NETNS:-}" != 1 ]; then
  if ! unshare --net true 2>/dev/null; then
    echo "no private network namespace here (needs root and unshare); skipped"
    exit 77
  fi
  exec unshare --net env KELPWARDEN_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "$0" "$@"
fi

work=$(mktemp -d /tmp/kelpwarden-e2e.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for log in "$work"/daemon*.log; do [ -f "$log" ] && { echo "--- $log"; cat "$log"; }; done
  [ -f "$work/alerts.bin" ] && { echo "--- packets"; "$kelpctl" decode "$work/alerts.bin" || true; }
  exit 1
}
wait_port() {
  for _ in $(seq 200); do (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  fail "nothing listens on port $1"
}
start_redis() {
  redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
    --logfile "$work/redis.log" &
  redis_pid=$!
  pids+=($redis_pid)
  wait_port 6379
}
# A throw-away CA with a server certificate for localhost (and the loopback addresses 127.0.0.1 to
# 127.0.0.3) and a client certificate, and openssl s_server on 127.0.0.1:5011 verifying clients,
# writing what it receives to alerts.bin.
start_alerting_server() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=e2e CA" -keyout ca.key -out ca.crt \
    2>/dev/null
  local leaf usage
  for leaf in server client; do
    usage=serverAuth; [ $leaf = client ] && usage=clientAuth
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3\nextendedKeyUsage=%s\n' $usage >$leaf.ext
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$leaf" -keyout $leaf.key -out $leaf.csr 2>/dev/null
    openssl x509 -req -in $leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
      -extfile $leaf.ext -out $leaf.crt 2>/dev/null
  done
  listen_for_alerts 127.0.0.1 alerts.bin
}
# One more openssl s_server on ADDRESS:5011 with the certificates made above, writing to FILE.
listen_for_alerts() {
  local fifo="$2.in"
  mkfifo "$fifo"
  openssl s_server -accept "$1:5011" -cert server.crt -key server.key -CAfile ca.crt \
    -Verify 1 -verify_return_error -quiet 0<>"$fifo" >"$2" 2>"$2.log" &
  pids+=($!)
  for _ in $(seq 200); do (echo >"/dev/tcp/$1/5011") 2>/dev/null && return 0; sleep 0.05; done
  fail "nothing listens on $1:5011"
}
# The daemon in the background (its PID in daemon_pid), its log in $1, the stand-in's endpoint.
start_daemon() {
  env -u DEBUG AWS_ACCESS_KEY_ID=AKIDE2E AWS_SECRET_ACCESS_KEY=e2e-secret \
    AWS_ENDPOINT_URL_TIMESTREAM_QUERY=http://127.0.0.1:8443 AWS_EC2_METADATA_DISABLED=true \
    SSL_CERT_FILE="$work/ca.crt" "$binary" --config kelpwarden.conf 2>"$1" &
  daemon_pid=$!
  pids+=($daemon_pid)
}
# Stops the daemon with signal $2 (TERM or INT) and checks the orderly end in log $1.
stop_daemon() {
  kill -"$2" "$daemon_pid"
  local status=0
  wait "$daemon_pid" || status=$?
  [ "$status" = 0 ] || fail "exit status $status after SIG$2"
  grep -q "Received SIG$2: stopping" "$1" || fail "SIG$2 was not taken for a stop"
  tail -n 1 "$1" | grep -q 'Daemon shutting down' || fail "no orderly shutdown"
}
# Waits up to SECONDS for COUNT packets in alerts.bin for which `count_packets ARG1 ARG2` (defined
# by the calling script) counts; says what is missing otherwise.
wait_packets() {  # ARG1 RC COUNT SECONDS
  for _ in $(seq $(($4 * 10))); do
    [ "$(count_packets "$1" "$2")" -ge "$3" ] && return 0
    sleep 0.1
  done
  fail "no packet about $1 with rc $2 within $4 s"
}
# The stand-in on port 8443 answering every query with the columns hostname, cpu (always 0) and
# usage, one row per HOST=USAGE argument; called again, it restarts with the new rows.
serve_rows() {
  if [ -n "${standin_pid:-}" ]; then
    kill "$standin_pid"
    wait "$standin_pid" 2>/dev/null || true
  fi
  local rows="" sep="" pair
  for pair in "$@"; do
    rows+="$sep{\"Data\": [{\"ScalarValue\": \"${pair%=*}\"}, {\"ScalarValue\": \"0\"}, {\"ScalarValue\": \"${pair#*=}\"}]}"
    sep=","
  done
  cat >standin.json <<JSON
{"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1",
 "answers": [{"match": "SELECT", "page": {"QueryId": "q",
   "ColumnInfo": [{"Name": "hostname"}, {"Name": "cpu"}, {"Name": "usage"}], "Rows": [$rows]}}]}
JSON
  /usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 \
    --script standin.json &
  standin_pid=$!
  pids+=($standin_pid)
  wait_port 8443
}

