// Many calls whose argument throws while the bridge reads it, each with functions beside it that the bridge
// would otherwise keep. Logs "throwing: batch N" after each batch and waits a moment, so that the test can
// read the process's memory between batches; "throwing: done <bad>" at the end (bad: calls that did not
// get their own error back).
host.registerApp("Quenlet", function () {
  var Des = host.modules.Des;
  var Rating = host.modules.Rating;
  var hostile = {};
  Object.defineProperty(hostile, "x", { enumerable: true, get: function () { throw new Error("getter boom"); } });
  var list = [1, 2, hostile];
  var bad = 0;
  // The test may set PER_BATCH before this bundle (sanitizer builds are far slower at throwing).
  var batches = 8, perBatch = typeof PER_BATCH === "number" ? PER_BATCH : 5000, batch = 0;
  function run() {
    for (var i = 0; i < perBatch; i++) {
      try {
        Des.encrypt(list, "12345678", function () {}, function () {});
        bad++;
      } catch (e) {
        if (e.message !== "getter boom") { bad++; }
      }
      try {
        Rating.requestReview(hostile, function () {});
        bad++;
      } catch (e) {
        if (e.message !== "getter boom") { bad++; }
      }
    }
    batch++;
    console.log("throwing: batch " + batch);
    if (batch < batches) { setTimeout(run, 150); } else { console.log("throwing: done " + bad); }
  }
  run();
});
