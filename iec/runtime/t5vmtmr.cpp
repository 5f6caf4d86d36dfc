/*
 * Advances the running TIME values of a database by the time since each was last stamped. Starting
 * and stopping edit a list packed at the front of its section, whose length sits in the status
 * record, and the cycle's update then walks that list. A hot restart empties the list and restamps
 * the entries of section 20 that are marked 1.
 */
#include "iec/runtime/t5vmtmr.h"

#include <cstring>

#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5vmprg.h"

namespace {


u8* List(u8* db) { return T5VM_Section(db, T5S_TIMERS); }
// One entry of the table stays unused: a count of 5 gives room for 4, and 0 stays 0 instead of
// wrapping.
u32 Capacity(u8* db) {
  const u32 n = T5_Get16(T5VM_Rec(db, T5S_TIMERS) + 14);
  return n ? n - 1 : 0;
}
u32 InUse(u8* db) {
  const u32 n = T5_Get16(T5VM_Status(db) + T5ST_NBTIMERS);
  return n <= Capacity(db) ? n : Capacity(db);
}
u32 Now(u8* db) { return T5_Get32(T5VM_Status(db) + T5ST_TICK); }

// A running value lives in the TIME section or in the CT segment.
u8* Value(u8* db, u32 ref) {
  for (u32 s : {T5S_TIME, T5S_CT}) {
    const u32 at = T5_Get32(T5VM_Rec(db, s)), size = T5VM_SectionSize(T5VM_Rec(db, s));
    if (ref >= at && static_cast<u64>(ref) + 4 <= static_cast<u64>(at) + size) return db + ref;
  }
  return nullptr;
}

}  // namespace

u32 T5VMTmr_StartTimer(u8* db, u32 ref) {
  u8* l = List(db);
  const u32 n = InUse(db);
  // A reference already in the list keeps its stamp, so a second start loses no time and takes no
  // entry.
  for (u32 i = 0; i < n; ++i)
    if (T5_Get32(l + 8 * i) == ref) return 1;
  if (n >= Capacity(db)) return 0;
  T5_Set32(l + 8 * n, ref);
  T5_Set32(l + 8 * n + 4, Now(db));
  T5_Set16(T5VM_Status(db) + T5ST_NBTIMERS, static_cast<u16>(n + 1));
  return 1;
}

void T5VMTmr_StopTimer(u8* db, u32 ref) {
  u8* l = List(db);
  const u32 n = InUse(db);
  for (u32 i = 0; i < n; ++i) {
    if (T5_Get32(l + 8 * i) != ref) continue;
    // Closing the gap keeps the list packed, as the count-based loops need: stopping entry 1 of 4
    // moves two entries down.
    std::memmove(l + 8 * i, l + 8 * (i + 1), 8 * (n - i - 1));
    std::memset(l + 8 * (n - 1), 0, 8);
    T5_Set16(T5VM_Status(db) + T5ST_NBTIMERS, static_cast<u16>(n - 1));
    return;
  }
}

void T5VMTmr_UpdateTimers(u8* db) {
  u8* l = List(db);
  const u32 n = InUse(db), now = Now(db);
  for (u32 i = 0; i < n; ++i) {
    u8* e = l + 8 * i;
    const u32 stamp = T5_Get32(e + 4);
    if (stamp == now) continue;
    // A value 10 short of T5_DAY_MS with 25 elapsed becomes 15. A reference outside both sections
    // changes nothing, but its stamp still moves on.
    if (u8* v = Value(db, T5_Get32(e)))
      T5_Set32(v, static_cast<u32>((static_cast<u64>(T5_Get32(v)) + T5_DayElapsed(stamp, now)) % T5_DAY_MS));
    T5_Set32(e + 4, now);
  }
}

void T5VMTmr_Update(u8* db, u32) { T5VMTmr_UpdateTimers(db); }

void T5VMTmr_HotRestartTimers(u8* db) {
  std::memset(List(db), 0, T5VM_SectionSize(T5VM_Rec(db, T5S_TIMERS)));
  T5_Set16(T5VM_Status(db) + T5ST_NBTIMERS, 0);
  const u32 n = T5_Get16(T5VM_Rec(db, 20) + 14), now = Now(db);
  u8* steps = T5VM_Section(db, 20);
  for (u32 s = 0; s < n; ++s)
    if (T5_Get16(steps + 12 * s + 8) == 1) T5_Set32(steps + 12 * s + 4, now);
}
