// Modbus RTU and ASCII on the serial ports: one control block per port; the
// receive machine takes one byte (or the end-of-frame silence) at a time, the
// processing routines turn a whole frame into an answer, and ModbusExecute is
// the only place that talks to the port and reads the clock.
#include "comm/serial/modbus.h"

#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/serial/modem.h"
#include "core/crc16.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "iec/library/t5svc.h"
#include "platform/fpga.h"
#include "platform/sci.h"

// Each port acts as a slave when its parameters give an own address and as a master when that
// address is 0. ModbusInit fills the port's block, and ModbusExecute then advances it one step per
// call. Received bytes pass through MOD_RxMachine until it returns a frame length; a slave hands
// that frame to MOD_ReqProcess, a master to MOD_RspProcess. Frames leave through SendFrame,
// MOD_TxEncode and MOD_TxMachine. Requests and answers share the frame buffer in the block's
// state, so a slave builds its answer over the request and must have used the request's bytes
// before it overwrites them.
ModbusPortBlock mb_pcb[MB_PORTS];
// ModbusInit takes a master's trigger mask from here by number: trigger 3 selects 0x8, bit 3 of
// the control word.
const u16 on_mask_w[16] = {0x1,   0x2,   0x4,   0x8,   0x10,   0x20,   0x40,   0x80,
                           0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000};

