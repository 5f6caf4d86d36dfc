// Binary sampling of BOOL variables.
#include "iec/runtime/t5vmbsmp.h"

#include <cstring>

#include "iec/runtime/t5rtclk.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmtic_seam.h"

namespace {

constexpr u32 kSec = 27, kSize = 960, kBuf = 900;
// P_DELAY serves both the start delay and the stop delay, which cannot overlap: one runs before
// sampling, the other during it. P_DATA at 58 plus 900 bytes ends at 958, inside the 960-byte
// record.
enum : u32 { P_PERIOD = 0, P_STAMP = 4, P_DELAY = 8, P_HI = 12, P_LO = 16, P_DATE = 20, P_TIME = 24, P_SDELAY = 28,
             P_EDELAY = 30, P_VARS = 32, P_FLAGS = 48, P_START = 50, P_STOP = 52, P_POS = 54, P_LSTART = 56,
             P_LSTOP = 57, P_DATA = 58 };
enum : u16 { F_ENABLED = 0x0001, F_ATONCE = 0x0002, F_STOPFULL = 0x0008, F_STARTFALL = 0x0010, F_STOPFALL = 0x0020,
             F_SAMPLING = 0x0100, F_FILLED = 0x0200, F_TRIGGERED = 0x0400 };

// A section smaller than the record yields null, and the entry points then act as if sampling were
// absent.
u8* Rec(u8* db) {
  return T5VM_SectionSize(T5VM_Rec(db, kSec)) >= kSize ? T5VM_Section(db, kSec) : nullptr;
}
u16 G16(const u8* p) { return T5_Get16(p); }
u32 G32(const u8* p) { return T5_Get32(p); }
u16 Flags(const u8* r) { return G16(r + P_FLAGS); }
void SetFlags(u8* r, u16 f) { T5_Set16(r + P_FLAGS, f); }
u32 Now(u8* db) { return T5_Get32(T5VM_Status(db) + T5ST_TICK); }
u32 D8Count(u8* db) { return T5VM_SectionSize(T5VM_Rec(db, T5S_D8)); }
u8 Bool(u8* db, u16 index) { return index && index < D8Count(db) ? T5VM_Section(db, T5S_D8)[index] : 0; }
void Stamp(u8* r) {
  T5_Set32(r + P_DATE, T5RtClk_GetCurDateStamp());
  T5_Set32(r + P_TIME, T5RtClk_GetCurTimeStamp());
}
// F_TRIGGERED stays set, so neither the start trigger nor T5VMBsmp_Ctl begins a second recording
// until T5VMBsmp_Set clears the record.
void Stop(u8* r) {
  SetFlags(r, static_cast<u16>(Flags(r) & ~F_SAMPLING));
  T5_Set32(r + P_DELAY, 0);
  Stamp(r);
}
bool Edge(u8 last, u8 now, bool falling) { return last != now && (falling ? now == 0 : now != 0); }

}  // namespace

u32 T5VMBsmp_Set(u8* db, u32, const u16* settings) {
  u8* r = db ? Rec(db) : nullptr;
  if (!r) return 0;
  std::memset(r, 0, kSize);
  if (!settings) return 0;
  auto w = [&](u32 i) {
    u16 v;
    std::memcpy(&v, settings + i, 2);
    return v;
  };
  const u32 n = w(7) < 8 ? w(7) : 8;
  // Every index names a BOOL of the table, or the record stays empty.
  const u32 d8 = D8Count(db);
  if (w(3) >= d8 || w(4) >= d8) return 1;
  for (u32 i = 0; i < n; ++i)
    if (w(8 + i) >= d8) return 1;
  // The high word comes first: words 1 and 0 give a period of 65536.
  T5_Set32(r + P_PERIOD, static_cast<u32>(w(1)) << 16 | w(2));
  T5_Set16(r + P_START, w(3));
  T5_Set16(r + P_STOP, w(4));
  T5_Set16(r + P_SDELAY, w(5));
  T5_Set16(r + P_EDELAY, w(6));
  for (u32 i = 0; i < n; ++i) T5_Set16(r + P_VARS + 2 * i, w(8 + i));
  // 0x0700 covers the sampling, filled and triggered bits, which are run-time state and must not
  // come in with the settings.
  u16 flags = static_cast<u16>(w(0) & ~0x0700);
  // The present values are taken as the last ones, so a trigger variable that is already on does
  // not count as an edge.
  r[P_LSTART] = Bool(db, w(3));
  r[P_LSTOP] = Bool(db, w(4));
  if ((flags & F_ENABLED) && (flags & F_ATONCE)) flags |= F_SAMPLING | F_TRIGGERED;
  SetFlags(r, flags);
  if (G32(r + P_PERIOD)) T5_Set32(r + P_STAMP, Now(db));
  return 0;
}

