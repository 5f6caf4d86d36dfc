// Scan lists of the protocol drivers: each scan record of the Protocols block
// becomes an entry with its register data, its driver buffers and its accessors;
// the per-scan entry and device steps and the handlers that call the driver.
#include <algorithm>
#include <cstring>

#include "comm/serial/pmgr.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "platform/fpga.h"
#include "platform/sci.h"
#include "platform/touch.h"

namespace {

// Buffer space of each driver, in halfwords.
u16 g_buffers[PMGR_DRIVERS][PMGR_BUF_HALFWORDS];
// Dynamic scan-list info of the page shown: per port number, offset and count.
struct DynInfo {
  u32 offset, count;
};
// Indexed by driver slot, not by port: PMGR_LoadDynamicScanListInfo copies each loaded driver's
// entry from the port it sits on. The offset counts from the start of that driver's static
// records.
DynInfo g_dyn[PMGR_DRIVERS];
// Set when new page info arrives and taken back by PMGR_LoadDynamicBlocks, so the lists are
// rebuilt once per change of info.
bool g_reload = false;

bool BitPacked(u8 type) { return type == DRV_T_BIT || type == DRV_T_BITIN; }
// The record's first halfword steers the entry: bit 1 keeps a copy and writes changes back, bits 2
// and 3 ask for a trigger, bit 3 makes the triggered exchange a write, bit 8 forces 32-bit
// elements.
u16 FlagsOf(const u8* rec) { return LE_Get16(rec); }
bool IsRmw(const ScanEntry& e) { return FlagsOf(e.rec) & 2; }
bool HasTrigger(const ScanEntry& e) { return FlagsOf(e.rec) & 0x0C; }

bool GetBit(const u8* base, u32 bit) { return (base[bit >> 3] >> (bit & 7)) & 1; }
// Changes one bit and keeps its neighbours, which may belong to other registers.
void PutBit(u8* base, u32 bit, bool v) {
  if (v)
    base[bit >> 3] |= static_cast<u8>(1u << (bit & 7));
  else
    base[bit >> 3] &= static_cast<u8>(~(1u << (bit & 7)));
}

// Element i of a bit block's data: a bit of the registers, or an IEC boolean's byte.
bool DataBit(const ScanEntry& e, u32 i) { return e.iec ? e.data[i] != 0 : GetBit(e.data, e.bitOfs + i); }
void PutDataBit(ScanEntry& e, u32 i, bool v) {
  if (e.iec)
    e.data[i] = v ? 1 : 0;
  else
    PutBit(e.data, e.bitOfs + i, v);
}

// An address names an IEC variable only while the application runs with its
// variables enumerated; otherwise it names nothing.
bool IecForm(u32 a) { return (a & 0xC0000000u) == 0xC0000000u; }
bool IecOn() { return GravlinRuntime && gravlin_variables_enumerateded; }

// The 32-bit value i of a buffer in its half order.
u32 BufD(const ScanEntry& e, const u8* buf, u32 i) {
  // With flag bit 4 the first halfword is the high one: 0x12345678 lies in the buffer as 0x1234,
  // 0x5678, and without the flag as 0x5678, 0x1234.
  const u16 a = LE_Get16(buf + 4 * i), b = LE_Get16(buf + 4 * i + 2);
  return (e.flags & 0x10) ? (static_cast<u32>(a) << 16 | b) : (static_cast<u32>(b) << 16 | a);
}
void PutBufD(const ScanEntry& e, u8* buf, u32 i, u32 v) {
  const u16 lo = static_cast<u16>(v), hi = static_cast<u16>(v >> 16);
  LE_Put16(buf + 4 * i, (e.flags & 0x10) ? hi : lo);
  LE_Put16(buf + 4 * i + 2, (e.flags & 0x10) ? lo : hi);
}

// Finds the changed run from the cycle counter on: `differs(i)` compares element i
// with the copy, `take(i)` copies the register into the copy.
template <typename Diff, typename Take>
u32 ChangedRun(ScanEntry& e, Diff differs, Take take) {
  // With count 8, cycle 2 and changes in elements 3 and 4, the result is cycle 3 and step 2.
  // Elements below the cycle are not looked at; the search that finds nothing resets the cycle to
  // 0, so the next one covers them.
  u32 i = e.cycle;
  while (i < e.count && !differs(i)) ++i;
  if (i >= e.count) {
    e.cycle = 0;
    return 0;
  }
  // The copy is updated before the driver sends it, so a register the logic changes during the
  // exchange differs again and is found by a later search.
  take(i);
  u32 run = 1;
  // Flag bit 0 keeps the run at one element; otherwise it grows up to the first unchanged element.
  if (!(e.flags & 1)) {
    while (i + run < e.count && differs(i + run)) {
      take(i + run);
      ++run;
    }
  }
  e.cycle = static_cast<u16>(i);
  e.step = static_cast<u16>(run);
  return 1;
}

void Clear(u8* p, u8 mask) {
  if (p) *p &= static_cast<u8>(~mask);
}

// Device failed in this entry: its status and the entry's index into the status pair.
void Report(PmgrDevice& d, const ScanEntry& e) {
  if (d.status) {
    LE_Put16(d.status, d.last);
    LE_Put16(d.status + 2, e.index);
  }
  // Restarts the recovery delay that PMGR_DeviceStep measures in state 4.
  d.failedAt = sysDTic;
}

}  // namespace