namespace {

// A tick is 100 us, which is why Elapsed divides by 1000 to get 100 ms steps.
u32 (*g_tick)() = FPGA_GetFrt;
// One-shot request: ModbusInit clears it when it overrides the port's protocol with t5protocol.
u32 g_t5ModbusInit = 0;
// Bytes taken from a port per step: a master flooding the line cannot hold
// the main loop; the rest waits in the port for the next step.
constexpr u32 kRxBudget = 600;
// Answer to function 65 (address and data byte).
constexpr u8 kIdentity = 0x41;
// Lies outside 0..255, so the end-of-frame silence can travel through the same parameter as a data
// byte.
constexpr u32 kEnd = 0x8000;

// Saturates at 65535, so a counter that has run full does not fall back to 0.
void Inc(u16& c) {
  if (c != 0xFFFF) ++c;
}
// Addresses, counts and register values travel high byte first; the RTU CRC travels low byte first
// and uses the LE_ helpers instead.
u16 BE(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
void PutBE(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
u16 Crc(const u8* p, u32 n) { return crc16(p, n); }

// The port's link: the serial line, or the cellular modem's data socket while
// the dialler holds a data connection on the port.
const SerialDriver& Transport(u32 port) {
  // Looked up at each call, so a port moves between modem socket and serial line without a new
  // ModbusInit.
  if (const SerialDriver* sock = Modem_SocketDriver(port)) return *sock;
  return Vcomm_Drv[port];
}

// ModbusExecute leaves a port alone unless these four entries exist, since the steps call CheckRx
// and GetRx without a test. Entries outside these four are tested where they are used.
bool DriverPresent(u32 port) {
  const SerialDriver& d = Vcomm_Drv[port];
  return d.CheckRx && d.GetRx && d.PutTx && d.RtuTx;
}

// ---- register windows -------------------------------------------------------

enum Base : u32 { kM = 1, kT = 2 };  // bases that follow the program's token width
// Coil address 3005 falls in the window with `lo` 3000 and so means element 5 of its base. The
// start address alone picks the window.
struct Window {
  u32 lo;     // first Modbus address of the window
  u32 base;   // bit address of element 0 (or kM / kT)
  u32 limit;  // limit of offset + count
};
// Rows in rising `lo`; the last row of a table runs to the end of the address space.
constexpr Window kInBits[] = {{0, ADDR_I, 2048}, {3000, ADDR_IG, 256}, {4000, ADDR_S, 256}, {5000, 1792, 256}};
// The M and T rows hold a marker instead of an address, because their real base is known only at
// run time.
constexpr Window kOutBits[] = {{0, ADDR_Q, 2048}, {3000, kM, 2048}, {6000, kT, 2048}, {9000, ADDR_QG, 256}};
constexpr Window kInWords[] = {{0, ADDR_AI, 512}, {3000, ADDR_AIG, 32}, {4000, ADDR_SR, 448}};
// ADDR_R is reachable from three start addresses: 512, 3000 and 10000 all mean its element 0. The
// limit 2488 ends the first of these windows exactly at 3000.
constexpr Window kOutWords[] = {
    {0, ADDR_AQ, 512}, {512, ADDR_R, 2488}, {3000, ADDR_R, 50240}, {6000, ADDR_AQG, 32}, {10000, ADDR_R, 49999}};

// Resolved at each access, so a changed M_token or T_token takes effect without touching the
// tables.
u32 BaseAddr(u32 base) { return base == kM ? M_token : base == kT ? T_token : base; }

// A word's bit address: the system registers above %SR192 live in a window of their own.
u32 WordAddr(u32 base, u32 index) { return base == ADDR_SR ? SR_Addr(index + 1) : BaseAddr(base) + 16 * index; }

// A mapped range; `base` may still be a kM or kT marker, which the copy routines resolve through
// BaseAddr.
struct Ref {
  u32 base, index;
};

// Takes the last row whose `lo` is not above the address. Every table starts at 0, so the
// subtraction cannot go below zero. Coil 3010 with count 8 gives offset 10, and 10 + 8 is within
// 2048. Returns 0, or 3 as the exception code for a bad count or range.
template <size_t N>
u32 MapWindow(const Window (&t)[N], u32 countLimit, u32 a, u32 n, Ref* r) {
  if (n == 0 || n > countLimit) return 3;
  const Window* w = &t[0];
  for (const Window& x : t) {
    if (a >= x.lo) w = &x;
  }
  const u32 off = a - w->lo;
  if (off + n > w->limit) return 3;
  *r = {w->base, off};
  return 0;
}

// The limits of 2000 bits and 125 words both come to 250 data bytes, which fits the one-byte count
// field of the frames.
u32 map_input_bits(u32 a, u32 n, Ref* r) { return MapWindow(kInBits, 2000, a, n, r); }
u32 map_output_bits(u32 a, u32 n, Ref* r) { return MapWindow(kOutBits, 2000, a, n, r); }
u32 map_input_words(u32 a, u32 n, Ref* r) { return MapWindow(kInWords, 125, a, n, r); }
u32 map_output_words(u32 a, u32 n, Ref* r) { return MapWindow(kOutWords, 125, a, n, r); }

// Copies between frame and register file; 4 when the engine is inactive or the
// register file refuses.
u32 GetBits(const ModbusPortBlock& b, const Ref& r, u32 n, u8* out) {
  if (!b.active) return 4;
  // Starts the spare bits of the last byte at 0: 10 bits take two bytes and leave six spare.
  std::memset(out, 0, (n + 7) / 8);
  return Dpr_Data_Block(BaseAddr(r.base) + r.index, n, out, 0, 1) ? 0 : 4;
}
u32 PutBits(const ModbusPortBlock& b, const Ref& r, u32 n, const u8* in) {
  if (!b.active) return 4;
  // The same call serves both directions, so the caller's const bytes are copied first. 2000 bits
  // need 250 bytes, which is within the 256 here; callers must have checked the count.
  u8 tmp[256];
  std::memcpy(tmp, in, (n + 7) / 8);
  return Dpr_Data_Block(BaseAddr(r.base) + r.index, n, tmp, 1, 1) ? 0 : 4;
}
u32 GetWords(const ModbusPortBlock& b, const Ref& r, u32 n, u8* out) {
  if (!b.active) return 4;
  for (u32 i = 0; i < n; ++i) {
    u8 v[2];
    if (!PlcReg_Get(v, WordAddr(r.base, r.index + i), 16)) return 4;
    // The register file gives the low byte first and the frame wants the high byte first: 0x1234
    // arrives as 34 12 and goes out as 12 34.
    out[2 * i] = v[1];
    out[2 * i + 1] = v[0];
  }
  return 0;
}
u32 PutWords(const ModbusPortBlock& b, const Ref& r, u32 n, const u8* in) {
  if (!b.active) return 4;
  // Words are stored one at a time, so a refusal returns 4 with the words before it already
  // written.
  for (u32 i = 0; i < n; ++i) {
    const u8 v[2] = {in[2 * i + 1], in[2 * i]};
    if (!PlcReg_Set(WordAddr(r.base, r.index + i), v, 16)) return 4;
  }
  return 0;
}

// ---- transmit ---------------------------------------------------------------

void Push(ModbusPortBlock& b, u32 wireLen) {
  b.st.txLen = static_cast<u16>(wireLen);
  b.st.txIndex = 0;
  // The flag is 1 while the frame is being handed over and 255 once the port has it. ModbusExecute
  // turns 255 into 0 when the port's transmit count reaches 0.
  b.txFlag = 1;
  // A port that writes each byte handed to it (all but the RTU framing, which collects
  // the frame for RtuTx) is handed the frame at once: an ASCII answer of 125 registers
  // is some 500 writes of one byte on the pass otherwise.
  const SerialDriver& d = Transport(b.st.port);
  if (d.PutnTx && d.mode && (d.mode->proto & 15) != 3 && wireLen) {
    d.PutnTx(b.st.port, b.st.tx, wireLen);
    // Marks every byte as handed over, so the loop below goes straight to the closing RtuTx call.
    b.st.txIndex = static_cast<u16>(wireLen);
  }
  while (MOD_TxMachine(b)) {
  }
  b.txFlag = 255;
}

void SendFrame(ModbusPortBlock& b, const u8* body, u32 len) {
  // MOD_TxEncode reads the frame buffer, so a body held elsewhere is copied there; an answer built
  // in place needs no copy. A frame that does not fit encodes to length 0, and no bytes are
  // written.
  if (body != b.st.frame) std::memcpy(b.st.frame, body, len);
  Push(b, MOD_TxEncode(b, len, b.st.tx, sizeof b.st.tx));
}

u8 Hex(u32 v) { return static_cast<u8>("0123456789ABCDEF"[v & 15]); }
u8 Nibble(u32 c) {
  if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<u8>(c - 'A' + 10);
  return 0;  // any other character counts as 0
}

// ---- slave ------------------------------------------------------------------

u32 Exception(ModbusState& s, u32 code) {
  // The answer is address, function with its top bit set, and code: a refused function 3 goes back
  // as 0x83. The 3 returned is that length without the check bytes.
  s.frame[1] = static_cast<u8>(s.frame[1] | 0x80);
  s.frame[2] = static_cast<u8>(code);
  Inc(s.exceptions);
  return 3;
}

void ClearCounters(ModbusState& s) { s.busMsg = s.slaveMsg = s.commErr = s.exceptions = s.noResponse = 0; }

bool Inhibited(const ModbusPortBlock& b) {
  // A port without an inhibit bit, or with one that cannot be read, accepts writes.
  if (!b.params.inhibitBit) return false;
  u8 v = 0;
  return PlcReg_Get(&v, b.params.inhibitBit, 1) && (v & 1);
}

// Rewrites a frame for another station through the forwarding table; false when
// no entry names it.
bool Forward(ModbusPortBlock& b, u32 len) {
  ModbusState& s = b.st;
  for (u32 i = 0; b.params.forward && i < b.params.forwardCount; ++i) {
    // An entry joins two stations, one per byte, and works both ways. With 0x0512 a frame for
    // station 5 is sent on to 0x12, and one for 0x12 to 5. Status bits 2 and 4 toggle to show the
    // direction.
    const u16 e = b.params.forward[i];
    u8 to = 0;
    u16 bit = 0;
    if ((e >> 8) == s.frame[0]) {
      to = static_cast<u8>(e);
      bit = 2;
    } else if ((e & 0xFF) == s.frame[0]) {
      to = static_cast<u8>(e >> 8);
      bit = 4;
    } else {
      continue;
    }
    std::memcpy(s.fwd, s.frame, len);
    s.fwd[0] = to;
    // Only recorded here; SlaveStep sends it at the start of its next step, before it receives
    // anything new.
    b.forwardPending = static_cast<u16>(len);
    if (b.params.status) *b.params.status ^= bit;
    return true;
  }
  return false;
}

u32 Diagnostics(ModbusPortBlock& b, u32 len) {
  ModbusState& s = b.st;
  // The six bytes are address, function, subfunction and one data word. A result of 6 echoes them,
  // with the data word replaced where a counter is asked for; 0 means no answer.
  if (len != 6) return Exception(s, 3);
  u8* f = s.frame;
  switch (BE(f + 2)) {
    case 0:
      return 6;
    case 1:
      ClearCounters(s);
      // This subfunction ends listen-only mode, and does so silently; a port that was not
      // listening echoes the request.
      if (s.flags & MBF_LISTEN) {
        s.flags &= static_cast<u16>(~MBF_LISTEN);
        return 0;
      }
      return 6;
    case 2:
      PutBE(f + 4, s.diagReg);
      return 6;
    case 4:
      s.flags |= MBF_LISTEN;
      return 0;
    case 10:
      ClearCounters(s);
      return 6;
    case 11:
      PutBE(f + 4, s.busMsg);
      return 6;
    case 12:
      PutBE(f + 4, s.commErr);
      return 6;
    case 13:
      PutBE(f + 4, s.exceptions);
      return 6;
    case 14:
      PutBE(f + 4, s.slaveMsg);
      return 6;
    case 15:
      PutBE(f + 4, s.noResponse);
      return 6;
    default:
      return Exception(s, 2);
  }
}

u32 Function(ModbusPortBlock& b, u32 len) {
  ModbusState& s = b.st;
  u8* f = s.frame;
  const u32 fn = f[1];
  if ((fn == 5 || fn == 6 || fn == 15 || fn == 16) && Inhibited(b)) return Exception(s, 1);
  // Every request below carries its start address and count (or value).
  const bool fixed = (fn >= 1 && fn <= 6) || fn == 15 || fn == 16 || fn == 22 || fn == 23;
  if (fixed && len < 6) return Exception(s, 3);
  // Functions 7, 8 and 65 may be shorter, and then both values stay 0 instead of being read from
  // stale bytes.
  const u32 a = len >= 6 ? BE(f + 2) : 0, n = len >= 6 ? BE(f + 4) : 0;
  Ref r{};
  u32 code = 0;
  switch (fn) {
    case 1:
    case 2:
      code = fn == 1 ? map_output_bits(a, n, &r) : map_input_bits(a, n, &r);
      if (!code) code = GetBits(b, r, n, f + 3);
      if (code) return Exception(s, code);
      // The byte count sits ahead of the data: 10 coils give f[2] = 2 and an answer of 5 bytes.
      f[2] = static_cast<u8>((n + 7) / 8);
      return 3 + f[2];
    case 3:
    case 4:
      code = fn == 3 ? map_output_words(a, n, &r) : map_input_words(a, n, &r);
      if (!code) code = GetWords(b, r, n, f + 3);
      if (code) return Exception(s, code);
      f[2] = static_cast<u8>(2 * n);
      return 3 + f[2];
    case 5: {
      // Only 0xFF00 (on) and 0x0000 (off) are coil values.
      if (n != 0xFF00 && n != 0) return Exception(s, 3);
      const u8 v = n ? 1 : 0;
      // `n` holds the coil's value here, not a count, so the range is mapped with a count of 1.
      code = map_output_bits(a, 1, &r);
      if (!code) code = PutBits(b, r, 1, &v);
      return code ? Exception(s, code) : 6;
    }
    case 6:
      code = map_output_words(a, 1, &r);
      if (!code) code = PutWords(b, r, 1, f + 4);
      // Success leaves the request untouched in the buffer, so returning 6 sends it back as the
      // echo.
      return code ? Exception(s, code) : 6;
    case 7:
      f[2] = b.params.status ? static_cast<u8>(*b.params.status) : 0;
      return 3;
    case 8:
      return Diagnostics(b, len);
    case 15:
    case 16: {
      const u32 bytes = fn == 15 ? (n + 7) / 8 : 2 * n;
      // The count byte must agree with the count field and the data must really have arrived. This
      // also rejects huge counts early: 200 registers need 400 bytes, which no single byte can
      // state.
      if (len < 7 || f[6] != bytes || len < 7 + bytes) return Exception(s, 3);
      code = fn == 15 ? map_output_bits(a, n, &r) : map_output_words(a, n, &r);
      if (!code) code = fn == 15 ? PutBits(b, r, n, f + 7) : PutWords(b, r, n, f + 7);
      return code ? Exception(s, code) : 6;
    }
    case 22: {
      if (len < 8) return Exception(s, 3);
      u8 old[2];
      code = map_output_words(a, 1, &r);
      if (!code) code = GetWords(b, r, 1, old);
      if (code) return Exception(s, code);
      const u16 andMask = BE(f + 4), orMask = BE(f + 6);
      // A mask bit of 1 keeps the old bit and a 0 takes it from orMask. Old 0x1234 with andMask
      // 0xFF00 and orMask 0x0056 gives 0x1256.
      const u16 v = static_cast<u16>((BE(old) & andMask) | (orMask & ~andMask));
      u8 nv[2];
      PutBE(nv, v);
      code = PutWords(b, r, 1, nv);
      return code ? Exception(s, code) : 8;
    }
    case 23: {
      if (len < 11) return Exception(s, 3);
      const u32 wa = BE(f + 6), wn = BE(f + 8);
      if (f[10] != 2 * wn || len < 11 + 2 * wn) return Exception(s, 3);
      Ref w{};
      code = map_output_words(wa, wn, &w);
      // Both ranges are checked before anything is written, so a bad read range leaves the
      // registers unchanged.
      if (!code) code = map_output_words(a, n, &r);
      if (!code) code = PutWords(b, w, wn, f + 11);  // the write first, then the read
      if (!code) code = GetWords(b, r, n, f + 3);
      if (code) return Exception(s, code);
      f[2] = static_cast<u8>(2 * n);
      return 3 + f[2];
    }
    case 65:
      // The identity byte replaces the station address too, so the answer does not carry the
      // address it was asked under.
      f[0] = kIdentity;
      f[2] = kIdentity;
      return 3;
    default:
      return Exception(s, 1);
  }
}

// ---- master -----------------------------------------------------------------

struct LocalType {
  u8 type;
  u32 base;
  u32 limit;
  bool words;
  // Access bits: 1 a bit area can receive an answer, 2 it can be the source of a write; 4 and 8
  // say the same for word areas.
  u8 access;
};
// A value of 12 allows both directions for words. ADDR_SR has only 8 and ADDR_S only 2, so they
// can be sent but never receive an answer.
constexpr LocalType kLocal[] = {
    {2, ADDR_SR, 448, true, 8},     {4, ADDR_AIG, 32, true, 12}, {6, ADDR_AQG, 32, true, 12},
    {8, ADDR_R, 50240, true, 12},   {10, ADDR_AI, 512, true, 12}, {12, ADDR_AQ, 512, true, 12},
    {24, ADDR_S, 256, false, 2},    {26, 1792, 256, false, 2},   {66, ADDR_IG, 256, false, 3},
    {68, ADDR_QG, 256, false, 3},   {70, ADDR_I, 2048, false, 3}, {72, ADDR_Q, 2048, false, 3},
    {74, kT, 2048, false, 3},       {76, kM, 2048, false, 3},
};

const LocalType* Local(u32 type) {
  for (const LocalType& t : kLocal) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

// The local side of a request as a Ref, through map_plc_ref.
u32 LocalRef(const u16* q, u32 count, u32 access, Ref* r) {
  u32 addr = 0;
  // Called for its checks; the address it finds is not used, because the copy routines work from
  // base and index. Success also proves that Local finds the type, so the next lookup cannot be
  // null.
  const u32 e = map_plc_ref(q[4], q[5], count, access, &addr);
  if (e) return e;
  *r = {Local(q[4])->base, q[5]};
  return 0;
}

}  // namespace

// ---- framing ----------------------------------------------------------------

void ExpectedSize(const u8* f, u32 n, u16* request, u16* response) {
  *request = *response = 0;
  if (n < 2) return;
  const u32 fn = f[1];
  // A size that depends on a count byte stays 0 until that byte has arrived. Writing 2 registers
  // with function 16 has count byte 4, and 9 + 4 gives 13 bytes with the CRC.
  auto counted = [&](u32 pos, u32 extra) -> u16 { return n > pos ? static_cast<u16>(extra + f[pos]) : 0; };
  switch (fn) {
    case 1: case 2: case 3: case 4:
      *request = 8;
      *response = counted(2, 5);
      break;
    case 5: case 6: case 8:
      *request = *response = 8;
      break;
    case 7: case 65:
      *request = 4;
      *response = 5;
      break;
    case 15: case 16:
      *request = counted(6, 9);
      *response = 8;
      break;
    case 22:
      *request = *response = 10;
      break;
    case 23:
      *request = counted(10, 13);
      *response = counted(2, 5);
      break;
    default:
      *request = *response = 5;
  }
}

void MOD_Init(ModbusState& s, u32 port, u16 own, u32 framing, u32) {
  std::memset(&s, 0, sizeof s);
  s.own = own;
  s.port = static_cast<u8>(port);
  // Framing 7 means ASCII and anything else RTU; an own address of 0 makes the port a master.
  s.flags = static_cast<u16>((framing == 7 ? MBF_ASCII : 0) | (own == 0 ? MBF_MASTER : 0));
  // State 5 waits for the ':' of an ASCII frame; state 0 is the start of an RTU frame.
  s.rxState = (s.flags & MBF_ASCII) ? 5 : 0;
}

namespace {

// A whole frame in transaction-header mode: the header goes, the id is followed.
u32 TakeHeader(ModbusPortBlock& b, u32 n) {
  ModbusState& s = b.st;
  // The header is 6 bytes, and its length field counts what follows: a 12-byte message must say 6.
  // At least address and function must remain.
  if (n < 8 || n != 6u + BE(s.frame + 4)) return 0;
  const u16 id = BE(s.frame);
  // A master accepts only the id it sent, then moves on to a new one for its next request. A slave
  // keeps the id it received, and MOD_TxEncode puts it in the answer.
  if (b.expectAnswer) {
    if (id != b.tid) return 0;
    b.tid = static_cast<u16>(b.tid + 1);
    b.expectAnswer = 0;
  } else {
    b.tid = id;
  }
  std::memmove(s.frame, s.frame + 6, n - 6);
  return n - 6;
}

void Dropped(ModbusState& s) {
  Inc(s.commErr);
  // Stays set until SlaveStep gets a whole frame, and shows meanwhile as 0x80 in the status word.
  s.flags |= MBF_FRAMING;
}

u32 RtuEnd(ModbusPortBlock& b) {
  ModbusState& s = b.st;
  const u32 n = s.rxIndex;
  const u8 state = s.rxState;
  s.rxState = 0;
  s.rxIndex = 0;
  if (state == 3 || n == 0) return 0;  // an overlong frame is counted already
  if (b.tcpMode) {
    const u32 m = TakeHeader(b, n);
    if (!m) Dropped(s);
    return m;
  }
  if (n < 4) {
    Dropped(s);
    return 0;
  }
  // The CRC over all but the last two bytes must match those two; the returned length leaves them
  // out.
  if (Crc(s.frame, n - 2) == LE_Get16(s.frame + n - 2)) return n - 2;
  // Two frames run together: the first one by its expected length.
  u16 rq = 0, rs = 0;
  ExpectedSize(s.frame, n, &rq, &rs);
  for (u32 want : {static_cast<u32>(rq), static_cast<u32>(rs)}) {
    // Two 8-byte requests received as 16 bytes fail the check above. The first is then tried at
    // its expected size of 8, and if its CRC matches, 6 is returned and the rest is given up.
    if (want >= 4 && n > want && Crc(s.frame, want - 2) == LE_Get16(s.frame + want - 2)) return want - 2;
  }
  Dropped(s);
  return 0;
}

// States: 5 outside a frame, 6 expecting the high digit of a byte, 7 the low digit, 8 the line
// feed after the carriage return. Returns the frame length without the LRC once the line feed
// closes a good frame, otherwise 0.
u32 AsciiByte(ModbusPortBlock& b, u32 c) {
  ModbusState& s = b.st;
  const u32 max = b.tcpMode ? MB_FRAME_MAX_TCP : MB_FRAME_MAX;
  if (c == ':') {
    // A ':' begins a new frame in any state; a frame it cuts short counts as an error.
    if (s.rxState != 5) Dropped(s);
    s.rxIndex = 0;
    s.lrc = 0;
    s.rxState = 6;
    return 0;
  }
  switch (s.rxState) {
    case 6:
    case 7:
      if (c == '\r') {
        if (s.rxState == 7) s.rxIndex = 0;  // half a byte: no frame
        s.rxState = 8;
        return 0;
      }
      if (s.rxState == 6) {
        s.nibble = Nibble(c);
        s.rxState = 7;
        return 0;
      }
      // Bounded like an RTU frame: a ':' followed by endless characters is dropped.
      if (s.rxIndex >= max) {
        Dropped(s);
        s.rxState = 5;
        return 0;
      }
      s.frame[s.rxIndex] = static_cast<u8>(s.nibble << 4 | Nibble(c));
      // The sum includes the LRC byte itself, so a good frame ends at 0: bytes 01 and 03 sum to
      // 04, their LRC is FC, and together they wrap to 0.
      s.lrc = static_cast<u8>(s.lrc + s.frame[s.rxIndex]);
      ++s.rxIndex;
      s.rxState = 6;
      return 0;
    case 8: {
      s.rxState = 5;
      // Address, function and LRC at the least.
      if (c != '\n' || s.lrc != 0 || s.rxIndex < 3) {
        Dropped(s);
        return 0;
      }
      const u32 n = s.rxIndex - 1u;
      if (!b.tcpMode) return n;
      const u32 m = TakeHeader(b, n);
      if (!m) Dropped(s);
      return m;
    }
    default:
      return 0;  // outside a frame
  }
}

}  // namespace

// Returns 0 until a frame is complete, then its length without check bytes. RTU ends a frame on
// the silence, ASCII on its line feed; in ASCII a silence abandons whatever has been collected.
u32 MOD_RxMachine(ModbusPortBlock& b, u32 byte) {
  ModbusState& s = b.st;
  if (s.flags & MBF_ASCII) {
    if (byte == kEnd) {
      s.rxState = 5;
      return 0;
    }
    return AsciiByte(b, byte & 0xFF);
  }
  if (byte == kEnd) return RtuEnd(b);
  if (s.rxState == 3) return 0;  // the rest of an overlong frame
  if (s.rxState == 0) {
    s.rxIndex = 0;
    s.expReq = s.expRsp = 0;
    s.rxState = 1;
  } else if (s.rxState == 1) {
    s.rxState = 2;
  }
  const u32 max = b.tcpMode ? MB_FRAME_MAX_TCP : MB_FRAME_MAX;
  if (s.rxIndex >= max) {
    Dropped(s);
    // State 3 swallows the remaining bytes until the silence, so one overlong frame counts as one
    // error.
    s.rxState = 3;
    return 0;
  }
  s.frame[s.rxIndex++] = static_cast<u8>(byte);
  // The sizes can change only when the function code arrives (2 bytes) or a count byte at position
  // 2, 6 or 10 does (3, 7 or 11 bytes).
  if (s.rxIndex == 2 || s.rxIndex == 3 || s.rxIndex == 7 || s.rxIndex == 11)
    ExpectedSize(s.frame, s.rxIndex, &s.expReq, &s.expRsp);
  return 0;
}

// Wraps the `len` bytes of the frame buffer for the wire and returns the wire length, or 0 when
// they do not fit in the working buffer or in `room`.
u32 MOD_TxEncode(const ModbusPortBlock& b, u32 len, u8* out, u32 room) {
  const ModbusState& s = b.st;
  u8 body[MB_BUF + 8];
  u32 n = 0;
  if (b.tcpMode) {
    PutBE(body, b.tid);
    PutBE(body + 2, 0);
    PutBE(body + 4, len);
    n = 6;
  }
  if (len > sizeof body - n) return 0;
  std::memcpy(body + n, s.frame, len);
  n += len;
  if (!(s.flags & MBF_ASCII)) {
    if (n + 2 > room) return 0;
    std::memcpy(out, body, n);
    if (b.tcpMode) return n;  // the TCP carrier checks the frame itself
    LE_Put16(out + n, Crc(body, n));
    return n + 2;
  }
  // ASCII needs ':', two digits per byte, two for the LRC, and CR LF: 6 bytes become 17
  // characters.
  if (2 * n + 5 > room) return 0;
  u32 k = 0;
  u8 sum = 0;
  out[k++] = ':';
  for (u32 i = 0; i < n; ++i) {
    out[k++] = Hex(body[i] >> 4);
    out[k++] = Hex(body[i]);
    sum = static_cast<u8>(sum + body[i]);
  }
  const u8 lrc = static_cast<u8>(-sum);
  out[k++] = Hex(lrc >> 4);
  out[k++] = Hex(lrc);
  out[k++] = '\r';
  out[k++] = '\n';
  return k;
}

// Hands over one byte per call and returns 1. The call after the last byte closes the frame with
// RtuTx and returns 0, which ends the loop in Push.
u32 MOD_TxMachine(ModbusPortBlock& b) {
  ModbusState& s = b.st;
  const SerialDriver& d = Transport(s.port);
  if (s.txIndex < s.txLen) {
    if (d.PutTx) d.PutTx(s.port, s.tx[s.txIndex]);
    ++s.txIndex;
    return 1;
  }
  if (d.RtuTx) d.RtuTx(s.port);
  return 0;
}

u32 MOD_ReqProcess(ModbusPortBlock& b, u32 len) {
  ModbusState& s = b.st;
  if (len < 2) return 0;
  Inc(s.busMsg);
  const u8 addr = s.frame[0];
  if (addr != 0 && addr != s.own) {
    Forward(b, len);
    return 0;
  }
  // In listen-only mode just the diagnostics subfunction 1 gets through, since it is the request
  // that ends the mode.
  if ((s.flags & MBF_LISTEN) && !(s.frame[1] == 8 && len == 6 && BE(s.frame + 2) == 1)) {
    Inc(s.noResponse);
    return 0;
  }
  // Restarts the timeout for any request accepted here, broadcasts included, whether or not it
  // then ends in an exception.
  ModbusTickle(s.port);
  const u32 answer = b.t5map ? T5_MOD_ReqProcess(b, len) : Function(b, len);
  if (addr == 0 || answer == 0) return 0;  // broadcasts are executed, not answered
  Inc(s.slaveMsg);
  return answer;
}

u32 map_plc_ref(u32 type, u32 start, u32 count, u32 access, u32* address) {
  const LocalType* t = Local(type);
  // Returns status bits for the master: 32 for a wrong type, direction or range, 8 for a bad
  // count.
  if (!t || !(t->access & access)) return 32;
  if (count == 0 || count > (t->words ? 125u : 2000u)) return 8;
  if (start + count > t->limit) return 32;
  *address = t->words ? WordAddr(t->base, start) : BaseAddr(t->base) + start;
  return 0;
}

// Builds the frame from the request words: station, function, remote address, count, local type
// and local start. Returns 0 and the length without check bytes, or an error value that MasterStep
// reports with bit 2 added.
u32 MOD_ReqBuild(ModbusPortBlock& b, u32* len) {
  if (b.t5data) return T5_MOD_ReqBuild(b, len);
  ModbusState& s = b.st;
  const u16* q = s.request;
  u8* f = s.frame;
  if (q[0] > 247) return 4;
  f[0] = static_cast<u8>(q[0]);
  f[1] = static_cast<u8>(q[1]);
  PutBE(f + 2, q[2]);
  PutBE(f + 4, q[3]);
  const u32 n = q[3];
  Ref r{};
  u32 e = 0;
  switch (q[1]) {
    case 1:
    case 2:
      e = LocalRef(q, n, 1, &r);
      *len = 6;
      break;
    case 3:
    case 4:
      e = LocalRef(q, n, 4, &r);
      *len = 6;
      break;
    case 5: {
      u8 v = 0;
      e = LocalRef(q, 1, 2, &r);
      // 0x80 reports that the local value could not be read; nothing is sent then.
      if (!e && GetBits(b, r, 1, &v)) return 0x80;
      PutBE(f + 4, (v & 1) ? 0xFF00 : 0);
      *len = 6;
      break;
    }
    case 6:
      e = LocalRef(q, 1, 8, &r);
      if (!e && GetWords(b, r, 1, f + 4)) return 0x80;
      *len = 6;
      break;
    case 7: {
      const LocalType* t = Local(q[4]);
      // The answer carries eight status bits, so the local side must be a bit area and the count
      // exactly 8.
      if (!t || t->words || n != 8) return 8;
      e = LocalRef(q, 8, 1, &r);
      *len = 2;
      break;
    }
    case 8: {
      if (n != 1) return 8;
      PutBE(f + 4, 0);
      // Only subfunctions 0 and 3 take their data word from a local register; for the others it
      // stays 0.
      if (q[2] == 0 || q[2] == 3) {
        e = LocalRef(q, 1, 8, &r);
        if (!e && GetWords(b, r, 1, f + 4)) return 0x80;
      }
      *len = 6;
      break;
    }
    case 15:
      e = LocalRef(q, n, 2, &r);
      // Leaves before any copying: an unchecked count could run past the frame buffer, while an
      // accepted one needs at most 250 bytes.
      if (e) return e;
      f[6] = static_cast<u8>((n + 7) / 8);
      if (GetBits(b, r, n, f + 7)) return 0x80;
      *len = 7u + f[6];
      break;
    case 16:
      e = LocalRef(q, n, 8, &r);
      if (e) return e;
      f[6] = static_cast<u8>(2 * n);
      if (GetWords(b, r, n, f + 7)) return 0x80;
      *len = 7u + f[6];
      break;
    case 65:
      // Sent to address 0 whatever station was asked for; MOD_RspProcess accepts the answer from
      // any address to match.
      f[0] = 0;
      *len = 2;
      break;
    default:
      return 16;
  }
  return e;
}

// Returns 0 to keep waiting, 1 for success, or error bits for the status word. The answer is
// judged against the copied request, and its data goes to the local range named there.
u32 MOD_RspProcess(ModbusPortBlock& b, u32 len) {
  if (b.t5data) return T5_MOD_RspProcess(b, len);
  ModbusState& s = b.st;
  const u16* q = s.request;
  const u8* f = s.frame;
  if (len < 2) return 0;
  if (q[0] != 0 && f[0] != q[0] && q[1] != 65) return 0;  // someone else's answer: the wait goes on
  if (f[1] & 0x80) {
    // Exception codes 1..4 have a bit each; a higher code takes the highest.
    if (len < 3 || f[2] == 0) return 0x800;
    // Code 2 gives 0x2000 and code 4 gives 0x8000, as does anything higher.
    return f[2] <= 4 ? 0x1000u << (f[2] - 1) : 0x8000;
  }
  if (f[1] != q[1]) return 0x800;
  const u32 n = q[3];
  Ref r{};
  // A failed store returns 4, which becomes 0x10 << 3 = 0x80, the same bit MOD_ReqBuild uses for
  // local access errors.
  auto stored = [](u32 c) -> u32 { return c ? 0x10u << (c - 1) : 1; };
  switch (f[1]) {
    case 1:
    case 2:
      // The byte count must fit the count asked for, and the data must be there, before anything
      // is stored.
      if (len < 3 || f[2] != (n + 7) / 8 || len < 3u + f[2]) return 0x800;
      if (LocalRef(q, n, 1, &r)) return 0x800;
      return stored(PutBits(b, r, n, f + 3));
    case 3:
    case 4:
      if (len < 3 || f[2] != 2 * n || len < 3u + f[2]) return 0x800;
      if (LocalRef(q, n, 4, &r)) return 0x800;
      return stored(PutWords(b, r, n, f + 3));
    case 5:
    case 6:
    case 15:
    case 16:
      // For writes, the matching station and function are enough; the echoed address and value are
      // not compared.
      return 1;
    case 7:
      if (len < 3 || LocalRef(q, 8, 1, &r)) return 0x800;
      return stored(PutBits(b, r, 8, f + 2));
    case 8:
      if (len < 6 || LocalRef(q, 1, 4, &r)) return 0x800;
      return stored(PutWords(b, r, 1, f + 4));
    case 65: {
      if (len < 3 || LocalRef(q, 1, 4, &r)) return 0x800;
      const u8 w[2] = {f[2], 0};
      return stored(PutWords(b, r, 1, w));
    }
    default:
      return 0x800;
  }
}

// ---- driver entries ---------------------------------------------------------

u32 T5Get_Runtime_modbusinit() { return g_t5ModbusInit; }
void T5Set_Runtime_modbusinit(u32 on) { g_t5ModbusInit = on ? 1 : 0; }

void Modbus_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

void ModbusTickle(u32 port) {
  if (port >= MB_PORTS) return;
  ModbusPortBlock& b = mb_pcb[port];
  b.timerStamp = g_tick();
  // Toggled rather than set, so the program sees each accepted request as a change of this bit.
  if (b.params.status) *b.params.status ^= 8;
}

void MOD_TCPInit(u32 on, u32 mode) {
  // Clears the mode everywhere first, so at most one port uses transaction headers.
  for (ModbusPortBlock& b : mb_pcb) b.tcpMode = 0;
  if (!on) return;
  ModbusPortBlock& b = mb_pcb[mode & 3];
  b.tcpMode = 1;
  b.tid = 0;
  b.expectAnswer = 0;
}

void ModbusInit(u32 port, const ModbusParams* params) {
  if (port >= MB_PORTS || !params) return;
  ModbusPortBlock& b = mb_pcb[port];
  b.params = *params;
  b.t5map = nullptr;  // the register file unless an IEC block names its map or data again
  b.t5data = nullptr;
  b.triggerMask = on_mask_w[params->trigger & 15];
  const SerialDriver& d = Vcomm_Drv[port];
  const u32 baud = d.mode ? d.mode->baud : 0;
  u32 proto = d.mode ? d.mode->proto & 15 : 0;
  if (GravlinRuntime && gravlin_variables_enumerateded && d.mode) {
    if (proto == 6) return;  // the runtime's own protocol: the Modbus state stays
    if (g_t5ModbusInit) {
      g_t5ModbusInit = 0;
      // Replaces only the low four bits, which hold the protocol, and keeps the upper four.
      d.mode->proto = static_cast<u8>((d.mode->proto & 0xF0) | (t5protocol & 15));
      proto = t5protocol & 15;
    }
  }
  MOD_Init(b.st, port, params->own, proto == 3 ? 8 : 7, baud);
  // Step 0 is the slave and is never left; a master cycles through steps 1 to 4.
  b.step = params->own ? 0 : 1;
  b.timerStamp = g_tick();
  if (b.params.status) *b.params.status = 0;
  b.txFlag = 0;
  b.forwardPending = 0;
  b.lineError = 0;
  b.sentRaw = 0;
  b.active = 1;
}

void ModbusStop(u32 port) {
  if (port >= MB_PORTS) return;
  if (mb_pcb[port].params.status) *mb_pcb[port].params.status = 0;
}

namespace {

// Whole 100 ms steps since the response timer started.
u32 Elapsed(const ModbusPortBlock& b) { return (g_tick() - b.timerStamp) / 1000; }

void SlaveStep(u32 port, ModbusPortBlock& b) {
  const SerialDriver& d = Transport(port);
  u16 dummy = 0;
  // Without a status word the bits go to a local dummy, so the code below needs no null tests.
  u16& status = b.params.status ? *b.params.status : dummy;
  const u16 ctrl = b.params.control ? *b.params.control : 0;
  // The control word as a send request of a raw frame.
  if (ctrl == 0) {
    // Bit 0x100 means sent, 0x200 a length of 256 or more, 0x400 transmitter busy. They and
    // sentRaw are cleared only by a control word of 0, so each non-zero value gets one attempt.
    status &= static_cast<u16>(~0x700);
    b.sentRaw = 0;
  } else if (!b.sentRaw) {
    if (ctrl >= 256) {
      status |= 0x200;
    } else if (b.txFlag) {
      status |= 0x400;
    } else if (b.params.request) {
      SendFrame(b, reinterpret_cast<const u8*>(b.params.request), ctrl);
    }
    b.sentRaw = 1;
  }
  // Reported only once txFlag is back at 0, which may be several steps after the frame was handed
  // over.
  if (b.sentRaw && ctrl && ctrl < 256 && !b.txFlag && !(status & 0x600)) status |= 0x100;
  if (b.forwardPending) {
    const u32 n = b.forwardPending;
    // Sent before the receive loop because SendFrame uses the same frame buffer the loop fills.
    b.forwardPending = 0;
    SendFrame(b, b.st.fwd, n);
  }
  for (u32 budget = kRxBudget; budget; --budget) {
    const int c = d.CheckRx(static_cast<int>(port));
    if (c == 0) break;
    const u32 n = MOD_RxMachine(b, c == 255 ? kEnd : d.GetRx(static_cast<int>(port)));
    if (!n) continue;
    b.st.flags &= static_cast<u16>(~MBF_FRAMING);
    const u32 answer = MOD_ReqProcess(b, n);
    if (answer) SendFrame(b, b.st.frame, answer);
    if (c == 255) break;  // one frame per silence
  }
  // These bits are worked out afresh each step. The toggling bits 2, 4 and 8 and the send result
  // in 0x700 are left as they are.
  status &= static_cast<u16>(~0xF1);
  if (b.params.timeout && Elapsed(b) >= b.params.timeout) status |= 1;
  if (b.st.flags & MBF_FRAMING) status |= 0x80;
  if (d.StatusRx) status |= static_cast<u16>((d.StatusRx(static_cast<int>(port), 1) & 7) << 4);
}

void MasterStep(u32 port, ModbusPortBlock& b) {
  const SerialDriver& d = Transport(port);
  u16 dummy = 0;
  u16& status = b.params.status ? *b.params.status : dummy;
  const bool trigger = b.params.control && (*b.params.control & b.triggerMask);
  // Step 1 waits for the trigger and sends, 2 waits for the transmission, 3 collects the answer,
  // and 4 holds the result until the trigger is released. Releasing it earlier abandons the
  // exchange and clears the status.
  switch (b.step) {
    case 1: {
      if (!trigger) return;
      // Bytes left from a late answer must not be taken for the answer to the new request.
      if (d.FlushRx) d.FlushRx(static_cast<int>(port));
      b.st.rxState = (b.st.flags & MBF_ASCII) ? 5 : 0;
      b.st.rxIndex = 0;
      // A private copy, so the program may change its request while the answer is still being
      // checked against this one.
      if (b.params.request) std::memcpy(b.st.request, b.params.request, sizeof b.st.request);
      u32 len = 0;
      const u32 e = b.params.request ? MOD_ReqBuild(b, &len) : 4;
      if (e) {
        status = static_cast<u16>(e | 2);
        b.step = 4;
        return;
      }
      b.lineError = 0;
      b.st.result = 0;
      if (d.StatusRx) d.StatusRx(static_cast<int>(port), 1);
      // Makes TakeHeader insist on the id that goes out with this request.
      if (b.tcpMode) b.expectAnswer = 1;
      SendFrame(b, b.st.frame, len);
      b.step = 2;
      return;
    }
    case 2:
      if (!trigger) {
        if (b.txFlag == 1 && d.FlushTx) d.FlushTx(static_cast<int>(port));
        status = 0;
        b.step = 1;
        return;
      }
      if (b.txFlag == 1) return;
      // The wait for an answer is timed from here, not from the trigger, and each received byte
      // restarts it in step 3.
      b.timerStamp = g_tick();
      b.step = 3;
      return;
    case 3: {
      if (!trigger) {
        status = 0;
        b.step = 1;
        return;
      }
      // A line error is remembered for the whole exchange, so even a good answer is then reported
      // as 0x202 instead of 1.
      if (d.StatusRx && d.StatusRx(static_cast<int>(port), 0) && !b.lineError) b.lineError = 0x200;
      for (u32 budget = kRxBudget; budget && !b.st.result; --budget) {
        const int c = d.CheckRx(static_cast<int>(port));
        if (c == 0) break;
        u32 byte = kEnd;
        if (c != 255) {
          byte = d.GetRx(static_cast<int>(port));
          b.timerStamp = g_tick();
        }
        const u32 n = MOD_RxMachine(b, byte);
        // A result of 0, such as a frame from another station, lets the loop go on waiting.
        if (n) b.st.result = MOD_RspProcess(b, n);
      }
      const u32 r = b.st.result;
      if (!r) {
        if (b.params.timeout && Elapsed(b) >= b.params.timeout) {
          // 0x102 is a plain timeout; after a line error 0x202 is reported instead.
          status = static_cast<u16>(b.lineError ? (b.lineError | 2) : 0x102);
          b.step = 4;
        }
        return;
      }
      if (r & 1)
        status = static_cast<u16>(b.lineError ? (b.lineError | 2) : 1);
      else
        status = static_cast<u16>(r | 2);
      b.step = 4;
      return;
    }
    case 4:
      // The trigger must drop before another request can start, so one left on sends only once.
      if (!trigger) {
        status = 0;
        b.step = 1;
      }
      return;
    default:
      return;
  }
}

}  // namespace

u32 ModbusExecute(u32 port) {
  if (port >= MB_PORTS || !DriverPresent(port)) return 0;
  ModbusPortBlock& b = mb_pcb[port];
  const SerialDriver& d = Transport(port);
  // Without a CountTx entry the frame counts as sent on the next call.
  if (b.txFlag == 255 && (!d.CountTx || d.CountTx(static_cast<int>(port)) == 0)) b.txFlag = 0;
  if (b.step == 0) {
    SlaveStep(port, b);
    return 1;
  }
  if (b.step > 4) return 0;
  MasterStep(port, b);
  return 1;
}
