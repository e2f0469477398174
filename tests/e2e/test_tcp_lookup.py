"""Name look-ups of TCP connects, on the main loop with no thread: the hosts file, the resolver settings and
their errors, a connect by name at the thread limit, and look-ups destroyed by the hundred."""
import base64
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host, status_kib  # noqa: E402
from tcp_support import (EVENT_LOGGER, FakeNameServer, Namespace, events, host_under,  # noqa: E402
                         listener, serve_each, wait_events)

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


def threads_of(pid):
    return status_kib(pid, "Threads")


class LookupsNeedNoThread(unittest.TestCase):
    def test_connects_by_name_at_the_thread_limit_still_connect_and_tls_sends_only_tls(self):
        secure, plain, control = ListenerLog(), listener(backlog=4), listener(backlog=4)
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function (e) {
  if (e.id === 1) T.write(1, '%s', null);  // held for the handshake, which this listener never answers
});
tcpEvents.on('data', function (e) {
  if (e.id !== 9) return;
  T.connect(1, 'localhost', %d, { useSSL: 'yes' });
  T.connect(2, 'localhost', %d, null);
});
host.registerApp('Quenlet', function () { T.connect(9, '127.0.0.1', %d, null); });
""" % (base64.b64encode(b"PLAINTEXT SECRET").decode(), secure.port, plain.getsockname()[1],
       control.getsockname()[1])
        try:
            with Host(script) as host:
                wait_events(host, "connect", where=lambda b: b["id"] == 9)
                steer, _ = control.accept()
                with steer, ThreadLimit(host.proc.pid):
                    threads = threads_of(host.proc.pid)
                    steer.sendall(b"1")
                    for i in (1, 2):
                        wait_events(host, "connect", where=lambda b, i=i: b["id"] == i, timeout=20)
                    peer, _ = plain.accept()
                    peer.close()
                    deadline = time.monotonic() + 20
                    while not any(secure.received) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    time.sleep(0.5)  # time for the plaintext to go out, were it to
                    self.assertEqual(threads_of(host.proc.pid), threads)
                self.assertTrue(any(secure.received), "the TLS connect never reached its listener")
                self.assertEqual([e for e in events(host) if e["body"].get("id") in (1, 2) and e["event"] == "error"],
                                 [])
                self.assertEqual(host.stderr.matching("a native method failed"), [])
            for got in secure.received:
                self.assertTrue(not got or got[0] == 0x16, "bytes outside TLS: %r" % bytes(got[:40]))
                self.assertNotIn(b"PLAINTEXT", got)
        finally:
            secure.close()
            plain.close()
            control.close()


class HostsFileAndResolverSettings(unittest.TestCase):
    def test_names_come_from_the_hosts_file_and_unknown_ones_fail_as_not_found(self):
        # The hosts file has no "localhost": it still answers 127.0.0.1 and ::1, without asking the name server.
        hosts = "127.0.0.1 v4.quenlet-test\n::1 v6.quenlet-test\n"
        script = EVENT_LOGGER + r"""
var ports = {};
tcpEvents.on('connect', function (e) {
  if (e.id === 100) ports.v4 = e.address.port;
  if (e.id === 101) ports.v6 = e.address.port;
  if ((e.id === 100 || e.id === 101) && ports.v4 && ports.v6) {
    T.connect(1, 'v4.quenlet-test', ports.v4, null);
    T.connect(2, 'v6.quenlet-test', ports.v6, null);
    T.connect(3, 'localhost', ports.v4, null);
    T.connect(4, 'localhost', ports.v6, null);
    T.connect(5, 'localhost', ports.v6, { localAddress: '127.0.0.1' });
    T.connect(6, 'v6.quenlet-test', ports.v6, { localAddress: '127.0.0.1' });
    T.connect(7, 'nowhere.quenlet-test', ports.v4, null);
  }
});
host.registerApp('Quenlet', function () { T.listen(100, '127.0.0.1', 0); T.listen(101, '::1', 0); });
"""
        resolv = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"
        with Namespace(resolv_conf=resolv, hosts=hosts) as ns, FakeNameServer(ns, nxdomain=True) as dns:
            with host_under(ns.prefix(), script) as host:
                for i in (1, 2, 3, 4):
                    wait_events(host, "connect", where=lambda b, i=i: b["id"] == i)
                for i in (5, 6, 7):
                    wait_events(host, "close", where=lambda b, i=i: b["id"] == i)
                peer = {e["body"]["id"]: e["body"]["address"]["address"] for e in events(host, "connect")}
                self.assertEqual([peer[i] for i in (1, 2, 3, 4)], ["127.0.0.1", "::1", "127.0.0.1", "::1"])
                errors = {e["body"]["id"]: e["body"]["error"] for e in events(host, "error")}
                # From 127.0.0.1, only the IPv4 answers are tried: "localhost" then finds nobody at the IPv6 port,
                # and a name with an IPv6 address alone has no address to try.
                self.assertEqual(errors[5], "Connection refused")
                self.assertEqual(errors[6], "The local interface has no address of the destination's address family.")
                self.assertEqual(errors[7], "Host not found (authoritative)")
                self.assertEqual(dns.queries(), 2, "only the unknown name was asked, once per family")
                host.terminate(timeout=5)

    def test_the_options_of_resolv_conf_bound_the_wait_for_a_silent_name_server(self):
        script = EVENT_LOGGER + r"""