// ---- accessors -------------------------------------------------------------------

void PutRegs(ScanEntry& e) { std::memcpy(e.data, e.rx, 2u * e.count); }
void GetRegs(ScanEntry& e) { std::memcpy(e.tx, e.data, 2u * e.count); }
// Merges a read into registers the logic may have changed since the copy was made. Copy 5,
// register 5, received 9: both become 9. Copy 5, register 7: the 7 stays and the copy keeps 5, so
// CmpRegs still finds the difference and has it sent.
void CovPutRegs(ScanEntry& e) {
  for (u32 i = 0; i < e.count; ++i) {
    if (LE_Get16(e.data + 2 * i) != LE_Get16(e.tx + 2 * i)) continue;  // changed by the logic: written out
    std::memcpy(e.data + 2 * i, e.rx + 2 * i, 2);
    std::memcpy(e.tx + 2 * i, e.rx + 2 * i, 2);
  }
}
u32 CmpRegs(ScanEntry& e) {
  return ChangedRun(
      e, [&](u32 i) { return LE_Get16(e.data + 2 * i) != LE_Get16(e.tx + 2 * i); },
      [&](u32 i) { std::memcpy(e.tx + 2 * i, e.data + 2 * i, 2); });
}

void GravlinPackBitData(const u8* bytes, u8* bits, u32 count) {
  for (u32 w = 0; 16 * w < count; ++w) {
    u16 v = 0;
    // The second bound ends the last halfword early: a count of 18 fills 16 bits of the first and
    // bits 0 and 1 of the second.
    for (u32 j = 0; j < 16 && 16 * w + j < count; ++j)
      if (bytes[16 * w + j]) v = static_cast<u16>(v | 1u << j);
    LE_Put16(bits + 2 * w, v);
  }
}
void GravlinUnPackBitData(const u8* bits, u8* bytes, u32 count) {
  for (u32 w = 0; 16 * w < count; ++w) {
    const u16 v = LE_Get16(bits + 2 * w);
    for (u32 j = 0; j < 16 && 16 * w + j < count; ++j) bytes[16 * w + j] = (v >> j) & 1;
  }
}

void PutBitPackedRegs(ScanEntry& e) {
  if (e.iec) return GravlinUnPackBitData(e.rx, e.data, e.count);
  // Received bits start at bit 0 of the buffer, while the registers may start inside a byte, hence
  // the offset on one side only.
  for (u32 i = 0; i < e.count; ++i) PutBit(e.data, e.bitOfs + i, GetBit(e.rx, i));
}
void GetBitPackedRegs(ScanEntry& e) {
  if (e.iec) return GravlinPackBitData(e.data, e.tx, e.count);
  std::memset(e.tx, 0, (e.count + 7) / 8);
  for (u32 i = 0; i < e.count; ++i) PutBit(e.tx, i, GetBit(e.data, e.bitOfs + i));
}
void CovPutBitPackedRegs(ScanEntry& e) {
  for (u32 i = 0; i < e.count; ++i) {
    if (DataBit(e, i) != GetBit(e.tx, i)) continue;
    const bool v = GetBit(e.rx, i);
    PutDataBit(e, i, v);
    PutBit(e.tx, i, v);
  }
}
u32 CmpBitPackedRegs(ScanEntry& e) {
  return ChangedRun(
      e, [&](u32 i) { return DataBit(e, i) != GetBit(e.tx, i); },
      [&](u32 i) { PutBit(e.tx, i, DataBit(e, i)); });
}

