"""TCP sockets against real peers: nothing lost, nothing widened, no listener stopped by a peer."""
import base64
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from tcp_support import (EVENT_LOGGER, Namespace, SilentNameServer, events, host_under, listener,  # noqa: E402
                         read_to_end_while_talking, recv_exactly, silent_resolver, wait_events)

ECHO_LISTENER = EVENT_LOGGER + r"""
tcpEvents.on('data', function (e) { T.write(e.id, e.data, null); });
host.registerApp('Quenlet', function () { T.listen(1, '%s', 0); });
"""


CHUNK = bytes((i * 7) & 0xff for i in range(49152))


class EndAfterALargeWrite(unittest.TestCase):
    def test_the_peer_gets_every_byte_and_a_clean_end_while_it_keeps_talking(self):
        server = listener()
        script = EVENT_LOGGER + r"""
var chunk = '%s';  // 48 KiB, written 64 times: 3 MiB
var called = 0;
tcpEvents.on('connect', function () {
  for (var i = 0; i < 64; i++) T.write(1, chunk, function () { called++; });
  T.end(1);
});
tcpEvents.on('close', function () { console.log('CALLBACKS ' + called); });
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, null); });
""" % (base64.b64encode(CHUNK).decode(), server.getsockname()[1])
        with Host(script) as host:
            peer, _ = server.accept()
            # Small messages all along; the script's writes back up for a while before the peer reads.
            received, ending = read_to_end_while_talking(peer, b"tick", 0.005, head_start=0.3)
            peer.close()
            self.assertEqual(ending, "eof", "the connection must end cleanly, not with a reset")
            expected = CHUNK * 64
            self.assertEqual(len(received), len(expected))
            self.assertTrue(received == expected)
            close = wait_events(host, "close")[0]["body"]
            self.assertIs(close["hadError"], False)
            host.stdout.wait_for(r"^CALLBACKS 64$")
            self.assertEqual(events(host, "error"), [])
        server.close()


class NonFiniteIdentifiers(unittest.TestCase):
    def test_nan_and_infinity_count_as_absent_and_touch_no_other_socket(self):
        server = listener()
        port = server.getsockname()[1]
        script = EVENT_LOGGER + r"""
var up = 0;
tcpEvents.on('connect', function (e) {
  if (e.id === 1 || e.id === 2) up++;
  if (up !== 2 || (e.id !== 1 && e.id !== 2)) return;
  up++;  // once, whichever of the two comes second
  [NaN, Infinity, -Infinity].forEach(function (bad) {
    T.write(bad, 'aGk=', function () { console.log('CALLED'); });
    T.destroy(bad);
    T.end(bad);
    T.connect(bad, '127.0.0.1', %d, null);
  });
  T.connect(7, '127.0.0.1', %d, null);
  setTimeout(function () { T.write(1, 'b25l', null); T.write(2, 'dHdv', null); }, 300);
});
host.registerApp('Quenlet', function () {
  T.connect(1, '127.0.0.1', %d, null);
  T.connect(2, '127.0.0.1', %d, null);
});
""" % (port, port, port, port)
        with Host(script) as host:
            peers = [server.accept()[0] for _ in range(2)]
            wait_events(host, "connect", where=lambda b: b["id"] == 7)
            got = sorted(recv_exactly(p, 3) for p in peers)
            self.assertEqual(got, [b"one", b"two"], "only the clients' own writes arrive")
            self.assertEqual(events(host, "error"), [])
            self.assertEqual(events(host, "close"), [])
            self.assertEqual(host.stdout.matching(r"^CALLED"), [])
            self.assertEqual(len(host.stderr.matching(r"called with nil id parameter")), 12)
            for p in peers:
                p.close()
        server.close()


class DescriptorShortage(unittest.TestCase):
    # The undefined-behaviour sanitizer checks a dynamic type by probing memory through a pipe; with no
    # descriptor left that probe fails, and it stops the host over a type that is sound.
    @unittest.skipIf(os.environ.get("QUENLET_SANITIZED"), "the sanitizer runtime needs descriptors of its own")
    def test_a_listener_survives_more_peers_than_descriptors(self):
        with host_under(["prlimit", "--nofile=64:64"], ECHO_LISTENER % "127.0.0.1") as host:
            port = wait_events(host, "connect")[0]["body"]["address"]["port"]
            peers = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(100)]
            host.stderr.wait_for(r"cannot accept", timeout=15)
            for p in peers:
                p.close()
            # Once the peers have gone, a new one is served.
            deadline = time.monotonic() + 20
            while True:
                try:
                    fresh = socket.create_connection(("127.0.0.1", port), timeout=5)
                    fresh.sendall(b"still listening")
                    self.assertEqual(recv_exactly(fresh, 15, timeout=5), b"still listening")
                    fresh.close()
                    break
                except (OSError, AssertionError):
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.2)
            self.assertEqual([e for e in events(host, "error") if e["body"]["id"] == 1], [])
            self.assertEqual([e for e in events(host, "close") if e["body"]["id"] == 1], [])
            # Logged once per shortage, not once per try.
            shortages = len(host.stderr.matching(r"cannot accept"))
            recoveries = len(host.stderr.matching(r"accepts again"))
            self.assertGreaterEqual(shortages, 1)
            self.assertIn(shortages - recoveries, (0, 1))


