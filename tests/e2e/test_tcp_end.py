"""`end` against real peers: every byte written before it reaches a peer that reads slowly and keeps talking."""
import base64
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from tcp_support import EVENT_LOGGER, events, listener, read_to_end_while_talking, wait_events  # noqa: E402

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


if __name__ == "__main__":
    unittest.main()
