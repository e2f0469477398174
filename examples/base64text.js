// Base64Text: text <-> Base64 for any Unicode text, in ES5. A bundle is one file, so a bundle that wants it
// starts with this file: `cat examples/base64text.js my_script.js > main.jsbundle` (the build makes the
// example app's bundle so).
//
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
    // The bytes of a string whose characters are bytes (0-255), and back: for data that is not text, or for
    // text kept as bytes until its characters are whole.
    fromBytes: fromBytes,
    toBytes: toBytes,
    // Throws URIError for a lone surrogate, which has no UTF-8 form.
    encode: function (text) { return fromBytes(unescape(encodeURIComponent(text))); },
    // Throws URIError when the bytes are not whole UTF-8 (a block may end inside a character).
    decode: function (base64) { return decodeURIComponent(escape(toBytes(base64))); }
  };
})();
