#!/usr/bin/env bash
# The status page with many tracked states in a real redis-server on a free loopback port (stopped
# by PID): the page's time, the old listing of every state for comparison, and /-/healthy's answer
# times while the page is loaded without pause.
# Usage: bench/status_page.sh BUILD_DIR [STATES] [OLD_LISTING_UP_TO]
set -euo pipefail
build=$(cd "$1" && pwd)
states=${2:-1000000}
old_up_to=${3:-100000}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/bench_lib.sh"
cd "$work"
port=$(free_port)
redis-server --port "$port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" \
  --logfile "$work/redis.log" &
pids+=($!)
wait_port "$port"
for n in $old_up_to $states; do
  redis-cli -p "$port" FLUSHALL >/dev/null
  echo "== $n states"
  "$build/bench/status_page_bench" "$port" "$n" "$old_up_to"
done