// Registers hold the value as one little-endian 32-bit number; just the buffer follows the
// device's half order, so the conversion is done here and in the other 32-bit accessors.
void PutDRegs(ScanEntry& e) {
  for (u32 i = 0; i < e.count; ++i) LE_Put32(e.data + 4 * i, BufD(e, e.rx, i));
}
void GetDRegs(ScanEntry& e) {
  for (u32 i = 0; i < e.count; ++i) PutBufD(e, e.tx, i, LE_Get32(e.data + 4 * i));
}
void CovPutDRegs(ScanEntry& e) {
  for (u32 i = 0; i < e.count; ++i) {
    if (LE_Get32(e.data + 4 * i) != BufD(e, e.tx, i)) continue;
    const u32 v = BufD(e, e.rx, i);
    LE_Put32(e.data + 4 * i, v);
    PutBufD(e, e.tx, i, v);
  }
}
u32 CmpDRegs(ScanEntry& e) {
  return ChangedRun(
      e, [&](u32 i) { return LE_Get32(e.data + 4 * i) != BufD(e, e.tx, i); },
      [&](u32 i) { PutBufD(e, e.tx, i, LE_Get32(e.data + 4 * i)); });
}

// ---- building ----------------------------------------------------------------------

int LoadScanList(PmgrPort& p, u32 driver, int isStatic) {
  if (driver >= PMGR_DRIVERS || !promgr_table) return 1;
  const u32 size = LE_Get32(promgr_table);
  const u8* drec = promgr_table + 16 + 32 * driver;
  u32 at = LE_Get32(drec + 16);
  u32 first = 0, count = LE_Get32(drec + 20) & 0xFFFF;
  u32 used = 0;
  if (!isStatic) {
    at += g_dyn[driver].offset;
    first = p.staticCount;
    count = g_dyn[driver].count;
    used = p.buffersUsed;
  }
  if (first + count > PMGR_ENTRIES) return 1;
  u16* area = g_buffers[driver];
  for (u32 k = 0; k < count; ++k) {
    // The fixed 22 bytes must lie inside the block before the record's own length can be read; the
    // 64-bit sum cannot wrap.
    if (static_cast<u64>(at) + 22 > size) return 1;
    u8* rec = promgr_table + at;
    const u16 len = LE_Get16(rec + 12);
    if (len < 22 || static_cast<u64>(at) + len > size) return 1;
    ScanEntry& e = p.list[first + k];
    // Clears what an earlier list left here, such as a trigger or compare function this record may
    // not have.
    e = ScanEntry{};
    e.rec = rec;
    e.index = static_cast<u16>(first + k);
    e.unit = -1;
    const u16 flags = FlagsOf(rec);
    const u8 devIdx = rec[16];
    if (devIdx >= p.devCount) return 1;
    e.dev = &p.dev[devIdx];
    const u16 dflags = LE_Get16(e.dev->rec + 20);
    e.type = p.TypeOf ? static_cast<u8>(p.TypeOf(rec[15], LE_Get16(rec + 18))) : DRV_T_WORD;
    if (e.type > 17) return 1;
    const u32 addr = LE_Get32(rec + 4);
    // Without the IEC variables a static block's IEC address names nothing (a dynamic
    // block's negative address is an external register unit).
    if (isStatic && IecForm(addr) && !IecOn()) return 1;
    e.iec = IecForm(addr) && IecOn() ? 1 : 0;
    // A 32-bit IEC variable is exchanged as a 32-bit register whatever the device type.
    if (e.iec && !(addr & VMDB_CT) && VmDbLoc_Kind(addr) == 2 && !BitPacked(e.type)) e.type = DRV_T_DWORD;
    // A zero count byte means the count is in the halfword at 20, which allows blocks longer than
    // 255 elements.
    e.count = rec[17] ? rec[17] : LE_Get16(rec + 20);
    if (e.count == 0) return 1;
    const bool bits = BitPacked(e.type), dw = e.type == DRV_T_DWORD || (flags & 0x100);
    if (dw) e.type = DRV_T_DWORD;
    // Element-wise writing comes from device flag bit 12 for bit blocks and from bit 13 for the
    // others.
    e.flags = static_cast<u16>(((bits ? dflags >> 12 : dflags >> 13) & 1) | (dflags & 0x10) | (dflags & 0x100));
    // Blocks with a copy start at 2 to fill it, cyclic ones go straight to their exchange at 0,
    // and the rest wait at 10 for their trigger.
    e.state = (flags & 2) ? 2 : (flags & 1) ? 0 : 10;
    // IEC booleans take a byte each.
    const u32 bitsTotal = bits ? (e.iec ? 8u * e.count : e.count) : dw ? 32u * e.count : 16u * e.count;
    if (!isStatic && !e.iec && (addr & 0x80000000u)) {
      // External register unit: its data lives in the external register area.
      e.unit = static_cast<i16>(addr & 0x1FF);
      // Each unit takes whole 4-byte groups: 10 bits need 2 bytes and take 4, three words need 6
      // and take 8.
      const u32 bytes = bits ? ((e.count + 7) / 8 + 3) & ~3u : dw ? 4u * e.count : ((2u * e.count) + 3) & ~3u;
      static u32 extUsed = 0;
      if (first + k == p.staticCount && driver == 0) extUsed = 0;
      if (extUsed + bytes > sizeof ExternalRegs) return 1;
      e.data = &ExternalRegs[0][0] + extUsed;
      ExternalRegsOffsets[e.unit] = e.data;
      // Marked as not communicating until Exchange sees a status of 0.
      Ext_Obj_Comm_Status[e.unit][2] = 1;
      extUsed += bytes;
    } else {
      e.data = PlcReg_Ptr(addr, bitsTotal);
      if (!e.data) return 1;
      // An IEC boolean has a byte to itself, so there is no bit offset to keep.
      e.bitOfs = bits && !e.iec ? static_cast<u8>(addr & 7) : 0;
    }
    e.iecData = e.iec ? addr : 0;
    e.iecDataBits = bitsTotal;
    e.iecTrig = 0;
    if (flags & 0x0C) {
      const u32 ta = LE_Get32(rec + 8);
      if (IecForm(ta) && !IecOn()) return 1;
      e.trig = PlcReg_Ptr(ta, 1);
      if (!e.trig) return 1;
      if (IecForm(ta)) e.iecTrig = ta;
      // An IEC trigger is a boolean byte holding 0 or 1, so its mask is bit 0; a register bit's
      // mask comes from the low three address bits.
      e.trigMask = IecForm(ta) ? 1 : static_cast<u8>(1u << (ta & 7));
    }
    if (bits) {
      // Blocks with a copy need the merging store, since the plain one would overwrite values the
      // logic has changed but not yet sent. Without a compare function, state 9 goes directly to
      // the next exchange.
      e.store = (flags & 2) ? CovPutBitPackedRegs : PutBitPackedRegs;
      e.fetch = GetBitPackedRegs;
      e.cmp = (flags & 2) ? CmpBitPackedRegs : nullptr;
    } else if (dw) {
      e.store = (flags & 2) ? CovPutDRegs : PutDRegs;
      e.fetch = GetDRegs;
      e.cmp = (flags & 2) ? CmpDRegs : nullptr;
    } else {
      e.store = (flags & 2) ? CovPutRegs : PutRegs;
      e.fetch = GetRegs;
      e.cmp = (flags & 2) ? CmpRegs : nullptr;
    }
    // Halfwords of one buffer; each entry takes two. 20 bits need 2 halfwords, so the entry uses
    // 4, and 5 double words need 10 and use 20.
    u32 halves = bits ? (e.count + 15) / 16 : dw ? 2u * e.count : e.count;
    if (rec[21] == 7 && !bits && !dw) halves = (halves + 1) & ~1u;  // string blocks: 4-byte multiples
    if (used + 2 * halves > PMGR_BUF_HALFWORDS) return 1;
    e.tx = reinterpret_cast<u8*>(area + used);
    e.rx = reinterpret_cast<u8*>(area + used + halves);
    e.bufHalves = static_cast<u16>(halves);
    // The two buffers are adjacent, so 4 bytes per halfword of one buffer clears both.
    std::memset(e.tx, 0, 4u * halves);
    used += 2 * halves;
    at += len;
  }
  if (isStatic) {
    p.staticCount = count;
    p.buffersUsed = static_cast<u16>(used);
  } else {
    p.dynCount = count;
  }
  return 0;
}

