"""Loopback peers and event reading for the TCP script tests."""
import json
import os
import socket
import subprocess
import tempfile
import threading

# Subscribes to every TcpSockets event and prints each as one line: EV {"event": name, "body": body}.
EVENT_LOGGER = r"""
var T = host.modules.TcpSockets;
function logEvent(name, body) { console.log('EV ' + JSON.stringify({ event: name, body: body })); }
var tcpEvents = host.events('TcpSockets');
['connect', 'connection', 'data', 'close', 'error'].forEach(function (name) {
  tcpEvents.on(name, function (body) { logEvent(name, body); });
});
"""


def events(host, name=None):
    """The events printed so far, in order (of one name when given)."""
    out = []
    for line in host.stdout.matching(r"^EV "):
        event = json.loads(line[3:])
        if name is None or event["event"] == name:
            out.append(event)
    return out


def wait_events(host, name, count=1, timeout=15.0, where=None):
    """Waits until `count` events of `name` (matching `where`, a predicate on the body) were printed."""
    import time
    deadline = time.monotonic() + timeout
    while True:
        found = [e for e in events(host, name) if where is None or where(e["body"])]
        if len(found) >= count:
            return found
        if time.monotonic() > deadline or not host.alive():
            raise AssertionError("wanted %d %r events, got %d; all events:\n%s\nstderr:\n%s" % (
                count, name, len(found), "\n".join(json.dumps(e) for e in events(host)),
                "\n".join(host.stderr.lines[-20:])))
        time.sleep(0.02)


def listener(host="127.0.0.1", family=socket.AF_INET, backlog=16, receive_buffer=None):
    """A listening loopback socket; `receive_buffer` sets SO_RCVBUF, which accepted sockets inherit."""
    s = socket.socket(family)
    s.settimeout(20)
    if receive_buffer is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.bind((host, 0))
    s.listen(backlog)
    return s


