"""The "error" listener most scripts write closes the identifier it is told about. Once that socket has gone,
the call finds no client: reported once, it must not answer the listener again and again."""
import base64
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from tcp_support import EVENT_LOGGER, events, free_port, listener, serve_each, wait_events  # noqa: E402


def reset_each(server):
    """Accepts every connection on `server` and resets it at once (SO_LINGER 0, then close)."""
    def reset(peer):
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        peer.close()
    serve_each(server, reset)


class ErrorListenersThatCloseTheSocket(unittest.TestCase):
    # Each failure closes its socket with an error, once answered with `destroy` and once with `end`.
    FAILURES = ["refused", "reset", "past the send bound"]

    def test_each_failure_gives_a_few_errors_then_the_exchange_rests(self):
        resetting = listener()
        reset_each(resetting)
        silent = listener()  # accepts (in its backlog) and never reads
        refused_port = free_port()
        block = base64.b64encode(bytes(1 << 20)).decode()
        # Identifiers 1-3 are answered with destroy, 4-6 with end; 1 and 4 refused, 2 and 5 reset, 3 and 6 write
        # 70 MiB, past the 64 MiB a socket may hold unsent.
        script = EVENT_LOGGER + r"""
var block = '%s';
tcpEvents.on('error', function (e) { if (e.id <= 3) T.destroy(e.id); else T.end(e.id); });
tcpEvents.on('connect', function (e) {
  if (e.id === 3 || e.id === 6) for (var i = 0; i < 70; i++) T.write(e.id, block, null);
});
// A write after the close gets its own "no client found"; the listener's destroy of that stays quiet.
tcpEvents.on('close', function (e) { if (e.id === 1) T.write(1, 'QUJD', function () { console.log('CALLED'); }); });
host.registerApp('Quenlet', function () {
  var ports = [%d, %d, %d];
  for (var id = 1; id <= 6; id++) T.connect(id, '127.0.0.1', ports[(id - 1) %% 3], null);
});
""" % (block, refused_port, resetting.getsockname()[1], silent.getsockname()[1])
        with Host(script) as host:
            held = [silent.accept()[0] for _ in range(2)]
            wait_events(host, "close", count=6, timeout=60)
            time.sleep(1.5)
            settled = len(events(host, "error"))
            time.sleep(1.0)
            self.assertEqual(len(events(host, "error")), settled, "no more errors once every socket has closed")
            self.assertTrue(host.alive())

            for i, failure in enumerate(self.FAILURES * 2):
                sid = i + 1
                with self.subTest(failure, id=sid):
                    texts = [e["body"]["error"] for e in events(host, "error") if e["body"]["id"] == sid]
                    missing = "no client found with id %d" % sid
                    # The reason, then the one report of the listener's own call (and of the write for 1).
                    self.assertEqual(texts[1:], [missing] * (2 if sid == 1 else 1), texts)
                    self.assertNotEqual(texts[0], missing)
                    closes = [e["body"] for e in events(host, "close") if e["body"]["id"] == sid]
                    self.assertEqual(closes, [{"id": sid, "hadError": True}])
            reasons = [[e["body"]["error"] for e in events(host, "error") if e["body"]["id"] == sid][0]
                       for sid in (1, 2, 3)]
            self.assertEqual(reasons[0], "Connection refused")
            self.assertEqual(reasons[1], "Connection reset by peer")
            self.assertIn("Send queue full", reasons[2])
            self.assertEqual(host.stdout.matching(r"^CALLED"), [])
            self.assertTrue(host.stderr.matching(r"no client found with id 1 \(reported already; not sent again\)"))
            for peer in held:
                peer.close()
        resetting.close()
        silent.close()

    def test_an_identifier_used_again_is_reported_again_after_its_next_failure(self):
        refused_port = free_port()
        # Three rounds of: connect refused, the listener destroys, and a while later a connect under the same
        # identifier again.
        script = EVENT_LOGGER + r"""
var rounds = 0;
tcpEvents.on('error', function (e) { T.destroy(e.id); });
tcpEvents.on('close', function (e) {
  if (++rounds < 3) setTimeout(function () { T.connect(1, '127.0.0.1', %d, null); }, 300);
});
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, null); });
""" % (refused_port, refused_port)
        with Host(script) as host:
            wait_events(host, "close", count=3, timeout=30)
            time.sleep(1.0)
            texts = [e["body"]["error"] for e in events(host, "error")]
            self.assertEqual(texts, ["Connection refused", "no client found with id 1"] * 3)


if __name__ == "__main__":
    unittest.main()
