// The example application: it shows what each native module does.
host.registerApp("Quenlet", function () {
  console.log("Quenlet example: launched");
});
