// The server side: answers a request (unit byte first) from the tables of a
// server definition, and the device identification it reports.
#include <cstring>

#include "iec/runtime/t5mb.h"

namespace {

constexpr const char* kDefaultVendor = "Tovia Automation";
constexpr const char* kDefaultProduct = "T5";
constexpr const char* kDefaultRevision = "9.1.161102";

// The texts keep one byte more than T5MB_IDENT_TEXT for the terminator. An empty text means "not
// set": DeviceIdent puts the default in its place when it answers.
struct Ident {
  char vendor[T5MB_IDENT_TEXT + 1] = {};
  char product[T5MB_IDENT_TEXT + 1] = {};
  char revision[T5MB_IDENT_TEXT + 1] = {};
  u16 values[8] = {};
};
Ident g_ident;

// Words in requests and answers are high byte first, while table registers are low byte first
// (GetReg, PutReg). Mixing the two pairs would swap the bytes of values.
u16 Be16(const u8* p) { return static_cast<u16>((p[0] << 8) | p[1]); }
void PutBe16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

// Cuts a text longer than T5MB_IDENT_TEXT and turns null into an empty text; the result is
// terminated in both cases.
void CopyText(char* out, const char* in) {
  u32 n = 0;
  if (in)
    while (n < T5MB_IDENT_TEXT && in[n]) {
      out[n] = in[n];
      ++n;
    }
  out[n] = 0;
}

// An exception repeats the function with its top bit set, then the code: a refused function 3 with
// code 2 gives unit, 0x83, 2.
u32 Exception(const u8* rq, u8* an, u8 code) {
  an[0] = rq[0];
  an[1] = static_cast<u8>(rq[1] | 0x80);
  an[2] = code;
  return 3;
}

// The first table of the type holding [addr, addr + qty), within its buffer too.
T5MbRequest* FindTable(T5MbDevice* srv, u16 type, u32 addr, u32 qty) {
  for (u16 i = 0; srv->requests && i < srv->nbReq; ++i) {
    T5MbRequest& t = srv->requests[i];
    if (!t.data || T5MBReq_Function(t) != type) continue;
    const u32 first = T5MBReq_Address(t);
    u32 count = T5MBReq_Count(t);
    // Types 1 and 2 pack eight points into a byte, the others take two bytes per register: a
    // 10-byte buffer holds 80 bits or 5 registers. A declared count beyond that is cut to it.
    const u32 room = (type <= 2) ? 8u * T5MBReq_BufSize(t) : T5MBReq_BufSize(t) / 2u;
    if (count > room) count = room;
    // The sums are 32-bit, so address 65535 with quantity 1 ends at 65536 instead of wrapping to
    // 0.
    if (first <= addr && addr + qty <= first + count) {
      // A hit stamps the table, for reads and writes alike, before the caller touches the data.
      T5MB_Now(&t.date, &t.time);
      return &t;
    }
  }
  return nullptr;
}

// Bits count from the lowest of each byte: index 10 is bit 2 of byte 1. Requests and answers use
// the same order as the tables.
bool GetBit(const u8* d, u32 i) { return (d[i / 8] >> (i % 8)) & 1; }
void PutBit(u8* d, u32 i, bool v) {
  if (v) d[i / 8] = static_cast<u8>(d[i / 8] | (1u << (i % 8)));
  else d[i / 8] = static_cast<u8>(d[i / 8] & ~(1u << (i % 8)));
}
u16 GetReg(const u8* d, u32 i) { return static_cast<u16>(d[2 * i] | (d[2 * i + 1] << 8)); }
void PutReg(u8* d, u32 i, u16 v) {
  d[2 * i] = static_cast<u8>(v);
  d[2 * i + 1] = static_cast<u8>(v >> 8);
}

// Appends identifier, length byte and text without its terminator, and returns the position for
// the next object.
u32 PutObject(u8* an, u32 n, u8 id, const char* text) {
  const u32 len = static_cast<u32>(std::strlen(text));
  an[n++] = id;
  an[n++] = static_cast<u8>(len);
  std::memcpy(an + n, text, len);
  return n + len;
}

// Code 1 lists the texts from object `obj` on, code 4 returns one of the eight values. Any other
// request falls through to the exception at the end.
u32 DeviceIdent(const u8* rq, u32 length, u8* an) {
  an[0] = rq[0];
  if (length >= 5 && rq[2] == 14) {
    const u8 code = rq[3], obj = rq[4];
    an[1] = 43;
    an[2] = 14;
    an[3] = code;
    if (code == 1 && obj < 3) {
      an[4] = 1;
      an[5] = 0;
      an[6] = 0;
      // The number of objects that follow: starting at object 1 leaves 2, product and revision.
      an[7] = static_cast<u8>(3 - obj);
      u32 n = 8;
      const char* texts[3] = {g_ident.vendor[0] ? g_ident.vendor : kDefaultVendor,
                              g_ident.product[0] ? g_ident.product : kDefaultProduct,
                              g_ident.revision[0] ? g_ident.revision : kDefaultRevision};
      for (u8 o = obj; o < 3; ++o) n = PutObject(an, n, o, texts[o]);
      return n;
    }
    if (code == 4 && obj >= 0x80 && obj <= 0x87) {
      an[4] = 0x83;
      an[5] = 0;
      an[6] = 0;
      an[7] = 1;
      an[8] = obj;
      an[9] = 2;
      // Identifiers 0x80 to 0x87 select values 0 to 7, so 0x83 returns values[3].
      PutBe16(an + 10, g_ident.values[obj - 0x80]);
      return 12;
    }
  }
  // 0xAB is function 43 with the top bit set. This exception also repeats the third request byte,
  // hence 4 bytes where Exception() writes 3.
  an[1] = 0xAB;
  an[2] = length >= 3 ? rq[2] : 0;
  an[3] = 1;
  return 4;
}

}  // namespace

