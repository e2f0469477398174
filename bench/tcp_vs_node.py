#!/usr/bin/env python3
"""Runs the same TCP echo load against quenlet (a script echo server), Node.js (net) and the floor of this
machine (bench/echo_floor.c: a single-threaded epoll echo in C with no script and no Base64, built here with
the system's C compiler), side by side in one run: each scenario runs in rounds interleaved across the
servers, and the median of each server's rounds is printed with the ratios quenlet / Node and quenlet / floor.
Beside them runs quenlet's socket layer alone (bench_tcp_echo_layer: the same sockets echoing natively, no
script), printed with its ratio to the floor: the gap between quenlet and the floor splits into what the
socket layer costs and what the script call per message costs. Then quenlet and Node run a 1 ms interval
timer for a while and the CPU time each spent is compared. Everything stays on loopback; the figures are
printed, never checked.

    python3 bench/tcp_vs_node.py [--build build] [--seconds 5] [--rounds 3] [--idle 10000] [--timer-seconds 5]
                                 [--busy]

--busy measures the round trips a second time while one busy process per core runs beside both servers, the
normal state of a shared machine, and prints those figures beside the quiet ones.

It runs for a few minutes (about 4 with the defaults, 6 with --busy; it says how long at the start) and tells
on stderr which scenario and round it is in. Each row gives the median of each server, the ratios quenlet /
Node and quenlet / floor, and beside them the two "aim" columns: the ratio that quenlet aims for against Node
(>=: at least that fast; <=: at most that much memory or CPU) and against the floor.
"""
import argparse
import ctypes
import json
import os
import re
import resource
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

# Every process this script starts, so that all of them are stopped on the way out, whatever happened.
children = []


def die_with_parent():
    """What a child runs before exec: the kernel kills it if this script dies without cleaning up."""
    parent = os.getpid()

    def request():
        ctypes.CDLL(None).prctl(1, int(signal.SIGKILL))  # PR_SET_PDEATHSIG
        # A parent that died before the request took hold has handed the child to another parent already.
        if os.getppid() != parent:
            os._exit(1)

    return request


def spawn(cmd, env=None, stdout=subprocess.PIPE):
    proc = subprocess.Popen(cmd, stdout=stdout, stderr=subprocess.DEVNULL, env=env, preexec_fn=die_with_parent())
    children.append(proc)
    return proc


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc in children:
        children.remove(proc)


