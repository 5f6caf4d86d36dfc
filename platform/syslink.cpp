/*
 * Binds register references to links taken from fixed pools, then moves values between callers and
 * either the register file or the system values behind 991..1023. SYS_ResetRCBs chooses the pool
 * and must come before linking, because it hands the pool's entries out again from the start. A
 * reference is resolved once, at link time, through the page's list, and later accesses use the
 * link's current address. Reads pass through one shared staging buffer, while writes build their
 * padded value in a local one.
 */
#include "platform/syslink.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "comm/enet/dpr.h"
#include "core/dpram.h"
#include "core/plc_regs.h"
#include "platform/system.h"
#include "web/tovia.h"

// With a null list a reference is used as it stands, so programs without external references need
// no list.
const u8* pPGM_ExtRef = nullptr;
const u8* pPageExtRef = nullptr;
u8 SYS_ClockResyncRequest = 0;

namespace {

std::array<RCB, RCB_DRCB> drcb;
std::array<RCB, RCB_SRCB> srcb;
std::array<RCB, RCB_FRCB> frcb;
RCB* g_pool = frcb.data();
u32 g_limit = RCB_FRCB;
u32 g_index = 0;
// The last staged value: pseudo registers 997, 1004 and 1009 read it again.
std::array<u8, 128> g_staging{};

struct Length {
  u16 bits, bytes;
};

// Bits 6 and 7 of the code choose the form: 0 is signed bits, 3 is a byte count, the others are
// unsigned bits. Code 16 gives 16 bits and bytes 0x82; code 206 (0xCE) gives 14 bytes, or 112
// bits. Where allowed, bit 15 selects a count of up to 127 bytes instead.
Length Decode(u16 code, bool allowBytes) {
  if (allowBytes && (code & 0x8000)) {
    const u16 n = code & 0x7F;
    return {static_cast<u16>(8 * n), n};
  }
  const u16 n = code & 0x3F;
  switch ((code >> 6) & 3) {
    case 0: return {n, static_cast<u16>(((n + 7) / 8) | 0x80)};
    case 3: return {static_cast<u16>(8 * n), n};
    default: return {n, static_cast<u16>((n + 7) / 8)};
  }
}

// A list entry 2..1023, or the reference itself.
bool FromList(const u8* list, u32 reference, u32* ref, u32* ext) {
  // Entry 2 sits at offset 0, entry 5 at 24. On false the outputs stay untouched, so callers
  // preset them with the unlisted reference.
  if (reference < 2 || reference > 1023 || !list) return false;
  const u8* e = list + 8 * (reference - 2);
  *ref = LE_Get16(e) | (static_cast<u32>(LE_Get16(e + 2)) << 16);
  *ext = LE_Get16(e + 4) | (static_cast<u32>(LE_Get16(e + 6)) << 16);
  return true;
}

u32 Resolve(u32 reference) {
  u32 ref = reference, ext = 0;
  if (!FromList(pPageExtRef, reference, &ref, &ext)) return reference;
  if ((ref >> 28) == 8) {
    // Bits 4..16 of the extension become bits 12..24 of the reference: 0x80000064 with extension
    // 0x10 gives 0x80001064.
    ref = (ref & 0x80000FFFu) | ((ext * 256) & 0x01FFF000u);
    if (!(ref & 0x01000000u)) {
      const u32 unit = ref & 0xFFF;
      if (unit < EXT_REG_COUNT) {
        u8 s = static_cast<u8>(((ext >> 21) & 0xF0) | (ext & 0x0F));
        // The lowest set bit of 26..28 adds 4, 6 or 8 to the low nibble. Extension 0x08000001
        // first gives 0x41, then bit 27 makes it 1 + 4 + 2 = 7.
        if (s > 4) {
          for (u32 i = 0; i < 3; ++i) {
            if (ext & (1u << (26 + i))) {
              s = static_cast<u8>((ext & 0x0F) + 4 + 2 * i);
              break;
            }
          }
        }
        Ext_Obj_Comm_Status[unit][0] = s;
        Ext_Obj_Comm_Status[unit][1] = static_cast<u8>(ext >> 17);
      }
    }
  }
  return ref;
}

// Returns null once the pool is used up; the read, write and change functions accept a null link
// and do nothing.
RCB* NewLink(u32 reference, Length len) {
  if (g_index >= g_limit) return nullptr;
  RCB* l = &g_pool[g_index++];
  l->reference = l->current = reference;
  l->bits = len.bits;
  l->bytes = len.bytes;
  return l;
}

void SrBytes(u8* out, u32 sr, u32 n) {
  for (u32 i = 0; i < n && i < 128; ++i) {
    const u32 r = sr + i / 2;
    const u16 v = r <= 448 ? SR_Get(r) : 0;
    out[i] = static_cast<u8>(i % 2 ? v >> 8 : v);
  }
}

// An odd last byte is written as a whole register with a zero high byte.
void SrWrite(u32 sr, const u8* v, u32 n) {
  for (u32 i = 0; i < n; i += 2) {
    const u16 w = static_cast<u16>(v[i] | (i + 1 < n ? v[i + 1] << 8 : 0));
    SYS_WriteSys(sr + i / 2, w);
  }
}

// The port records' fields: one byte of DHCP on at 56 (the byte after it is the
// port's service flags, which a 16-bit menu value must not overwrite), u32 values
// at 4, 8, 12 and 16.
void PortRead(int port, u32 at, u8* st, u32 n) {
  const u8* rec = Net_PortRecord(port);
  if (!rec) return;
  if (at == 56) {
    std::memset(st, 0, std::min<u32>(n, 4));
    st[0] = rec[56];
  } else {
    std::memcpy(st, rec + at, std::min<u32>(n, 4));
  }
}
void PortWrite(int port, u32 at, const u8* v, u32 n) {
  u8* rec = Net_PortRecord(port);
  if (!rec || n == 0) return;
  if (at == 56) rec[56] = v[0] ? 1 : 0;
  else std::memcpy(rec + at, v, std::min<u32>(n, 4));
}

// The fixed 128-byte clears rely on st being the full staging buffer, whatever n is.
void PseudoRead(u32 ref, u8* st, u32 n) {
  n = std::min<u32>(n, 128);
  switch (ref) {
    case 991: {
      char t[32];
      const u16 v = SR_Get(38);
      std::snprintf(t, sizeof t, "%d.%d.%d", v / 100, v % 100, SR_Get(59));
      std::memset(st, 0, 128);
      std::memcpy(st, t, std::strlen(t));
      break;
    }
    case 992: case 993: PortRead(static_cast<int>(ref - 992), 56, st, n); break;
    case 994: case 995: PortRead(static_cast<int>(ref - 994), 16, st, n); break;
    case 996: SrBytes(st, 208, n); break;
    case 997: case 1004: case 1009: break;  // the staging buffer as left
    case 1002: LE_Put16(st, ToviaServerState == 4 ? 1 : 0); break;
    case 1003:
      // The web server's user list: the server has no logins, so its first entry is
      // never in use (this stays so).
      LE_Put16(st, 0);
      break;
    case 1005: {
      // Quotient and remainder both keep the sign: -210 reads as -3 hours and -30 minutes, which
      // PseudoWrite joins back to -210.
      const i16 tz = static_cast<i16>(SR_Get(210));
      LE_Put16(st + 2, static_cast<u16>(static_cast<i16>(tz % 60)));
      LE_Put16(st + 4, static_cast<u16>(static_cast<i16>(tz / 60)));
      break;
    }
    case 1006: LE_Put16(st, SR_Get(211)); break;
    case 1007: SrBytes(st, 212, n); break;
    case 1008: SrBytes(st, 215, n); break;
    case 1010: case 1011: case 1012: case 1013: SrBytes(st, 195 + (ref - 1010), n); break;
    case 1015: case 1016: case 1017: PortRead(0, 4 + 4 * (ref - 1015), st, n); break;
    case 1019: case 1020: case 1021: PortRead(1, 4 + 4 * (ref - 1019), st, n); break;
    case 1014: case 1018: {
      // The identity's address texts (eth0 from byte 32, eth1 from byte 50).
      const u32 from = ref == 1014 ? 32 : 50;
      std::memset(st, 0, n);
      // The copy stops at the end of the identity, and the clear before it leaves zeros for a
      // longer request.
      std::memcpy(st, tinyImage + from, std::min<u32>(n, sizeof tinyImage - from));
      break;
    }
    case 1022: std::memset(st, 0, 128); std::memcpy(st, KernelRev, strnlen(KernelRev, sizeof KernelRev)); break;
    case 1023: LE_Put16(st, InitRdVer); break;
    default: break;
  }
}

// The fixed offsets may lie past n, because SYS_WriteReg passes a zero-filled buffer of 128 bytes.
// References without a case are ignored.
void PseudoWrite(u32 ref, const u8* v, u32 n) {
  switch (ref) {
    case 992: case 993: PortWrite(static_cast<int>(ref - 992), 56, v, n); break;
    case 994: case 995: PortWrite(static_cast<int>(ref - 994), 16, v, n); break;
    case 1005: {
      const i16 minutes = static_cast<i16>(LE_Get16(v + 2)), hours = static_cast<i16>(LE_Get16(v + 4));
      SYS_WriteSys(210, static_cast<u16>(static_cast<i16>(60 * hours + minutes)));
      SYS_ClockResyncRequest = 1;
      break;
    }
    case 1006: SYS_WriteSys(211, LE_Get16(v)); break;
    case 1007: SrWrite(212, v, n); SYS_ClockResyncRequest = 1; break;
    case 1008: SrWrite(215, v, n); SYS_ClockResyncRequest = 1; break;
    case 1015: case 1016: case 1017: PortWrite(0, 4 + 4 * (ref - 1015), v, n); break;
    case 1019: case 1020: case 1021: PortWrite(1, 4 + 4 * (ref - 1019), v, n); break;
    default: break;
  }
}

}  // namespace

