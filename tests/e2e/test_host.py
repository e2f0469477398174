"""The host process: launch, the script application, errors, command line and shutdown."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host, QUENLET_BIN  # noqa: E402


class HostProcess(unittest.TestCase):
    def test_the_application_registered_as_Quenlet_runs_and_logs_to_stdout(self):
        with Host("console.log('bundle evaluated');"
                  "host.registerApp('Quenlet', function (props) {"
                  "  console.log('app ran', typeof props, 2.5, {a: [1, 'x']});"
                  "  setTimeout(function () { console.log('timer fired'); }, 20);"
                  "});") as host:
            host.stdout.wait_for(r"^bundle evaluated$")
            host.stdout.wait_for(r'^app ran undefined 2\.5 \{"a":\[1,"x"\]\}$')
            host.stdout.wait_for(r"^timer fired$")
            code, seconds = host.terminate()
            self.assertEqual(code, 0)
            self.assertLess(seconds, 5)

    def test_script_errors_are_logged_and_the_process_stays_up_until_SIGTERM(self):
        cases = {
            "another name": ("host.registerApp('Other', function () {});",
                             r'No script application is registered as "Quenlet" \(registered: "Other"\)'),
            "a throwing bundle": ("function explode() { throw new Error('bundle exploded'); }\nexplode();",
                                  r"Script error while running the bundle: Error: bundle exploded"),
            "a syntax error": ("host.registerApp('Quenlet', function ( {",
                               r"Script error while compiling the bundle: SyntaxError"),
            "a throwing app": ("host.registerApp('Quenlet', function () { null.x; });",
                               r'Script error while running the application "Quenlet": TypeError'),
        }
        for name, (source, logged) in cases.items():
            with self.subTest(name), Host(source) as host:
                host.stderr.wait_for(logged)
                time.sleep(0.3)
                self.assertTrue(host.alive(), "the host keeps running after a script error")
                code, seconds = host.terminate()
                self.assertEqual(code, 0)
                self.assertLess(seconds, 5)

    def test_the_stack_of_a_script_error_is_logged(self):
        with Host("host.registerApp('Quenlet', function () { (function inner() { throw new Error('deep'); })(); });") as host:
            host.stderr.wait_for(r"Error: deep")
            host.stderr.wait_for(r"at inner")
            host.terminate()

    def test_a_missing_bundle_is_a_fatal_error_that_says_where_it_looked(self):
        with Host(source=None) as host:
            code = host.wait_exit()
            self.assertEqual(code, 66)
            host.stderr.wait_for(r"no script bundle found; looked at .*main\.jsbundle")

    def test_command_line(self):
        out = subprocess.run([QUENLET_BIN, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        self.assertRegex(out.stdout, r"^quenlet \d+\.\d+\.\d+ \(build .+\)")
        out = subprocess.run([QUENLET_BIN, "--help"], capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        self.assertIn("usage: quenlet [--open-url URL [--source-application ID]]", out.stdout)
        for bad in (["--bogus"], ["--open-url"], ["--source-application", "x"]):
            out = subprocess.run([QUENLET_BIN] + bad, capture_output=True, text=True, timeout=10)
            self.assertEqual(out.returncode, 2, bad)
            self.assertIn("usage: quenlet", out.stderr)

    def test_a_launch_url_does_not_disturb_the_application(self):
        with Host("host.registerApp('Quenlet', function () { console.log('up'); });",
                  args=["--open-url", "quenlet-signin://cb?code=1", "--source-application", "org.example"],
                  env={"QUENLET_SIGNIN_SCHEME": "quenlet-signin"}) as host:
            host.stdout.wait_for(r"^up$")
            self.assertEqual(host.terminate()[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
