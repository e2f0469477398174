"""The script drives TCP sockets through TcpSockets; loopback peers on the other side."""
import base64
import json
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from tcp_support import (EVENT_LOGGER, Certificates, TlsEchoServer, events, free_port, recv_exactly,  # noqa: E402
                         wait_events)

ECHO_SERVER = EVENT_LOGGER + r"""
tcpEvents.on('data', function (e) { T.write(e.id, e.data, null); });
host.registerApp('Quenlet', function () { T.listen(1, '0.0.0.0', 0); });
"""


def connect_peer(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class ListeningAndEcho(unittest.TestCase):
    def test_listen_accept_echo_and_peer_close(self):
        with Host(ECHO_SERVER) as host:
            connect = wait_events(host, "connect")[0]["body"]
            self.assertEqual(connect["id"], 1)
            self.assertEqual(connect["address"]["address"], "127.0.0.1")
            self.assertEqual(connect["address"]["family"], "IPv6", "listening on 127.0.0.1 and ::1")
            port = connect["address"]["port"]
            self.assertGreater(port, 0)

            peers = []
            for n in range(3):
                peers.append(connect_peer(port))
                wait_events(host, "connection", n + 1)
            accepted = [e["body"] for e in events(host, "connection")]
            self.assertEqual([b["info"]["id"] for b in accepted], [5000, 5001, 5002])
            self.assertTrue(all(b["id"] == 1 for b in accepted))
            self.assertTrue(all(b["info"]["address"]["address"] == "127.0.0.1" for b in accepted))
            self.assertEqual([b["info"]["address"]["port"] for b in accepted], [p.getsockname()[1] for p in peers])

            for n, peer in enumerate(peers):
                message = ("peer %d: \u00e9\u4e2d\x00\xff" % n).encode("utf-8") * 50
                peer.sendall(message)
                self.assertEqual(recv_exactly(peer, len(message)), message)

            peers[1].close()
            close = wait_events(host, "close", where=lambda b: b["id"] == 5001)[0]["body"]
            self.assertIs(close["hadError"], False)
            time.sleep(0.2)
            self.assertEqual(events(host, "error"), [])
            for p in (peers[0], peers[2]):
                p.sendall(b"still here")
                self.assertEqual(recv_exactly(p, 10), b"still here")
                p.close()
            wait_events(host, "close", 3)
            self.assertEqual(host.terminate()[0], 0)

    def test_listen_with_an_empty_null_or_absent_host_accepts_on_all_addresses(self):
        for host_argument in ("''", "null", "undefined"):
            script = EVENT_LOGGER + "host.registerApp('Quenlet', function () { T.listen(3, %s, 0); });" % host_argument
            with self.subTest(host_argument), Host(script) as host:
                address = wait_events(host, "connect")[0]["body"]["address"]
                self.assertEqual(address["address"], "0.0.0.0")
                # Beyond the loopback addresses that "0.0.0.0" stands for, and in both families.
                for where in ("127.0.0.1", "127.0.0.2", "::1"):
                    with socket.create_connection((where, address["port"]), timeout=10):
                        pass
                wait_events(host, "connection", count=3)

    def test_a_peer_reset_mid_stream_ends_only_its_own_socket(self):
        with Host(ECHO_SERVER) as host:
            port = wait_events(host, "connect")[0]["body"]["address"]["port"]
            peers = [connect_peer(port) for _ in range(3)]
            wait_events(host, "connection", 3)
            peers[1].sendall(b"x" * 1000)
            recv_exactly(peers[1], 1000)
            peers[1].setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            peers[1].close()
            error = wait_events(host, "error")[0]["body"]
            self.assertEqual(error["id"], 5001)
            self.assertTrue(error["error"])
            close = wait_events(host, "close")[0]["body"]
            self.assertEqual(close, {"id": 5001, "hadError": True})
            self.assertLess(events(host).index(wait_events(host, "error")[0]), events(host).index(wait_events(host, "close")[0]))
            for p in (peers[0], peers[2]):
                p.sendall(b"fine")
                self.assertEqual(recv_exactly(p, 4), b"fine")
                p.close()
            wait_events(host, "close", 3)
            self.assertEqual(len(events(host, "error")), 1)


class Failures(unittest.TestCase):
    def test_connect_to_a_closed_port_gives_error_then_close_with_an_error(self):
        port = free_port()
        with Host(EVENT_LOGGER + "host.registerApp('Quenlet', function () { T.connect(4, '127.0.0.1', %d, null); });"
                  % port) as host:
            close = wait_events(host, "close")[0]["body"]
            self.assertEqual(close, {"id": 4, "hadError": True})
            names = [e["event"] for e in events(host)]
            self.assertEqual(names, ["error", "close"])
            self.assertEqual(events(host, "error")[0]["body"]["id"], 4)
            self.assertTrue(events(host, "error")[0]["body"]["error"])

    def test_unknown_ids_already_connected_and_empty_host(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        source = EVENT_LOGGER + r"""
        host.registerApp('Quenlet', function () {
          T.write(7, 'aGk=', function () { console.log('write 7 called back'); });
          T.end(7);
          T.destroy(7);
          T.connect(8, '127.0.0.1', %d, null);
          tcpEvents.on('connect', function (e) {
            if (e.id === 8) { T.connect(8, '127.0.0.1', %d, null); T.connect(9, '', %d, { useSSL: 'yes' }); }
          });
        });""" % (port, port, port)
        with Host(source) as host:
            conn, _ = listener.accept()
            errors = wait_events(host, "error", 5)
            bodies = [e["body"] for e in errors]
            self.assertEqual(bodies[:3], [{"id": 7, "error": "no client found with id 7"}] * 3)
            self.assertEqual(bodies[3], {"id": 8, "error": "this client's socket is already connected"})
            self.assertEqual(bodies[4]["id"], 9)
            self.assertTrue(bodies[4]["error"])
            host.stderr.wait_for(r"---startTLS---")
            time.sleep(0.3)
            self.assertEqual(events(host, "close"), [], "a connect refused at once never closes")
            self.assertEqual(host.stdout.matching("write 7 called back"), [])
            conn.sendall(b"first connection goes on")
            data = wait_events(host, "data")[0]["body"]
            self.assertEqual(data["id"], 8)
            self.assertEqual(base64.b64decode(data["data"]), b"first connection goes on")
            conn.close()
            listener.close()

    def test_events_without_a_listener_are_dropped_and_sockets_keep_running(self):
        port = free_port()
        source = r"""
        var T = host.modules.TcpSockets;
        host.registerApp('Quenlet', function () {
          T.listen(1, '127.0.0.1', %d);
          setTimeout(function () {
            host.events('TcpSockets').on('data', function (e) {
              console.log('late data ' + e.id);
              T.write(e.id, e.data, null);
            });
            console.log('listening now');
          }, 700);
        });""" % port
        with Host(source) as host:
            host.stderr.wait_for(r"Sending `connect` with no listeners registered")
            peer = connect_peer(port)
            host.stderr.wait_for(r"Sending `connection` with no listeners registered")
            host.stdout.wait_for(r"^listening now$")
            peer.sendall(b"ping")
            self.assertEqual(recv_exactly(peer, 4), b"ping")
            host.stdout.wait_for(r"^late data 5000$")
            peer.close()

    def test_shutting_the_host_down_closes_every_socket_and_sends_no_close(self):
        with Host(ECHO_SERVER) as host:
            port = wait_events(host, "connect")[0]["body"]["address"]["port"]
            peers = [connect_peer(port) for _ in range(2)]
            wait_events(host, "connection", 2)
            self.assertEqual(host.terminate()[0], 0)
            for p in peers:
                p.settimeout(5)
                self.assertEqual(p.recv(10), b"", "the peer sees its connection end")
            self.assertEqual(events(host, "close"), [])


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()

    def run_client(self, server, hostname):
        source = EVENT_LOGGER + r"""
        host.registerApp('Quenlet', function () {
          T.connect(20, '%s', %d, { useSSL: 'yes' });
          T.write(20, 'c2VjcmV0IG92ZXIgVExT', function () { console.log('write done'); });
        });""" % (hostname, server.port)
        return Host(source, env={"SSL_CERT_FILE": self.certs.ca, "SSL_CERT_DIR": self.certs.dir})

    def test_a_server_the_trust_store_accepts_exchanges_data(self):
        server = TlsEchoServer(self.certs.server)
        for hostname in ("localhost", "127.0.0.1"):
            with self.subTest(hostname), self.run_client(server, hostname) as host:
                wait_events(host, "connect")
                data = wait_events(host, "data")[0]["body"]
                self.assertEqual(base64.b64decode(data["data"]), b"secret over TLS")
                host.stdout.wait_for(r"^write done$")
                self.assertEqual(events(host, "error"), [])
                host.stderr.wait_for(r"---startTLS---")
        server.close()

    def test_a_self_signed_server_is_rejected_with_a_readable_reason(self):
        server = TlsEchoServer(self.certs.self_signed)
        with self.run_client(server, "localhost") as host:
            close = wait_events(host, "close")[0]["body"]
            self.assertEqual(close, {"id": 20, "hadError": True})
            error = events(host, "error")[0]["body"]
            self.assertEqual(error["id"], 20)
            self.assertRegex(error["error"], r"(?i)certificate")
            self.assertEqual(events(host, "data"), [])
            self.assertEqual(host.stdout.matching("write done"), [])
        server.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
