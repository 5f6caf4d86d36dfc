// Client request frames and the checks of their answers.
#include <cstring>

#include "iec/library/t5libclock.h"
#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5tools.h"

namespace {

// Configuration and buffers hold words low byte first, Modbus sends them high byte first, hence
// the two readers.
u16 Le16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u16 Be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
void PutBe16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
u16 CfgU16(const T5MbRequest& r, u32 off) { return r.cfg ? Le16(r.cfg + off) : 0; }

// Counts skip 0 when they wrap, so that 0 always means "never".
void Count(u16* c) {
  if (++*c == 0) *c = 1;
}

// Leaves the request's data alone, so the last good values stay.
void Fail(T5MbRequest* req, u16 error) {
  req->state = T5MB_ERROR;
  req->error = error;
  Count(&req->failed);
}

}  // namespace

// These getters read fixed offsets without a length test, so a configuration must hold at least 26
// bytes. Without one, each value reads as 0.
u16 T5MBReq_Function(const T5MbRequest& r) { return CfgU16(r, 14); }
u16 T5MBReq_Address(const T5MbRequest& r) { return CfgU16(r, 16); }
u16 T5MBReq_Count(const T5MbRequest& r) { return CfgU16(r, 18); }
u16 T5MBReq_Unit(const T5MbRequest& r) { return CfgU16(r, 8); }
u16 T5MBReq_Timeout(const T5MbRequest& r) { return CfgU16(r, 22); }
u16 T5MBReq_BufSize(const T5MbRequest& r) { return r.data ? CfgU16(r, 24) : 0; }
// The change area lies directly behind the data buffer, so for these requests data must be
// allocated larger than T5MBReq_BufSize.
u8* T5MBReq_ChangeArea(const T5MbRequest& r) {
  const u16 f = T5MBReq_Function(r);
  if (!r.server || !r.data || (f != 1 && f != 3)) return nullptr;
  return r.data + T5MBReq_BufSize(r);
}

u16 T5MBDev_Port(const T5MbDevice& d) { return d.cfg && d.cfgLength >= 8 ? Le16(d.cfg + 6) : 0; }

const char* T5MBDev_Address(const T5MbDevice& d, char* out, u32 size) {
  out[0] = 0;
  if (!d.cfg || d.cfgLength <= 14 || size == 0) return out;
  u32 n = 0;
  // Stops at a zero byte, the end of the configuration or a full buffer, whichever comes first,
  // leaving room for the final zero.
  while (14 + n < d.cfgLength && n + 1 < size && d.cfg[14 + n]) {
    out[n] = static_cast<char>(d.cfg[14 + n]);
    ++n;
  }
  out[n] = 0;
  return out;
}

void T5MB_Now(u32* date, u32* time) {
  const T5LibNow n = T5LibClock_Now(true);
  *date = n.date;
  *time = n.timeMs;
}

u32 T5MB_Elapsed(u32 then, u32 now) { return T5_DayElapsed(then, now); }

// The TCP header or the CRC is written last, as both depend on the finished length. Resets the
// send progress, so it must not run while a frame is half sent.
void T5MBFram_Build(T5MbDevice* dev, u8 transport, u16 unit, T5MbRequest* req) {
  if (!dev || !req) return;
  // Numbers run from 1 to 2000 and then return to 1; T5MBComm_Receive compares them to drop old
  // TCP answers.
  dev->trans = dev->trans >= 2000 ? 1 : static_cast<u16>(dev->trans + 1);
  u8* f = dev->frame;
  u32 n = transport == 0 ? 6 : 0;
  const u16 fn = T5MBReq_Function(*req);
  const u16 addr = T5MBReq_Address(*req);
  const u16 qty = T5MBReq_Count(*req);
  const u16 size = T5MBReq_BufSize(*req);
  // Data the buffer does not hold go out as zeros.
  auto dataByte = [&](u32 i) -> u8 { return i < size ? req->data[i] : 0; };
  f[n++] = static_cast<u8>(unit);
  f[n++] = static_cast<u8>(fn);
  switch (fn) {
    case 1: case 2: case 3: case 4:
      PutBe16(f + n, addr);
      PutBe16(f + n + 2, qty);
      n += 4;
      break;
    case 5:
      PutBe16(f + n, addr);
      PutBe16(f + n + 2, (dataByte(0) & 1) ? 0xFF00 : 0x0000);
      n += 4;
      break;
    case 6:
      PutBe16(f + n, addr);
      // Buffer bytes 0x34 0x12 mean 0x1234 and go out as 0x12 0x34.
      PutBe16(f + n + 2, static_cast<u16>(dataByte(0) | (dataByte(1) << 8)));
      n += 4;
      break;
    case 15: {
      PutBe16(f + n, addr);
      PutBe16(f + n + 2, qty);
      // The byte count is one byte: a larger table cannot be written in one frame.
      u32 bc = (static_cast<u32>(qty) + 7) / 8;
      // For 20 coils bc is (20 + 7) / 8 = 3.
      if (bc > 246) bc = 246;
      f[n + 4] = static_cast<u8>(bc);
      n += 5;
      for (u32 i = 0; i < bc; ++i) f[n++] = dataByte(i);
      break;
    }
    case 16: {
      PutBe16(f + n, addr);
      PutBe16(f + n + 2, qty);
      u32 regs = qty > 123 ? 123 : qty;
      f[n + 4] = static_cast<u8>(2 * regs);
      n += 5;
      for (u32 i = 0; i < regs; ++i) {
        PutBe16(f + n, static_cast<u16>(dataByte(2 * i) | (dataByte(2 * i + 1) << 8)));
        n += 2;
      }
      break;
    }
    case 101:
      PutBe16(f + n, addr);
      f[n + 2] = 0xFF;
      f[n + 3] = 0x01;
      f[n + 4] = 0x00;
      n += 5;
      break;
    default:
      break;
  }
  if (transport == 0) {
    PutBe16(f, dev->trans);
    PutBe16(f + 2, 0);
    // Counts from the unit byte: a read request of 12 bytes has length 6.
    PutBe16(f + 4, static_cast<u16>(n - 6));
  } else {
    // ASCII lines need these two places as well: T5SerialAsc_Send replaces them with the LRC, CR
    // and LF.
    const u16 crc = T5Tools_Crc16(f, n);
    f[n++] = static_cast<u8>(crc);
    f[n++] = static_cast<u8>(crc >> 8);
  }
  dev->expected = static_cast<u16>(n);
  dev->done = 0;
  dev->timeout = T5MBReq_Timeout(*req);
}

