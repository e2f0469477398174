"""The example application that `make run` shows."""
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host, QUENLET_BIN  # noqa: E402

BUILD_DIR = os.environ.get("QUENLET_BUILD_DIR", os.path.join(os.path.dirname(QUENLET_BIN)))
EXAMPLES = os.path.join(os.environ.get("QUENLET_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..")),
                        "examples")


def example(*names):
    """A bundle made of example files, one after another, as the README tells a newcomer to make it."""
    parts = []
    for name in names:
        with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
            parts.append(f.read())
    return "".join(parts)


def receive(sock, count, timeout=10.0):
    """Reads until `count` bytes have come (or the peer closes); loopback only, bounded in time."""
    data = b""
    deadline = time.monotonic() + timeout
    while len(data) < count and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


class ExampleApp(unittest.TestCase):
    def test_the_shipped_example_runs_every_demo(self):
        with open(os.path.join(BUILD_DIR, "resources", "main.jsbundle"), encoding="utf-8") as f:
            source = f.read()
        with Host(source) as host:
            host.stdout.wait_for(r"^Quenlet example: launched$")
            host.stdout.wait_for(r"^Rating: system version %s$" % re.escape(os.uname().release))
            host.stdout.wait_for(r"^Des: decrypted back to Hello from Quenlet$")
            host.stdout.wait_for("^Tcp: echoed back: hello over TCP \u2713$")
            host.stdout.wait_for(r"^Tcp: closed$")
            if not host.stderr.matching(r"failed to start"):
                host.stdout.wait_for(r"^Ping: 127\.0\.0\.1 answered$")
            self.assertEqual(host.terminate()[0], 0)
            self.assertEqual(host.stderr.matching(r"\[error\]"), [])



class NewcomerExamples(unittest.TestCase):
    """The bundles the README walks a newcomer through, run as it says: as the host's main.jsbundle."""

    def test_the_tcp_echo_example_greets_logs_text_and_echoes_every_byte(self):
        with Host(example("base64text.js", "tcp_echo.js")) as host:
            port = int(host.stdout.wait_for(r"^echo: listening on 127\.0\.0\.1 port \d+$")[0].split()[-1])
            with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
                greeting = "welcome, client 5000 \u2713\n".encode()
                self.assertEqual(receive(client, len(greeting)), greeting)
                cases = [
                    ("ASCII", b"hello\n", r'^echo: client 5000 sent "hello\\n"$'),
                    ("non-ASCII text", "Gr\u00fc\u00dfe \u4e16\u754c \U0001F44B\n".encode(),
                     '^echo: client 5000 sent "Gr\u00fc\u00dfe \u4e16\u754c \U0001F44B\\\\n"$'),
                    ("a character cut at the end of a block waits for its rest", b"\xe4\xb8",
                     r'^echo: client 5000 sent ""$'),
                    ("its rest", b"\x96!", '^echo: client 5000 sent "\u4e16!"$'),
                    ("bytes that are not UTF-8", b"\xff", r"^echo: client 5000 sent \(bytes that are not UTF-8\)$"),
                    ("text after them", b"ok", r'^echo: client 5000 sent "ok"$'),
                ]
                for name, sent, logged in cases:
                    with self.subTest(name):
                        client.sendall(sent)
                        self.assertEqual(receive(client, len(sent)), sent, "the same bytes come back")
                        host.stdout.wait_for(logged)
            host.stdout.wait_for(r"^echo: client 5000 closed$")
            self.assertEqual(host.terminate()[0], 0)
            self.assertEqual(host.stderr.matching(r"\[error\]|\[warn\]"), [])

    def test_the_des_example_round_trips_non_ascii_text(self):
        with Host(example("des_roundtrip.js")) as host:
            host.stdout.wait_for(r"^des: done$")
            lines = host.stdout.matching(r"^des: ")
            texts = ("Gr\u00fc\u00dfe aus K\u00f6ln", "\u4f60\u597d\uff0c\u4e16\u754c", "caf\u00e9 \u2615 \U0001F44B", "")
            for text in texts:
                quoted = '"%s"' % text
                self.assertTrue([l for l in lines if l.startswith("des: %s -> " % quoted)
                                 and l.endswith(" -> %s (same text)" % quoted)], (text, lines))
            self.assertIn("des: a wrong key fails", lines)
            self.assertEqual([l for l in lines if "DIFFERENT" in l or "failed" in l], [])
            self.assertEqual(host.terminate()[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
