"""TCP sockets at the edges a script reaches in one turn: calls queued behind a close, starts refused at once,
callbacks that can never be called, writes to a listener, and options that must not weaken or widen."""
import base64
import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host, rss_kib  # noqa: E402
from tcp_support import (  # noqa: E402
    Certificates, EVENT_LOGGER, TlsEchoServer, events, listener, serve_each, wait_events)

ALREADY_CONNECTED = "this client's socket is already connected"


# The sanitizers hold freed memory back on purpose, so sizes say nothing there.
SIZES_MEAN_NOTHING = bool(os.environ.get("QUENLET_SANITIZED"))


def settle(seconds=0.5):
    """Lets reports that are still to come arrive; used only where the test shows that nothing more comes."""
    time.sleep(seconds)


class CallsQueuedBehindAClose(unittest.TestCase):
    """A close caused by a call is reported after the calls the script queued behind it, so those calls still
    find the identifier, and the script sees exactly one "close"."""

    # Each case: what the script does in one turn inside the socket's "connect" listener.
    CASES = [
        ("destroy twice", "T.destroy(ID); T.destroy(ID);"),
        ("destroy, write, end", "T.destroy(ID); T.write(ID, 'QUJD', function () { console.log('CALLED ' + ID); });"
                                " T.end(ID);"),
        ("end, destroy, end", "T.end(ID); T.destroy(ID); T.end(ID);"),
    ]

    def test_each_sequence_gives_one_close_and_no_error(self):
        server = listener()
        port = server.getsockname()[1]
        turns = "\n".join("if (e.id === %d) { %s }" % (i + 1, body.replace("ID", str(i + 1)))
                          for i, (_, body) in enumerate(self.CASES))
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function (e) {
%s
});
host.registerApp('Quenlet', function () {
  for (var id = 1; id <= %d; id++) T.connect(id, '127.0.0.1', %d, null);
});
""" % (turns, len(self.CASES), port)
        with Host(script) as host:
            peers = [server.accept()[0] for _ in self.CASES]
            wait_events(host, "close", count=len(self.CASES))
            settle()
            for i, (name, _) in enumerate(self.CASES):
                with self.subTest(name):
                    closes = [e for e in events(host, "close") if e["body"]["id"] == i + 1]
                    self.assertEqual(len(closes), 1)
                    self.assertIs(closes[0]["body"]["hadError"], False)
            self.assertEqual(events(host, "error"), [])
            self.assertEqual(host.stdout.matching(r"^CALLED"), [])
            for peer in peers:
                peer.close()
        server.close()

    def test_a_reconnect_inside_the_connect_listener_is_already_connected_not_a_loop(self):
        server = listener()
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function (e) {
  T.destroy(4);
  T.connect(4, '127.0.0.1', %d, null);
});
host.registerApp('Quenlet', function () { T.connect(4, '127.0.0.1', %d, null); });
""" % (server.getsockname()[1], server.getsockname()[1])
        with Host(script) as host:
            peer, _ = server.accept()  # kept open: the close must come from the script's destroy
            wait_events(host, "close")
            settle(1.0)
            peer.close()
            self.assertEqual(len(events(host, "connect")), 1, "one connection, no reconnect loop")
            self.assertEqual([e["body"] for e in events(host, "error")], [{"id": 4, "error": ALREADY_CONNECTED}])
            self.assertEqual(len(events(host, "close")), 1)
        server.close()

    def test_writes_queued_behind_the_write_that_passes_the_send_bound_find_their_socket(self):
        server = listener()
        block = base64.b64encode(bytes(1 << 20)).decode()
        script = EVENT_LOGGER + r"""
var block = '%s';
var called = 0;
tcpEvents.on('connect', function (e) {
  // 96 MiB in one turn to a peer that never reads: one write passes the bound, the rest come behind it.
  for (var i = 0; i < 96; i++) T.write(1, block, function () { called++; });
});
tcpEvents.on('close', function () { setTimeout(function () { console.log('CALLED ' + called); }, 300); });
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, null); });
""" % (block, server.getsockname()[1])
        with Host(script) as host:
            peer, _ = server.accept()
            close = wait_events(host, "close", timeout=60)[0]["body"]
            self.assertIs(close["hadError"], True)
            errors = events(host, "error")
            self.assertEqual(len(errors), 1, errors)
            self.assertIn("Send queue full", errors[0]["body"]["error"])
            host.stdout.wait_for(r"^CALLED \d+$")
            settle()
            self.assertEqual(len(events(host, "close")), 1)
            peer.close()
        server.close()


