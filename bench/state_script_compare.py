#!/usr/bin/python3
"""redis-server CPU per object of the state-update script at two commits, side by side.

Extracts the update script from src/state/state_batch.cc at BASE and at HEAD (or the work tree),
starts a scratch redis-server on a free loopback port, and runs alternating passes of 20,000
objects (new, then known with the state unchanged) through each, as each commit's StateBatch sends
them: the older one EVALSHA per object with 12 arguments, the newer one call per 200 objects with
4 values each (pipelined, 1,000 objects per round trip). Prints redis-server's CPU per object
(INFO cpu) and, as the reference, its CPU per GET under `redis-benchmark -P 1000`.

  bench/state_script_compare.py BASE [HEAD]
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

OBJECTS = 20000
PER_TRIP = 1000


def script_at(rev):
    if rev == "worktree":
        text = open(os.path.join(os.path.dirname(__file__), "..", "src/state/state_batch.cc")).read()
    else:
        text = subprocess.run(["git", "show", rev + ":src/state/state_batch.cc"], check=True,
                              capture_output=True, text=True).stdout
    start = text.index('kUpdateScript = R"lua(') + len('kUpdateScript = R"lua(')
    return text[start:text.index(')lua"', start)]


class Redis:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.reader = self.sock.makefile("rb")

    @staticmethod
    def encode(args):
        out = [b"*%d\r\n" % len(args)]
        for arg in args:
            arg = arg if isinstance(arg, bytes) else str(arg).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(arg), arg))
        return b"".join(out)

    def read(self):
        line = self.reader.readline()
        kind, rest = line[:1], line[1:-2]
        if kind in (b"+", b":"):
            return rest
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b"$":
            size = int(rest)
            return None if size < 0 else self.reader.read(size + 2)[:-2]
        return [self.read() for _ in range(int(rest))]

    def pipeline(self, commands):
        self.sock.sendall(b"".join(self.encode(c) for c in commands))
        return [self.read() for _ in commands]

    def cpu(self):
        info = self.pipeline([["INFO", "cpu"]])[0].decode()
        fields = dict(line.split(":", 1) for line in info.split("\r\n") if ":" in line)
        return float(fields["used_cpu_user"]) + float(fields["used_cpu_sys"])


def record(i, now, flags_written=True):
    """A new object's record; scripts that store the episode flags only while true get none."""
    host = "host%d.example.com" % (i % 997)
    fields = {"data": {"alert_hostname": host, "alert_object": str(i), "rc": 0,
                       "rc_text": "CPU 40.25 %"},
              "id": "metricquery:cpu:%s:%d" % (host, i),
              "last_change": now, "last_touched": now, "state": "normal", "track_start": now}
    if flags_written:
        fields.update({"announced": False, "held": False})
    return json.dumps(fields, separators=(",", ":"), sort_keys=True).encode()


def per_object_commands(sha, prefix, now, first):
    commands = []
    for i in range(first, first + PER_TRIP):
        fresh = record(i, now)
        changed = fresh[:fresh.rindex(b'"track_start":')] + b'"track_start":0}'
        commands.append([b"EVALSHA", sha, b"1", prefix + b"%d" % i, b"normal", str(now).encode(),
                         fresh, changed, b"0", b"300", b"-", b"0", b"000"])
    return commands


def batched_commands(sha, prefix, now, first, paced=False, repeats=False):
    """Calls of 200 objects; `paced`: the script takes the rule's cycle after its policy, and
    stores the episode flags only while true; `repeats`: and the rule's repeat_secs after that."""
    commands = []
    for start in range(first, first + PER_TRIP, 200):
        args = ([b"EVALSHA", sha, b"0", b"300", b"-"] + ([b"60.0"] if paced else []) +
                ([b"0"] if repeats else []))
        for i in range(start, start + 200):
            args += [prefix + b"%d" % i, str(now).encode(), record(i, now, not paced),
                     b"0000000normal"]
        commands.append(args)
    return commands


def paced_commands(sha, prefix, now, first):
    return batched_commands(sha, prefix, now, first, paced=True)


def repeating_commands(sha, prefix, now, first):
    return batched_commands(sha, prefix, now, first, paced=True, repeats=True)


def cost(redis, make, sha, prefix, now):
    before = redis.cpu()
    for first in range(0, OBJECTS, PER_TRIP):
        for reply in redis.pipeline(make(sha, prefix, now, first)):
            if not isinstance(reply, list):
                raise RuntimeError("unexpected reply %r" % (reply,))
    return (redis.cpu() - before) * 1e6 / OBJECTS


def main():
    base = sys.argv[1]
    head = sys.argv[2] if len(sys.argv) > 2 else "worktree"
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    folder = tempfile.mkdtemp()
    server = subprocess.Popen(["redis-server", "--port", str(port), "--bind", "127.0.0.1",
                               "--save", "", "--appendonly", "no", "--dir", folder,
                               "--logfile", "/dev/null"])
    try:
        for _ in range(100):
            try:
                redis = Redis(port)
                break
            except OSError:
                time.sleep(0.05)
        scripts = {}
        for name, rev in (("base", base), ("head", head)):
            text = script_at(rev)
            sha = redis.pipeline([["SCRIPT", "LOAD", text]])[0]
            batched = "#!lua flags=allow-cross-slot-keys\nlocal window" in text
            paced = "local cycle = tonumber(ARGV[3])" in text
            repeats = "local repeat_secs = tonumber(ARGV[4])" in text
            make = (repeating_commands if repeats else paced_commands if paced else
                    batched_commands if batched else per_object_commands)
            scripts[name] = (sha, make, rev)
        before = redis.cpu()
        subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", "1", "-P",
                        "1000", "-n", "2000000", "-t", "get", "-q"], check=True,
                       capture_output=True)
        get_usec = (redis.cpu() - before) * 1e6 / 2000000
        now = 1700000000.25
        for name in ("base", "head"):
            sha, make, rev = scripts[name]
            prefix = ("%s:" % name).encode()
            new = cost(redis, make, sha, prefix, now)
            known = [cost(redis, make, sha, prefix, now + 61.5 * k) for k in (1, 2)]
            print("%s (%s): redis-server CPU per object %.2f us new, %.2f / %.2f us known; "
                  "pipelined GET %.2f us" % (name, rev, new, known[0], known[1], get_usec))
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()


if __name__ == "__main__":
    main()
