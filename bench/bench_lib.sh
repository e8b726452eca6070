# Shared by the benchmark scripts: sourced after `set -euo pipefail`. Makes a work folder (in
# $work) that goes away at the end, stops every process recorded in `pids` by PID, and finds free
# loopback ports.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { until (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null; do sleep 0.05; done; }
# A process's memory in kB: "VmRSS RssAnon Pss". RssAnon is what it owns (heap, stacks); Pss
# counts each shared page (libraries, mapped files) in part, as shared; VmRSS counts them whole.
memory_kb() {
  echo "$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")" \
    "$(awk '/^RssAnon:/ { print $2 }' "/proc/$1/status")" \
    "$(awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup")"
}
