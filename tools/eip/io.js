// Runs a class-1 I/O connection against the controller's adapter as a scanner:
// RPI 10 ms (or RPI_MS), O-to-T into the consumed assembly (100), T-to-O from the produced
// one (101). Writes VALUE into the first output word, waits until the first
// input word reads WANT (or any value when WANT is "-"), prints it, then ends
// the connection with a Forward Close.
//   node tools/eip/io.js ADDRESS OUTBYTES INBYTES VALUE WANT [RPI_MS]
const { IO } = require("st-ethernet-ip");
const Connection = require("st-ethernet-ip/dist/io/udp/connection");

// The scanner's own reconnect leaves each failed attempt's session open, and the
// adapter keeps two: after two failures every later attempt would wait out the
// sessions' minute of idleness. End the old session first; and give a loaded
// adapter more than the scanner's 2 s to answer the Forward Open.
const connectTcp = Connection.prototype._connectTCP;
Connection.prototype._connectTCP = function (that) {
  if (that.tcpController) that.tcpController.destroy();
  connectTcp.call(this, that);
  that.tcpController.timeout_sp = 10000;
};

const [address = "127.0.0.1", outBytes = "32", inBytes = "32", value = "4321", want = "-", rpi = "10"] =
  process.argv.slice(2);
const scanner = new IO.Scanner(2222, "0.0.0.0");
const config = {
  configInstance: { assembly: 102, size: 0 },
  outputInstance: { assembly: 100, size: Number(outBytes) },
  inputInstance: { assembly: 101, size: Number(inBytes) },
};
const conn = scanner.addConnection(config, Number(rpi), address);
conn.outputData.writeUInt16LE(Number(value), 0);
const deadline = Date.now() + 40000;
const timer = setInterval(async () => {
  const got = conn.inputData.length >= 2 ? conn.inputData.readUInt16LE(0) : 0;
  if (conn.connected && (want === "-" ? got !== 0 : got === Number(want))) {
    clearInterval(timer);
    console.log(`connected, input word 0 = ${got}, sent ${value}`);
    // Let a few more datagrams carry the output, then close.
    await new Promise((r) => setTimeout(r, 200));
    conn.run = false;
    try {
      await conn.tcpController.forwardClose();
      console.log("forward close answered");
    } catch (e) {
      console.log("forward close: " + e.message);
    }
    process.exit(0);
  }
  if (Date.now() > deadline) {
    console.error(`no data: connected ${conn.connected}, input word 0 = ${got}`);
    process.exit(1);
  }
}, 20);
