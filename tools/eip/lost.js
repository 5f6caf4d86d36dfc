// A class-1 scanner that is lost while junk keeps arriving: it opens an I/O
// connection to the controller's adapter (RPI 10 ms, time-out 320 ms, O-to-T
// into assembly 100, T-to-O from 101 sent back to it), writes VALUE into the
// first output word until input data flows, then stops its own datagrams and
// sends one-byte datagrams to UDP 2222 every 10 ms for JUNK_MS. The adapter
// must time the connection out all the same: the T-to-O data has to stop.
//   node tools/eip/lost.js ADDRESS VALUE [JUNK_MS]
// Exit codes: 0 the T-to-O data stopped, 1 usage, 2 no connection or no data,
// 3 the T-to-O data still flowed at the end of the junk.
"use strict";
const net = require("net");
const dgram = require("dgram");

const usage = "usage: node tools/eip/lost.js ADDRESS VALUE [JUNK_MS]\n";
const args = process.argv.slice(2);
if (args.includes("--help") || args.includes("-h")) {
  process.stdout.write(usage);
  process.exit(0);
}
if (args.length < 2 || args.length > 3 || !/^\d+$/.test(args[1]) || (args[2] && !/^\d+$/.test(args[2]))) {
  process.stderr.write(usage + "ADDRESS is the adapter's, VALUE 0..65535, JUNK_MS a number of milliseconds\n");
  process.exit(1);
}
const [address, valueText, junkText = "3000"] = args;
const value = Number(valueText) & 0xffff;
const junkMs = Number(junkText);
const outBytes = 32, inBytes = 32, rpiUs = 10000;

function encap(command, session, data) {
  const h = Buffer.alloc(24);
  h.writeUInt16LE(command, 0);
  h.writeUInt16LE(data.length, 2);
  h.writeUInt32LE(session, 4);
  return Buffer.concat([h, data]);
}

function forwardOpen() {
  const path = Buffer.from([0x34, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x04, 0x24, 0x66, 0x2c, 0x64, 0x2c, 0x65]);
  const d = Buffer.alloc(36);
  d[0] = 0x0a;
  d[1] = 0x0e;
  d.writeUInt32LE(0, 2);  // O-to-T id: the adapter's choice
  d.writeUInt32LE(0x4c4f5354, 6);  // T-to-O id
  d.writeUInt16LE(0x1e57, 10);
  d.writeUInt16LE(0x1337, 12);
  d.writeUInt32LE(0x10571057, 14);
  d[18] = 3;  // time-out: RPI x 32
  d.writeUInt32LE(rpiUs, 22);
  d.writeUInt16LE(0x4000 | (outBytes + 6), 26);
  d.writeUInt32LE(rpiUs, 28);
  d.writeUInt16LE(0x4000 | (inBytes + 2), 32);
  d[34] = 0x01;
  d[35] = path.length / 2;
  const cip = Buffer.concat([Buffer.from([0x54, 2, 0x20, 0x06, 0x24, 0x01]), d, path]);
  const rr = Buffer.alloc(16);
  rr.writeUInt16LE(2, 6);
  rr.writeUInt16LE(0xb2, 12);
  rr.writeUInt16LE(cip.length, 14);
  return Buffer.concat([rr, cip]);
}

function fail(code, text) {
  process.stderr.write(text + "\n");
  process.exit(code);
}

const udp = dgram.createSocket("udp4");
let lastInput = 0, inputs = 0;
udp.on("message", () => {
  lastInput = Date.now();
  ++inputs;
});
udp.bind(2222, () => {
  const tcp = net.connect(44818, address);
  tcp.setTimeout(20000, () => fail(2, "the adapter did not answer"));
  tcp.on("error", (e) => fail(2, "connection: " + e.message));
  let got = Buffer.alloc(0), session = -1;
  tcp.on("connect", () => tcp.write(encap(0x65, 0, Buffer.from([1, 0, 0, 0]))));
  tcp.on("data", (chunk) => {
    got = Buffer.concat([got, chunk]);
    while (got.length >= 24 && got.length >= 24 + got.readUInt16LE(2)) {
      const m = got.subarray(0, 24 + got.readUInt16LE(2));
      got = got.subarray(m.length);
      if (m.readUInt16LE(0) === 0x65) {
        session = m.readUInt32LE(4);
        tcp.write(encap(0x6f, session, forwardOpen()));
      } else if (m.readUInt16LE(0) === 0x6f) {
        if (m.length < 52 || m[42] !== 0) fail(2, "forward open refused: status " + (m[42] ?? "none"));
        run(tcp, m.readUInt32LE(44));
      }
    }
  });
});

function run(tcp, otId) {
  let seq = 0;
  const send = (b) => udp.send(b, 2222, address);
  const output = setInterval(() => {
    ++seq;
    const d = Buffer.alloc(24 + outBytes);
    d.writeUInt16LE(2, 0);
    d.writeUInt16LE(0x8002, 2);
    d.writeUInt16LE(8, 4);
    d.writeUInt32LE(otId, 6);
    d.writeUInt32LE(seq, 10);
    d.writeUInt16LE(0xb1, 14);
    d.writeUInt16LE(2 + 4 + outBytes, 16);
    d.writeUInt16LE(seq & 0xffff, 18);
    d.writeUInt32LE(1, 20);  // run
    d.writeUInt16LE(value, 24);
    send(d);
  }, 10);
  const start = Date.now();
  const waiting = setInterval(() => {
    if (inputs < 20) {
      if (Date.now() - start > 10000) fail(2, `no input data: ${inputs} datagrams`);
      return;
    }
    clearInterval(waiting);
    clearInterval(output);
    const silentAt = Date.now();
    console.log(`connected, ${inputs} input datagrams; the scanner falls silent, junk follows`);
    const junk = setInterval(() => send(Buffer.from([0xaa])), 10);
    setTimeout(() => {
      clearInterval(junk);
      const end = Date.now();
      tcp.destroy();
      udp.close();
      if (end - lastInput >= 1000) {
        console.log(`input data stopped ${Math.max(0, lastInput - silentAt)} ms after the scanner fell silent`);
        process.exit(0);
      }
      console.log(`input data still flowing after ${end - silentAt} ms of junk`);
      process.exit(3);
    }, junkMs);
  }, 20);
}
