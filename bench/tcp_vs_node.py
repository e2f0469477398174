#!/usr/bin/env python3
"""Runs the same TCP echo load against quenlet (a script echo server) and Node.js (net), side by side in one
run, and prints the figures and the ratios quenlet / Node.

    python3 bench/tcp_vs_node.py [--build build] [--seconds 5] [--idle 10000]
"""
import argparse
import json
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def start(cmd, env=None):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        m = re.match(r"LISTENING (\d+)", line or "")
        if m:
            return proc, int(m.group(1))
    proc.kill()
    raise RuntimeError("server did not start: %s" % cmd)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def loadgen(build, *args):
    out = subprocess.run([os.path.join(build, "bench", "bench_tcp_loadgen")] + [str(a) for a in args],
                         capture_output=True, text=True, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def idle_memory(build, proc, port, count, hold=4.0):
    before = rss_kib(proc.pid)
    gen = subprocess.Popen([os.path.join(build, "bench", "bench_tcp_loadgen"), "idle", str(port), str(count), str(hold)],
                           stdout=subprocess.PIPE, text=True)
    opened = json.loads(gen.stdout.readline())["opened"]
    time.sleep(1.5)
    after = rss_kib(proc.pid)
    gen.wait()
    return opened, (after - before) * 1024.0 / max(opened, 1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--seconds", type=float, default=5)
    parser.add_argument("--idle", type=int, default=10000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not shutil.which("node"):
        sys.exit("node is needed for the baseline")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    resources = tempfile.mkdtemp(prefix="quenlet-bench-")
    shutil.copy(os.path.join(HERE, "tcp_echo.js"), os.path.join(resources, "main.jsbundle"))
    env = dict(os.environ, QUENLET_RESOURCES=resources)
    servers = {
        "quenlet": start([os.path.join(build, "quenlet")], env),
        "node": start(["node", os.path.join(HERE, "node_echo.js")]),
    }
    scenarios = [
        ("throughput, 64 KiB blocks, 8 connections", "throughput", 8, 65536, "bytes_per_second", "MB/s", 1e6, 1.0),
        ("round trips, 64 B, 1 connection", "rtt", 1, 64, "round_trips_per_second", "RT/s", 1, 0.7),
        ("round trips, 64 B, 32 connections", "rtt", 32, 64, "round_trips_per_second", "RT/s", 1, 0.7),
    ]
    try:
        print("%-44s %14s %14s %8s %6s" % ("scenario", "quenlet", "node", "ratio", "aim"))
        for title, mode, conns, size, key, unit, scale, aim in scenarios:
            figures = {}
            for name, (proc, port) in servers.items():
                figures[name] = loadgen(build, mode, port, conns, size, args.seconds)[key] / scale
            ratio = figures["quenlet"] / figures["node"] if figures["node"] else float("nan")
            print("%-44s %10.1f %-4s %9.1f %-4s %7.2f %6.2f" % (title, figures["quenlet"], unit, figures["node"], unit,
                                                               ratio, aim))
        # Fresh servers for the memory figure, so that what the load above left behind does not count.
        for proc, _ in servers.values():
            proc.terminate()
            proc.wait(10)
        servers = {
            "quenlet": start([os.path.join(build, "quenlet")], env),
            "node": start(["node", os.path.join(HERE, "node_echo.js")]),
        }
        memory = {}
        for name, (proc, port) in servers.items():
            memory[name] = idle_memory(build, proc, port, args.idle)
        q, n = memory["quenlet"][1], memory["node"][1]
        print("%-44s %10.0f %-4s %9.0f %-4s %7.2f %6s" % ("idle memory per connection (%d held)" % args.idle,
                                                         q, "B", n, "B", q / n if n else float("nan"), "<=1"))
        print("(connections opened: quenlet %d, node %d)" % (memory["quenlet"][0], memory["node"][0]))
    finally:
        for proc, _ in servers.values():
            proc.terminate()
            proc.wait(10)
        shutil.rmtree(resources, ignore_errors=True)


if __name__ == "__main__":
    main()