// The list has 12 bytes per port, offset first and then count. A null list leaves every driver
// without dynamic entries. The entries themselves stay as they are until PMGR_LoadDynamicBlocks
// runs.
void PMGR_LoadDynamicScanListInfo(const u8* list) {
  for (u32 i = 0; i < PMGR_DRIVERS; ++i) g_dyn[i] = {0, 0};
  if (list) {
    for (u32 port = 0; port < PMGR_DRIVERS; ++port) {
      for (u32 i = 0; i < PMGR_DRIVERS; ++i) {
        if (!pmgr_ports[i].loaded || pmgr_ports[i].port != port) continue;
        g_dyn[i] = {LE_Get32(list + 12 * port), LE_Get32(list + 12 * port + 4)};
      }
    }
  }
  g_reload = true;
}

void PMGR_LoadDynamicBlocks() {
  if (!g_reload) return;
  g_reload = false;
  for (u32 i = 0; i < PMGR_DRIVERS; ++i) {
    PmgrPort& p = pmgr_ports[i];
    if (!p.loaded || !p.devCount) continue;
    // The old page's entries are dropped with their buffers.
    p.discard = 1;
    if (p.resume > p.staticCount) p.resume = 0;
    p.host.pause = 0;
    // Clearing starts after the static part: those buffers hold the copies that the static blocks
    // are compared with, and zeroing them would make nonzero registers look changed.
    std::memset(g_buffers[i] + p.buffersUsed, 0, 2u * (PMGR_BUF_HALFWORDS - p.buffersUsed));
    p.dynCount = 0;
    // A failed load may have filled some entries; the count of 0 keeps them out of the list.
    if (g_dyn[i].count && p.staticCount + g_dyn[i].count <= PMGR_ENTRIES && LoadScanList(p, i, 0)) p.dynCount = 0;
    p.discard = 0;
  }
}

