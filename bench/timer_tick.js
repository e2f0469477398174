// A 1 ms interval timer and nothing else, for the CPU comparison with Node: the cost of an idle host that
// wakes up every millisecond. Prints "TICKING" once, then the tick count and the clock every 500 ticks.
var ticks = 0;
host.registerApp('Quenlet', function () {
  setInterval(function () {
    ticks++;
    if (ticks === 1) { console.log('TICKING'); }
    if (ticks % 500 === 0) { console.log('TICKS ' + ticks + ' ' + Date.now()); }
  }, 1);
});
