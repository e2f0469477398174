"""Name look-ups of TCP connects at the edges: no lookup thread to be had, and lookups cancelled by the dozen."""
import base64
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from tcp_support import (EVENT_LOGGER, Namespace, SilentNameServer, events, host_under,  # noqa: E402
                         listener, serve_each, silent_resolver, wait_events)

PIDS_ROOT = "/sys/fs/cgroup/pids"


class ThreadLimit:
    """Holds one process at the thread count it has now, in a pids cgroup of the test's own. Raises
    unittest.SkipTest where the cgroup cannot be made; `lift` (also on exit) frees it and removes the cgroup."""

    def __init__(self, pid):
        self.pid = pid
        self.path = os.path.join(PIDS_ROOT, "quenlet-%d-%d" % (os.getpid(), pid))
        self.lifted = True

    def _write(self, name, text, where=None):
        with open(os.path.join(where or self.path, name), "w") as f:
            f.write(text)

    def __enter__(self):
        try:
            os.mkdir(self.path)
        except OSError as e:
            raise unittest.SkipTest("cannot make a pids cgroup under %s: %s" % (PIDS_ROOT, e))
        self.lifted = False
        try:
            self._write("cgroup.procs", str(self.pid))
            with open(os.path.join(self.path, "pids.current")) as f:
                current = int(f.read())
            self._write("pids.max", str(current))
        except OSError as e:
            self.lift()
            raise unittest.SkipTest("cannot limit the host's threads: %s" % e)
        return self

    def lift(self):
        if self.lifted:
            return
        self.lifted = True
        try:
            self._write("pids.max", "max")
            self._write("cgroup.procs", str(self.pid), where=PIDS_ROOT)
        except OSError:
            pass  # the process is gone
        os.rmdir(self.path)

    def __exit__(self, *exc):
        self.lift()


class ListenerLog:
    """A loopback listener that keeps every byte each accepted connection sends."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.received = []  # one bytearray per connection
        serve_each(self.sock, self._read)

    def _read(self, peer):
        got = bytearray()
        self.received.append(got)
        peer.settimeout(30)
        with peer:
            try:
                while True:
                    chunk = peer.recv(65536)
                    if not chunk:
                        return
                    got.extend(chunk)
            except OSError:
                return

    def close(self):
        self.sock.close()


class NoThreadForTheLookup(unittest.TestCase):
    def test_a_tls_connect_whose_lookup_cannot_start_fails_and_never_sends_plaintext(self):
        secure, plain, control = ListenerLog(), listener(backlog=4), listener(backlog=4)
        script = EVENT_LOGGER + r"""
var steps = 0;
tcpEvents.on('connect', function (e) {
  if (e.id === 1) T.write(1, '%s', null);
});
tcpEvents.on('data', function (e) {
  if (e.id !== 9) return;
  steps++;
  if (steps === 1) T.connect(1, 'localhost', %d, { useSSL: 'yes' });
  if (steps === 2) T.connect(2, 'localhost', %d, null);
});
host.registerApp('Quenlet', function () { T.connect(9, '127.0.0.1', %d, null); });
""" % (base64.b64encode(b"PLAINTEXT SECRET").decode(), secure.port, plain.getsockname()[1],
       control.getsockname()[1])
        try:
            with Host(script) as host:
                wait_events(host, "connect", where=lambda b: b["id"] == 9)
                steer, _ = control.accept()
                with steer, ThreadLimit(host.proc.pid) as limit:
                    steer.sendall(b"1")
                    wait_events(host, "close", where=lambda b: b["id"] == 1, timeout=20)
                    mine = [e for e in events(host) if e["body"].get("id") == 1]
                    self.assertEqual([e["event"] for e in mine], ["error", "close"])
                    self.assertIn("Resource temporarily unavailable", mine[0]["body"]["error"])
                    self.assertEqual(mine[1]["body"], {"id": 1, "hadError": True})

                    limit.lift()
                    steer.sendall(b"2")
                    wait_events(host, "connect", where=lambda b: b["id"] == 2, timeout=20)
                    peer, _ = plain.accept()
                    peer.close()
                    time.sleep(0.5)  # time for a stale lookup to connect the first socket after all
                self.assertEqual(host.stderr.matching("a native method failed"), [])
                self.assertEqual([e["event"] for e in events(host) if e["body"].get("id") == 1], ["error", "close"])
            for got in secure.received:
                self.assertTrue(not got or got[0] == 0x16, "bytes outside TLS: %r" % bytes(got[:40]))
                self.assertNotIn(b"PLAINTEXT", got)
        finally:
            secure.close()
            plain.close()
            control.close()


class CancelledLookups(unittest.TestCase):
    def test_destroyed_lookups_of_silent_names_do_not_hold_up_a_later_connect(self):
        script = EVENT_LOGGER + r"""
var destroyedAt = 0;
tcpEvents.on('connect', function (e) {
  if (e.id === 100) {
    for (var i = 1; i <= 64; i++) T.connect(i, 'name-' + i + '.never-answers.quenlet-test', 80, null);
    setTimeout(function () {
      for (var i = 1; i <= 64; i++) T.destroy(i);
      destroyedAt = Date.now();
      T.connect(200, 'localhost', e.address.port, null);
    }, 200);
  }
  if (e.id === 200) console.log('WAITED ' + (Date.now() - destroyedAt));
});
host.registerApp('Quenlet', function () { T.listen(100, '127.0.0.1', 0); });
"""
        with Namespace(resolv_conf=silent_resolver(attempts=2)) as ns, SilentNameServer(ns):
            with host_under(ns.prefix(), script) as host:
                wait_events(host, "connect", where=lambda b: b["id"] == 200, timeout=40)
                waited = int(host.stdout.wait_for(r"^WAITED ")[0].split()[1])
                # Without the cancelled lookups in its way it connects at once; behind them, it waits two
                # resolver time-outs (about 20 s). The bound only separates the two.
                self.assertLess(waited, 8000, "ms from the destroys to the connect")
                silent = [e["event"] for e in events(host) if e["body"].get("id") in range(1, 65)]
                self.assertEqual(silent, ["close"] * 64)
                host.terminate(timeout=5)

if __name__ == "__main__":
    unittest.main()
