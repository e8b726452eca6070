#!/usr/bin/env bash
# Resident memory of a daemon with nothing to do: no rules, its default workers, both stores on
# one redis-server, the alerting server (openssl s_server verifying its client) connected, an
# InfluxDB-like write endpoint taking its self-monitoring points, the system trust store read from
# a hashed directory as on a Debian host (SSL_CERT_FILE unset). Prints VmRSS, RssAnon and Pss
# (from smaps_rollup) after a few idle cycles (in a private network namespace, where the alerting
# port is free), and redis-server's beside them. RssAnon is the daemon's own memory; VmRSS also
# counts every page of the shared libraries it maps. Starts every server on free loopback ports and
# stops them by PID.
# Usage: bench/daemon_idle_memory.sh BUILD_DIR [CYCLES] [CYCLE_SECS]
set -euo pipefail
# The alerting server's port is fixed (5011): a private network namespace, where it is free.
if [ "${KELPWARDEN_IN_NETNS:-}" != 1 ]; then
  unshare --net true 2>/dev/null || { echo "needs a private network namespace (root, unshare)"; exit 77; }
  exec unshare --net env KELPWARDEN_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' \
    "$0" "$@"
fi
build=$(cd "$1" && pwd)
cycles=${2:-3}
cycle_secs=${3:-5}
source "$(dirname "$0")/bench_lib.sh"
cd "$work"

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --logfile redis.log &
redis_pid=$!
pids+=($redis_pid)

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=idle CA" -keyout ca.key -out ca.crt \
  2>/dev/null
for leaf in server client; do
  usage=serverAuth; [ $leaf = client ] && usage=clientAuth
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=%s\n' $usage >$leaf.ext
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$leaf" -keyout $leaf.key -out $leaf.csr 2>/dev/null
  openssl x509 -req -in $leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
    -extfile $leaf.ext -out $leaf.crt 2>/dev/null
done
mkdir trusted && cp ca.crt trusted/ && openssl rehash trusted 2>/dev/null
alert_port=5011
mkfifo alerts.in
openssl s_server -accept "127.0.0.1:$alert_port" -cert server.crt -key server.key -CAfile ca.crt \
  -Verify 1 -verify_return_error -quiet 0<>alerts.in >alerts.bin 2>alerts.log &
pids+=($!)

metrics_port=$(free_port)
python3 - "$metrics_port" <<'PY' &
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
class Write(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
HTTPServer(("127.0.0.1", int(sys.argv[1])), Write).serve_forever()
PY
pids+=($!)
wait_port "$redis_port"
wait_port "$alert_port"
wait_port "$metrics_port"

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "port": $redis_port, "prefix": "checks"},
 "state_store": {"host": "127.0.0.1", "port": $redis_port, "prefix": "states"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "127.0.0.1", "ssl_cert": "$work/client.crt",
              "ssl_key": "$work/client.key"},
 "metrics": {"host": "127.0.0.1", "port": $metrics_port, "dbname": "kelpwarden", "write_uri": "/write"},
 "tuning": {"cycle_secs": $cycle_secs}}
JSON
env -u DEBUG -u SSL_CERT_FILE SSL_CERT_DIR="$work/trusted" AWS_ACCESS_KEY_ID=AKIDIDLE \
  AWS_SECRET_ACCESS_KEY=idle-secret AWS_EC2_METADATA_DISABLED=true \
  "$build/src/kelpwarden" --config kelpwarden.conf 2>daemon.log &
daemon=$!
pids+=($daemon)

sleep $((cycles * cycle_secs + 2))
kill -0 "$daemon" || { cat daemon.log; exit 1; }
echo "after $cycles idle cycles of $cycle_secs s ($(grep -c 'Cycle:' daemon.log) cycle lines)"
printf '%-14s %10s %10s %10s\n' process "VmRSS kB" "RssAnon kB" "Pss kB"
# shellcheck disable=SC2046
printf '%-14s %10s %10s %10s\n' kelpwarden $(memory_kb "$daemon")
# shellcheck disable=SC2046
printf '%-14s %10s %10s %10s\n' redis-server $(memory_kb "$redis_pid")
echo "connections to the alerting server: $(ss -Htn state established '( dport = :5011 )' | wc -l)"
if grep -qE '\[(WARNING|ERROR)\]' daemon.log; then
  echo "the daemon warned:"
  grep -E '\[(WARNING|ERROR)\]' daemon.log | head -5
fi