void SYS_ResetRCBs(int mode) {
  switch (mode) {
    case 0: g_pool = drcb.data(); g_limit = RCB_DRCB; break;
    case 1: g_pool = srcb.data(); g_limit = RCB_SRCB; break;
    default: g_pool = frcb.data(); g_limit = RCB_FRCB; break;
  }
  // Older links of this pool are overwritten as new ones are made, so pointers to them must not be
  // used any more.
  g_index = 0;
  // A page with its own list has to set it after this call.
  pPageExtRef = pPGM_ExtRef;
}

u32 SYS_RcbFree() { return g_limit - g_index; }

RCB* SYS_LinkReg(u32 reference, u16 code) { return NewLink(Resolve(reference), Decode(code, true)); }

RCB* SYS_32LinkReg(u32 reference, u16 code) { return NewLink(Resolve(reference), Decode(code, false)); }

// The length changes even when the early return keeps the reference. The list entry's reference is
// taken without Resolve's extension merge or status update, and an offset from SYS_ModLink is
// dropped.
void SYS_ChgLink(RCB* link, u32 reference, u16 code) {
  if (!link) return;
  const Length len = Decode(code, false);
  link->bits = len.bits;
  link->bytes = len.bytes;
  if (reference >= 991 && reference <= 1023 && link->reference == 1) return;
  u32 ref = reference, ext = 0;
  FromList(pPageExtRef, reference, &ref, &ext);
  link->reference = link->current = ref;
}

