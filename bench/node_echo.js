// The baseline echo server: Node's net module, with the same Base64 round trip per block as the script.
const net = require('net');
const server = net.createServer((socket) => {
  socket.setNoDelay(true);
  socket.on('data', (chunk) => socket.write(Buffer.from(chunk.toString('base64'), 'base64')));
  socket.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('LISTENING ' + server.address().port));