// Replaces the whole identification: a null text goes back to its default, values past the eighth
// are ignored and those not given become 0.
u32 T5MBSrv_SetDevIdent(const char* vendor, const char* product, const char* revision, const u16* values,
                        u32 count) {
  CopyText(g_ident.vendor, vendor);
  CopyText(g_ident.product, product);
  CopyText(g_ident.revision, revision);
  std::memset(g_ident.values, 0, sizeof g_ident.values);
  if (values)
    for (u32 i = 0; i < count && i < 8; ++i) g_ident.values[i] = values[i];
  return 1;
}

// `answer` takes at most 256 bytes: 3 + 250 for the largest read.
u32 T5MBSrv_Serve(T5MbDevice* srv, const u8* rq, u32 length, u8* an) {
  // Without unit and function bytes there is nothing to answer; 0 means that `an` was not written.
  if (!srv || !rq || length < 2) return 0;
  const u8 fn = rq[1];
  an[0] = rq[0];
  an[1] = fn;
  // Requests too short for their function are answered "illegal data value".
  const bool addressed = (fn >= 1 && fn <= 6) || fn == 15 || fn == 16;
  if (addressed && length < 6) return Exception(rq, an, 3);
  const u16 addr = addressed ? Be16(rq + 2) : 0;
  const u16 qty = addressed ? Be16(rq + 4) : 0;
  switch (fn) {
    case 1: case 2: {
      // The function number doubles as the table type. 2000 bits make 250 bytes, which still fit
      // the one-byte count; a larger request gets the same code 2 as an unknown address.
      T5MbRequest* t = qty > 2000 ? nullptr : FindTable(srv, fn, addr, qty);
      if (!t) return Exception(rq, an, 2);
      const u32 bc = (qty + 7u) / 8u;
      an[2] = static_cast<u8>(bc);
      // Bits are only ever set below, so the bytes must start at zero. 10 bits take 2 bytes, and
      // the upper six bits of the second stay 0.
      std::memset(an + 3, 0, bc);
      const u32 base = addr - T5MBReq_Address(*t);
      for (u32 i = 0; i < qty; ++i)
        if (GetBit(t->data, base + i)) an[3 + i / 8] = static_cast<u8>(an[3 + i / 8] | (1u << (i % 8)));
      return 3 + bc;
    }
    case 3: case 4: {
      // 125 registers are 250 bytes, the same limit as for bits.
      T5MbRequest* t = qty > 125 ? nullptr : FindTable(srv, fn, addr, qty);
      if (!t) return Exception(rq, an, 2);
      an[2] = static_cast<u8>(2 * qty);
      const u32 base = addr - T5MBReq_Address(*t);
      for (u32 i = 0; i < qty; ++i) PutBe16(an + 3 + 2 * i, GetReg(t->data, base + i));
      return 3 + 2u * qty;
    }
    case 5: {
      T5MbRequest* t = FindTable(srv, 1, addr, 1);
      if (!t) return Exception(rq, an, 2);
      const u32 i = addr - T5MBReq_Address(*t);
      // For functions 5 and 6 `qty` carries the value to write, not a count; here any non-zero
      // value sets the bit.
      PutBit(t->data, i, qty != 0);
      // The change area, when the table has one, has the layout of the data: a written bit is
      // marked by a 1 at the same index, a written register by 0xFFFF.
      if (u8* ch = T5MBReq_ChangeArea(*t)) PutBit(ch, i, true);
      std::memcpy(an + 2, rq + 2, 4);
      return 6;
    }
    case 6: {
      T5MbRequest* t = FindTable(srv, 3, addr, 1);
      if (!t) return Exception(rq, an, 2);
      const u32 i = addr - T5MBReq_Address(*t);
      PutReg(t->data, i, qty);
      if (u8* ch = T5MBReq_ChangeArea(*t)) PutReg(ch, i, 0xFFFF);
      std::memcpy(an + 2, rq + 2, 4);
      return 6;
    }
    case 15: {
      // The byte count must cover the quantity, and the request must really hold those bytes: 10
      // bits need 2 data bytes, so at least 9 in all. This comes before the table is touched, so a
      // short request writes nothing.
      if (length < 7 || rq[6] < (qty + 7u) / 8u || length < 7u + (qty + 7u) / 8u) return Exception(rq, an, 3);
      T5MbRequest* t = FindTable(srv, 1, addr, qty);
      if (!t) return Exception(rq, an, 2);
      const u32 base = addr - T5MBReq_Address(*t);
      u8* ch = T5MBReq_ChangeArea(*t);
      for (u32 i = 0; i < qty; ++i) {
        PutBit(t->data, base + i, GetBit(rq + 7, i));
        if (ch) PutBit(ch, base + i, true);
      }
      std::memcpy(an + 2, rq + 2, 4);
      return 6;
    }
    case 16: {
      // Two bytes per register: 3 registers need a byte count of 6 and a request of 13 bytes.
      if (length < 7 || rq[6] < 2u * qty || length < 7u + 2u * qty) return Exception(rq, an, 3);
      T5MbRequest* t = FindTable(srv, 3, addr, qty);
      if (!t) return Exception(rq, an, 2);
      const u32 base = addr - T5MBReq_Address(*t);
      u8* ch = T5MBReq_ChangeArea(*t);
      for (u32 i = 0; i < qty; ++i) {
        PutReg(t->data, base + i, Be16(rq + 7 + 2 * i));
        if (ch) PutReg(ch, base + i, 0xFFFF);
      }
      std::memcpy(an + 2, rq + 2, 4);
      return 6;
    }
    case 8:
      if (length < 6) return Exception(rq, an, 3);
      // Only sub-function 0 is served, by sending the first six bytes back.
      if (Be16(rq + 2) != 0) return Exception(rq, an, 1);
      std::memcpy(an, rq, 6);
      return 6;
    case 17:
      an[2] = 1;
      an[3] = 0xFF;
      return 4;
    case 43:
      return DeviceIdent(rq, length, an);
    default:
      return Exception(rq, an, 1);
  }
}
