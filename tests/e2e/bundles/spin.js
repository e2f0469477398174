// A script that never returns.
host.registerApp("Quenlet", function () {
  console.log("spin: spinning");
  while (true) {}
});
