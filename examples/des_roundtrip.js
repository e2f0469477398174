// Des round trip of non-ASCII text: encrypts a text with a key, decrypts the Base64 ciphertext again and
// checks that the same text came back. Run it as the host's bundle:
//
//   mkdir -p ~/des && cp examples/des_roundtrip.js ~/des/main.jsbundle
//   QUENLET_RESOURCES=~/des ./build/quenlet
//
// Des takes and gives text: the cipher works on the text's UTF-8 bytes, so no Base64 step of your own is
// needed on the way in; only the ciphertext is Base64.
var Des = host.modules.Des;
var KEY = "schl\u00fcssel";  // only the first 8 UTF-8 bytes of a key count
var TEXTS = ["Gr\u00fc\u00dfe aus K\u00f6ln", "\u4f60\u597d\uff0c\u4e16\u754c", "caf\u00e9 \u2615 \uD83D\uDC4B", ""];

var firstCipherText;

function roundTrip(index) {
  if (index === TEXTS.length) {
    // The same ciphertext under another key does not decrypt: the failure callback runs, with no argument.
    Des.decrypt(firstCipherText, "wrong key", function (text) {
      console.log("des: a wrong key gave " + JSON.stringify(text));
    }, function () {
      console.log("des: a wrong key fails");
      console.log("des: done");
    });
    return;
  }
  var text = TEXTS[index];
  Des.encrypt(text, KEY, function (cipherText) {
    if (index === 0) { firstCipherText = cipherText; }
    Des.decrypt(cipherText, KEY, function (back) {
      console.log("des: " + JSON.stringify(text) + " -> " + cipherText + " -> " + JSON.stringify(back) +
                  (back === text ? " (same text)" : " (DIFFERENT)"));
      roundTrip(index + 1);
    }, function () {
      console.log("des: decrypting " + cipherText + " failed");
    });
  }, function () {
    console.log("des: encrypting " + JSON.stringify(text) + " failed");
  });
}

host.registerApp("Quenlet", function () {
  roundTrip(0);
});