var started = Date.now();
tcpEvents.on('close', function (e) { console.log('AFTER ' + (Date.now() - started)); });
host.registerApp('Quenlet', function () { T.connect(1, 'silent.quenlet-test', 80, null); });
"""
        # One attempt of one second for each family, where the defaults would wait 15 s.
        resolv = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"
        with Namespace(resolv_conf=resolv) as ns, FakeNameServer(ns) as dns:
            with host_under(ns.prefix(), script) as host:
                wait_events(host, "close", where=lambda b: b["id"] == 1, timeout=30)
                self.assertEqual([e["body"]["error"] for e in events(host, "error")],
                                 ["Host not found (non-authoritative), try again later"])
                after = int(host.stdout.wait_for(r"^AFTER ")[0].split()[1])
                self.assertLess(after, 8000, "ms to give up; 1 s asked")
                self.assertEqual(dns.queries(), 2)
                host.terminate(timeout=5)


class DestroyedLookups(unittest.TestCase):
    def test_destroyed_lookups_of_silent_names_cost_a_later_connect_nothing_and_ask_nothing_more(self):
        script = EVENT_LOGGER + r"""
var destroyedAt = 0;
function lookUpAndDestroy(port) {
  for (var i = 1; i <= 200; i++) T.connect(i, 'name-' + i + '.never-answers.quenlet-test', 80, null);
  setTimeout(function () {
    for (var i = 1; i <= 200; i++) T.destroy(i);
    destroyedAt = Date.now();
    T.connect(1001, 'localhost', port, null);
  }, 300);
}
tcpEvents.on('connect', function (e) {
  if (e.id === 1000) {
    console.log('LISTENING');
    setTimeout(function () { lookUpAndDestroy(e.address.port); }, 500);
  }
  if (e.id === 1001) console.log('WAITED ' + (Date.now() - destroyedAt));
});
host.registerApp('Quenlet', function () { T.listen(1000, '127.0.0.1', 0); });
"""
        # A look-up left running would ask again after 1 s and after 3 s more.
        resolv = "nameserver 127.0.0.1\noptions timeout:1 attempts:3\n"
        with Namespace(resolv_conf=resolv) as ns, FakeNameServer(ns) as dns:
            with host_under(ns.prefix(), script) as host:
                host.stdout.wait_for(r"^LISTENING$")
                threads = threads_of(host.proc.pid)
                wait_events(host, "connect", where=lambda b: b["id"] == 1001, timeout=20)
                waited = int(host.stdout.wait_for(r"^WAITED ")[0].split()[1])
                self.assertLess(waited, 1000, "ms from the destroys to the connect")
                self.assertEqual(threads_of(host.proc.pid), threads, "threads of the host")
                silent = [e["event"] for e in events(host) if e["body"].get("id") in range(1, 201)]
                self.assertEqual(silent, ["close"] * 200)

                time.sleep(0.5)  # the last of the first questions reach the server
                asked = dns.queries()
                self.assertGreater(asked, 0, "the names went to the test's server")
                time.sleep(3.5)
                self.assertEqual(dns.queries(), asked, "a destroyed look-up asked again")
                self.assertEqual(threads_of(host.proc.pid), threads, "threads of the host")
                host.terminate(timeout=5)


if __name__ == "__main__":
    unittest.main()
