// Pings loopback 2,000 times at once through the ping module. Each run must answer once; once all have (or
// after 120 s) it prints how many runs answered and how many answers came in all.
var PINGS = 2000;
var answeredRuns = 0, answers = 0, reported = false;

function report() {
  if (reported) return;
  reported = true;
  console.log("ping-burst: done runs=" + answeredRuns + " answers=" + answers);
}

host.registerApp("Quenlet", function (props) {
  console.log("ping-burst: start " + PINGS);
  for (var i = 0; i < PINGS; i++) {
    (function () {
      var answered = false;
      host.modules.PingWrapper.ping("127.0.0.1", function (err, pinged) {
        answers += 1;
        if (!answered && err === null && pinged === "127.0.0.1") answeredRuns += 1;
        answered = true;
        if (answeredRuns === PINGS) report();
      });
    })();
  }
  setTimeout(report, 120000);
});
