// A class-3 (connected explicit) connection as st-ethernet-ip's Controller opens
// it: Forward Open at RPI 10 ms, then Get_Attribute_Single of the Identity
// object's product name over the connection (SendUnitData), then Forward Close.
//   node tools/eip/explicit.js ADDRESS
const { Controller } = require("st-ethernet-ip");

(async () => {
  const address = process.argv[2] || "127.0.0.1";
  const plc = new Controller(true);
  plc.rpi = 10;
  await plc.connect(address, 0, false);
  console.log("forward open answered");
  for (const attribute of [3, 7]) {
    const request = Buffer.from([0x0e, 3, 0x20, 0x01, 0x24, 0x01, 0x30, attribute]);
    const reply = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no connected answer")), 5000);
      plc.once("SendUnitData Received", (items) => {
        clearTimeout(timer);
        // The connected data item: sequence count, then the CIP reply.
        resolve(items[1].data.subarray(2));
      });
      plc.write_cip(request, true);
    });
    if (reply[2] !== 0) throw new Error(`attribute ${attribute}: general status 0x${reply[2].toString(16)}`);
    const data = reply.subarray(4);
    console.log(attribute === 3 ? `connected product code ${data.readUInt16LE(0)}` : `connected name "${data.toString("latin1")}"`);
  }
  await plc.disconnect();
  console.log("forward close answered");
  process.exit(0);
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