// ---- per-scan steps ------------------------------------------------------------------

void PMGR_DeviceStep(PmgrPort& p, PmgrDevice& d) {
  const u16 word = d.status ? LE_Get16(d.status) : 0;
  switch (d.state) {
    case 0:
      // After a timed or triggered recovery the old status may still be in the word. The restored
      // mark keeps it from failing the device again before a successful exchange clears both.
      if (word && !d.restored) {
        d.state = 2;
        d.failedAt = sysDTic;
      }
      break;
    case 1:
      d.state = 0;
      break;
    case 2:
      // The failure is held until the port leaves its running state.
      if (p.state != 2) d.state = 3;
      break;
    case 3:
      if (d.status && !word) {
        d.state = 1;
      } else {
        d.state = 4;
      }
      break;
    case 4:
      // A status word set back to 0 ends the wait at once, whatever the delay or the trigger.
      if (d.status && !word) {
        d.state = 0;
      } else if (!(LE_Get16(d.rec + 20) & 1)) {
        const u32 delay = LE_Get32(p.cfg + 28);
        if (!p.trig) {
          // The delay is in 10 ms ticks, so 300 is 3 seconds, and the unsigned difference stays
          // right when the tick counter wraps. A last status of 1 to 49 skips the wait.
          if (sysDTic - d.failedAt >= delay || (d.last >= 1 && d.last <= 49)) {
            d.state = 0;
            d.restored = 1;
          }
        } else if (p.state == 1) {
          d.state = 0;
          d.restored = 1;
        }
      }
      break;
    default:
      break;
  }
}

