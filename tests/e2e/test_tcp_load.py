"""Load: many concurrent connections to a script echo server, every byte checked."""
import asyncio
import hashlib
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from tcp_support import EVENT_LOGGER, events, wait_events  # noqa: E402
from test_tcp import ECHO_SERVER  # noqa: E402

CONNECTIONS = 200
# Sanitizer builds run the same load with less data per connection, so CI stays within its time.
BYTES_EACH = (256 << 10) if os.environ.get("QUENLET_SANITIZED") else (1 << 20)
DEADLINE = 300


async def one_connection(port, seed):
    rng = random.Random(seed)
    payload = rng.randbytes(BYTES_EACH)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)

    async def send():
        offset = 0
        while offset < len(payload):
            size = rng.randint(1, 48 << 10)
            writer.write(payload[offset:offset + size])
            offset += size
            await writer.drain()

    async def receive():
        digest, got = hashlib.sha256(), 0
        while got < len(payload):
            chunk = await reader.read(1 << 16)
            if not chunk:
                raise AssertionError("connection %d closed after %d bytes" % (seed, got))
            digest.update(chunk)
            got += len(chunk)
        return digest.hexdigest()

    sender = asyncio.create_task(send())
    echoed = await receive()
    await sender
    writer.close()
    await writer.wait_closed()
    return hashlib.sha256(payload).hexdigest(), echoed


def rss_bytes(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


async def run_all(port, pid, peak):
    async def watch():
        while True:
            peak[0] = max(peak[0], rss_bytes(pid))
            await asyncio.sleep(0.05)
    watcher = asyncio.create_task(watch())
    try:
        return await asyncio.wait_for(asyncio.gather(*(one_connection(port, n) for n in range(CONNECTIONS))), DEADLINE)
    finally:
        watcher.cancel()


class Load(unittest.TestCase):
    def test_concurrent_connections_get_every_byte_back(self):
        with Host(ECHO_SERVER) as host:
            port = wait_events(host, "connect")[0]["body"]["address"]["port"]
            peak = [0]
            results = asyncio.run(run_all(port, host.proc.pid, peak))
            for n, (sent, echoed) in enumerate(results):
                self.assertEqual(sent, echoed, "connection %d" % n)
            # Data waits in bounded queues while the script catches up; it does not pile up in the host.
            total = CONNECTIONS * BYTES_EACH
            print("peak resident memory %.1f MiB for %.0f MiB echoed" % (peak[0] / 2**20, total / 2**20))
            if not os.environ.get("QUENLET_SANITIZED"):
                self.assertLess(peak[0], total)
            wait_events(host, "close", CONNECTIONS, timeout=60)
            self.assertEqual(events(host, "error"), [])
            self.assertEqual(host.terminate(timeout=20)[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
