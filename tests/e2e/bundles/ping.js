// Pings loopback through the ping module and prints each answer; after the 5 s ping window it prints how
// many answers came (exactly one is right).
var answers = 0;

host.registerApp("Quenlet", function (props) {
  console.log("ping: start 127.0.0.1");
  host.modules.PingWrapper.ping("127.0.0.1", function (err, pinged) {
    answers += 1;
    console.log("ping: answer " + answers + " err=" + String(err) + " host=" + String(pinged) +
                " args=" + arguments.length);
  });
  setTimeout(function () {
    console.log("ping: done answers=" + answers);
  }, 6500);
});