// Each failure returns before any data is written, so a bad answer never stores part of itself.
void T5MBFram_Extract(T5MbDevice* dev, u8 transport, u16 unit, T5MbRequest* req) {
  if (!dev || !req) return;
  T5MB_Now(&req->date, &req->time);
  if (dev->error != 0) return Fail(req, dev->error);
  u32 len = dev->done < T5MB_FRAME_SIZE ? dev->done : T5MB_FRAME_SIZE;
  const u8* f = dev->frame;
  if (transport == 1) {
    if (dev->ascii) {
      if (len < 2) return Fail(req, T5MBERR_CHECKSUM);
      u8 sum = 0;
      // The digits are already bytes here, the last one being the LRC. For 01 03 02 00 05 the sum
      // is 0x0B, so 0xF5 must follow.
      for (u32 i = 0; i + 1 < len; ++i) sum = static_cast<u8>(sum + f[i]);
      if (static_cast<u8>(-sum) != f[len - 1]) return Fail(req, T5MBERR_CHECKSUM);
      len -= 1;
    } else {
      if (len < 3) return Fail(req, T5MBERR_CHECKSUM);
      if (T5Tools_Crc16(f, len - 2) != Le16(f + len - 2)) return Fail(req, T5MBERR_CHECKSUM);
      len -= 2;
    }
  }
  const u32 at = transport == 0 ? 6 : 0;
  // A frame without its unit and function bytes is no answer.
  if (len < at + 2) return Fail(req, T5MBERR_COMM);
  const u8* pdu = f + at;
  const u32 avail = len - at;  // unit, function and what follows
  if (pdu[0] != static_cast<u8>(unit)) return Fail(req, T5MBERR_COMM);
  const u16 fn = T5MBReq_Function(*req);
  // Tested before the function compare, which the set high bit would fail. The exception code
  // becomes the request's error.
  if (pdu[1] & 0x80) {
    // An exception without its code, or with code 0, is a bad answer, not a success.
    if (avail < 3 || pdu[2] == 0) return Fail(req, T5MBERR_COMM);
    return Fail(req, pdu[2]);
  }
  // Only the low byte was sent, so a larger fn could otherwise match by it.
  if (pdu[1] != static_cast<u8>(fn) || fn > 0xFF) return Fail(req, T5MBERR_COMM);
  const u32 size = T5MBReq_BufSize(*req);
  // The answer must hold the data its byte count announces; a short one stores nothing.
  u32 count = 0;
  if (fn >= 1 && fn <= 4) {
    // Testing avail first keeps avail - 3 from wrapping below zero.
    if (avail < 3 || pdu[2] > avail - 3) return Fail(req, T5MBERR_COMM);
    count = pdu[2];
  } else if (fn == 101) {
    if (avail < 3 + 96) return Fail(req, T5MBERR_COMM);
  }
  req->state = 0;
  req->error = 0;
  Count(&req->good);
  if (fn == 1 || fn == 2) {
    std::memcpy(req->data, pdu + 3, count < size ? count : size);
  } else if (fn == 3 || fn == 4) {
    // Halving drops an odd last byte, so only whole registers are stored.
    const u32 regs = (count < size ? count : size) / 2;
    for (u32 i = 0; i < regs; ++i) {
      const u16 v = Be16(pdu + 3 + 2 * i);
      req->data[2 * i] = static_cast<u8>(v);
      req->data[2 * i + 1] = static_cast<u8>(v >> 8);
    }
  } else if (fn == 101) {
    // Bytes 0 and 1 of the buffer are left alone. Only whole groups of six are stored, each in
    // reverse byte order: a size of 20 takes 3 groups, and all 16 need 98.
    for (u32 i = 0; i < 16 && 2 + 6 * i + 6 <= size; ++i) {
      const u8* v = pdu + 3 + 6 * i;
      u8* out = req->data + 2 + 6 * i;
      for (u32 b = 0; b < 6; ++b) out[b] = v[5 - b];
    }
  }
}