// Does the work of an entry between driver calls: stores what was read, prepares what is sent and
// picks the next state. States 0, 3 and 5 stand before an exchange, and Exchange moves them on to
// 1, 4 or 6.
void PMGR_EntryStep(PmgrPort& p, ScanEntry& e) {
  // An entry on IEC variables waits while the runtime has no database.
  if (e.iecData && !(e.data = PlcReg_Ptr(e.iecData, e.iecDataBits))) return;
  if (e.iecTrig && !(e.trig = PlcReg_Ptr(e.iecTrig, 1))) return;
  PmgrDevice& d = *e.dev;
  const bool trig = HasTrigger(e);
  switch (e.state) {
    case 0:
    case 3:
    case 5:
      if (d.state != 0) e.state = 8;
      break;
    case 1:
      if (e.store && !(p.discard && e.unit >= 0)) e.store(e);
      [[fallthrough]];
    case 6:
      // A completed exchange proves the device answers, so the restored mark and both halfwords of
      // the status pair are cleared.
      d.restored = 0;
      if (d.status) std::memset(d.status, 0, 4);
      if (trig) {
        // The trigger drops after the exchange has finished, so the program can take the cleared
        // bit as completion; setting it again starts the next one.
        Clear(e.trig, e.trigMask);
        e.state = 10;
      } else {
        e.state = 9;
      }
      break;
    case 2:
      // Makes the copy equal to the registers first. Against the zeroed buffer, each nonzero
      // register would count as changed by the logic.
      if (e.fetch) e.fetch(e);
      e.cycle = 0;
      e.state = (FlagsOf(e.rec) & 0x10) ? ((e.flags & 1) ? 3 : 5) : 0;
      break;
    case 4:
      // The next search starts behind the run just sent, so elements that change constantly at the
      // front do not hold up later ones. Count 10, cycle 6 and step 4 give 10, which wraps to 0.
      e.cycle = static_cast<u16>(e.cycle + e.step);
      if (e.cycle >= e.count) e.cycle = 0;
      e.state = 9;
      break;
    case 7:
      Report(d, e);
      e.state = 8;
      break;
    case 8:
      if (p.state == 1 && d.state < 2) {
        // Copies the registers afresh after a failure: changes made meanwhile no longer count as
        // differences, and the next read replaces them.
        if (IsRmw(e) && e.fetch) e.fetch(e);
        e.state = (FlagsOf(e.rec) & 3) ? 0 : 10;
      } else if (d.state >= 2) {
        // A trigger set while the device is failed is dropped, so it does not fire after the
        // recovery.
        Clear(e.trig, e.trigMask);
      }
      break;
    case 9:
      // Waiting for a due pass limits the entry to one start per pass. A changed run is sent
      // first; a read follows once the search finds nothing.
      if (d.state == 0 && p.state == 1) {
        const bool changed = e.cmp && !(p.discard && e.unit >= 0) && e.cmp(e);
        e.state = changed ? 3 : 0;
      }
      break;
    case 10:
      if (d.state >= 2) {
        e.state = 8;
      } else if (e.trig && (*e.trig & e.trigMask)) {
        if (FlagsOf(e.rec) & 8) {
          if (e.cmp) e.cmp(e);
          else if (e.fetch) e.fetch(e);
          e.state = 5;
        } else {
          e.state = 0;
        }
      }
      break;
    case 11: {
      const u8 baud = static_cast<u8>(LE_Get16(p.cfg + 2));
      static constexpr u32 kCharTime[10] = {36667, 18333, 9167, 4583, 2292, 1146, 573, 286, 191, 96};
      // Integer steps in this order: index 5 gives 1146 / 35 = 32, times 8 is 256, divided by 10
      // is 25 ticks. An index above 9 uses entry 5.
      const u32 ticks = (kCharTime[baud < 10 ? baud : 5] / 35 * 8) / 10;
      if (FPGA_GetFrt() - e.delayStart >= ticks) {
        e.state = static_cast<u8>(e.resume);
        p.host.pause = 0;
      }
      break;
    }
    default:
      break;
  }
}

// ---- handlers -------------------------------------------------------------------------

