#!/usr/bin/env bash
# The daemon's HTTP endpoint locked down, end to end in a private network namespace: open on every
# address it warns at start-up; SIGHUP turns on HTTPS, client certificates and basic auth (a hash
# made by kelpctl hash-password), each taken at once: plain HTTP and wrong or missing credentials
# are refused, the right ones served; the status page loads in headless Chromium under its
# Content-Security-Policy without a console error; no password or hash reaches the log.
# Usage: daemon_http_security_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

source "$source_dir/tests/integration/e2e_lib.sh"

cd "$work"
start_redis
start_alerting_server
serve_rows web01=10

write_config() {  # HTTP_SECTION
  cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state", "database": 1},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "http": $1,
 "tuning": {"worker_threads": 1, "cycle_secs": 1}}
JSON
}
code() { curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@" || true; }

write_config '{"listen": ":9464"}'
"$kelpctl" check-config kelpwarden.conf >check.txt 2>&1 || true
grep -q 'warning: The HTTP endpoint listens on :9464, which other hosts can reach, with neither TLS nor basic authentication' check.txt ||
  fail "check-config does not warn about an open endpoint: $(cat check.txt)"
start_daemon daemon.log
wait_port 9464
grep -q '\[WARNING\] kelpwarden - The HTTP endpoint listens on :9464, which other hosts can reach' daemon.log ||
  fail "no warning at start-up about an open endpoint"
[ "$(code http://127.0.0.1:9464/-/healthy)" = 200 ] || [ "$(code http://127.0.0.1:9464/-/healthy)" = 503 ] ||
  fail "the plain endpoint does not answer"

# HTTPS with client certificates and basic auth, taken at SIGHUP.
password='pa55-w0rd-e2e'
hash=$(printf '%s\n' "$password" | "$kelpctl" hash-password --cost 4)
case "$hash" in \$2b\$04\$*) ;; *) fail "kelpctl hash-password printed '$hash'" ;; esac
write_config "{\"listen\": \"127.0.0.1:9464\", \"tls_cert_file\": \"$work/server.crt\",
  \"tls_key_file\": \"$work/server.key\", \"client_ca_file\": \"$work/ca.crt\",
  \"basic_auth_users\": {\"prometheus\": \"$hash\"}}"
"$kelpctl" check-config kelpwarden.conf >check.txt 2>&1 || fail "check-config refuses: $(cat check.txt)"
kill -HUP "$daemon_pid"
for _ in $(seq 100); do grep -q 'Serving health, metrics and status over HTTPS' daemon.log && break; sleep 0.1; done
grep -q 'Serving health, metrics and status over HTTPS with client certificates with basic authentication at 127.0.0.1:9464' daemon.log ||
  fail "the new endpoint was not started"
tls=(--cacert ca.crt --cert client.crt --key client.key)
[ "$(code "${tls[@]}" -u "prometheus:$password" https://127.0.0.1:9464/metrics)" = 200 ] ||
  fail "the right certificate and password are not served"
[ "$(code "${tls[@]}" -u "prometheus:wrong" https://127.0.0.1:9464/metrics)" = 401 ] ||
  fail "a wrong password is not refused"
[ "$(code "${tls[@]}" https://127.0.0.1:9464/metrics)" = 401 ] || fail "no password is not refused"
curl -s -D headers.txt -o /dev/null "${tls[@]}" https://127.0.0.1:9464/ || true
grep -qi '^WWW-Authenticate: Basic realm="kelpwarden"' headers.txt || fail "no WWW-Authenticate: $(cat headers.txt)"
[ "$(code --cacert ca.crt -u "prometheus:$password" https://127.0.0.1:9464/metrics)" != 200 ] ||
  fail "a client without a certificate was served"
[ "$(code http://127.0.0.1:9464/metrics)" != 200 ] || fail "plain HTTP is still served"

# The page under its policy in a real browser: basic auth only (Chromium shows no client
# certificate), its inline style allowed, nothing else asked for.
write_config "{\"listen\": \"127.0.0.1:9464\", \"tls_cert_file\": \"$work/server.crt\",
  \"tls_key_file\": \"$work/server.key\", \"basic_auth_users\": {\"prometheus\": \"$hash\"}}"
kill -HUP "$daemon_pid"
for _ in $(seq 100); do
  [ "$(code --cacert ca.crt -u "prometheus:$password" https://127.0.0.1:9464/-/ready)" != 000 ] &&
    [ "$(grep -c 'Serving health, metrics and status over HTTPS' daemon.log)" -ge 2 ] && break
  sleep 0.1
done
curl -s -D page-headers.txt -o page.html --cacert ca.crt -u "prometheus:$password" https://127.0.0.1:9464/
grep -qi "^Content-Security-Policy: default-src 'none'; style-src 'sha256-" page-headers.txt ||
  fail "the page has no policy of its own: $(cat page-headers.txt)"
grep -qi '^X-Frame-Options: DENY' page-headers.txt || fail "no X-Frame-Options"
grep -qi '^X-Content-Type-Options: nosniff' page-headers.txt || fail "no X-Content-Type-Options"
chromium --headless --no-sandbox --disable-gpu --enable-logging=stderr --v=0 \
  --ignore-certificate-errors --virtual-time-budget=2000 --dump-dom \
  "https://prometheus:$password@127.0.0.1:9464/" >dom.html 2>chromium.log || true
grep -q 'Rules run here' dom.html || fail "the page did not load in Chromium: $(cat dom.html chromium.log)"
grep -q 'Content Security Policy' chromium.log && fail "the policy blocked something: $(grep 'Content Security' chromium.log)"

# A certificate renewed in place, same file names: taken at SIGHUP.
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >renewed.ext
openssl req -newkey rsa:2048 -nodes -subj "/CN=renewed" -keyout renewed.key -out renewed.csr 2>/dev/null
openssl x509 -req -in renewed.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 \
  -extfile renewed.ext -out renewed.crt 2>/dev/null
cp renewed.crt server.crt
cp renewed.key server.key
kill -HUP "$daemon_pid"
for _ in $(seq 100); do grep -q "certificate, key or client CA changed" daemon.log && break; sleep 0.1; done
grep -q "The HTTP endpoint's certificate, key or client CA changed: serving with the new ones" daemon.log ||
  fail "the renewed certificate was not noticed"
for _ in $(seq 50); do
  curl -sv -o /dev/null --cacert ca.crt -u "prometheus:$password" https://127.0.0.1:9464/-/ready 2>&1 |
    grep -q 'subject: CN=renewed' && break
  sleep 0.1
done
curl -sv -o /dev/null --cacert ca.crt -u "prometheus:$password" https://127.0.0.1:9464/-/ready 2>&1 |
  grep -q 'subject: CN=renewed' || fail "the renewed certificate is not served"

grep -q -- "$password" daemon.log && fail "the password reached the log"
grep -qF -- "${hash:7}" daemon.log && fail "the hash reached the log"
stop_daemon daemon.log TERM
echo "passed"
