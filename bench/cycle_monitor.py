#!/usr/bin/env python3
"""Watches the daemon's cycles for bench/daemon_large_result.sh, from one process.

Started before the daemon: its memory 1 s after its start, then per cycle: the wall time from the
cycle's "Cycle:" line to the last row's state write, the daemon's CPU per 1,000 rows over it, its
memory at the end and the highest RssAnon seen, the time from the cycle's first state write to its
last, the rows per second over it and redis-server's CPU per row over it. Polls redis-server's
INFO over one connection and reads /proc directly: a poller that starts processes (redis-cli, awk)
several times a tenth of a second takes a good part of a core from the daemon and redis-server on
a small machine.

Rows evaluated so far: the state script writes each row's record once (SET, or SETRANGE where only
the row's time changes); the daemon's few other SETs (leases, heartbeats) are noise.

Usage: cycle_monitor.py REDIS_PORT REDIS_PID DAEMON_PID_FILE LOG ROWS CYCLES RATES_FILE [NEW_IN_DB]
It counts the writes made so far, creates monitor.ready in the current directory and waits for
DAEMON_PID_FILE to name the daemon. RATES_FILE receives each cycle's rows per second, one per line.
With NEW_IN_DB, the logical database that holds the states is emptied after each cycle's writes,
so that every cycle's objects are new to the daemon (the rules must live in another database).
"""
import os
import socket
import sys
import time

POLL = 0.01  # INFO costs redis-server about 70 us: under 1 % of its time at this pace
TICKS = os.sysconf("SC_CLK_TCK")


class Redis:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.buffer = b""

    def info_commandstats(self):
        self.sock.sendall(b"*2\r\n$4\r\nINFO\r\n$12\r\ncommandstats\r\n")
        while b"\r\n" not in self.buffer:
            self.buffer += self.sock.recv(65536)
        header, _, rest = self.buffer.partition(b"\r\n")
        length = int(header[1:])
        while len(rest) < length + 2:
            rest += self.sock.recv(65536)
        self.buffer = rest[length + 2:]
        return rest[:length].decode()

    def command(self, *words):
        """Sends one command and returns its reply's first line (status, error or integer)."""
        request = "*%d\r\n" % len(words) + "".join(
            "$%d\r\n%s\r\n" % (len(word.encode()), word) for word in words)
        self.sock.sendall(request.encode())
        while b"\r\n" not in self.buffer:
            self.buffer += self.sock.recv(65536)
        line, _, self.buffer = self.buffer.partition(b"\r\n")
        if line.startswith(b"-"):
            raise RuntimeError(line[1:].decode())
        return line.decode()

    def writes(self):
        total = 0
        for line in self.info_commandstats().split("\r\n"):
            if line.startswith(("cmdstat_set:", "cmdstat_setrange:")):
                total += int(line.split("calls=")[1].split(",")[0])
        return total


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_kb(pid, name):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def memory_mb(pid):
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        pss = next((int(line.split()[1]) for line in rollup if line.startswith("Pss:")), 0)
    return "%10.1f %10.1f %10.1f" % (status_kb(pid, "VmRSS") / 1024,
                                      status_kb(pid, "RssAnon") / 1024, pss / 1024)


class Log:
    """Counts the daemon's "Cycle:" lines, reading only what was added since the last count."""

    def __init__(self, path):
        self.path, self.offset, self.cycles, self.partial = path, 0, 0, b""

    def cycle_lines(self):
        if not os.path.exists(self.path):
            return self.cycles
        with open(self.path, "rb") as log:
            log.seek(self.offset)
            chunk = log.read()
        self.offset += len(chunk)
        lines = (self.partial + chunk).split(b"\n")
        self.partial = lines.pop()
        self.cycles += sum(b"Cycle:" in line for line in lines)
        return self.cycles


def main():
    port, redis_pid, pid_file, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    rows, cycles, rates_file = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
    new_in_db = sys.argv[8] if len(sys.argv) > 8 else None
    redis, log, rates = Redis(port), Log(log_path), []
    if new_in_db is not None:
        redis.command("SELECT", new_in_db)
    # Before the daemon starts: the writes so far are not rows.
    base = redis.writes()
    open("monitor.ready", "w").close()
    while not (os.path.exists(pid_file) and open(pid_file).read().strip()):
        time.sleep(POLL)
    daemon = open(pid_file).read().strip()
    started, memory_shown = time.time(), False

    def wait(done):
        nonlocal memory_shown
        while not done():
            if not memory_shown and time.time() - started >= 1:
                print("%-6s %12s %14s %16s %s" % ("at 1 s", "-", "-", "-", memory_mb(daemon)),
                      flush=True)
                memory_shown = True
            time.sleep(POLL)

    for cycle in range(1, cycles + 1):
        # The cycle starts when the scheduler's line for it appears (the rule is queued then).
        wait(lambda: log.cycle_lines() >= cycle)
        start, start_cpu, peak = time.time(), cpu_seconds(daemon), 0
        wait(lambda: redis.writes() > base + (cycle - 1) * rows)
        first, first_redis_cpu = time.time(), cpu_seconds(redis_pid)

        def written():
            nonlocal peak
            peak = max(peak, status_kb(daemon, "RssAnon"))
            return redis.writes() >= base + cycle * rows

        wait(written)
        end, end_cpu, end_redis_cpu = time.time(), cpu_seconds(daemon), cpu_seconds(redis_pid)
        if new_in_db is not None:
            redis.command("FLUSHDB")
        writes = end - first
        rates.append(rows / writes)
        print("%-6s %12s %14.2f %16.3f %s %10.1f %12.2f %10.0f %10.1f" % (
            cycle, rows, end - start, (end_cpu - start_cpu) * 1000 / rows, memory_mb(daemon),
            peak / 1024, writes, rates[-1], (end_redis_cpu - first_redis_cpu) * 1e6 / rows),
            flush=True)
    with open(rates_file, "w") as out:
        out.write("".join("%.0f\n" % rate for rate in rates))


if __name__ == "__main__":
    main()
