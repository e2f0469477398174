"""The text codec that bundles start with (examples/base64text.js), run in the built host: its results against
Python's own UTF-8 and Base64, its errors, and a text echo that carries megabytes through a loopback socket."""
import base64
import json
import os
import random
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Host  # noqa: E402
from test_example import example, receive  # noqa: E402

# Runs `body` (script that sets `results`) after the codec, and prints the results as pure-ASCII JSON.
RUNNER = """
host.registerApp("Quenlet", function () {
  var results = [];
  function outcome(f) {
    try { return {value: f()}; } catch (e) { return {error: e.name}; }
  }
  %s
  console.log("RESULTS " + Duktape.enc("jc", results));
});
"""


def run_codec(script, **inputs):
    """Runs `script` in a bundle that starts with the codec, with each input as a global; answers its results."""
    globals_ = "".join("var %s = %s;\n" % (name, json.dumps(value)) for name, value in inputs.items())
    with Host(example("base64text.js") + globals_ + RUNNER % script) as host:
        line = host.stdout.wait_for(r"^RESULTS ", timeout=60)[0]
        host.terminate()
        return json.loads(line[len("RESULTS "):])


def b64(data):
    return base64.b64encode(data).decode("ascii")


def random_text(rng, length):
    """Text of ASCII, accented letters, Chinese and emoji, the way script texts look."""
    pools = ["abcdefghij klmnop\n", "\u00e4\u00f6\u00fc\u00df\u00e9\u00e8", "\u4e16\u754c\u4f60\u597d",
             "\U0001F44B\U0001F600\U00010000\U0010FFFF"]
    return "".join(rng.choice(rng.choice(pools)) for _ in range(length))


class Base64TextCodec(unittest.TestCase):
    def test_text_comes_out_as_base64_of_its_utf8_and_back_the_same(self):
        texts = {
            "empty": "",
            "ASCII, every padding": "a", "ab": "ab", "abc": "abc", "abcd": "abcd",
            "controls and NUL": "\x00\x01\x1f\x7f\n",
            "two- and three-byte edges": "\u0080\u07ff\u0800\uffff",
            "non-BMP edges": "\U00010000\U0010FFFF",
            "greeting": "Gr\u00fc\u00dfe \U0001F44B\n",
            "a leading BOM stays": "\ufeffBOM",
            "U+FFFD as text": "\ufffd",
            "long mixed text": random_text(random.Random(1), 200000),
        }
        results = run_codec("""
          TEXTS.forEach(function (text) {
            var encoded = outcome(function () { return Base64Text.encode(text); });
            results.push({encoded: encoded,
                          decoded: outcome(function () { return Base64Text.decode(encoded.value); })});
          });""", TEXTS=list(texts.values()))
        for (name, text), result in zip(texts.items(), results):
            with self.subTest(name):
                self.assertEqual(result["encoded"], {"value": b64(text.encode("utf-8"))})
                self.assertEqual(result["decoded"], {"value": text})

    def test_bytes_come_out_as_their_base64_and_back_the_same(self):
        rng = random.Random(2)
        samples = {
            "empty": b"", "one": b"\x00", "two": b"\xff\x80", "three": b"\x7f\x80\xc3", "four": b"abc\xe9",
            "every byte value": bytes(range(256)),
            "ASCII only": b"plain text kept as bytes\n" * 100,
            "random bytes": bytes(rng.randrange(256) for _ in range(100000)),
        }
        results = run_codec("""
          BINARY.forEach(function (bytes) {
            var base64 = outcome(function () { return Base64Text.fromBytes(bytes); });
            results.push({base64: base64, bytes: outcome(function () { return Base64Text.toBytes(base64.value); })});
          });""", BINARY=[data.decode("latin-1") for data in samples.values()])
        for (name, data), result in zip(samples.items(), results):
            with self.subTest(name):
                self.assertEqual(result["base64"], {"value": b64(data)})
                self.assertEqual(result["bytes"], {"value": data.decode("latin-1")})

    def test_what_utf8_and_base64_cannot_carry_throws(self):
        lone_surrogates = ["a\ud800", "\udc00b", "\udc00\ud800", "text ending in half a pair \ud83d",
                           "\ud83d in front"]
        not_utf8 = {
            "a character cut short": "e4b8",
            "a four-byte one cut short after text": "41f09f91",
            "a lone continuation byte": "80",
            "an overlong slash": "c0af",
            "an overlong NUL": "e08080",
            "a surrogate's UTF-8": "eda080",
            "above U+10FFFF": "f4908080",
            "a byte UTF-8 never uses": "ff",
        }
        for hex_bytes in not_utf8.values():  # the table itself: none of these is UTF-8
            self.assertRaises(UnicodeDecodeError, bytes.fromhex(hex_bytes).decode, "utf-8")
        results = run_codec("""
          LONE.forEach(function (text) { results.push(outcome(function () { return Base64Text.encode(text); })); });
          NOT_UTF8.forEach(function (base64) {
            results.push(outcome(function () { return Base64Text.decode(base64); }));
          });
          // A failed decode leaves nothing behind for the next one.
          results.push(outcome(function () { return Base64Text.decode(CUT); }));
          results.push(outcome(function () { return Base64Text.decode(WHOLE); }));
          results.push(outcome(function () { return Base64Text.decode("not Base64!"); }));
          results.push(outcome(function () { return Base64Text.toBytes("not Base64!"); }));
          results.push(outcome(function () { return Base64Text.fromBytes("\\u0100"); }));""",
                             LONE=lone_surrogates, NOT_UTF8=[b64(bytes.fromhex(h)) for h in not_utf8.values()],
                             CUT=b64(b"\xe4\xb8"), WHOLE=b64("\u4e16".encode()))
        expected = ([("lone surrogate %r" % text, {"error": "URIError"}) for text in lone_surrogates]
                    + [(name, {"error": "URIError"}) for name in not_utf8]
                    + [("cut, then whole", {"error": "URIError"}), ("whole after a cut", {"value": "\u4e16"}),
                       ("decode of text that is not Base64", {"error": "TypeError"}),
                       ("toBytes of text that is not Base64", {"error": "TypeError"}),
                       ("fromBytes of a character above 255", {"error": "RangeError"})])
        self.assertEqual(len(results), len(expected))
        for (name, want), got in zip(expected, results):
            with self.subTest(name):
                self.assertEqual(got, want)


