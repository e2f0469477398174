"""The host process: launch, the script application, errors, command line and shutdown."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUNDLES, Host, QUENLET_BIN, rss_kib  # noqa: E402


# The line under a syntax error in the bundle that says which language the engine reads.
ES51_HINT = r"^    the engine reads ES5\.1: no let/const, arrow functions, classes or template literals$"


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
                self.assertEqual(host.stderr.matching(r"duk_\w+\.c:"), [], "no frame of the engine's own sources")

    def test_a_failed_bundle_names_its_line_and_the_missing_application_is_said_to_follow_from_it(self):
        frame = r"^    at .*/resources/main\.jsbundle:2\)"
        cases = {
            "a syntax error": ("var a = 1;\nhost.registerApp('Quenlet', function ( {\n",
                               r"^\S.* Script error while compiling the bundle: SyntaxError: .*\(line 2\)$",
                               [frame, r"^    line 2: host\.registerApp\('Quenlet', function \( \{$", ES51_HINT]),
            "a throw before registering": ("var a = 1;\nthrow new Error('stopped early');\n"
                                           "host.registerApp('Quenlet', function () {});",
                                           r"^\S.* Script error while running the bundle: Error: stopped early$",
                                           [frame]),
        }
        for name, (source, first, between) in cases.items():
            with self.subTest(name), Host(source) as host:
                host.stderr.wait_for(r"No script application is registered")
                time.sleep(0.2)
                self.assertTrue(host.alive())
                self.assertEqual(host.terminate()[0], 0)
                lines = host.stderr.lines
                start = [i for i, l in enumerate(lines) if re.search(first, l)]
                self.assertEqual(len(start), 1, lines)
                # The error, then the bundle's line as its only frame (and for a syntax error that line's text and
                # the language the engine reads), then the consequence, nothing between.
                shown = lines[start[0] + 1:start[0] + 2 + len(between)]
                for line, pattern in zip(shown, between):
                    self.assertRegex(line, pattern)
                self.assertRegex(shown[-1], r'No script application is registered as "Quenlet", because the '
                                            r"bundle stopped at the error above before registering one")
                self.assertEqual(host.stderr.matching(r"duk_\w+\.c:|Script error while running the application"),
                                 [], lines)

    def test_the_first_mistakes_of_a_script_author_are_named_in_the_log(self):
        cases = {
            "let": ("var a = 1;\nlet b = 2;\n",
                    [r"Script error while compiling the bundle: SyntaxError: .*\(line 2\)$",
                     r"^    line 2: let b = 2;$", ES51_HINT]),
            "an arrow function": ("host.registerApp('Quenlet', () => {\n  console.log('up');\n});",
                                  [r"SyntaxError: empty expression not allowed \(line 1\)$",
                                   r"^    line 1: host\.registerApp\('Quenlet', \(\) => \{$", ES51_HINT]),
            "a template literal": ("var greeting = 'hi';\nvar s = `${greeting}`;",
                                   [r"SyntaxError: invalid token \(line 2\)$",
                                    r"^    line 2: var s = `\$\{greeting\}`;$", ES51_HINT]),
            "a module name the host lacks": (
                "host.registerApp('Quenlet', function () { host.modules.TcpSocket.connect(1, '127.0.0.1', 1); });",
                [r"Script error while running the application \"Quenlet\": ReferenceError: host\.modules has no module "
                 r"'TcpSocket'; the modules are: Des, PingWrapper, Rating, TcpSockets$"]),
            "a misspelt event": (
                "host.registerApp('Quenlet', function () { host.events('TcpSockets').on('dta', function () {}); });",
                [r"`dta` is not a supported event of TcpSockets \(its events: connect, connection, data, close, "
                 r"error\)\.$"]),
        }
        for name, (source, logged) in cases.items():
            with self.subTest(name), Host(source) as host:
                for pattern in logged:
                    host.stderr.wait_for(pattern)
                self.assertTrue(host.alive())
                self.assertEqual(host.terminate()[0], 0)

    def test_timers_hand_the_arguments_after_the_delay_to_their_function(self):
        with Host("host.registerApp('Quenlet', function () {"
                  "  setTimeout(function (a, b) { console.log('timeout ' + arguments.length + ' ' + a + ' ' + b); },"
                  "             20, 'A', 'B');"
                  "  var n = 0, o = {k: 1};"
                  "  var iv = setInterval(function (x, obj) {"
                  "    console.log('interval ' + x + ' ' + (obj === o));"
                  "    if (++n === 3) { clearInterval(iv); }"
                  "  }, 10, 7, o);"
                  "  setTimeout(function () { console.log('none ' + arguments.length); }, 20);"
                  "});") as host:
            host.stdout.wait_for(r"^timeout 2 A B$")
            host.stdout.wait_for(r"^none 0$")
            host.stdout.wait_for(r"^interval 7 true$", count=3)
            time.sleep(0.1)
            self.assertEqual(len(host.stdout.matching(r"^interval")), 3)
            self.assertEqual(host.terminate()[0], 0)

    def test_the_stack_of_a_script_error_is_logged(self):
        with Host("host.registerApp('Quenlet', function () { (function inner() { throw new Error('deep'); })(); });") as host:
            host.stderr.wait_for(r"Error: deep")
            host.stderr.wait_for(r"at inner")
            host.terminate()

    def test_a_missing_or_unreadable_bundle_is_a_fatal_error_that_says_where_and_why(self):
        def missing(path):
            pass

        def directory(path):
            os.mkdir(path)

        def no_permission(path):
            with open(path, "w") as f:
                f.write("host.registerApp('Quenlet', function () { console.log('ran'); });")
            os.chmod(path, 0)

        cases = {
            "missing": (missing, r"fatal: no script bundle found; looked at .*/main\.jsbundle$"),
            "a directory": (directory, r"fatal: cannot read the script bundle .*/main\.jsbundle: Is a directory$"),
            "no read permission": (no_permission,
                                   r"fatal: cannot read the script bundle .*/main\.jsbundle: Permission denied$"),
        }
        for name, (make, logged) in cases.items():
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="quenlet-e2e-")
                try:
                    os.chmod(folder, 0o755)
                    make(os.path.join(folder, "main.jsbundle"))
                    command = [QUENLET_BIN]
                    if name == "no read permission" and os.geteuid() == 0:
                        # Root reads whatever the permission bits say; an unprivileged user does not.
                        command = unprivileged(QUENLET_BIN)
                        if command is None:
                            self.skipTest("cannot run the host as an unprivileged user (setpriv and user nobody)")
                    out = subprocess.run(command, capture_output=True, text=True, timeout=10, stdin=subprocess.DEVNULL,
                                         env=dict(os.environ, QUENLET_RESOURCES=folder,
                                                  QUENLET_DATA=os.path.join(folder, "data")))
                finally:
                    shutil.rmtree(folder, ignore_errors=True)
                self.assertEqual(out.returncode, 66, out.stderr)
                self.assertRegex(out.stderr.strip(), logged)
                self.assertEqual(out.stdout, "", "nothing of the script ran")

    def test_command_line(self):
        out = subprocess.run([QUENLET_BIN, "--version"], capture_output=True, text=True, timeout=10)
        self.assertEqual(out.returncode, 0)
        self.assertRegex(out.stdout, r"^quenlet \d+\.\d+\.\d+ \(build .+\)")
        # The build id is taken at build time: it names the commit checked out, also after a commit that
        # did not configure the build folder again. (An id given to CMake by hand has another form.)
        built = re.match(r"^quenlet (\S+) \(build \1\+([0-9a-f]{12})\)", out.stdout)
        head = git_head()
        if built and head:
            self.assertEqual(built.group(2), head, "--version names the commit checked out (a build after the "
                                                   "last commit is needed: make build)")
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


def git_head():
    """The commit checked out in the source folder, as the build names it; None outside a git checkout."""
    source = os.environ.get("QUENLET_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    if not shutil.which("git"):
        return None
    out = subprocess.run(["git", "rev-parse", "--short=12", "HEAD"], cwd=source, capture_output=True, text=True)
    return out.stdout.strip() if out.returncode == 0 else None


def unprivileged(binary):
    """A command that runs `binary` as user nobody, or None when this machine cannot."""
    if not shutil.which("setpriv"):
        return None
    command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", binary]
    try:
        check = subprocess.run(command + ["--version"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return command if check.returncode == 0 else None


class ScriptBoundary(unittest.TestCase):
    """Scripts that misbehave: throwing and refused arguments, numbers that become integers, a script that
    never returns."""

    def test_arguments_that_throw_give_the_script_its_error_and_memory_stays_flat(self):
        with open(os.path.join(BUNDLES, "throwing_arguments.js"), encoding="utf-8") as f:
            bundle = f.read()
        if os.environ.get("QUENLET_SANITIZED"):
            bundle = "var PER_BATCH = 250;\n" + bundle
        with Host(bundle) as host:
            samples = []
            for batch in range(1, 9):
                host.stdout.wait_for(r"^throwing: batch %d$" % batch, timeout=60)
                samples.append(rss_kib(host.proc.pid))
            done = host.stdout.wait_for(r"^throwing: done \d+$", timeout=30)[0]
            self.assertEqual(done, "throwing: done 0", "every throwing call got its own error")
            # 10,000 throwing calls per batch; a leak of even 1 KiB per call would show as ~10 MB a batch.
            # Under AddressSanitizer freed memory is held in quarantine, so RSS grows anyway; LeakSanitizer checks
            # the leak there instead, at the orderly exit below.
            if not os.environ.get("QUENLET_SANITIZED"):
                growth = samples[-1] - samples[2]
                self.assertLess(growth, 16 * 1024, "RSS by batch (KiB): %s" % samples)
            self.assertEqual(host.stderr.matching(r"review requested"), [], "no method ran with a bad argument")
            self.assertEqual(host.terminate()[0], 0)

    def test_cyclic_shared_and_sparse_arguments_are_refused_and_the_host_keeps_serving(self):
        with Host(bundle="refused_arguments.js") as host:
            host.stdout.wait_for(r"^refused: still serving ", timeout=60)
            lines = host.stdout.matching(r"^refused: ")
            self.assertIn("refused: cyclic TypeError: cyclic argument: an object contains itself", lines)
            self.assertIn("refused: self40 TypeError: cyclic argument: an object contains itself", lines)
            self.assertTrue([l for l in lines if l.startswith("refused: shared RangeError: argument too large")], lines)
            self.assertTrue([l for l in lines if l.startswith("refused: sparse RangeError: argument too large")], lines)
            for name, error in (("cyclic", "TypeError"), ("shared", "RangeError"), ("self40", "TypeError"),
                                ("sparse", "RangeError")):
                self.assertIn("refused: des %s %s" % (name, error), lines)
            self.assertEqual(host.stdout.matching(r"accepted|des success|des error"), [])
            self.assertEqual(host.terminate()[0], 0)

    def test_a_termination_signal_ends_a_script_that_never_returns(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), Host(bundle="spin.js") as host:
                host.stdout.wait_for(r"^spin: spinning$")
                time.sleep(0.2)
                start = time.monotonic()
                host.proc.send_signal(sig)
                code = host.wait_exit(timeout=10)
                seconds = time.monotonic() - start
                self.assertEqual(code, 0)
                # An orderly stop is given 2 s; then the process exits anyway.
                self.assertLess(seconds, 4.5)
                self.assertGreater(seconds, 1.5, "the orderly stop had its time first")
                host.stderr.wait_for(r"the orderly stop did not finish in time")

    def test_script_numbers_that_become_integers(self):
        with Host(bundle="numbers.js") as host:
            host.stdout.wait_for(r"^numbers: set$")
            lines = host.stdout.wait_for(r"^numbers: text 1500 \d+$", timeout=10)
            self.assertGreaterEqual(int(lines[0].split()[-1]), 1400, "a delay given as text is converted, not 0")
            timings = {}
            for line in host.stdout.wait_for(r"^numbers: \S+( \S+)? \d+$", count=8, timeout=5):
                name, ms = line[len("numbers: "):].rsplit(" ", 1)
                timings[name] = int(ms)
            for name in ("1e300", "2^62", "2^31", "-5", "NaN", "interval 1e300"):
                self.assertLess(timings[name], 1000, "%s counts as 1 ms: %s" % (name, timings))
            self.assertGreaterEqual(timings["object 300"], 250, timings)
            self.assertTrue(host.alive())
            self.assertEqual(host.terminate()[0], 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
