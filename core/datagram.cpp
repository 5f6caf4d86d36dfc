/*
 * Keeps lists of register word addresses, each named by an entry number and a key. Create fills a
 * free entry, Read and Write walk its list a 16-bit word at a time, and Delete frees it.
 * Datagram_Check, called repeatedly, ages the entries; a complete read or write sets the age back
 * to zero.
 */
#include "core/datagram.h"

#include "core/plc_regs.h"
#include "platform/fpga.h"

DgDef DgDefTable[DG_WINDOWS];

namespace {
u8 g_started = 0;
u16 g_lastAge = 0;

bool Usable(u8 entry, u16 key) { return entry < DG_WINDOWS && DgDefTable[entry].inUse && DgDefTable[entry].key == key; }
}  // namespace

u8 Datagram_Create(u8 timeout, u16 key, const u16* values, u32 n) {
  if (n > DG_WORDS) return 255;
  u32 e = 0;
  while (e < DG_WINDOWS && DgDefTable[e].inUse) ++e;
  if (e == DG_WINDOWS) return 255;
  DgDef& d = DgDefTable[e];
  d = DgDef{};
  u32 upper = 0, count = 0;
  bool escaped = false;
  // The values 5, 0, 1, 7 give the addresses 5 and 1 x 65536 + 7 = 65543; a later zero is an
  // ordinary lower half.
  for (u32 i = 0; i < n; ++i) {
    if (values[i] == 0 && !escaped) {
      // The value after the first zero is the upper half of every later address.
      escaped = true;
      if (++i < n) upper = values[i];
      continue;
    }
    d.addresses[count++] = upper * 65536u + values[i];
  }
  d.inUse = 1;
  d.timeout = timeout;
  d.key = key;
  d.count = static_cast<u8>(count);
  return static_cast<u8>(e);
}

u8 Datagram_Delete(u8 entry, u16 key) {
  if (entry == 255) {
    for (DgDef& d : DgDefTable) d = DgDef{};
    return 0;
  }
  if (!Usable(entry, key)) return 255;
  DgDefTable[entry] = DgDef{};
  return entry;
}

u8 Datagram_Read(u8 entry, u16 key, u16* out) {
  if (!Usable(entry, key)) return 255;
  DgDef& d = DgDefTable[entry];
  for (u32 i = 0; i < d.count; ++i) {
    u8 v[2];
    const u64 bit = static_cast<u64>(d.addresses[i]) * 16;
    if (bit > 0xFFFFFFFFu || !PlcReg_Get(v, static_cast<u32>(bit), 16)) return 255;
    out[i] = LE_Get16(v);
  }
  d.age = 0;
  return d.count;
}

u8 Datagram_Write(u8 entry, u16 key, const u16* values, u32 n) {
  if (!Usable(entry, key)) return 255;
  DgDef& d = DgDefTable[entry];
  if (n != d.count) return 255;
  for (u32 i = 0; i < d.count; ++i) {
    u8 v[2];
    LE_Put16(v, values[i]);
    const u64 bit = static_cast<u64>(d.addresses[i]) * 16;
    // Words before a failing one are already written, and the age stays as it was.
    if (bit > 0xFFFFFFFFu || !PlcReg_Set(static_cast<u32>(bit), v, 16)) return 255;
  }
  d.age = 0;
  return entry;
}

void Datagram_Check() {
  const u16 now = static_cast<u16>(FPGA_GetFrt());
  if (!g_started) {
    g_started = 1;
    g_lastAge = now;
    return;
  }
  // The 16-bit difference holds across a counter wrap: 100 after 65000 gives 636.
  if (static_cast<u16>(now - g_lastAge) <= 1000) return;
  for (DgDef& d : DgDefTable) {
    if (!d.inUse || d.timeout == 0) continue;
    if (++d.age >= d.timeout) d = DgDef{};
  }
  g_lastAge = now;
}