class StartsRefusedAtOnce(unittest.TestCase):
    def test_a_refused_connect_or_listen_leaves_its_identifier_free(self):
        server = listener()
        busy = listener()
        script = EVENT_LOGGER + r"""
var step = 0;
tcpEvents.on('error', function (e) {
  // Each refusal frees its identifier: the same one starts for real right after.
  if (e.id === 1) T.connect(1, '127.0.0.1', %d, null);
  if (e.id === 2) T.listen(2, '127.0.0.1', 0);
  if (e.id === 3) T.connect(3, '127.0.0.1', %d, null);
});
host.registerApp('Quenlet', function () {
  T.connect(1, '', %d, null);
  T.listen(2, '127.0.0.1', %d);
  T.connect(3, '127.0.0.1', %d, {localAddress: 'no-such-interface'});
});
""" % (server.getsockname()[1], server.getsockname()[1], server.getsockname()[1], busy.getsockname()[1],
       server.getsockname()[1])
        with Host(script) as host:
            connects = wait_events(host, "connect", count=3)
            self.assertEqual(sorted(e["body"]["id"] for e in connects), [1, 2, 3])
            self.assertEqual(sorted(e["body"]["id"] for e in events(host, "error")), [1, 2, 3])
            self.assertEqual(events(host, "close"), [], "a refused start never reports a close")
        server.close()
        busy.close()

    # Each case: identifier, method, the arguments after the identifier with a NUL inside a host or interface
    # text, and the same arguments with the text cut at its NUL, which must start for real.
    TLS = {"useSSL": "yes"}
    NUL_CASES = [
        (1, "connect", ["localhost\0.example.com", "PORT", TLS], ["localhost", "PORT", TLS]),
        (2, "connect", ["127.0.0.1\0.example.com", "PORT", TLS], ["127.0.0.1", "PORT", TLS]),
        (3, "connect", ["localhost", "PORT", dict(TLS, localAddress="127.0.0.1\0x")],
         ["localhost", "PORT", dict(TLS, localAddress="127.0.0.1")]),
        (4, "listen", ["127.0.0.1\0x", 0], ["127.0.0.1", 0]),
        (5, "listen", ["::1\0x", 0], ["::1", 0]),
        (6, "listen", ["[::1\0x]", 0], ["[::1]", 0]),
    ]

    def test_a_host_or_interface_with_a_nul_is_refused_never_cut(self):
        certs = Certificates()
        server = TlsEchoServer(certs.server)

        def arguments(texts):
            return [server.port if a == "PORT" else a for a in texts]
        cases = [[i, method, arguments(bad), arguments(good)] for i, method, bad, good in self.NUL_CASES]
        script = EVENT_LOGGER + r"""
var CASES = %s;
function start(c, args) { T[c[1]].apply(T, [c[0]].concat(args)); }
tcpEvents.on('error', function (e) {
  // Refused at once: the identifier is free, and the text without what follows its NUL starts.
  CASES.forEach(function (c) { if (c[0] === e.id) start(c, c[3]); });
});
tcpEvents.on('connect', function (e) { if (e.id <= 3) T.write(e.id, 'c2VjcmV0', null); });
host.registerApp('Quenlet', function () { CASES.forEach(function (c) { start(c, c[2]); }); });
""" % json.dumps(cases)
        with Host(script, env={"SSL_CERT_FILE": certs.ca, "SSL_CERT_DIR": certs.dir}) as host:
            wait_events(host, "connect", count=len(cases))
            echoed = wait_events(host, "data", count=3)
            self.assertEqual(sorted(e["body"]["id"] for e in echoed), [1, 2, 3])
            self.assertTrue(all(base64.b64decode(e["body"]["data"]) == b"secret" for e in echoed))
            names = [(e["event"], e["body"]["id"]) for e in events(host) if e["event"] in ("error", "connect")]
            for i, _, _, _ in cases:
                self.assertEqual([n for n, ident in names if ident == i], ["error", "connect"], "identifier %d" % i)
            for e in events(host, "error"):
                self.assertRegex(e["body"]["error"], r"NUL|names no local interface", e["body"])
            self.assertEqual(events(host, "close"), [], "a refused start never reports a close")
        server.close()

    @unittest.skipIf(SIZES_MEAN_NOTHING, "the sanitizers hold freed memory back")
    def test_refusals_under_fresh_identifiers_keep_memory_flat(self):
        script = r"""
var T = host.modules.TcpSockets;
var errors = 0, next = 1;
host.events('TcpSockets').on('error', function () { errors++; });
function batch(count) {
  for (var i = 0; i < count; i++) T.connect(next++, '', 1, null);
}
host.registerApp('Quenlet', function () {
  batch(2000);
  setTimeout(function () {
    console.log('WARM ' + errors);
    // The test reads the process's size now; then 40,000 more refusals under fresh identifiers.
    setTimeout(function () {
      var rounds = 0;
      var t = setInterval(function () {
        batch(4000);
        if (++rounds === 10) {
          clearInterval(t);
          setTimeout(function () { console.log('DONE ' + errors); }, 300);
        }
      }, 20);
    }, 500);
  }, 200);
});
"""
        with Host(script) as host:
            host.stdout.wait_for(r"^WARM 2000$", timeout=60)
            before = rss_kib(host.proc.pid)
            host.stdout.wait_for(r"^DONE 42000$", timeout=120)
            grown = rss_kib(host.proc.pid) - before
            # Before, each refused identifier stayed in the table: about 50 MB for these 40,000.
            self.assertLess(grown, 12 * 1024, "RSS grew by %d KiB over 40,000 refusals" % grown)