# A text echo of one's own: each client's bytes are read as UTF-8 text (a streaming decoder keeps a character
# cut at the end of a block for the next one), and that text goes back through the codec.
TEXT_ECHO = """
var Tcp = host.modules.TcpSockets, events = host.events("TcpSockets"), readers = {};
events.on("connect", function (e) { console.log("listening " + e.address.port); });
events.on("connection", function (e) {
  readers[e.info.id] = new TextDecoder("utf-8", {fatal: true, ignoreBOM: true});
});
events.on("data", function (e) {
  var text = readers[e.id].decode(Duktape.dec("base64", e.data), {stream: true});
  if (text) { Tcp.write(e.id, Base64Text.encode(text), null); }
});
events.on("close", function (e) { delete readers[e.id]; console.log("closed " + e.id); });
host.registerApp("Quenlet", function () { Tcp.listen(1, "127.0.0.1", 0); });
"""


class TextEcho(unittest.TestCase):
    def test_megabytes_of_text_go_through_the_codec_and_come_back_intact(self):
        rng = random.Random(3)
        payload = random_text(rng, 1700000).encode("utf-8")
        self.assertGreater(len(payload), 4000000)
        with Host(example("base64text.js") + TEXT_ECHO) as host:
            port = int(host.stdout.wait_for(r"^listening \d+$")[0].split()[1])
            with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
                def send():
                    offset = 0
                    while offset < len(payload):  # pieces of any size, most of them cutting a character
                        size = rng.randrange(1, 100000)
                        client.sendall(payload[offset:offset + size])
                        offset += size

                sender = threading.Thread(target=send, daemon=True)
                started = time.monotonic()
                sender.start()
                echoed = receive(client, len(payload), timeout=120)
                sender.join(10)
                self.assertEqual(len(echoed), len(payload), "after %.1fs" % (time.monotonic() - started))
                self.assertTrue(echoed == payload, "the text came back changed")
            host.stdout.wait_for(r"^closed 5000$")
            self.assertEqual(host.terminate()[0], 0)
            self.assertEqual(host.stderr.matching(r"\[error\]|\[warn\]"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
