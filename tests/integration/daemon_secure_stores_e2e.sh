#!/usr/bin/env bash
# The daemon end to end against production-like connections: both stores on a redis-server that
# speaks only TLS and wants a password (read from a file), and InfluxDB with authentication over
# HTTPS. Rules are read, states written, measurements stored; no secret appears in the log.
# Usage: daemon_secure_stores_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=e2e CA" \
  -keyout ca.key -out ca.crt 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=server" \
  -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
  -extfile server.ext -out server.crt 2>/dev/null
echo 'redis-Secret-1' >redis.pass
echo 'influx-Secret-2' >influx.pass
chmod 755 "$work"     # others may pass, so the files' own modes decide
chmod 600 redis.pass
chmod 644 influx.pass  # readable by all: warned about

redis-server --port 0 --tls-port 6390 --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --logfile "$work/redis.log" --tls-cert-file server.crt --tls-key-file server.key \
  --tls-ca-cert-file ca.crt --tls-auth-clients no --requirepass redis-Secret-1 &
pids+=($!)
wait_port 6390
rcli() { redis-cli -p 6390 --tls --cacert ca.crt --pass redis-Secret-1 --no-auth-warning "$@"; }
jq ".[\"metricquery:cpu\"]" "$source_dir/deploy/demo/rules/cpu.json" | rcli -x SET store:metricquery:cpu >/dev/null

cat >influx.conf <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:8088"
[meta]
  dir = "$work/meta"
[data]
  dir = "$work/data"
  wal-dir = "$work/wal"
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:8086"
  log-enabled = false
  auth-enabled = true
  https-enabled = true
  https-certificate = "$work/server.crt"
  https-private-key = "$work/server.key"
[logging]
  level = "warn"
CONF
influxd run -config influx.conf >influxd.log 2>&1 &
pids+=($!)
wait_port 8086
iq() { curl -sS --cacert ca.crt "https://127.0.0.1:8086/query?u=admin&p=admin-pw" "$@"; }
for _ in $(seq 100); do
  curl -sS --cacert ca.crt -o /dev/null -w '%{http_code}' https://127.0.0.1:8086/ping 2>/dev/null |
    grep -q 204 && break
  sleep 0.1
done
iq --data-urlencode "q=CREATE USER admin WITH PASSWORD 'admin-pw' WITH ALL PRIVILEGES" >/dev/null
iq --data-urlencode "q=CREATE DATABASE kelpwarden" >/dev/null
iq --data-urlencode "q=CREATE USER kelp WITH PASSWORD 'influx-Secret-2'" >/dev/null
iq --data-urlencode "q=GRANT WRITE ON kelpwarden TO kelp" >/dev/null

echo '{"credentials": {"AKIDE2E": "e2e-secret"}, "region": "eu-west-1"}' >standin.json
/usr/bin/python3 "$source_dir/tests/fixtures/timestream_standin.py" --port 8443 --script standin.json \
  --demo &
pids+=($!)
wait_port 8443

store() {  # SECTION PREFIX
  printf '{"host": "localhost", "port": 6390, "prefix": "%s", "password_file": "%s/redis.pass",
    "tls": true, "tls_ca_file": "%s/ca.crt"}' "$2" "$work" "$work"
}
cat >kelpwarden.conf <<JSON
{"check_store": $(store check_store store),
 "state_store": $(store state_store state),
 "timestream": {"region": "eu-west-1"},
 "metrics": {"host": "localhost", "port": 8086, "dbname": "kelpwarden", "write_uri": "/write",
             "username": "kelp", "password_file": "$work/influx.pass", "ssl": true,
             "ssl_ca_file": "$work/ca.crt"},
 "tuning": {"cycle_secs": 1}}
JSON

start_daemon daemon.log
for _ in $(seq 200); do
  iq -G --data-urlencode "db=kelpwarden" --data-urlencode "q=SELECT count(rc) FROM kelpwarden" |
    grep -q '"count"' && break
  sleep 0.1
done
stop_daemon daemon.log TERM

iq -G --data-urlencode "db=kelpwarden" --data-urlencode "q=SELECT * FROM kelpwarden" |
  grep -q 'web01' || fail "no measurement reached InfluxDB"
[ "$(rcli --scan --pattern 'state:metricquery:cpu:*' | wc -l)" -ge 1 ] || fail "no tracked state"
grep -q 'Secret' daemon.log && fail "a secret in the log"
grep -q "The password_file $work/influx.pass of the section metrics can be read by every user" \
  daemon.log || fail "no warning about a password file every user can read"
grep -q "redis.pass of the section" daemon.log && fail "a warning about a private password file"
grep -q 'ERROR' daemon.log && fail "errors in the log"
echo "secure stores: ok"