class CallbacksThatCanNeverBeCalled(unittest.TestCase):
    @unittest.skipIf(SIZES_MEAN_NOTHING, "the sanitizers hold freed memory back")
    def test_writes_of_nothing_release_their_callbacks(self):
        server = listener()
        script = EVENT_LOGGER + r"""
var rounds = 0;
tcpEvents.on('connect', function () {
  var t = setInterval(function () {
    for (var i = 0; i < 2000; i++) {
      T.write(1, '', function () { console.log('CALLED'); });
      T.write(1, 'not base64!', function () { console.log('CALLED'); });
    }
    ++rounds;
    // The heap's garbage of these calls levels off after a while; the size is read from then on.
    if (rounds === 60) console.log('WARM');
    if (rounds === 180) { clearInterval(t); setTimeout(function () { console.log('DONE'); }, 300); }
  }, 10);
});
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, null); });
""" % server.getsockname()[1]
        with Host(script) as host:
            peer, _ = server.accept()
            host.stdout.wait_for(r"^WARM$", timeout=120)
            before = rss_kib(host.proc.pid)
            host.stdout.wait_for(r"^DONE$", timeout=240)
            grown = rss_kib(host.proc.pid) - before
            # Each such write kept its callback, about 650 bytes, until the socket closed: some 300 MB here.
            self.assertLess(grown, 64 * 1024, "RSS grew by %d KiB over 480,000 writes of nothing" % grown)
            self.assertEqual(host.stdout.matching(r"^CALLED"), [])
            self.assertEqual(events(host, "error"), [])
            peer.close()
        server.close()


    def test_an_empty_write_is_logged_as_one_that_does_not_decode(self):
        server = listener()
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function () {
  T.write(1, '', function () { console.log('CALLED empty'); });
  T.write(1, 'not base64!', function () { console.log('CALLED undecodable'); });
  T.write(1, 'QUJD', function () { console.log('CALLED ABC'); });
});
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, null); });
""" % server.getsockname()[1]
        with Host(script) as host:
            peer, _ = server.accept()
            host.stdout.wait_for(r"^CALLED ABC$")
            peer.settimeout(10)
            self.assertEqual(peer.recv(16), b"ABC", "only the valid write is sent")
            host.stderr.wait_for(r"\[warn\] .*write for id 1 carries empty text; nothing is written$")
            host.stderr.wait_for(r"\[warn\] .*write for id 1 carries no valid Base64 text; nothing is written$")
            settle()
            self.assertEqual(host.stdout.matching(r"^CALLED"), ["CALLED ABC"])
            self.assertEqual(events(host, "error"), [])
            peer.close()
        server.close()


class Identifiers(unittest.TestCase):
    def test_data_carries_its_sockets_own_identifier(self):
        # Each socket sends its identifier as text and the peer echoes it back. 2 and 2.5, and 1e300 and 1e301
        # (both past 2^63), cut to a whole number, would name one socket; -0 reads 0, as in "connect".
        server = listener()

        def echo(peer):
            with peer:
                for data in iter(lambda: peer.recv(4096), b""):
                    peer.sendall(data)
        serve_each(server, echo)
        script = EVENT_LOGGER + r"""