// The offset counts from the base reference, so repeated calls do not add up.
void SYS_ModLink(RCB* link, u32 offset) {
  if (link) link->current = link->reference + offset;
}

void SYS_InitRogueRCB(u32* slot, u32 reference) {
  if (slot) *slot = reference;
}

// Copies whole bytes, so 12 bits write two; a null register pointer drops the write.
void SYS_WriteRogueRCB(const u32* slot, u32 offset, u32 bits, const void* data) {
  if (!slot || !bits) return;
  u8* p = PlcReg_Ptr(*slot + offset, bits);
  if (p) std::memcpy(p, data, (bits + 7) / 8);
}

RCB* TchSenRcb = nullptr;
RCB* RtcRcb = nullptr;

// The start value lies above 16 bits, so no register value equals it and SYS_Update passes on the
// first one read.
u32 TchSenLast = kTchSenUnread;

// The link comes from the pool in use, so a later reset of that pool invalidates it.
void SYS_InitTchSen(u32 reference) {
  TchSenRcb = reference ? SYS_LinkReg(reference, 16 | 0x40) : nullptr;
  TchSenLast = kTchSenUnread;  // a new link is applied at its first read
}

void SYS_InitRTC() { RtcRcb = SYS_32LinkReg(3760, 206); }

void SYS_LoadAlarmRcb(u32 reference, u32 bits) {
  u32 ref = reference, ext = 0;
  FromList(pPGM_ExtRef, reference, &ref, &ext);
  dpram.reg.address = ref;
  // Rounded up to whole bytes, 12 bits to 16, because SYS_Update copies bits / 8 bytes and would
  // lose a partial last one.
  dpram.reg.bits = (bits + 7) / 8 * 8;
}

