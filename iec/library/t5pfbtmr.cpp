// The controller's timer blocks: on-delay, off-delay and retentive timers that
// count whole units of a time base from the scan tick into INT or DINT values.
#include <cstring>

#include "core/plc_regs.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"

using namespace t5v;

namespace {

// The scan tick (100 us units) the logic scan stores at the start of each scan.
constexpr u32 kScanTickByte = 552;
u32 ScanTick() { return LE_Get32(&plc_reg[kScanTickByte]); }

enum class Kind { OnDelay, OffDelay, Retentive, RetentiveArray };

// Preset and elapsed values of one call: pointers to the variables (or to the
// array elements), the width deciding their type.
struct Values {
  u8* pt;
  u8* et;
  bool wide;
};
i32 Read(const u8* p, bool wide) {
  if (wide) {
    i32 v;
    std::memcpy(&v, p, 4);
    return v;
  }
  i16 v;
  std::memcpy(&v, p, 2);
  return v;
}
void Write(u8* p, bool wide, i32 v) {
  if (wide) {
    std::memcpy(p, &v, 4);
  } else {
    const i16 s = static_cast<i16>(v);
    std::memcpy(p, &s, 2);
  }
}

u8* Var(u8* db, bool wide, u32 index) { return wide ? At(db, T5S_D32, 4, index) : At(db, T5S_D16, 2, index); }

// The two elements of the array operand: in the CT segment when the image has
// one, otherwise the table entries from `index` on; null when both do not fit.
u8* ArrayOf(u8* db, bool wide, u32 index) {
  const u32 width = wide ? 4 : 2;
  const u8* ctRec = T5VM_Rec(db, T5S_CT);
  if (T5VM_SectionSize(ctRec) != 0) {
    const u8* off = At(db, T5S_D32, 4, index);
    if (!off) return nullptr;
    const u64 at = T5_Get32(off);
    return at + 2 * width <= T5VM_SectionSize(ctRec) ? T5VM_Section(db, T5S_CT) + at : nullptr;
  }
  return Var(db, wide, index) && Var(db, wide, index + 1) ? Var(db, wide, index) : nullptr;
}

// Adds the whole units elapsed since the base to ET and moves the base by them,
// so the part of a unit is carried to the next call.
void Count(u8* inst, u32 tick, u32 unit, const Values& v) {
  T5_Set32(inst, tick);
  const u32 base = T5_Get32(inst + 4);
  const u32 n = (tick - base) / unit;
  if (n == 0) return;
  Write(v.et, v.wide, static_cast<i32>(static_cast<u32>(Read(v.et, v.wide)) + n));
  T5_Set32(inst + 4, base + n * unit);
}

u32 Timer(u32 cmd, u8* db, u8* inst, const u16* o, Kind kind, u32 unit, bool wide) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return 8;
    case T5FBCMD_ACCEPTCT: return 1;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
  }
  const u32 tick = ScanTick();
  const u8 in = B(db, Op(o, 0));
  const bool retentive = kind == Kind::Retentive || kind == Kind::RetentiveArray;
  const u8 reset = retentive ? B(db, Op(o, 1)) : 0;
  const u32 qOp = kind == Kind::RetentiveArray ? 4 : retentive ? 3 : 2;
  u8* q = At(db, T5S_D8, 1, Op(o, qOp));
  u8* etVar = Var(db, wide, Op(o, qOp + 1));
  Values v{nullptr, nullptr, wide};
  if (kind == Kind::RetentiveArray) {
    u8* a = ArrayOf(db, wide, Op(o, 2));
    if (a) v = {a, a + (wide ? 4 : 2), wide};
  } else {
    v = {Var(db, wide, Op(o, retentive ? 2 : 1)), etVar, wide};
  }
  if (!q || !v.pt || !v.et) return 0;  // an operand outside its table: nothing to do
  u8* base = inst + 4;
  switch (kind) {
    case Kind::OnDelay:
    case Kind::OffDelay: {
      const u8 active = kind == Kind::OnDelay ? 1 : 0;
      if (in == active) {
        // A fresh instance counts from its first active call, not from the tick's origin.
        if (T5_Get32(base) == 0) T5_Set32(base, tick);
        if (Read(v.pt, wide) <= Read(v.et, wide)) {
          *q = active;
          Write(v.et, wide, Read(v.pt, wide));
        } else {
          *q = !active;
          Count(inst, tick, unit, v);
        }
      } else if (in == !active) {
        Write(v.et, wide, 0);
        *q = !active;
        T5_Set32(base, tick);
      }
      break;
    }
    case Kind::Retentive:
    case Kind::RetentiveArray:
      if (reset == 1) {
        Write(v.et, wide, 0);
        *q = 0;
        T5_Set32(base, tick);
      } else if (reset == 0 && in == 1) {
        if (T5_Get32(base) == 0) T5_Set32(base, tick);
        if (Read(v.pt, wide) <= Read(v.et, wide)) {
          *q = 1;
          Write(v.et, wide, Read(v.pt, wide));
        } else {
          *q = 0;
          Count(inst, tick, unit, v);
        }
      } else if (reset == 0 && in == 0) {
        if (Read(v.pt, wide) <= Read(v.et, wide)) *q = 0;
        T5_Set32(base, 0);
        T5_Set32(inst, 0);
      }
      if (kind == Kind::RetentiveArray && etVar) Write(etVar, wide, Read(v.et, wide));
      break;
  }
  return 0;
}

}  // namespace

