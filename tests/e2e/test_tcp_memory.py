"""Memory across many peers that never read: one bound for the whole process, and memory given back."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host, status_kib  # noqa: E402
from tcp_support import EVENT_LOGGER, events, wait_events  # noqa: E402
from test_tcp_end import small_buffer_listener  # noqa: E402

PEERS = 8  # each may hold 64 MiB unsent: together twice the process-wide 256 MiB


class StalledPeers(unittest.TestCase):
    def test_the_process_bound_closes_a_socket_and_memory_goes_back_once_all_close(self):
        server = small_buffer_listener()
        script = EVENT_LOGGER + r"""
var piece = new Array(21846).join('eHh4');  // 65535 bytes of 'x'
var block = new Array(17).join(piece);      // 16 of them: about 1 MiB
var open = 0, written = 0, stopped = false;
function stop() {
  if (stopped) return;
  stopped = true;
  console.log('STOPPED ' + written);
  for (var id = 1; id <= %d; id++) T.destroy(id);
}
function writeRound() {
  for (var id = 1; id <= %d && !stopped; id++) {
    T.write(id, block, null);
    // A safety stop well past the process's bound, for a host that has none.
    if (++written > 450) stop();
  }
  if (!stopped) setTimeout(writeRound, 2);
}
tcpEvents.on('connect', function () { if (++open === %d) writeRound(); });
tcpEvents.on('error', stop);
host.registerApp('Quenlet', function () {
  for (var id = 1; id <= %d; id++) T.connect(id, '127.0.0.1', %d, null);
});
""" % (PEERS, PEERS, PEERS, PEERS, server.getsockname()[1])
        with Host(script) as host:
            peers = [server.accept()[0] for _ in range(PEERS)]  # and none of them reads
            error = wait_events(host, "error", timeout=120)[0]["body"]
            self.assertIn("Send queue full", error["error"])
            self.assertIn("across all sockets", error["error"])
            wait_events(host, "close", PEERS, timeout=60)
            full = [e for e in events(host, "error") if "Send queue full" in e["body"]["error"]]
            self.assertEqual(len(full), 1, "only the write that crossed the bound failed")
            if not os.environ.get("QUENLET_SANITIZED"):  # the sanitizers' allocator keeps what it frees
                peak = status_kib(host.proc.pid, "VmHWM")
                self.assertGreater(peak, 200 * 1024, "the queues held the bound's worth at their peak")
                deadline = time.monotonic() + 30
                while status_kib(host.proc.pid, "VmRSS") >= peak // 2 and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertLess(status_kib(host.proc.pid, "VmRSS"), peak // 2,
                                "resident size in KiB after every queue drained, against a peak of %d" % peak)
            for p in peers:
                p.close()
        server.close()


if __name__ == "__main__":
    unittest.main()