function text(id) { return id === 0 && 1 / id < 0 ? '-0' : String(id); }
tcpEvents.on('connect', function (e) { T.write(e.id, Duktape.enc('base64', text(e.id)), null); });
tcpEvents.on('data', function (e) { console.log('DATA ' + text(e.id)); });
host.registerApp('Quenlet', function () {
  [2, 2.5, 1e300, 1e301, -3.5, -0].forEach(function (id) { T.connect(id, '127.0.0.1', %d, null); });
});
""" % server.getsockname()[1]
        expected = ["2", "2.5", "1e+300", "1e+301", "-3.5", "0"]
        with Host(script) as host:
            wait_events(host, "data", count=len(expected))
            settle()
            got = {}
            for e in events(host, "data"):
                got.setdefault(base64.b64decode(e["body"]["data"]).decode(), []).append(e["body"]["id"])
            self.assertEqual(sorted(got), sorted(expected))
            for sent, ids in got.items():
                self.assertEqual(ids, [float(sent)], "the echo of %s" % sent)
            self.assertEqual(sorted(host.stdout.matching(r"^DATA ")), sorted("DATA " + t for t in expected))
        server.close()

    def test_accepted_connections_skip_identifiers_the_script_holds(self):
        server = listener()
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function (e) {
  if (e.id === 5000) T.listen(1, '127.0.0.1', 0);
  if (e.id === 1) console.log('LISTENING ' + e.address.port);
});
tcpEvents.on('connection', function (e) { T.write(5000, 'b3V0', null); T.write(e.info.id, 'aW4=', null); });
host.registerApp('Quenlet', function () { T.connect(5000, '127.0.0.1', %d, null); });
""" % server.getsockname()[1]
        with Host(script) as host:
            outgoing, _ = server.accept()
            port = int(host.stdout.wait_for(r"^LISTENING \d+$")[0].split()[1])
            with socket.create_connection(("127.0.0.1", port), timeout=10) as incoming:
                connection = wait_events(host, "connection")[0]["body"]
                self.assertEqual(connection["info"]["id"], 5001, "5000 is the script's own")
                # Each socket keeps its own: the script's 5000 still writes to its peer, 5001 to the new one.
                outgoing.settimeout(10)
                incoming.settimeout(10)
                self.assertEqual(outgoing.recv(16), b"out")
                self.assertEqual(incoming.recv(16), b"in")
                outgoing.sendall(b"to 5000")
                data = wait_events(host, "data")[0]["body"]
                self.assertEqual((data["id"], base64.b64decode(data["data"])), (5000, b"to 5000"))
            self.assertEqual(events(host, "error"), [])
            outgoing.close()
        server.close()


class WritesToAListener(unittest.TestCase):
    def test_a_listener_holds_no_written_bytes_and_is_never_closed_by_writes(self):
        block = base64.b64encode(bytes(1 << 20)).decode()
        script = EVENT_LOGGER + r"""
var block = '%s';
tcpEvents.on('connect', function (e) {
  if (e.id !== 1) return;
  for (var i = 0; i < 70; i++) T.write(1, block, function () { console.log('CALLED'); });
  T.end(1);
  console.log('LISTENING ' + e.address.port);
});
host.registerApp('Quenlet', function () { T.listen(1, '127.0.0.1', 0); });
""" % block
        with Host(script) as host:
            port = int(host.stdout.wait_for(r"^LISTENING \d+$", timeout=60)[0].split()[1])
            settle()
            # Still listening after 70 MiB of writes (past the send bound) and an `end`: a peer is accepted.
            with socket.create_connection(("127.0.0.1", port), timeout=10):
                wait_events(host, "connection")
            if not SIZES_MEAN_NOTHING:
                self.assertLess(rss_kib(host.proc.pid), 64 * 1024, "the written bytes are not held")
            # (The accepted peer, 5000, may close as the test lets it go.)
            self.assertEqual([e for e in events(host, "close") if e["body"]["id"] == 1], [])
            self.assertEqual(events(host, "error"), [])
            self.assertEqual(host.stdout.matching(r"^CALLED"), [])