namespace {

enum Kind { kRead, kWrite, kSub };

// Runs one driver call for all three handlers and turns its status into the entry's next state. A
// return that leaves the state alone means the same exchange is attempted again later.
void Exchange(PmgrPort& p, ScanEntry& e, Kind kind) {
  PmgrDevice& d = *e.dev;
  u8* rec = e.rec;
  if (p.station) {
    if (d.rec[29] & 1 && LE_Get16(d.rec + 26) > 28) {
      u8 st[2] = {};
      if (PlcReg_Get(st, LE_Get32(d.rec + 4), 16)) rec[14] = st[0];
    }
    // An entry for another station keeps its state and waits until the port's station matches.
    if (rec[14] != p.savedStation) return;
  }
  if (d.state >= 2) {
    e.state = 8;
    return;
  }
  // While one entry is counting retries, the device's other entries hold back, since the count is
  // kept per device.
  if (d.owner && d.owner != &e) return;
  p.host.device = d.rec;
  p.host.scan = rec;
  int status = 0;
  if (kind == kRead) {
    // A driver without the function gives 1000, which lies outside the 1 to 50 range below and so
    // ends in the retry count.
    status = p.Read ? p.Read(rec + 14, e.rx) : 1000;
  } else if (kind == kWrite) {
    status = p.Write ? p.Write(rec + 14, reinterpret_cast<uintptr_t>(e.tx)) : 1000;
  } else {
    // The record's request, its fields past a short record's end read as 0.
    u8 sub[22] = {};
    const u32 len = LE_Get16(rec + 12);
    std::memcpy(sub, rec + 14, std::min<u32>(sizeof sub, len > 14 ? len - 14 : 0));
    const bool dw = e.type == DRV_T_DWORD;
    // A 32-bit element covers two device addresses: cycle 3 and step 2 start 6 addresses further
    // and ask for 4.
    const u32 start = LE_Get32(sub + 10) + (dw ? 2u * e.cycle : e.cycle);
    LE_Put32(sub + 10, start);
    sub[3] = static_cast<u8>(dw ? 2 * e.step : e.step);
    if (BitPacked(e.type)) {
      // The run shifted to bit 0 of a send buffer of its own (the receive buffer
      // holds nothing a write needs).
      std::memset(e.rx, 0, (e.step + 7u) / 8);
      for (u32 i = 0; i < e.step; ++i) PutBit(e.rx, i, GetBit(e.tx, e.cycle + i));
      status = p.Write ? p.Write(sub, reinterpret_cast<uintptr_t>(e.rx)) : 1000;
    } else {
      u8* from = e.tx + (dw ? 4u : 2u) * e.cycle;
      status = p.Write ? p.Write(sub, reinterpret_cast<uintptr_t>(from)) : 1000;
    }
  }
  // The driver has paused the exchange, so its status is not a result yet and the entry stays
  // where it is.
  if (p.host.pause) return;
  if (e.unit >= 0) Ext_Obj_Comm_Status[e.unit][2] = status == 0 ? 0 : 1;
  if (p.port > 3) d.last = static_cast<u16>(status);
  if (status == 0) {
    e.state = kind == kRead ? 1 : kind == kWrite ? 6 : 4;
    // Frees the device for the entries held back during the retries.
    d.owner = nullptr;
    if (d.status) LE_Put16(d.status, 0);
    return;
  }
  // These statuses use up no retry. They go into the status word, where PMGR_DeviceStep sees them
  // and fails a device that is not marked restored.
  if (status >= 1 && status <= 50 && d.status && kind != kSub) {
    LE_Put16(d.status, static_cast<u16>(status));
    return;
  }
  const u16 retries = LE_Get16(p.cfg + 20 + 2);
  // The first failure claims the device and loads the count. With 3 retries configured, the third
  // failure in a row reaches 0 and fails the device; with 0 configured, the first one does.
  if (d.owner != &e) {
    d.owner = &e;
    d.retry = retries;
  }
  if (d.retry) --d.retry;
  u8 mask = 0;
  // On ports 0 to 3 a configured bit can cut the retries short: when it is set, this failure is
  // final. Its address is put together from single bytes, lowest first.
  const bool released = [&] {
    if (p.port > 3 || LE_Get32(promgr_table + 12) < 6 || !(LE_Get16(p.cfg + 20) & 0x10)) return false;
    const u32 a = static_cast<u32>(p.cfg[42]) | p.cfg[43] << 8 | p.cfg[44] << 16 | static_cast<u32>(p.cfg[45]) << 24;
    const u8* b = a ? PlcReg_Ptr(a, 1) : nullptr;
    mask = static_cast<u8>(1u << (a & 7));
    return b && (*b & mask);
  }();
  if (d.retry == 0 || released || (d.disable && (*d.disable & d.disableMask))) {
    d.last = static_cast<u16>(status);
    // The device is failed here at once, so its other entries stop at their next exchange, while
    // this entry reports the failure in state 7.
    d.state = 2;
    d.owner = nullptr;
    e.state = 7;
    return;
  }
  // With a port trigger the exchange is tried again at once, without one on the next pass.
  if (p.trig) p.host.pause = 1;
}

}  // namespace

void ReadBlk(PmgrPort& p, ScanEntry& e) { Exchange(p, e, kRead); }
void WriteBlk(PmgrPort& p, ScanEntry& e) { Exchange(p, e, kWrite); }
void WriteSub(PmgrPort& p, ScanEntry& e) { Exchange(p, e, kSub); }
