// Reads the controller's Identity object as an EtherNet/IP scanner does:
// registers a session (twice, to show the handles count up), then asks for
// attributes 1, 3, 4, 6 and 7 with Get_Attribute_Single.
//   node tools/eip/identity.js ADDRESS
const { ENIP } = require("st-ethernet-ip").EthernetIP;

async function session(address) {
  const enip = new ENIP();
  const handle = await enip.connect(address, 5000);
  return { enip, handle };
}

function getAttribute(enip, attribute) {
  // Get_Attribute_Single, path class 1 instance 1 attribute N.
  const request = Buffer.from([0x0e, 3, 0x20, 0x01, 0x24, 0x01, 0x30, attribute]);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer for attribute " + attribute)), 5000);
    enip.once("SendRRData Received", (items) => {
      clearTimeout(timer);
      const reply = items[1].data;
      if (reply[2] !== 0) reject(new Error(`attribute ${attribute}: general status 0x${reply[2].toString(16)}`));
      else resolve(reply.subarray(4));
    });
    enip.write_cip(request);
  });
}

(async () => {
  const address = process.argv[2] || "127.0.0.1";
  const first = await session(address);
  const second = await session(address);
  console.log(`sessions ${first.handle} ${second.handle}`);
  second.enip.destroy();
  const enip = first.enip;
  const vendor = (await getAttribute(enip, 1)).readUInt16LE(0);
  const product = (await getAttribute(enip, 3)).readUInt16LE(0);
  const rev = await getAttribute(enip, 4);
  const serial = (await getAttribute(enip, 6)).readUInt32LE(0);
  const name = await getAttribute(enip, 7);
  console.log(`vendor ${vendor}`);
  console.log(`product code ${product}`);
  console.log(`revision ${rev[0]}.${rev[1]}`);
  console.log(`serial ${serial.toString(16).padStart(8, "0")}`);
  console.log(`name "${name.toString("latin1")}" (${name.length} bytes)`);
  enip.destroy();
  process.exit(0);
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
