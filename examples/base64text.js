// Base64Text: text <-> Base64 for any Unicode text, in ES5. A bundle is one file, so a bundle that wants it
// starts with this file: `cat examples/base64text.js my_script.js > main.jsbundle` (the build makes the
// example app's bundle so).
//
// Text <-> the Base64 that TcpSockets reads and writes: the text's UTF-8 bytes, then Base64 of those bytes.
// The engine's built-ins do the work in C (TextEncoder, TextDecoder, Duktape.enc/dec): a string built a
// character at a time in script is copied whole at every step, which takes seconds to minutes on megabytes.
var Base64Text = (function () {
  var utf8 = new TextEncoder();
  // fatal: bytes that are not whole UTF-8 throw instead of turning into U+FFFD; ignoreBOM: a leading U+FEFF
  // is a character of the text like any other. A decoder keeps the bytes of a failed call, so each call
  // takes a new one.
  function strictUtf8(bytes) { return new TextDecoder("utf-8", {fatal: true, ignoreBOM: true}).decode(bytes); }
  // String.fromCharCode.apply takes its arguments on the engine's stack, so bytes go to it in pieces.
  var PIECE = 2048;

  function encode(text) {
    text = String(text);
    var bytes = utf8.encode(text);
    // TextEncoder writes U+FFFD for a lone surrogate, the one thing UTF-8 cannot carry: text that does not
    // come back the same had one.
    if (strictUtf8(bytes) !== text) {
      throw new URIError("Base64Text.encode: a lone surrogate has no UTF-8 form");
    }
    return Duktape.enc("base64", bytes);
  }

  function decode(base64) {
    var bytes = Duktape.dec("base64", base64);
    try {
      return strictUtf8(bytes);
    } catch (notUtf8) {
      throw new URIError("Base64Text.decode: the bytes are not whole UTF-8");
    }
  }

  function fromBytes(bytes) {
    var utf8Bytes = utf8.encode(bytes);
    if (utf8Bytes.length === bytes.length) {
      return Duktape.enc("base64", utf8Bytes);  // all below 128: the UTF-8 bytes are the characters
    }
    // A character 128-255 is two UTF-8 bytes, 0xC2 or 0xC3 and one that holds its low six bits.
    var out = new Uint8Array(bytes.length), n = 0;
    for (var i = 0, length = utf8Bytes.length; i < length; i++) {
      var b = utf8Bytes[i];
      if (b < 0x80) {
        out[n++] = b;
      } else if (b < 0xc4) {
        out[n++] = ((b & 3) << 6) | (utf8Bytes[++i] & 63);
      } else {
        throw new RangeError("Base64Text.fromBytes: a character above 255 is not a byte");
      }
    }
    return Duktape.enc("base64", out);
  }

  function toBytes(base64) {
    var bytes = Duktape.dec("base64", base64), pieces = [];
    for (var i = 0; i < bytes.length; i += PIECE) {
      pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + PIECE)));
    }
    return pieces.join("");
  }

  return {
    // Throws URIError for a lone surrogate, which has no UTF-8 form.
    encode: encode,
    // Throws URIError when the bytes are not whole UTF-8 (a block may end inside a character), TypeError
    // when the text is not Base64.
    decode: decode,
    // The bytes of a string whose characters are bytes (0-255), and back. fromBytes throws RangeError for a
    // character above 255, toBytes TypeError for text that is not Base64.
    fromBytes: fromBytes,
    toBytes: toBytes
  };
})();
