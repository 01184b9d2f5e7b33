// Preloaded into a Node.js server that would listen on every interface: moves it to a free loopback port
// and prints "port <n>".
const net = require('node:net');

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function () {
  return listen.call(this, 0, '127.0.0.1', () => console.log(`port ${this.address().port}`));
};
