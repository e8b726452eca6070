#!/usr/bin/env bash
# A wall clock set back by 600 s under the running daemon (libfaketime; the monotonic clock runs
# on): a problem that began just before the step is alerted when its window has passed, and a host
# that stops reporting at the step gets its "no data" packet after its few seconds, not 600 s
# later; the step is logged once. Real redis-server, openssl s_server, the Timestream stand-in.
# Usage: daemon_clock_step_e2e.sh KELPWARDEN_BINARY SOURCE_DIR KELPCTL_BINARY
set -euo pipefail
binary=$1
source_dir=$2
kelpctl=$3

faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
if [ ! -e "$faketime_lib" ]; then
  echo "libfaketime is not installed (package faketime); skipped"
  exit 77
fi
source "$source_dir/tests/integration/e2e_lib.sh"

count_packets() {  # HOST RC
  "$kelpctl" decode alerts.bin | grep -c "\"rc\":$2,\"hostname\":\"$1\"" || true
}
cd "$work"
start_redis
redis-cli -p 6379 SET store:metricquery:cpu '{
  "name": "CPU usage", "query": "SELECT hostname, cpu, usage FROM t WHERE time > ago({interval})",
  "query_interval": "15m", "warning": 80, "critical": 95,
  "fields": {"hostname": "hostname", "objectname": "cpu", "value": "usage"},
  "alert_threshold": "above", "alert_duration_secs": 4,
  "no_data": {"after_secs": 4, "state": "critical"},
  "messages": {"normal": "{host} back to {measure}", "warning": "{host} warm {measure}",
               "critical": "{host} hot {measure}", "no_data": "{host} silent for {since} s"}}' \
  >/dev/null
start_alerting_server
serve_rows web01=99 web02=10

cat >kelpwarden.conf <<JSON
{"check_store": {"host": "127.0.0.1", "prefix": "store"},
 "state_store": {"host": "127.0.0.1", "prefix": "state"},
 "timestream": {"region": "eu-west-1"},
 "alerting": {"host": "localhost", "ssl_cert": "$work/client.crt", "ssl_key": "$work/client.key"},
 "tuning": {"worker_threads": 2, "cycle_secs": 1}}
JSON
# The daemon's clock runs 600 s ahead (within the certificates' validity) until it is set back.
echo "+600" >faketime.rc
LD_PRELOAD=$faketime_lib FAKETIME_TIMESTAMP_FILE="$work/faketime.rc" FAKETIME_NO_CACHE=1 \
  FAKETIME_DONT_FAKE_MONOTONIC=1 start_daemon daemon.log
wait_packets web01 2 1 30  # first sightings
wait_packets web02 0 1 30
sleep 1
serve_rows web01=99
echo "+0" >faketime.rc
# Without judging by the clock that stamped them, both would wait for 600 s more.
wait_packets web02 2 1 20
wait_packets web01 2 2 20
grep -Eq 'Alert:  web02 0 web02 silent for [0-9] s' daemon.log || fail "no no-data alert line"
for _ in $(seq 50); do
  grep -q 'The wall clock was set back by 6[0-9][0-9] s' daemon.log && break
  sleep 0.1
done
[ "$(grep -c 'The wall clock was set back by' daemon.log)" = 1 ] || fail "the step was not logged once"
sleep 2
[ "$(count_packets web02 2)" = 1 ] || fail "the no-data alert was repeated"
stop_daemon daemon.log TERM
echo "clock step end to end: ok"
