"""Memory a burst of script calls took goes back to the system once the burst has drained and the host idles."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host, status_kib  # noqa: E402

CALLS = 300000
NAMES = 100000

# A socket connected to the host's own listener, whose accepted end reads what is written; then, on request
# through a timer, a burst of writes with callbacks in one turn, or distinct event names subscribed and removed.
SCRIPT = r"""
var T = host.modules.TcpSockets, tcp = host.events('TcpSockets');
var answered = 0;
function answer() { if (++answered === %(calls)d) { console.log('DRAINED'); } }
tcp.on('connect', function (e) { if (e.id === 1) { T.connect(2, '127.0.0.1', e.address.port, null); } });
tcp.on('connection', function () { console.log('READY'); setTimeout(burst, 100); });
tcp.on('data', function () {});
function burst() {
  for (var i = 0; i < %(calls)d; i++) { T.write(2, 'QQ==', answer); }
  console.log('QUEUED');
}
function names() {
  for (var i = 0; i < %(names)d; i++) { tcp.on('never sent ' + i, answer).remove(); }
  console.log('NAMES');
}
host.registerApp('Quenlet', function () { T.listen(1, '127.0.0.1', 0); });
"""


def wait_rss_below(pid, bound_kib, timeout=30.0):
    """The resident size once it is below the bound, or the last one read when it never gets there."""
    deadline = time.monotonic() + timeout
    while True:
        rss = status_kib(pid, "VmRSS")
        if rss < bound_kib or time.monotonic() > deadline:
            return rss
        time.sleep(0.2)


@unittest.skipIf(os.environ.get("QUENLET_SANITIZED"), "the sanitizers' allocator keeps what it frees")
class BurstMemory(unittest.TestCase):
    def test_a_burst_of_writes_with_callbacks_drains_and_its_memory_goes_back(self):
        with Host(SCRIPT % {"calls": CALLS, "names": NAMES}) as host:
            host.stdout.wait_for("^READY$")
            start = status_kib(host.proc.pid, "VmRSS")
            host.stdout.wait_for("^QUEUED$", timeout=60)
            queued = status_kib(host.proc.pid, "VmRSS")
            host.stdout.wait_for("^DRAINED$", timeout=120)
            # Every queued call holds a few hundred bytes: the burst shows, at the peak, as tens of MiB.
            self.assertGreater(queued - start, 40 * 1024, "the burst was queued all at once")
            idle = wait_rss_below(host.proc.pid, start + 20 * 1024)
            self.assertLess(idle, start + 20 * 1024,
                            "resident KiB once idle, against %d before the burst and %d at its peak" % (start, queued))
            self.assertEqual(host.stderr.matching("Script error"), [])

    def test_event_names_subscribed_and_removed_leave_nothing(self):
        script = (SCRIPT % {"calls": CALLS, "names": NAMES}).replace("setTimeout(burst, 100)", "setTimeout(names, 100)")
        with Host(script) as host:
            host.stdout.wait_for("^READY$")
            start = status_kib(host.proc.pid, "VmRSS")
            host.stdout.wait_for("^NAMES$", timeout=120)
            # Before, each name kept about 500 bytes after its removal: 100k of them some 50 MiB.
            idle = wait_rss_below(host.proc.pid, start + 16 * 1024)
            self.assertLess(idle, start + 16 * 1024, "resident KiB once idle, against %d before" % start)
            self.assertEqual(host.stderr.matching("Script error"), [])


if __name__ == "__main__":
    unittest.main()
