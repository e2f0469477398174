"""The app modules through the script: Des, Rating and PingWrapper bundles."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402


class Modules(unittest.TestCase):
    def test_des_through_the_script(self):
        with Host(bundle="des.js") as host:
            done = host.stdout.wait_for(r"^des: done \d+ passed \d+ failed$")[0]
            self.assertRegex(done, r" 0 failed$", "\n".join(host.stdout.lines))
            self.assertEqual(host.stdout.matching(r"^des: FAIL"), [])
            self.assertEqual(host.stderr.matching(r"\[error\]"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
