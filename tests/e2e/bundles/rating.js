// Reads the system version and asks for a review through the Rating module, printing what comes back.
host.registerApp("Quenlet", function (props) {
  host.modules.Rating.getVersion(function (err, version) {
    console.log("rating: version err=" + String(err) + " version=" + String(version) +
                " args=" + arguments.length);
  });
  var returned = host.modules.Rating.requestReview();
  console.log("rating: requestReview returned " + String(returned));
});
