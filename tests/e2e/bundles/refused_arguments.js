// Arguments the bridge must refuse at the call instead of walking them for ever: each case logs
// "refused: <name> <error name>: <message>"; then the host must still serve a timer and a module call.
host.registerApp("Quenlet", function () {
  var Rating = host.modules.Rating;
  var Des = host.modules.Des;
  var cyclic = []; cyclic.push(cyclic, cyclic);
  var shared = []; for (var i = 0; i < 40; i++) { shared = [shared, shared]; }
  var selfDeep = []; var at = selfDeep; for (var j = 0; j < 40; j++) { var next = []; at.push(next); at = next; } at.push(selfDeep);
  var sparse = []; sparse.length = 4294967295;
  var cases = [["cyclic", cyclic], ["shared", shared], ["self40", selfDeep], ["sparse", sparse]];
  for (var k = 0; k < cases.length; k++) {
    try {
      Rating.requestReview(cases[k][1]);
      console.log("refused: " + cases[k][0] + " accepted");
    } catch (e) {
      console.log("refused: " + cases[k][0] + " " + e.name + ": " + e.message);
    }
    try {
      Des.encrypt(cases[k][1], "12345678", function () { console.log("refused: des success"); },
                  function () { console.log("refused: des error"); });
    } catch (e) {
      console.log("refused: des " + cases[k][0] + " " + e.name);
    }
  }
  setTimeout(function () {
    Des.encrypt("abcdefgh", "12345678", function (b64) { console.log("refused: still serving " + b64); },
                function () { console.log("refused: still serving but failed"); });
  }, 50);
});
