// The Quenlet example application: one small demo per native module, each logging what it sees.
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
  var message = "hello over TCP";
  var subscriptions = [];
  function on(name, fn) { subscriptions.push(events.on(name, fn)); }

  on("connect", function (e) {
    if (e.id === SERVER) {
      console.log("Tcp: listening on port " + e.address.port);
      T.connect(CLIENT, "127.0.0.1", e.address.port, null);
    } else if (e.id === CLIENT) {
      T.write(CLIENT, Base64.encode(message), function () { console.log("Tcp: message sent"); });
    }
  });
  on("connection", function (e) { console.log("Tcp: accepted connection " + e.info.id); });
  on("data", function (e) {
    if (e.id === CLIENT) {
      console.log("Tcp: echoed back: " + Base64.decode(e.data));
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

// ASCII-only Base64 for the demo's message.
var Base64 = {
  alphabet: "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
  encode: function (text) {
    var out = "", a = this.alphabet;
    for (var i = 0; i < text.length; i += 3) {
      var n = (text.charCodeAt(i) << 16) | ((text.charCodeAt(i + 1) || 0) << 8) | (text.charCodeAt(i + 2) || 0);
      out += a.charAt(n >> 18) + a.charAt((n >> 12) & 63) +
             (i + 1 < text.length ? a.charAt((n >> 6) & 63) : "=") + (i + 2 < text.length ? a.charAt(n & 63) : "=");
    }
    return out;
  },
  decode: function (b64) {
    var out = "", a = this.alphabet;
    for (var i = 0; i < b64.length; i += 4) {
      var n = (a.indexOf(b64.charAt(i)) << 18) | (a.indexOf(b64.charAt(i + 1)) << 12) |
              ((a.indexOf(b64.charAt(i + 2)) & 63) << 6) | (a.indexOf(b64.charAt(i + 3)) & 63);
      out += String.fromCharCode(n >> 16);
      if (b64.charAt(i + 2) !== "=") { out += String.fromCharCode((n >> 8) & 255); }
      if (b64.charAt(i + 3) !== "=") { out += String.fromCharCode(n & 255); }
    }
    return out;
  }
};

host.registerApp("Quenlet", function () {
  console.log("Quenlet example: launched");
  demoRating();
  demoPing();
  demoDes();
  demoTcp();
});