void T5VMBsmp_Ctl(u8* db, u32, i32 start) {
  u8* r = db ? Rec(db) : nullptr;
  if (!r || !(Flags(r) & F_ENABLED)) return;
  if (!start) {
    if (Flags(r) & F_SAMPLING) Stop(r);
    return;
  }
  if (Flags(r) & F_TRIGGERED) return;
  SetFlags(r, Flags(r) | F_SAMPLING | F_TRIGGERED);
  if (G32(r + P_PERIOD)) T5_Set32(r + P_STAMP, Now(db));
}

void T5VMBsmp_Activate(u8* db) {
  u8* r = db ? Rec(db) : nullptr;
  if (!r || !(Flags(r) & F_ENABLED)) return;
  const u32 now = Now(db), period = G32(r + P_PERIOD);
  auto elapsed = [&] { return T5_DayElapsed(G32(r + P_STAMP), now); };
  // 1. Start trigger.
  if (const u16 st = G16(r + P_START); st && !(Flags(r) & F_TRIGGERED)) {
    const u8 v = Bool(db, st);
    if (!(Flags(r) & F_SAMPLING) && Edge(r[P_LSTART], v, Flags(r) & F_STARTFALL)) {
      const u16 delay = G16(r + P_SDELAY);
      if (delay == 0) {
        SetFlags(r, Flags(r) | F_SAMPLING);
        if (period) T5_Set32(r + P_STAMP, now);
      } else {
        // Without a period the delay counts calls, and the extra 1 is used up by step 2 of this
        // same call: a delay of 3 is stored as 4, drops to 3 now, and sampling starts on the third
        // call after the edge.
        T5_Set32(r + P_DELAY, period ? delay * period : delay + 1u);
        if (period) T5_Set32(r + P_STAMP, now);
      }
      SetFlags(r, Flags(r) | F_TRIGGERED);
    }
    r[P_LSTART] = v;
  }
  // 2. Start delay.
  if (!(Flags(r) & F_SAMPLING)) {
    const u32 left = G32(r + P_DELAY);
    if (!left) return;
    if (!period) {
      T5_Set32(r + P_DELAY, left - 1);
      if (left - 1 != 0) return;
    } else {
      const u32 e = elapsed();
      if (e < left) return;
      // The field must be zero before sampling starts, or step 5 would take the rest for a running
      // stop delay.
      T5_Set32(r + P_DELAY, 0);
      T5_Set32(r + P_STAMP, now);
    }
    SetFlags(r, Flags(r) | F_SAMPLING);
    if (period) return;  // the first period starts now
  }
  // 3. The period.
  if (period) {
    if (elapsed() < period) return;
    T5_Set32(r + P_STAMP, now);
  } else {
    T5_Set32(r + P_STAMP, G32(r + P_STAMP) + 1);
  }
  // 4. One sample.
  const u32 lo = G32(r + P_LO) + 1;
  T5_Set32(r + P_LO, lo);
  if (lo == 0) T5_Set32(r + P_HI, G32(r + P_HI) + 1);
  u8 sample = 0;
  // Bit k belongs to variable k, and the list ends at the first zero index. With variables 0 and 2
  // on, the sample is 0x05.
  for (u32 k = 0; k < 8; ++k) {
    const u16 idx = G16(r + P_VARS + 2 * k);
    if (!idx) break;
    if (Bool(db, idx)) sample |= static_cast<u8>(1u << k);
  }
  u16 pos = G16(r + P_POS);
  // A stop on a full buffer leaves the position at 900, one past the last sample.
  if (pos >= kBuf) pos = 0;
  r[P_DATA + pos++] = sample;
  if (pos >= kBuf) {
    SetFlags(r, Flags(r) | F_FILLED);
    if (Flags(r) & F_STOPFULL) {
      T5_Set16(r + P_POS, pos);
      Stop(r);
      return;
    }
    pos = 0;
  }
  T5_Set16(r + P_POS, pos);
  // 5. Stop delay running.
  if (const u32 left = G32(r + P_DELAY)) {
    // The stop delay is counted down once per sample. With a period of 100 and a delay of 3 it
    // runs 300, 200, 100, 0, so three more samples follow the one that saw the stop edge.
    const u32 next = period ? (left > period ? left - period : 0) : left - 1;
    T5_Set32(r + P_DELAY, next);
    if (next == 0) Stop(r);
    return;
  }
  // 6. Stop trigger.
  if (const u16 sp = G16(r + P_STOP)) {
    // The stop variable is looked at only when a sample is taken, so a pulse that comes and goes
    // between two samples is not seen.
    const u8 v = Bool(db, sp);
    if (Edge(r[P_LSTOP], v, Flags(r) & F_STOPFALL)) {
      const u16 delay = G16(r + P_EDELAY);
      if (delay == 0) Stop(r);
      else T5_Set32(r + P_DELAY, period ? delay * period : delay);
    }
    r[P_LSTOP] = v;
  }
}

