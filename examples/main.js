// The Quenlet example application: one small demo per native module, each logging what it sees. The build
// puts examples/base64text.js (Base64Text) before it in the shipped bundle.
var modules = host.modules;

function demoRating() {
  modules.Rating.getVersion(function (error, version) {
    console.log("Rating: system version " + version);
  });
  modules.Rating.requestReview();
}

function demoPing() {
  modules.PingWrapper.ping("127.0.0.1", function (error, pinged) {
    console.log("Ping: " + pinged + " answered");
  });
}

function demoDes() {
  var key = "quenlet!";
  modules.Des.encrypt("Hello from Quenlet", key, function (cipherText) {
    console.log("Des: encrypted to " + cipherText);
    modules.Des.decrypt(cipherText, key, function (plainText) {
      console.log("Des: decrypted back to " + plainText);
    }, function () {
      console.log("Des: decryption failed");
    });
  }, function () {
    console.log("Des: encryption failed");
  });
}

// Listens on the loopback addresses, connects to itself, sends a message, gets it echoed, and closes.
function demoTcp() {
  var T = modules.TcpSockets;
  var events = host.events("TcpSockets");
  var SERVER = 1, CLIENT = 2;
  var message = "hello over TCP \u2713";
  var subscriptions = [];
  function on(name, fn) { subscriptions.push(events.on(name, fn)); }

  on("connect", function (e) {
    if (e.id === SERVER) {
      console.log("Tcp: listening on port " + e.address.port);
      T.connect(CLIENT, "127.0.0.1", e.address.port, null);
    } else if (e.id === CLIENT) {
      T.write(CLIENT, Base64Text.encode(message), function () { console.log("Tcp: message sent"); });
    }
  });
  on("connection", function (e) { console.log("Tcp: accepted connection " + e.info.id); });
  on("data", function (e) {
    if (e.id === CLIENT) {
      console.log("Tcp: echoed back: " + Base64Text.decode(e.data));
      T.end(CLIENT);
    } else {
      T.write(e.id, e.data, null);
    }
  });
  on("error", function (e) { console.log("Tcp: error on " + e.id + ": " + e.error); });
  on("close", function (e) {
    if (e.id === CLIENT) {
      console.log("Tcp: closed");
      T.destroy(SERVER);
    } else if (e.id === SERVER) {
      for (var i = 0; i < subscriptions.length; i++) { subscriptions[i].remove(); }
    }
  });
  T.listen(SERVER, "0.0.0.0", 0);
}

host.registerApp("Quenlet", function () {
  console.log("Quenlet example: launched");
  demoRating();
  demoPing();
  demoDes();
  demoTcp();
});