// A null link leaves out unchanged, and a link of zero length fills it with zeros. The pseudo
// range is tested on the current address, so SYS_ModLink can move a link into or out of it.
void SYS_ReadReg(void* out, const RCB* link, u32 n) {
  if (!link || !out) return;
  const u32 len = link->bytes & 0x7F;
  if (link->current >= 991 && link->current <= 1023) {
    PseudoRead(link->current, g_staging.data(), n);
  } else if (link->bits) {
    PlcReg_Get(g_staging.data(), link->current, std::min<u32>(link->bits, 8 * 128));
  }
  // Widening a signed 16-bit FE FF to four bytes gives FE FF FF FF, still -2.
  const bool negative = (link->bytes & 0x80) && len && (g_staging[len - 1] & 0x80);
  u8* o = static_cast<u8*>(out);
  // The staging buffer holds 128 bytes: a longer request is padded, never read past it.
  for (u32 i = 0; i < n; ++i) o[i] = i < len && i < g_staging.size() ? g_staging[i] : (negative ? 0xFF : 0);
}

// A value wider than the link loses its high bytes; a shorter one is padded to the link's length.
void SYS_WriteReg(const RCB* link, const void* value, u32 n) {
  if (!link || !value) return;
  const u32 len = std::min<u32>(link->bytes & 0x7F, 128);
  const u8* v = static_cast<const u8*>(value);
  const u32 take = std::min(n, len);
  std::array<u8, 128> st{};
  for (u32 i = 0; i < take; ++i) st[i] = v[i];
  const bool negative = (link->bytes & 0x80) && len && take >= len && (v[len - 1] & 0x80);
  // A one-byte FE written to a signed two-byte link becomes FE FF, so -2 stays -2.
  const bool negShort = (link->bytes & 0x80) && take && take < len && (v[take - 1] & 0x80);
  for (u32 i = take; i < len; ++i) st[i] = (negative || negShort) ? 0xFF : 0;
  const u32 ref = link->current;
  if ((ref >= 991 && ref <= 1008) || (ref >= 1014 && ref <= 1023)) {
    PseudoWrite(ref, st.data(), len);
    return;
  }
  if (link->bits) PlcReg_Set(ref, st.data(), std::min<u32>(link->bits, 8 * 128));
}
