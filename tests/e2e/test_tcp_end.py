"""`end` against real peers: every byte written before it reaches a peer that reads slowly and keeps talking."""
import base64
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from tcp_support import EVENT_LOGGER, events, listener, wait_events  # noqa: E402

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
            received, ending = bytearray(), None
            stop = threading.Event()

            def talk():  # a byte every 100 ms, until the script's side has ended
                while not stop.is_set():
                    try:
                        peer.send(b"!")
                    except OSError:
                        return
                    stop.wait(0.1)
            talker = threading.Thread(target=talk, daemon=True)
            talker.start()
            peer.settimeout(30)
            try:
                while True:  # about 256 KiB/s: 16 KiB every 62.5 ms
                    data = peer.recv(16 * 1024)
                    if not data:
                        ending = "eof"
                        break
                    received += data
                    time.sleep(0.0625)
            except OSError as e:
                ending = repr(e)
            stop.set()
            talker.join()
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
