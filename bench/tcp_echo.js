// A script echo server for the comparison with Node: every block comes in as Base64 and goes back out.
var T = host.modules.TcpSockets;
var events = host.events('TcpSockets');
events.on('connect', function (e) { if (e.id === 1) { console.log('LISTENING ' + e.address.port); } });
events.on('data', function (e) { T.write(e.id, e.data, null); });
events.on('error', function () {});
events.on('close', function () {});
events.on('connection', function () {});
host.registerApp('Quenlet', function () { T.listen(1, '127.0.0.1', 0); });
