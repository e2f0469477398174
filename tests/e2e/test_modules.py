"""The app modules through the script: Des, Rating and PingWrapper bundles."""
import os
import random
import re
import sys
import time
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
            # Failed encryptions log their line: missing key, 4 texts that are not text, 3 lone-surrogate keys.
            self.assertEqual(len(host.stderr.matching("DES加密失败")), 8, "\n".join(host.stderr.lines))

    def test_rating_through_the_script(self):
        version = os.uname().release
        with Host(bundle="rating.js") as host:
            host.stdout.wait_for(r"^rating: version err=null version=%s args=2$" % re.escape(version))
            host.stdout.wait_for(r"^rating: requestReview returned undefined$")
            host.stderr.wait_for(r"review requested")
            self.assertEqual(len(host.stdout.matching(r"^rating: version")), 1)

    def test_ping_of_loopback_answers_once(self):
        with Host(bundle="ping.js") as host:
            deadline = time.monotonic() + 10
            while not host.stdout.matching(r"^ping: answer"):
                if host.stderr.matching(r"failed to start"):
                    self.skipTest("no ICMP socket can be opened here (neither datagram nor raw)")
                self.assertLess(time.monotonic(), deadline, "no answer to the ping of 127.0.0.1")
                time.sleep(0.05)
            host.stdout.wait_for(r"^ping: answer 1 err=null host=127\.0\.0\.1 args=2$")
            host.stdout.wait_for(r"^ping: done answers=1$", timeout=15)
            host.stderr.wait_for(r"stop it")

    def test_a_burst_of_pings_of_loopback_answers_every_one_once(self):
        with Host(bundle="ping_burst.js") as host:
            done = host.stdout.wait_for(r"^ping-burst: done ", timeout=150)[0]
            if host.stderr.matching(r"failed to start"):
                self.skipTest("no ICMP socket can be opened here (neither datagram nor raw)")
            self.assertEqual(done, "ping-burst: done runs=2000 answers=2000")
            # Each run still logs what its echo object reports.
            host.stderr.wait_for(r"SENT>   #0 127\.0\.0\.1 64 bytes sent", count=2000)
            host.stderr.wait_for(r"REPLY>  #0 127\.0\.0\.1 64 bytes replied", count=2000)

    def test_sigterm_while_des_works_on_large_texts_exits_with_status_0(self):
        for attempt in range(5):
            with self.subTest(attempt=attempt), Host(bundle="des_load.js") as host:
                host.stdout.wait_for(r"^des-load: running$", timeout=30)
                time.sleep(random.uniform(0.05, 0.4))
                code, seconds = host.terminate(timeout=10)
                self.assertEqual(code, 0, "\n".join(host.stderr.lines[-20:]))
                self.assertEqual(host.stdout.matching(r"failed"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