class Lines:
    """Reads a child's output line by line with a deadline, so that a child that never speaks cannot hang us."""

    def __init__(self, proc):
        self.fd = proc.stdout.fileno()
        self.pending = b""
        self.closed = False

    def next(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending and not self.closed:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            self.closed = not chunk
            self.pending += chunk
        if b"\n" not in self.pending:
            return None
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode(errors="replace")

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        while True:
            line = self.next(max(0.0, deadline - time.monotonic()))
            if line is None:
                return None
            m = re.match(pattern, line)
            if m:
                return m

    def rest(self, timeout=2.0):
        out = []
        line = self.next(timeout)
        while line is not None:
            out.append(line)
            line = self.next(timeout)
        return out


def start(cmd, pattern, env=None):
    proc = spawn(cmd, env)
    lines = Lines(proc)
    m = lines.wait_for(pattern, 10)
    if not m:
        stop(proc)
        raise RuntimeError("did not start: %s" % cmd)
    return proc, lines, m


def start_echo(cmd, env=None):
    proc, _, m = start(cmd, r"LISTENING (\d+)", env)
    return proc, int(m.group(1))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User and system time of every thread the process has run, from /proc/PID/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime, stime (fields 14 and 15)


def loadgen(build, *args):
    proc = spawn([os.path.join(build, "bench", "bench_tcp_loadgen")] + [str(a) for a in args])
    try:
        out, _ = proc.communicate(timeout=600)
    finally:
        stop(proc)
    return json.loads(out.decode().strip().splitlines()[-1])


def idle_memory(build, proc, port, count, hold=4.0):
    before = rss_kib(proc.pid)
    gen = spawn([os.path.join(build, "bench", "bench_tcp_loadgen"), "idle", str(port), str(count), str(hold)])
    try:
        line = Lines(gen).next(60)
        opened = json.loads(line)["opened"] if line else 0
        time.sleep(1.5)
        after = rss_kib(proc.pid)
        gen.wait(hold + 30)
    finally:
        stop(gen)
    return opened, (after - before) * 1024.0 / max(opened, 1)


BUSY_LOOP = """
import time
end = time.monotonic() + %f
while time.monotonic() < end:
    for _ in range(100000):
        pass
"""


class BusyCores:
    """One busy process per core while the block runs. Each one also ends by itself after `bound` seconds."""

    def __init__(self, bound):
        self.bound = bound
        self.procs = []

    def __enter__(self):
        for _ in range(os.cpu_count() or 1):
            self.procs.append(spawn([sys.executable, "-c", BUSY_LOOP % self.bound], stdout=subprocess.DEVNULL))
        time.sleep(0.5)
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            stop(proc)
        return False


def ratio(a, b):
    return a / b if b else float("nan")


def figure(value, spec):
    """A figure as text; one that could not be measured (nan) says so instead of printing "nan"."""
    return (spec % value) if value == value else "%*s" % (len(spec % 0.0), "n/a")


def build_floor(folder):
    """Compiles the floor's echo server into `folder`; answers its path."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        sys.exit("tcp_vs_node.py builds its floor (bench/echo_floor.c) with a C compiler, and there is none on PATH")
    binary = os.path.join(folder, "echo_floor")
    subprocess.run([compiler, "-O2", "-o", binary, os.path.join(HERE, "echo_floor.c")], check=True)
    return binary


def timer_cpu(build, seconds, env):
    """Both run a 1 ms interval timer at the same time; answers CPU seconds and ticks per second of each."""
    runners = {
        "quenlet": start([os.path.join(build, "quenlet")], r"TICKING", env),
        "node": start(["node", os.path.join(HERE, "node_timer_tick.js")], r"TICKING"),
    }
    try:
        before = {name: cpu_seconds(proc.pid) for name, (proc, _, _) in runners.items()}
        time.sleep(seconds)
        after = {name: cpu_seconds(proc.pid) for name, (proc, _, _) in runners.items()}
        figures = {}
        for name, (proc, lines, _) in runners.items():
            stop(proc)
            ticks = [tuple(map(int, m.groups())) for m in
                     (re.match(r"TICKS (\d+) (\d+)", line) for line in lines.rest()) if m]
            rate = float("nan")
            if len(ticks) >= 2 and ticks[-1][1] > ticks[0][1]:
                rate = (ticks[-1][0] - ticks[0][0]) * 1000.0 / (ticks[-1][1] - ticks[0][1])
            figures[name] = (after[name] - before[name], rate)
        return figures
    finally:
        for proc, _, _ in runners.values():
            stop(proc)


def progress(text):
    """Where the run is, on stderr, so that the table on stdout stays a table."""
    print("... " + text, file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--timer-seconds", type=float, default=5)
    parser.add_argument("--busy", action="store_true", help="also measure round trips with every core busy")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per scenario and server; the median counts")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not shutil.which("node"):
        sys.exit("tcp_vs_node.py needs Node.js for its baseline, and there is no `node` on PATH; install it "
                 "(apt-get install nodejs) and run again. bench/ has quenlet's own benchmarks without it.")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # A plain kill of this script still stops its children through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    resources = tempfile.mkdtemp(prefix="quenlet-bench-")
    echo_dir, timer_dir = os.path.join(resources, "echo"), os.path.join(resources, "timer")
    for folder, bundle in ((echo_dir, "tcp_echo.js"), (timer_dir, "timer_tick.js")):
        os.mkdir(folder)
        shutil.copy(os.path.join(HERE, bundle), os.path.join(folder, "main.jsbundle"))
    echo_env = dict(os.environ, QUENLET_RESOURCES=echo_dir)
    timer_env = dict(os.environ, QUENLET_RESOURCES=timer_dir)
    floor = build_floor(resources)

    def echo_servers(with_floor=True):
        servers = {
            "quenlet": start_echo([os.path.join(build, "quenlet")], echo_env),
            "node": start_echo(["node", os.path.join(HERE, "node_echo.js")]),
        }
        if with_floor:
            servers["floor"] = start_echo([floor])
            servers["layer"] = start_echo([os.path.join(build, "bench", "bench_tcp_echo_layer")])
        return servers

    # title, load generator mode, connections, message size, figure, unit, scale, aim against Node, aim against
    # the floor, measured with every core busy too
    scenarios = [
        ("throughput, 64 KiB blocks, 8 connections", "throughput", 8, 65536, "bytes_per_second", "MB/s", 1e6,
         ">=1.5", ">=0.5", False),
        ("round trips, 64 B, 1 connection", "rtt", 1, 64, "round_trips_per_second", "RT/s", 1, ">=1.0", ">=0.9",
         True),
        ("round trips, 64 B, 32 connections", "rtt", 32, 64, "round_trips_per_second", "RT/s", 1, ">=1.0", ">=0.8",
         True),
    ]
    servers_measured = 4  # quenlet, node, floor, layer
    rounds_seconds = args.rounds * servers_measured * args.seconds
    expected = (len(scenarios) * rounds_seconds + (sum(1 for s in scenarios if s[-1]) * rounds_seconds if args.busy
                else 0) + 2 * 10 + args.idle / 1000.0 + args.timer_seconds)
    progress("this takes about %.0f s: %d scenarios, %d round(s) of %g s per server%s" % (
        expected, len(scenarios), args.rounds, args.seconds, ", the round trips again with busy cores" if args.busy
        else ""))
    # The busy processes outlive the rounds of one scenario by a margin, and no more.
    busy_bound = 3 * args.rounds * (args.seconds + 30) + 30
    try:
        servers = echo_servers()
        current = [""]  # the scenario being measured, for the progress lines

        def measure(mode, conns, size, key, scale):
            # Rounds interleaved across the servers, so that a noisy spell of the machine falls on all of them
            # alike; each figure is the median of its rounds.
            rounds = {name: [] for name in servers}
            for number in range(args.rounds):
                progress("%s: round %d of %d" % (current[0], number + 1, args.rounds))
                for name, (_, port) in servers.items():
                    rounds[name].append(loadgen(build, mode, port, conns, size, args.seconds)[key] / scale)
            return {name: statistics.median(figures) for name, figures in rounds.items()}

        def columns(figures, unit):
            return "%9.1f %-4s %9.1f %-4s %9.1f %-4s %s %s" % (
                figures["quenlet"], unit, figures["node"], unit, figures["floor"], unit,
                figure(ratio(figures["quenlet"], figures["node"]), "%7.2f"),
                figure(ratio(figures["quenlet"], figures["floor"]), "%7.2f"))

        def layer_columns(figures, unit):
            return "%9.1f %-4s %s" % (figures["layer"], unit, figure(ratio(figures["layer"], figures["floor"]), "%7.2f"))

        header = "%-44s %14s %14s %14s %7s %7s %6s %6s %14s %7s" % (
            "scenario", "quenlet", "node", "floor", "/node", "/floor", "aim", "aim", "layer", "/floor")
        if args.busy:
            header += "   |%14s %14s %14s %7s %7s %14s %7s" % ("busy: quenlet", "node", "floor", "/node", "/floor",
                                                             "layer", "/floor")
        print(header, flush=True)
        for title, mode, conns, size, key, unit, scale, aim, floor_aim, busy_too in scenarios:
            current[0] = title
            quiet = measure(mode, conns, size, key, scale)
            row = "%-44s %s %6s %6s %s" % (title, columns(quiet, unit), aim, floor_aim, layer_columns(quiet, unit))
            if args.busy and busy_too:
                current[0] = title + ", busy cores"
                with BusyCores(busy_bound):
                    busy = measure(mode, conns, size, key, scale)
                row += "   |%s %s" % (columns(busy, unit), layer_columns(busy, unit))
            print(row, flush=True)
        if args.busy:
            print("(busy: %d processes spinning, one per core, during the round trips)" % (os.cpu_count() or 1))

        # Fresh servers for the memory figure, so that what the load above left behind does not count.
        for proc, _ in servers.values():
            stop(proc)
        servers = echo_servers(with_floor=False)
        progress("idle memory: %d connections held to each server" % args.idle)
        memory = {name: idle_memory(build, proc, port, args.idle) for name, (proc, port) in servers.items()}
        for proc, _ in servers.values():
            stop(proc)
        q, n = memory["quenlet"][1], memory["node"][1]
        print("%-44s %9.0f %-4s %9.0f %-4s %s %6s" % ("idle memory per connection (%d held)" % args.idle,
                                                    q, "B", n, "B", figure(ratio(q, n), "%7.2f"), "<=1"))
        print("(connections opened: quenlet %d, node %d)" % (memory["quenlet"][0], memory["node"][0]), flush=True)

        if args.timer_seconds > 0:
            progress("a 1 ms interval timer for %g s in each" % args.timer_seconds)
            timers = timer_cpu(build, args.timer_seconds, timer_env)
            q, n = timers["quenlet"][0], timers["node"][0]
            print("%-44s %9.3f %-4s %9.3f %-4s %s %6s" % ("CPU of a 1 ms interval timer for %g s" % args.timer_seconds,
                                                        q, "s", n, "s", figure(ratio(q, n), "%7.2f"), "<=1.5"))
            print("(ticks per second: quenlet %s, node %s)" % (figure(timers["quenlet"][1], "%.0f"),
                                                               figure(timers["node"][1], "%.0f")))
    finally:
        for proc in list(children):
            stop(proc)
        shutil.rmtree(resources, ignore_errors=True)


if __name__ == "__main__":
    main()
