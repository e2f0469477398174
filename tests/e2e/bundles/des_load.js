// Keeps several Des calls on 256 KiB texts running at all times; logs "des-load: running" once the first
// answers have come back.
host.registerApp("Quenlet", function () {
  var Des = host.modules.Des;
  var text = new Array(256 * 1024 + 1).join("q");
  var answered = 0;
  function next() {
    Des.encrypt(text, "12345678", function (b64) {
      Des.decrypt(b64, "12345678", function () {
        if (++answered === 4) { console.log("des-load: running"); }
        next();
      }, function () { console.log("des-load: decrypt failed"); });
    }, function () { console.log("des-load: encrypt failed"); });
  }
  for (var i = 0; i < 6; i++) { next(); }
});