class OptionsThatMustNotWeakenOrWiden(unittest.TestCase):
    def test_use_ssl_true_starts_tls_and_never_sends_plaintext(self):
        server = listener()
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function (e) { T.write(1, 'UExBSU5URVhU', null); });
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, {useSSL: true}); });
""" % server.getsockname()[1]
        with Host(script) as host:
            peer, _ = server.accept()
            peer.settimeout(10)
            first = peer.recv(5)
            self.assertEqual(first[:1], b"\x16", "a TLS handshake record, not the script's bytes")
            self.assertNotIn(b"PLAINTEXT", first)
            host.stderr.wait_for(r"---startTLS---")
            peer.close()
        server.close()

    def test_a_listen_host_that_is_not_text_is_refused_and_the_identifier_stays_free(self):
        script = EVENT_LOGGER + r"""
var refused = 0;
tcpEvents.on('error', function (e) {
  if (++refused === 3) T.listen(1, '127.0.0.1', 0);  // the identifier is still free
});
host.registerApp('Quenlet', function () {
  T.listen(1, {}, 0);
  T.listen(1, 12, 0);
  T.listen(1, true, 0);
});
"""
        with Host(script) as host:
            connect = wait_events(host, "connect")[0]["body"]
            self.assertEqual(connect["id"], 1)
            self.assertEqual(connect["address"]["address"], "127.0.0.1")
            errors = [e["body"] for e in events(host, "error")]
            self.assertEqual(len(errors), 3)
            for body in errors:
                self.assertEqual(body["id"], 1)
                self.assertIn("not text", body["error"])


class ArgumentsOfAnotherKind(unittest.TestCase):
    """An argument of another kind than the method takes is converted, not refused: what each call then does."""

    def test_each_argument_of_another_kind_gets_what_its_conversion_gives(self):
        server = listener()
        port = server.getsockname()[1]
        script = EVENT_LOGGER + r"""
tcpEvents.on('connect', function (e) {
  if (e.id !== 5) return;
  T.write(5, 12345, function () { console.log('written a number'); });
  T.write(5, 'aGk=', 'not a function');
  T.write(5, 'Ynll', function () { console.log('written bye'); });
});
host.registerApp('Quenlet', function () {
  T.connect(1, '127.0.0.1', '%(port)d', null);  // a port as text is 0
  T.listen(2, '127.0.0.1', '%(port)d');  // likewise: the system chooses
  T.connect('3', '127.0.0.1', %(port)d, null);  // an identifier as text is absent
  T.connect(4, 2130706433, %(port)d, null);  // a host that is not text is absent
  T.connect(5, '127.0.0.1', %(port)d, 'yes');  // options that are not an object are none
});
""" % {"port": port}
        with Host(script) as host:
            peer, _ = server.accept()
            peer.settimeout(10)
            received = b""
            while len(received) < 5:
                chunk = peer.recv(16)
                if not chunk:
                    break
                received += chunk
            self.assertEqual(received, b"hibye", "the write with no function still sends; the number sends nothing")
            host.stdout.wait_for(r"^written bye$")
            wait_events(host, "close", where=lambda b: b["id"] == 1)
            settle()
            by_id = {}
            for event in events(host):
                by_id.setdefault(event["body"]["id"], []).append((event["event"], event["body"]))
            self.assertEqual(by_id[1], [("error", {"id": 1, "error": "Connection refused"}),
                                        ("close", {"id": 1, "hadError": True})], "port 0 with the server up")
            [(name, listening)] = by_id[2]
            self.assertEqual(name, "connect")
            self.assertNotIn(listening["address"]["port"], (0, port), "a port the system chose")
            self.assertNotIn(3, by_id)
            self.assertNotIn("3", by_id)
            self.assertEqual(len(host.stderr.matching(r"TcpSockets\.createSocket called with nil id parameter\.$")), 1)
            self.assertEqual(by_id[4], [("error", {"id": 4, "error": "Invalid host parameter: the host is missing, "
                                                                     "empty or holds a NUL character."})])
            self.assertEqual([name for name, _ in by_id[5]], ["connect"], "plain TCP, no TLS and no error")
            self.assertEqual(host.stderr.matching(r"---startTLS---"), [])
            host.stderr.wait_for(r"write for id 5 carries no valid Base64 text; nothing is written$")
            self.assertEqual(host.stdout.matching(r"^written a number$"), [])
            peer.close()
        server.close()

if __name__ == "__main__":
    unittest.main()