class Ipv6Literals(unittest.TestCase):
    def test_an_ipv6_literal_listens_on_that_address_alone(self):
        for description in ("::1", "[::1]"):
            with self.subTest(description=description), Host(ECHO_LISTENER % description) as host:
                address = wait_events(host, "connect")[0]["body"]["address"]
                self.assertEqual((address["address"], address["family"]), ("::1", "IPv6"))
                port = address["port"]
                with socket.create_connection(("::1", port), timeout=5) as peer:
                    peer.sendall(b"v6")
                    self.assertEqual(recv_exactly(peer, 2), b"v6")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=5)


class LoopbackWithoutIpv6(unittest.TestCase):
    def test_loopback_listens_on_ipv4_alone_where_ipv6_is_off(self):
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function (e) {
  if (e.id === 1 || e.id === 2) T.connect(e.id + 10, '127.0.0.1', e.address.port, null);
});
host.registerApp('Quenlet', function () { T.listen(1, '0.0.0.0', 0); T.listen(2, 'localhost', 0); });
"""
        with Namespace(ipv6=False) as ns, host_under(ns.prefix(), script) as host:
            for listening in (1, 2):
                body = wait_events(host, "connect", where=lambda b, i=listening: b["id"] == i)[0]["body"]
                self.assertEqual((body["address"]["address"], body["address"]["family"]), ("127.0.0.1", "IPv4"))
                wait_events(host, "connect", where=lambda b, i=listening: b["id"] == i + 10)
                wait_events(host, "connection", where=lambda b, i=listening: b["id"] == i)
            self.assertEqual(events(host, "error"), [])


class SendBound(unittest.TestCase):
    def test_a_peer_that_never_reads_ends_the_socket_with_an_error_not_the_host(self):
        server = listener()
        script = EVENT_LOGGER + r"""
var block = new Array(349526).join('eHh4');  // 1 MiB of 'x', less one byte
var timer = null, writes = 0;
function stop() { if (timer !== null) { clearInterval(timer); timer = null; console.log('STOPPED ' + writes); } }
tcpEvents.on('connect', function () {
  timer = setInterval(function () { if (++writes > 400) return stop(); T.write(1, block, null); }, 3);
});
tcpEvents.on('close', stop);
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, null); });
""" % server.getsockname()[1]
        with Host(script) as host:
            peer, _ = server.accept()  # and never reads
            error = wait_events(host, "error", timeout=60)[0]["body"]
            self.assertEqual(error["id"], 1)
            self.assertIn("Send queue full", error["error"])
            close = wait_events(host, "close")[0]["body"]
            self.assertEqual(close, {"id": 1, "hadError": True})
            later = [e for e in events(host) if e["event"] != "connect"]
            self.assertEqual([e["event"] for e in later[:2]], ["error", "close"])
            # Writes the script made before it heard of the close find no client.
            for e in later[2:]:
                self.assertEqual(e["body"]["error"], "no client found with id 1")
            if not os.environ.get("QUENLET_SANITIZED"):  # sanitizers keep shadow memory of their own
                with open("/proc/%d/status" % host.proc.pid) as f:
                    peak = [int(line.split()[1]) for line in f if line.startswith("VmHWM:")][0]
                self.assertLess(peak, 600 * 1024, "peak resident size in KiB")
            peer.close()
        server.close()


class SlowNameLookups(unittest.TestCase):
    def test_a_stalled_lookup_delays_only_its_own_socket_and_not_the_exit(self):
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function (e) {
  if (e.id !== 2) return;
  T.connect(1, 'first.never-answers.quenlet-test', 80, null);
  T.connect(4, 'second.never-answers.quenlet-test', 80, null);
  T.connect(5, 'third.never-answers.quenlet-test', 80, null);
  T.connect(3, '127.0.0.1', e.address.port, null);
  T.connect(6, 'localhost', e.address.port, null);
});
host.registerApp('Quenlet', function () { T.listen(2, '127.0.0.1', 0); });
"""
        with Namespace(resolv_conf=silent_resolver(attempts=3)) as ns, SilentNameServer(ns) as dns:
            with host_under(ns.prefix(), script) as host:
                for fast in (3, 6):
                    wait_events(host, "connect", where=lambda b, i=fast: b["id"] == i, timeout=10)
                slow = [e for e in events(host) if e["body"].get("id") in (1, 4, 5)]
                self.assertEqual(slow, [], "the silent names are still being looked up")
                self.assertEqual(dns.next_line(), "query", "the names went to the test's server")
                host.terminate(timeout=5)


if __name__ == "__main__":
    unittest.main()
