"""Runs the built quenlet binary on a script bundle and reads what it prints."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

QUENLET_BIN = os.environ.get("QUENLET_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "quenlet"))
BUNDLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bundles")


def status_kib(pid, field):
    """A size from /proc/PID/status (such as VmRSS or VmHWM), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def rss_kib(pid):
    """The resident size of process `pid` in KiB."""
    return status_kib(pid, "VmRSS")


class Stream:
    """Collects the lines of one pipe and lets a test wait for a line."""

    def __init__(self, pipe):
        self.lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def wait_for(self, pattern, timeout=10.0, count=1):
        """Waits until `count` lines match `pattern` (a regex); answers the matching lines."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [l for l in self.lines if regex.search(l)]
                if len(found) >= count:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._closed:
                    raise AssertionError("no line matching %r (wanted %d) within %.1fs; got:\n%s"
                                         % (pattern, count, timeout, "\n".join(self.lines[-40:])))
                self._cond.wait(remaining)

    def matching(self, pattern):
        regex = re.compile(pattern)
        with self._cond:
            return [l for l in self.lines if regex.search(l)]

    def join(self, timeout=5.0):
        self._thread.join(timeout)


class Host:
    """One quenlet process running `source` (or a bundle file from tests/e2e/bundles) as its shipped bundle."""

    def __init__(self, source=None, bundle=None, args=(), env=None):
        self.dir = tempfile.mkdtemp(prefix="quenlet-e2e-")
        resources = os.path.join(self.dir, "resources")
        os.makedirs(resources)
        if bundle is not None:
            with open(os.path.join(BUNDLES, bundle), encoding="utf-8") as f:
                source = f.read()
        if source is not None:
            with open(os.path.join(resources, "main.jsbundle"), "w", encoding="utf-8") as f:
                f.write(source)
        full_env = dict(os.environ)
        full_env["QUENLET_RESOURCES"] = resources
        full_env["QUENLET_DATA"] = os.path.join(self.dir, "data")
        full_env.update(env or {})
        self.proc = subprocess.Popen([QUENLET_BIN] + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=full_env)
        self.stdout = Stream(self.proc.stdout)
        self.stderr = Stream(self.proc.stderr)

    def alive(self):
        return self.proc.poll() is None

    def terminate(self, timeout=5.0):
        """Sends SIGTERM; answers (exit code, seconds it took)."""
        start = time.monotonic()
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("quenlet did not exit within %.1fs of SIGTERM" % timeout)
        self.stdout.join()
        self.stderr.join()
        return code, time.monotonic() - start

    def wait_exit(self, timeout=10.0):
        code = self.proc.wait(timeout)
        self.stdout.join()
        self.stderr.join()
        return code

    def close(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        self.stdout.join()
        self.stderr.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