#define T5_PFB_TIMER(NAME, KIND, UNIT, WIDE)                                          \
  u32 NAME(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {                            \
    return Timer(cmd, db, inst, o, Kind::KIND, UNIT, WIDE);                           \
  }
#define T5_PFB_TIMERS(PREFIX, SUFFIX, KIND)                \
  T5_PFB_TIMER(PREFIX##1MS##SUFFIX, KIND, 10, false)       \
  T5_PFB_TIMER(PREFIX##10MS##SUFFIX, KIND, 100, false)     \
  T5_PFB_TIMER(PREFIX##100MS##SUFFIX, KIND, 1000, false)   \
  T5_PFB_TIMER(PREFIX##1S##SUFFIX, KIND, 10000, false)     \
  T5_PFB_TIMER(PREFIX##1MS##SUFFIX##32, KIND, 10, true)    \
  T5_PFB_TIMER(PREFIX##10MS##SUFFIX##32, KIND, 100, true)  \
  T5_PFB_TIMER(PREFIX##100MS##SUFFIX##32, KIND, 1000, true) \
  T5_PFB_TIMER(PREFIX##1S##SUFFIX##32, KIND, 10000, true)
T5_PFB_TIMERS(TON, , OnDelay)
T5_PFB_TIMERS(TOF, , OffDelay)
T5_PFB_TIMERS(TONR, , Retentive)
#undef T5_PFB_TIMERS
// The array form is named with "EC": TONR1MSEC, TONR1SEC, TONR1MSEC32, ...
T5_PFB_TIMER(TONR1MSEC, RetentiveArray, 10, false)
T5_PFB_TIMER(TONR10MSEC, RetentiveArray, 100, false)
T5_PFB_TIMER(TONR100MSEC, RetentiveArray, 1000, false)
T5_PFB_TIMER(TONR1SEC, RetentiveArray, 10000, false)
T5_PFB_TIMER(TONR1MSEC32, RetentiveArray, 10, true)
T5_PFB_TIMER(TONR10MSEC32, RetentiveArray, 100, true)
T5_PFB_TIMER(TONR100MSEC32, RetentiveArray, 1000, true)
T5_PFB_TIMER(TONR1SEC32, RetentiveArray, 10000, true)
#undef T5_PFB_TIMER
