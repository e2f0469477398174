// The Des module through the script bridge. Every line it logs starts with "des: "; the last one is
// "des: done N passed M failed". Each case checks that exactly one of its two functions ran, once.
host.registerApp("Quenlet", function () {
  var Des = host.modules.Des;
  var cases = [];
  var passed = 0;
  var failed = 0;

  function report(name, ok, detail) {
    if (ok) passed++; else failed++;
    console.log("des: " + (ok ? "ok " : "FAIL ") + name + (detail ? " " + detail : ""));
  }

  // Calls Des[method](text, key, success, error) and records which function ran, how often and with what.
  function call(name, method, text, key, expect, then) {
    var c = { name: name, expect: expect, successes: [], errors: [] };
    cases.push(c);
    Des[method](text, key, function () {
      c.successes.push(Array.prototype.slice.call(arguments));
      if (then) then(arguments[0]);
    }, function () {
      c.errors.push(Array.prototype.slice.call(arguments));
    });
  }

  function expectText(value) {
    return function (c) {
      return c.successes.length === 1 && c.errors.length === 0 &&
          c.successes[0].length === 1 && c.successes[0][0] === value;
    };
  }

  function expectError(c) {
    return c.errors.length === 1 && c.successes.length === 0 && c.errors[0].length === 0;
  }

  var text = "Hello, 世界\u0000!";
  call("encrypt for round trip", "encrypt", text, "secret key", function (c) {
    return c.successes.length === 1 && c.errors.length === 0 && typeof c.successes[0][0] === "string";
  }, function (cipher) {
    call("decrypt gives the text back", "decrypt", cipher, "secret key", expectText(text));
  });

  call("known ciphertext", "encrypt", "abcdefgh", "12345678", expectText("lNRDa8O1tpP+uVm31GQvyw=="));
  call("empty text encrypts to 12 characters", "encrypt", "", "12345678", expectText("/rlZt9RkL8s="));
  call("wrong key calls error with no argument", "decrypt", "lNRDa8O1tpP+uVm31GQvyw==", "87654321", expectError);
  call("text that does not decode calls error", "decrypt", "not base64!", "12345678", expectError);
  call("missing key calls error", "encrypt", "abc", null, expectError);

  // An unpaired surrogate reaches the cipher as U+FFFD.
  call("encrypt a lone surrogate", "encrypt", "a\uD800b", "12345678", function (c) {
    return c.successes.length === 1 && c.errors.length === 0;
  }, function (cipher) {
    call("a lone surrogate comes back as U+FFFD", "decrypt", cipher, "12345678", expectText("a\uFFFDb"));
  });

  // A present value that is not text is not the empty text: the data would be lost behind a success.
  var notText = [["a number", 12345], ["an object", { a: 1 }], ["a boolean", true], ["an array", ["x"]]];
  for (var i = 0; i < notText.length; i++) {
    call("encrypt of " + notText[i][0] + " calls error", "encrypt", notText[i][1], "12345678", expectError);
    call("decrypt of " + notText[i][0] + " calls error", "decrypt", notText[i][1], "12345678", expectError);
  }
  call("an absent text still encrypts as the empty text", "encrypt", undefined, "12345678", expectText("/rlZt9RkL8s="));

  // A key with a lone surrogate has no strict UTF-8 form; read as U+FFFD it would collide with other keys.
  var loneKeys = ["\uD800abcdefg", "\uDFFFabcdefg", "ab\uDC00"];
  for (var k = 0; k < loneKeys.length; k++) {
    call("encrypt under lone-surrogate key " + k + " calls error", "encrypt", "abc", loneKeys[k], expectError);
    call("decrypt under lone-surrogate key " + k + " calls error", "decrypt", "lNRDa8O1tpP+uVm31GQvyw==", loneKeys[k],
         expectError);
  }
  call("the U+FFFD key itself still works", "encrypt", "abc", "\uFFFDabcdefg", function (c) {
    return c.successes.length === 1 && c.errors.length === 0;
  });

  // Answers arrive asynchronously; give late or second calls time to show before judging.
  setTimeout(function () {
    for (var i = 0; i < cases.length; i++) {
      var c = cases[i];
      report(c.name, c.expect(c),
          "(success " + c.successes.length + "x, error " + c.errors.length + "x)");
    }
    console.log("des: done " + passed + " passed " + failed + " failed");
  }, 1000);
});