def serve_each(sock, handle):
    """Accepts on the listening `sock` until it is closed, and runs `handle(peer)` for each connection on a thread
    of its own."""

    def serve():
        while True:
            try:
                peer, _ = sock.accept()
            except OSError:
                return
            threading.Thread(target=handle, args=(peer,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


def read_to_end_while_talking(peer, message, interval, chunk=1 << 16, pause=0.0, head_start=0.0, timeout=30):
    """Reads `peer` until its end of stream while sending `message` every `interval` seconds, as a peer that
    keeps talking would; `pause` after each read of up to `chunk` bytes paces the reading. Answers the bytes
    read and how the stream ended: "eof", or the error that ended it."""
    import time
    received, ending = bytearray(), None
    stop = threading.Event()

    def talk():
        while not stop.is_set():
            try:
                peer.send(message)
            except OSError:
                return
            stop.wait(interval)
    talker = threading.Thread(target=talk, daemon=True)
    talker.start()
    time.sleep(head_start)
    peer.settimeout(timeout)
    try:
        while True:
            data = peer.recv(chunk)
            if not data:
                ending = "eof"
                break
            received += data
            time.sleep(pause)
    except OSError as e:
        ending = repr(e)
    stop.set()
    talker.join()
    return received, ending


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def recv_exactly(sock, count, timeout=60.0):
    sock.settimeout(timeout)
    chunks, got = [], 0
    while got < count:
        chunk = sock.recv(min(1 << 16, count - got))
        if not chunk:
            raise AssertionError("peer closed after %d of %d bytes" % (got, count))
        chunks.append(chunk)
        got += len(chunk)
    return b"".join(chunks)


class Certificates:
    """A test CA, a server certificate it issued for localhost and 127.0.0.1, and a self-signed one."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="quenlet-certs-")
        d = self.dir

        def run(*args):
            subprocess.run(["openssl"] + list(args), check=True, capture_output=True, cwd=d)

        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Quenlet Test CA")
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=localhost")
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "self.key", "-out", "self.pem", "-days", "2",
            "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self.ca = os.path.join(d, "ca.pem")
        self.server = (os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
        self.self_signed = (os.path.join(d, "self.pem"), os.path.join(d, "self.key"))


class TlsEchoServer:
    """A TLS server on 127.0.0.1 that echoes each connection's bytes until the peer closes."""

    def __init__(self, cert_and_key):
        import ssl
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(*cert_and_key)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.handshake_errors = []
        serve_each(self.listener, self._echo)

    def _echo(self, raw):
        raw.settimeout(20)
        try:
            with self.context.wrap_socket(raw, server_side=True) as tls:
                while True:
                    data = tls.recv(65536)
                    if not data:
                        return
                    tls.sendall(data)
        except Exception as e:  # a rejected handshake ends here
            self.handshake_errors.append(repr(e))

    def close(self):
        self.listener.close()


def host_under(prefix, source, env=None):
    """A Host whose quenlet runs under `prefix` (such as prlimit or `ip netns exec`), which must exec it."""
    import harness
    real = os.path.abspath(harness.QUENLET_BIN)
    fd, wrapper = tempfile.mkstemp(prefix="quenlet-under-", suffix=".sh")
    with os.fdopen(fd, "w") as f:
        f.write("#!/bin/sh\nexec %s %s \"$@\"\n" % (" ".join(prefix), real))
    os.chmod(wrapper, 0o755)
    saved = harness.QUENLET_BIN
    harness.QUENLET_BIN = wrapper
    try:
        return harness.Host(source, env=env)
    finally:
        harness.QUENLET_BIN = saved


# A name server for a namespace's loopback: it takes every query, says "query" for each, and never answers, or,
# given "nxdomain" as its argument, answers each that the name does not exist.
FAKE_DNS = r"""
import socket, sys
nxdomain = sys.argv[1:] == ["nxdomain"]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
print("ready", flush=True)
while True:
    query, peer = s.recvfrom(4096)
    print("query", flush=True)
    if nxdomain and len(query) > 12:
        end = query.index(b"\0", 12) + 5  # the question: its name, type and class
        s.sendto(query[:2] + b"\x81\x83\x00\x01\x00\x00\x00\x00\x00\x00" + query[12:end], peer)
"""


def silent_resolver(attempts):
    """The resolv.conf of a namespace whose names are asked of a FakeNameServer, 5 s per attempt."""
    return "nameserver 127.0.0.1\noptions timeout:5 attempts:%d\n" % attempts


class FakeNameServer:
    """FAKE_DNS running in namespace `ns` while the block runs, silent or answering NXDOMAIN; `next_line` gives
    its "query" lines one by one, `queries` counts them."""

    def __init__(self, ns, nxdomain=False):
        import sys
        self.proc = subprocess.Popen(ns.prefix() + [sys.executable, "-c", FAKE_DNS] + (["nxdomain"] if nxdomain else []),
                                     stdout=subprocess.PIPE, text=True)
        self._lines = []
        self._read = 0
        self._cond = threading.Condition()
        self._reader = None

    def _collect(self):
        for line in self.proc.stdout:
            with self._cond:
                self._lines.append(line.strip())
                self._cond.notify_all()

    def __enter__(self):
        if self.proc.stdout.readline().strip() != "ready":
            self.__exit__()
            raise AssertionError("the fake name server did not start")
        self._reader = threading.Thread(target=self._collect, daemon=True)
        self._reader.start()
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()
        if self._reader is not None:
            self._reader.join(5)
        self.proc.stdout.close()

    def next_line(self, timeout=30):
        with self._cond:
            if not self._cond.wait_for(lambda: len(self._lines) > self._read, timeout):
                return None
            self._read += 1
            return self._lines[self._read - 1]

    def queries(self):
        with self._cond:
            return self._lines.count("query")


class SilentNameServer(FakeNameServer):
    """A FakeNameServer that never answers."""

    def __init__(self, ns):
        super().__init__(ns)


class Namespace:
    """A network namespace of the test's own with loopback up; IPv6 off when asked. `resolv_conf` and `hosts`,
    when given, are what /etc/resolv.conf and /etc/hosts hold for the programs run in it (`prefix`). Raises
    unittest.SkipTest where namespaces cannot be made; always deleted on exit."""

    def __init__(self, ipv6=True, resolv_conf=None, hosts=None):
        self.name = "quenlet-%d-%d" % (os.getpid(), id(self) % 100000)
        self.ipv6 = ipv6
        self.resolv_conf = resolv_conf
        self.hosts = hosts
        self.etc = os.path.join("/etc/netns", self.name)

    def run(self, *args):
        return subprocess.run(["ip", "netns", "exec", self.name] + list(args), capture_output=True, text=True)

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def __enter__(self):
        import unittest
        made = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True)
        if made.returncode != 0:
            raise unittest.SkipTest("cannot make a network namespace: " + made.stderr.strip())
        try:
            steps = [["ip", "link", "set", "lo", "up"]]
            if not self.ipv6:
                steps.append(["sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"])
                steps.append(["sysctl", "-q", "-w", "net.ipv6.conf.lo.disable_ipv6=1"])
            for step in steps:
                done = self.run(*step)
                if done.returncode != 0:
                    raise unittest.SkipTest("cannot set the namespace up (%s): %s" % (" ".join(step), done.stderr))
            for name, text in (("resolv.conf", self.resolv_conf), ("hosts", self.hosts)):
                if text is not None:
                    os.makedirs(self.etc, exist_ok=True)
                    with open(os.path.join(self.etc, name), "w") as f:
                        f.write(text)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        import shutil
        shutil.rmtree(self.etc, ignore_errors=True)
        subprocess.run(["ip", "netns", "delete", self.name], capture_output=True)
