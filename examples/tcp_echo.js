// A TCP echo server as a bundle of your own: it listens on the loopback address, greets each client, logs
// what it receives as text and sends every block back unchanged. Run it as the host's bundle:
//
//   mkdir -p ~/echo && cat examples/base64text.js examples/tcp_echo.js > ~/echo/main.jsbundle
//   QUENLET_RESOURCES=~/echo ./build/quenlet
//
// then, in another terminal, `nc 127.0.0.1 PORT` with the port it prints. Ctrl-C stops the host.
var Tcp = host.modules.TcpSockets;
var events = host.events("TcpSockets");
var SERVER = 1;  // identifiers of your own sockets are yours to choose; accepted ones are numbered from 5000
var PORT = 0;    // 0: the system picks a free port, printed below

// Base64Text (text <-> Base64) comes from examples/base64text.js, which the bundle starts with.

// A block may end inside a character, so each client's bytes are read by a UTF-8 decoder of its own, which
// keeps a cut character until the rest of it comes ({stream: true}).
var readers = {};

events.on("connect", function (e) {
  // A successful listen is reported as "connect"; its address carries the port that was chosen.
  if (e.id === SERVER) { console.log("echo: listening on " + e.address.address + " port " + e.address.port); }
});
events.on("connection", function (e) {
  console.log("echo: client " + e.info.id + " from " + e.info.address.address + ":" + e.info.address.port);
  readers[e.info.id] = new TextDecoder("utf-8", {fatal: true});
  Tcp.write(e.info.id, Base64Text.encode("welcome, client " + e.info.id + " \u2713\n"), null);
});
events.on("data", function (e) {
  var text;
  try {
    text = JSON.stringify(readers[e.id].decode(Duktape.dec("base64", e.data), {stream: true}));
  } catch (notUtf8) {
    text = "(bytes that are not UTF-8)";
  }
  console.log("echo: client " + e.id + " sent " + text);
  Tcp.write(e.id, e.data, null);  // the Base64 text as it came: the same bytes go back
});
events.on("close", function (e) {
  delete readers[e.id];
  console.log("echo: " + (e.id === SERVER ? "server" : "client " + e.id) + " closed" +
              (e.hadError ? " after an error" : ""));
});
events.on("error", function (e) { console.log("echo: error on " + e.id + ": " + e.error); });

host.registerApp("Quenlet", function () {
  Tcp.listen(SERVER, "127.0.0.1", PORT);
});
