#!/usr/bin/env bash
# The demo ends everything it started, the daemon included, when its terminal goes away (SIGHUP)
# or it is told to stop (SIGTERM); the next demo then finds its ports free. Runs the demo on the
# test build in a private network namespace (its ports are fixed).
# Usage: demo_cleanup_check.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build=$(cd "$2" && pwd)
kelpctl=$build/src/kelpctl
source "$source_dir/tests/integration/e2e_lib.sh"
cd "$work"

port_in_use() { (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for signal in HUP TERM; do
  # A session of its own, as a terminal's shell would start it; the signal goes to the script alone.
  KELPWARDEN_DEMO_BUILD=$build setsid bash "$source_dir/scripts/demo" >"demo-$signal.log" 2>&1 &
  demo_pid=$!
  pids+=($demo_pid)
  for _ in $(seq 300); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9464/-/healthy)" = 200 ] && break
    sleep 0.1
  done
  [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9464/-/healthy)" = 200 ] ||
    { cat "demo-$signal.log"; fail "the demo did not start"; }
  children=$(pgrep -P "$demo_pid" | tr '\n' ' ')
  [ "$(wc -w <<<"$children")" -ge 5 ] || fail "the demo runs only $children"
  pids+=($children)
  grep -q kelpwarden <<<"$(for pid in $children; do cat "/proc/$pid/comm"; done)" ||
    fail "no daemon among the demo's processes"

  kill -"$signal" "$demo_pid"
  for _ in $(seq 300); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$demo_pid" 2>/dev/null || fail "SIG$signal did not end the demo"
  for pid in $children; do
    ! kill -0 "$pid" 2>/dev/null || fail "SIG$signal left $(cat "/proc/$pid/comm") ($pid) running"
  done
  for port in 6379 5011 9464; do
    ! port_in_use "$port" || fail "SIG$signal left 127.0.0.1:$port in use"
  done
  grep -q 'Daemon shutting down' "demo-$signal.log" ||
    { cat "demo-$signal.log"; fail "the daemon did not shut down in order after SIG$signal"; }
done
echo "demo clean-up: ok"
