"""The example application that `make run` shows."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host, QUENLET_BIN  # noqa: E402

BUILD_DIR = os.environ.get("QUENLET_BUILD_DIR", os.path.join(os.path.dirname(QUENLET_BIN)))


class ExampleApp(unittest.TestCase):
    def test_the_shipped_example_runs_every_demo(self):
        with open(os.path.join(BUILD_DIR, "resources", "main.jsbundle"), encoding="utf-8") as f:
            source = f.read()
        with Host(source) as host:
            host.stdout.wait_for(r"^Quenlet example: launched$")
            host.stdout.wait_for(r"^Rating: system version %s$" % re.escape(os.uname().release))
            host.stdout.wait_for(r"^Des: decrypted back to Hello from Quenlet$")
            host.stdout.wait_for(r"^Tcp: echoed back: hello over TCP$")
            host.stdout.wait_for(r"^Tcp: closed$")
            if not host.stderr.matching(r"failed to start"):
                host.stdout.wait_for(r"^Ping: 127\.0\.0\.1 answered$")
            self.assertEqual(host.terminate()[0], 0)
            self.assertEqual(host.stderr.matching(r"\[error\]"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
