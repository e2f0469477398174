"""`end` against real peers: every byte written before it reaches a peer that reads slowly and keeps talking."""
import base64
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from tcp_support import (EVENT_LOGGER, events, listener, read_to_end_while_talking, recv_exactly,  # noqa: E402
                         wait_events)

CHUNK = bytes(range(256)) * 256  # 64 KiB, written 16 times: 1 MiB
WRITES = 16


def small_buffer_listener():
    """A listener whose accepted sockets get a 64 KiB receive buffer (set before any peer connects)."""
    return listener(receive_buffer=64 * 1024)


class EndToASlowReader(unittest.TestCase):
    def test_a_peer_reading_slowly_and_talking_gets_every_byte_then_a_clean_end(self):
        server = small_buffer_listener()
        script = EVENT_LOGGER + r"""
var chunk = '%s';
tcpEvents.on('connect', function () {
  for (var i = 0; i < %d; i++) T.write(1, chunk, null);
  T.end(1);
});
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, null); });
""" % (base64.b64encode(CHUNK).decode(), WRITES, server.getsockname()[1])
        with Host(script) as host:
            peer, _ = server.accept()
            # A byte every 100 ms, reading about 256 KiB/s: 16 KiB every 62.5 ms.
            received, ending = read_to_end_while_talking(peer, b"!", 0.1, chunk=16 * 1024, pause=0.0625)
            peer.close()
            self.assertEqual(ending, "eof", "the connection must end cleanly, not with a reset")
            self.assertEqual(len(received), len(CHUNK) * WRITES)
            self.assertTrue(received == CHUNK * WRITES)
            close = wait_events(host, "close")[0]["body"]
            self.assertEqual(close, {"id": 1, "hadError": False})
            self.assertEqual(events(host, "error"), [])
        server.close()


class WhatThePeerSendsAfterEnd(unittest.TestCase):
    # 16 MiB: more than the kernels' buffers take while the peer reads nothing.
    WRITES = 256

    def test_it_reaches_the_script_until_the_last_write_is_out_and_never_after(self):
        server = small_buffer_listener()
        total = len(CHUNK) * self.WRITES
        script = EVENT_LOGGER + r"""
var chunk = '%s';
tcpEvents.on('connect', function () {
  for (var i = 0; i < %d; i++) T.write(1, chunk, i === %d ? function () { console.log('LAST OUT'); } : null);
  T.end(1);
  console.log('ENDED');
});
host.registerApp('Quenlet', function () { T.connect(1, '127.0.0.1', %d, null); });
""" % (base64.b64encode(CHUNK).decode(), self.WRITES, self.WRITES - 1, server.getsockname()[1])
        with Host(script) as host:
            peer, _ = server.accept()
            host.stdout.wait_for(r"^ENDED$")
            # The writes wait for this peer, which reads nothing yet: reading goes on meanwhile.
            peer.sendall(b"while the writes wait")
            data = wait_events(host, "data")[0]["body"]
            self.assertEqual(base64.b64decode(data["data"]), b"while the writes wait")
            # Read at a pace until the last write has gone out, then stop: the end of stream and the megabytes
            # the kernels still hold are on their way, and the host waits for the peer to take them.
            received = bytearray()
            while not host.stdout.matching(r"^LAST OUT$") and len(received) < total:
                received += recv_exactly(peer, min(len(CHUNK), total - len(received)))
                time.sleep(0.005)
            self.assertEqual(events(host, "close"), [], "the peer has not taken every byte yet")
            peer.sendall(b"after the last write")
            time.sleep(0.5)
            peer.settimeout(10)
            while True:
                more = peer.recv(1 << 16)
                if not more:
                    break
                received += more
            self.assertTrue(received == CHUNK * self.WRITES, "%d bytes" % len(received))
            close = wait_events(host, "close")[0]["body"]
            self.assertEqual(close, {"id": 1, "hadError": False})
            self.assertEqual(len(events(host, "data")), 1, "nothing read after the last write reaches the script")
            self.assertEqual(events(host, "error"), [])
            peer.close()
        server.close()


class EndOverAHandshakeThatNeverMoves(unittest.TestCase):
    def test_the_wait_gives_up_with_an_error_then_a_close(self):
        # Two peers that take the connection and never answer the TLS client hello: one reads and discards it,
        # one never reads at all.
        discarding, silent = listener(), listener()
        script = EVENT_LOGGER + r"""
host.registerApp('Quenlet', function () {
  [[1, %d], [2, %d]].forEach(function (c) {
    T.connect(c[0], '127.0.0.1', c[1], {useSSL: 'yes'});
    T.write(c[0], 'c2VjcmV0', function () { console.log('CALLED ' + c[0]); });
    T.end(c[0]);
  });
});
""" % (discarding.getsockname()[1], silent.getsockname()[1])
        with Host(script) as host:
            reader, _ = discarding.accept()
            quiet, _ = silent.accept()

            def discard():
                reader.settimeout(60)
                try:
                    while reader.recv(4096):
                        pass
                except OSError:
                    pass
            thread = threading.Thread(target=discard, daemon=True)
            thread.start()
            # The wait after `end` allows the peer 20 s without progress.
            wait_events(host, "close", count=2, timeout=60)
            for ident in (1, 2):
                mine = [e for e in events(host) if e["body"]["id"] == ident]
                self.assertEqual([e["event"] for e in mine], ["connect", "error", "close"], mine)
                self.assertIn("The peer stopped taking data after end", mine[1]["body"]["error"])
                self.assertIs(mine[2]["body"]["hadError"], True)
            self.assertEqual(host.stdout.matching(r"^CALLED"), [])
            thread.join(10)
            self.assertFalse(thread.is_alive(), "the connection is closed")
            reader.close()
            quiet.close()
        discarding.close()
        silent.close()


if __name__ == "__main__":
    unittest.main()
