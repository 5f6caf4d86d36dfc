// Class-1 I/O connection against the adapter at one RPI, counting the adapter's
// datagrams (T-to-O) for SECONDS once connected; prints "rpi_ms=R datagrams_per_s=N"
// or exits 1 when no connection came up within 10 s. With HOLD=1 it stays for
// SECONDS and prints its count every 30 s (the combined run).
//   NODE_PATH=tools/eip/node_modules node bench/gateway/eip_rate.js ADDRESS RPI_MS SECONDS
const { IO } = require("st-ethernet-ip");
const Connection = require("st-ethernet-ip/dist/io/udp/connection");

const connectTcp = Connection.prototype._connectTCP;
Connection.prototype._connectTCP = function (that) {
  if (that.tcpController) that.tcpController.destroy();
  connectTcp.call(this, that);
  that.tcpController.timeout_sp = 10000;
};

const [address = "127.0.0.1", rpi = "10", seconds = "5"] = process.argv.slice(2);
const scanner = new IO.Scanner(2222, "0.0.0.0");
let datagrams = 0;
scanner.socket.on("message", () => ++datagrams);
const conn = scanner.addConnection(
  { configInstance: { assembly: 102, size: 0 }, outputInstance: { assembly: 100, size: 32 },
    inputInstance: { assembly: 101, size: 32 } },
  Number(rpi), address);
const started = Date.now();
const up = setInterval(() => {
  if (conn.connected) {
    clearInterval(up);
    measure();
  } else if (Date.now() - started > 10000) {
    console.log(`rpi_ms=${rpi} refused`);
    process.exit(1);
  }
}, 10);

function measure() {
  const t0 = Date.now();
  const n0 = datagrams;
  let last = n0, lastT = t0;
  const tick = setInterval(() => {
    const now = Date.now();
    if (process.env.HOLD === "1") {
      console.log(`eip datagrams_per_s=${((datagrams - last) * 1000 / (now - lastT)).toFixed(0)} connected=${conn.connected}`);
      last = datagrams;
      lastT = now;
    }
    if (now - t0 >= Number(seconds) * 1000) {
      clearInterval(tick);
      console.log(`rpi_ms=${rpi} datagrams_per_s=${((datagrams - n0) * 1000 / (now - t0)).toFixed(0)} ` +
                  `ideal=${(1000 / Number(rpi)).toFixed(0)}`);
      conn.run = false;
      conn.tcpController.forwardClose().catch(() => {}).finally(() => process.exit(0));
      setTimeout(() => process.exit(0), 2000);
    }
  }, process.env.HOLD === "1" ? 30000 : 100);
}
