// A TCP echo server as a bundle of your own: it listens on the loopback address, greets each client, logs
// what it receives as text and sends every block back unchanged. Run it as the host's bundle:
//
//   mkdir -p ~/echo && cp examples/tcp_echo.js ~/echo/main.jsbundle
//   QUENLET_RESOURCES=~/echo ./build/quenlet
//
// then, in another terminal, `nc 127.0.0.1 PORT` with the port it prints. Ctrl-C stops the host.
var Tcp = host.modules.TcpSockets;
var events = host.events("TcpSockets");
var SERVER = 1;  // identifiers of your own sockets are yours to choose; accepted ones are numbered from 5000
var PORT = 0;    // 0: the system picks a free port, printed below

// Text <-> the Base64 that TcpSockets reads and writes, for any Unicode text: the text's UTF-8 bytes as a
// "binary string" (one character per byte) by encodeURIComponent/unescape, then Base64 of those bytes.
var Base64Text = (function () {
  var ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  function fromBytes(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i += 3) {
      var n = (bytes.charCodeAt(i) << 16) | ((bytes.charCodeAt(i + 1) || 0) << 8) | (bytes.charCodeAt(i + 2) || 0);
      out += ALPHABET.charAt(n >> 18) + ALPHABET.charAt((n >> 12) & 63) +
             (i + 1 < bytes.length ? ALPHABET.charAt((n >> 6) & 63) : "=") +
             (i + 2 < bytes.length ? ALPHABET.charAt(n & 63) : "=");
    }
    return out;
  }
  function toBytes(base64) {
    var out = "", bits = 0, count = 0;
    for (var i = 0; i < base64.length; i++) {
      var v = ALPHABET.indexOf(base64.charAt(i));
      if (v < 0) { continue; }  // "=" padding
      bits = (bits << 6) | v;
      count += 6;
      if (count >= 8) {
        count -= 8;
        out += String.fromCharCode((bits >> count) & 255);
      }
    }
    return out;
  }
  return {
    // Throws URIError for a lone surrogate, which has no UTF-8 form.
    encode: function (text) { return fromBytes(unescape(encodeURIComponent(text))); },
    // Throws URIError when the bytes are not whole UTF-8 (a block may end inside a character).
    decode: function (base64) { return decodeURIComponent(escape(toBytes(base64))); }
  };
})();

events.on("connect", function (e) {
  // A successful listen is reported as "connect"; its address carries the port that was chosen.
  if (e.id === SERVER) { console.log("echo: listening on " + e.address.address + " port " + e.address.port); }
});
events.on("connection", function (e) {
  console.log("echo: client " + e.info.id + " from " + e.info.address.address + ":" + e.info.address.port);
  Tcp.write(e.info.id, Base64Text.encode("welcome, client " + e.info.id + " \u2713\n"), null);
});
events.on("data", function (e) {
  var text;
  try {
    text = JSON.stringify(Base64Text.decode(e.data));
  } catch (notWholeUtf8) {
    text = "(a block that is not whole UTF-8)";
  }
  console.log("echo: client " + e.id + " sent " + text);
  Tcp.write(e.id, e.data, null);  // the Base64 text as it came: the same bytes go back
});
events.on("close", function (e) {
  console.log("echo: " + (e.id === SERVER ? "server" : "client " + e.id) + " closed" +
              (e.hadError ? " after an error" : ""));
});
events.on("error", function (e) { console.log("echo: error on " + e.id + ": " + e.error); });

host.registerApp("Quenlet", function () {
  Tcp.listen(SERVER, "127.0.0.1", PORT);
});
