// The baseline for the timer CPU comparison: the same 1 ms interval timer and the same output in Node.
let ticks = 0;
setInterval(() => {
  ticks++;
  if (ticks === 1) console.log('TICKING');
  if (ticks % 500 === 0) console.log('TICKS ' + ticks + ' ' + Date.now());
}, 1);
