// A browser client of the controller's web server: sessions, read, write and
// long-poll publish. The X-Tovia header is the MD5 digest of "id:secret:counter".
"use strict";

function toviaMd5(text) {
  const bytes = new TextEncoder().encode(text);
  const n = ((bytes.length + 8) >> 6) + 1;
  const w = new Uint32Array(n * 16);
  for (let i = 0; i < bytes.length; i++) w[i >> 2] |= bytes[i] << ((i % 4) * 8);
  w[bytes.length >> 2] |= 0x80 << ((bytes.length % 4) * 8);
  w[n * 16 - 2] = bytes.length * 8;
  const S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
  const K = [];
  for (let i = 0; i < 64; i++) K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) >>> 0;
  let a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
  for (let blk = 0; blk < n; blk++) {
    let A = a0, B = b0, C = c0, D = d0;
    for (let i = 0; i < 64; i++) {
      let f, g;
      if (i < 16) { f = (B & C) | (~B & D); g = i; }
      else if (i < 32) { f = (D & B) | (~D & C); g = (5 * i + 1) % 16; }
      else if (i < 48) { f = B ^ C ^ D; g = (3 * i + 5) % 16; }
      else { f = C ^ (B | ~D); g = (7 * i) % 16; }
      const t = D; D = C; C = B;
      const x = (A + f + K[i] + w[blk * 16 + g]) >>> 0;
      const s = S[(i >> 4) * 4 + (i % 4)];
      B = (B + ((x << s) | (x >>> (32 - s)))) >>> 0;
      A = t;
    }
    a0 = (a0 + A) >>> 0; b0 = (b0 + B) >>> 0; c0 = (c0 + C) >>> 0; d0 = (d0 + D) >>> 0;
  }
  let hex = "";
  for (const v of [a0, b0, c0, d0])
    for (let i = 0; i < 4; i++) hex += ((v >>> (8 * i)) & 255).toString(16).padStart(2, "0");
  return hex;
}

class ToviaSession {
  constructor(base) { this.base = base.replace(/\/$/, "") + "/Tovia/?"; this.cnonce = 0; }
  async call(method, params, signed = true) {
    const body = new URLSearchParams();
    for (const [k, v] of params || []) body.append(k, v);
    const headers = { "Content-Type": "application/x-www-form-urlencoded" };
    if (signed) {
      const n = ++this.cnonce;
      headers["X-Tovia"] = `sessionid="${this.id}", cnonce="${n}", digest="${toviaMd5(this.id + ":" + this.secret + ":" + n)}"`;
    }
    const r = await fetch(this.base + method, { method: "POST", headers, body });
    const answer = await r.json();
    if (answer.error && answer.result === undefined) throw new Error(answer.error + " " + answer.errorstring);
    return answer;
  }
  async open(timeout = 60) {
    const a = await this.call("createsession", [["user", ""], ["timeout", String(timeout)]], false);
    this.id = a.result.sessionid;
    this.secret = a.result.secret;
    this.subscription = (await this.call("createsubscription")).result.subscriptionid;
  }
  subscribe(...names) {
    return this.call("subscribedata", [["subscriptionid", this.subscription], ...names.map((n) => ["address[]", n])]);
  }
  async read(...names) { return (await this.call("read", names.map((n) => ["address[]", n]))).result; }
  write(name, value) { return this.call("write", [["address[]", name], ["value[]", String(value)]]); }
  // Waits until something changed (long poll), then gives the entries.
  async publish() { return (await this.call("publish", [["maxitems", "100"]])).result; }
}