u32 T5VMBsmp_GetSettingsSize() { return 32; }

u32 T5VMBsmp_GetSettings(u8* db, u32, u8* out) {
  std::memset(out, 0, 32);
  u8* r = db ? Rec(db) : nullptr;
  auto be16 = [&](u32 at, u16 v) { out[at] = static_cast<u8>(v >> 8), out[at + 1] = static_cast<u8>(v); };
  be16(0, 30);
  if (!r) return 32;
  be16(2, Flags(r));
  be16(4, static_cast<u16>(G32(r + P_PERIOD) >> 16)), be16(6, static_cast<u16>(G32(r + P_PERIOD)));
  be16(8, G16(r + P_SDELAY)), be16(10, G16(r + P_EDELAY)), be16(12, G16(r + P_START)), be16(14, G16(r + P_STOP));
  for (u32 k = 0; k < 8; ++k) be16(16 + 2 * k, G16(r + P_VARS + 2 * k));
  return 32;
}

u32 T5VMBsmp_GetDataSize() { return 922; }

u32 T5VMBsmp_GetData(u8* db, u32, u8* out) {
  std::memset(out, 0, 922);
  u8* r = db ? Rec(db) : nullptr;
  auto be16 = [&](u32 at, u16 v) { out[at] = static_cast<u8>(v >> 8), out[at + 1] = static_cast<u8>(v); };
  auto be32 = [&](u32 at, u32 v) { be16(at, static_cast<u16>(v >> 16)), be16(at + 2, static_cast<u16>(v)); };
  be16(0, 920);
  if (!r) return 922;
  // While sampling runs the stamp is renewed at each read; afterwards it keeps the moment of the
  // stop.
  if (Flags(r) & F_SAMPLING) Stamp(r);
  be32(2, G32(r + P_HI)), be32(6, G32(r + P_LO));
  // Once F_FILLED is set, the position also marks the oldest sample, except that 900 means the
  // oldest is at 0.
  be16(10, Flags(r)), be16(12, G16(r + P_POS));
  be32(14, G32(r + P_DATE)), be32(18, G32(r + P_TIME));
  std::memcpy(out + 22, r + P_DATA, kBuf);
  return 922;
}
