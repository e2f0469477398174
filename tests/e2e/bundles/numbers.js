// Script numbers where native code wants integers. Timer delays follow the usual rule (ToNumber; not
// finite, below 1 or above 2^31-1 counts as 1 ms); a huge listener count is clamped. Logs
// "numbers: <name> <ms>" as each timer fires, with the time since the start.
host.registerApp("Quenlet", function () {
  var start = Date.now();
  function fired(name) { return function () { console.log("numbers: " + name + " " + (Date.now() - start)); }; }
  setTimeout(fired("1e300"), 1e300);
  setTimeout(fired("2^62"), Math.pow(2, 62));
  setTimeout(fired("2^31"), Math.pow(2, 31));
  setTimeout(fired("-5"), -5);
  setTimeout(fired("NaN"), NaN);
  setTimeout(fired("text 1500"), "1500");
  setTimeout(fired("object 300"), { valueOf: function () { return 300; } });
  var iv = setInterval(function () { clearInterval(iv); fired("interval 1e300")(); }, 1e300);
  clearTimeout(1e300);
  clearTimeout(-1e300);
  var sub = host.events("TcpSockets").on("data", function () {});
  host.modules.TcpSockets.removeListeners(1e10);
  host.modules.TcpSockets.removeListeners(-1e10);
  sub.remove();
  console.log("numbers: set");
});
