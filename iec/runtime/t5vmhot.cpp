/*
 * Moves a live database from one application image to another without losing the variables that
 * exist already. T5VM_CanHOTStart runs the tests and logs a refusal, T5VM_BuildHOT repeats part of
 * them and then binds the new image step by step, and T5VM_UndoHOTChange takes a shorter way back.
 * All three rely on the section records, whose boundary and in-use words are compared first and
 * rewritten later, and on the context section with the bound image and its stamps. They return
 * reason codes with 0 for success, while the two variable-map functions return 1 for a fit.
 */
#include "iec/runtime/t5vmhot.h"

#include <algorithm>
#include <array>

#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5kernel.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vm_build.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmtic.h"
#include "iec/runtime/t5vmtmr.h"

namespace {

// Data classes in the order they are fitted: section, sizing items, codes.
struct HotClass {
  // The three middle fields are positions in the image's sizing table, read through Item. Each
  // value there is a highest index, so 1 is added to get a count: 99 stands for 100 slots, slot 0
  // included.
  u32 section, highest, inUse, boundary, countCode, boundaryCode;
};
constexpr std::array<HotClass, 6> kHot{{
    {T5S_D8, 0, 1, 2, 53, 153},
    {T5S_D16, 6, 7, 8, 54, 154},
    {T5S_D32, 12, 13, 14, 55, 155},
    {T5S_D64, 18, 19, 20, 56, 156},
    {T5S_TIME, 24, 25, 26, 57, 157},
    {T5S_STRPTR, 30, 31, 32, 58, 158},
}};
constexpr u32 kSecFbInst = 13, kSecFbData = 15, kSecCustom = 16, kSecXv = 26;
constexpr u16 T5OPT_CHANGED = 0x10;

u16 Item(const T5CodeImage& c, u32 n) { return T5VMCode_U16(c, T5VMCode_Header(c, 8) + 2 * n); }
// A section record holds the total slot count at +14, the in-use count at +12 and the boundary at
// +10.
u16 Count(u8* db, u32 s) { return T5_Get16(T5VM_Rec(db, s) + 14); }
u16 InUse(u8* db, u32 s) { return T5_Get16(T5VM_Rec(db, s) + 12); }
u16 Boundary(u8* db, u32 s) { return T5_Get16(T5VM_Rec(db, s) + 10); }

u32 Refuse(u32* code, u32 value) {
  *code = value;
  return 0;
}

// Capacity of string `i` as the image declares it (0 past the declared ones).
u8 StringCap(const T5CodeImage& c, u32 i) {
  // The capacity table starts with string 1, hence i - 1; callers begin at 1 as well.
  const u32 caps = T5VMCode_GetInitSlot(c, 6);
  return caps && caps + i - 1 < c.size ? c.data[caps + i - 1] : 0;
}

u8* StringAt(u8* db, u32 i) { return T5VM_Ref(db, T5_Get32(T5VM_Section(db, T5S_STRPTR) + 4 * i)); }

// Block instances of an image: (kind, class) words from the instance table.
u32 InstanceClass(const T5CodeImage& c, u32 i) { return T5VMCode_U32(c, T5VMCode_Header(c, 7) + 16 + 8 * i); }

// Instances an image lists before its list ends (a zero class), at most `cap` - 1:
// the in-use count its build gives the instance section.
u32 ListedInstances(const T5CodeImage& c, u32 cap) {
  const u32 list = T5VMCode_Header(c, 7);
  if (!list) return 0;
  u32 k = 0;
  // The 64-bit r cannot wrap when the list lies near the top of the 32-bit range. Slot 0 is not
  // listed, so a cap of 5 stops the count at 4.
  for (u64 r = list + 16u; r + 8 <= c.size && k + 1 < cap; r += 8, ++k)
    if (T5VMCode_U16(c, static_cast<u32>(r + 2)) == 0) break;
  return k;
}

bool NameDiffers(const T5CodeImage& c, u8* db) {
  char name[16] = {};
  // The zeroed buffer keeps a terminator: a name of 20 characters is compared as its first 15.
  std::strncpy(name, T5VMCode_GetAppName(c), 15);
  return std::strncmp(name, reinterpret_cast<const char*>(T5VM_Status(db) + T5ST_NAME), 16) != 0;
}

u32 BreakCode(u8* db) { return (T5VM_State(db) & (T5STATE_BREAKS | T5STATE_STEP)) ? 72 : 73; }

u32 RetainStamp(const T5CodeImage& c) {
  const u32 d = T5VMCode_GetInitSlot(c, 9);
  return d ? T5VMCode_U32(c, d + 88) : 0;
}

// Running per-program call-stack size, the status word the cold build set.
u32 StackFits(const T5CodeImage& c, u8* db) {
  const u32 size = T5VMCode_GetCallStackSize(c);
  return T5VMCode_GetCallStackAllocSize(c) <= Count(db, T5S_STACK) && size <= T5_Get16(T5VM_Status(db) + T5ST_STACK);
}

u32 CountTasks(const T5CodeImage& c) {
  u32 recs[T5CODE_MAX_TASKS];
  u32 n = 0;
  return T5VMCode_TaskRecords(c, recs, &n);
}

void ClearStatusForBuild(u8* db, u32 tick) {
  u8* st = T5VM_Status(db);
  // Bytes 68 to 75 stay as they are, among them the count of unresolved names at 70.
  std::memset(st + 62, 0, 6);
  std::memset(st + 76, 0, 128);
  // 0 would read as "no cycle yet" and run the start task again: midnight is a whole day.
  T5_Set32(st + T5ST_TICK, tick ? tick : T5_DAY_MS);
  T5VM_SetState(db, static_cast<u16>(T5VM_State(db) & ~T5STATE_BREAKS));
}

// The settings of the status that come from the image; the name must stay.
u32 UpdateStatus(const T5CodeImage& c, u8* db) {
  if (NameDiffers(c, db)) return 1;
  T5VM_SetAppWords(c, T5VM_Status(db));
  return 0;
}

// The context names the new image; the old handle goes.
void Rebind(const T5CodeImage& c, u8* db) {
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  const u32 old = T5_Get32(ctx + 4);
  // Binding the same image again must keep its handle, which the context still uses. Otherwise the
  // old handle is released last, once the new image is entered.
  if (T5_NativeGet(old) != &c) {
    T5_Set32(ctx + 4, 0);
    T5VM_SetCode(db, &c);
    T5_NativeRelease(old);
  }
  const u32 types = T5VMCode_GetInitSlot(c, 7);
  T5_Set32(ctx + 16, types ? T5REF_CODE | types : 0);
  T5_Set32(ctx + 20, T5VMCode_GetPassword(c));
}

// Steps after the variables are laid out: CT segment, retains, tasks, events.
u32 FinishRebind(const T5CodeImage& c, u8* db) {
  if (const u32 r = T5Ios_HotRestart(db)) return r;
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  // Read before the word at +24 is overwritten below. With 100 bytes used before and 140 now,
  // bytes 100 to 139 are zeroed; an equal or smaller size clears nothing.
  const u32 oldCt = T5_Get32(ctx + 24), newCt = T5VMCode_GetCTSegUsedSize(c);
  const u32 ctSize = T5VM_SectionSize(T5VM_Rec(db, T5S_CT));
  if (newCt > oldCt && newCt <= ctSize) std::memset(T5VM_Section(db, T5S_CT) + oldCt, 0, newCt - oldCt);
  // Only what lies beyond the part in use takes its initial value: the rest keeps its data.
  T5VMCode_ApplyCTSegInit(c, db, oldCt);
  T5_Set32(ctx + 24, newCt);
  if (T5VMWarm_PrepareData(c, db)) return 28;
  if (T5VMCode_SetXVPointers(c, db)) return 1;
  if (const u32 r = T5VM_BuildTaskList(c, db)) return r;
  if (const u32 r = T5VMAsi_HotStartImage(c, db)) return r;
  if (T5VMCan_BuildHot(db, c)) return 1;
  if (T5EAX_BuildHOT(c, db)) return 1;
  T5EAX_Link(db);
  T5_Set16(T5VM_Rec(db, T5S_EVENTS) + 12, 0);
  std::memset(T5VM_Section(db, T5S_EVENTS), 0, T5VM_SectionSize(T5VM_Rec(db, T5S_EVENTS)));
  return 0;
}

// Initial values of the new variables only: those at or above the boundaries kept
// before the layout moved them.
void InitNewVariables(const T5CodeImage& c, u8* db, const std::array<u16, 6>& kept) {
  // The old boundaries are lent to the records for the T5VM_ApplyInits call and the new ones put
  // back afterwards. With 41 kept and 45 now, slots below 41 keep their data.
  std::array<u16, 6> now{};
  for (u32 k = 0; k < kHot.size(); ++k) {
    u8* rec = T5VM_Rec(db, kHot[k].section);
    now[k] = T5_Get16(rec + 10);
    T5_Set16(rec + 10, kept[k]);
  }
  T5VM_ApplyInits(c, db, false);
  for (u32 k = 0; k < kHot.size(); ++k) T5_Set16(T5VM_Rec(db, kHot[k].section) + 10, now[k]);
}

}  // namespace

// Without apply this only compares, so T5VM_BuildHOT can still refuse with the old image bound.
// With apply the block and program tests are skipped, because by then the context names the new
// image and the blocks are linked, and the new variables are laid out. A null code is allowed.
u32 T5VMHot_PrcVarMap(const T5CodeImage& c, u8* db, bool apply, u32* code) {
  u32 dummy = 0;
  if (!code) code = &dummy;
  *code = 0;
  for (const HotClass& k : kHot) {
    const u32 count = Item(c, k.highest) + 1u, newBoundary = Item(c, k.boundary) + 1u;
    // Sections do not grow in place, so the total must match exactly and new variables take spare
    // slots above the boundary. With 100 slots and a boundary of 41, a new boundary of 41 to 100
    // passes, while 40 or 101 is refused.
    if (count != Count(db, k.section)) return Refuse(code, k.countCode);
    if (newBoundary < Boundary(db, k.section)) return Refuse(code, k.boundaryCode);
    // Boundary and in-use index the section: beyond its count they would reach past it.
    if (newBoundary > count || Item(c, k.inUse) + 1u > count) return Refuse(code, k.boundaryCode);
  }
  const u32 oldStrings = Boundary(db, T5S_STRPTR);
  u32 bufNeeded = 0;
  T5VMCode_GetNbString(c, &bufNeeded);
  if (bufNeeded > T5VM_SectionSize(T5VM_Rec(db, T5S_STRBUF))) return Refuse(code, 62);
  // Existing strings stay where they are in the buffer, and the first byte of each is its
  // capacity, so the image must declare the same one.
  for (u32 i = 1; i < oldStrings; ++i) {
    const u8* s = StringAt(db, i);
    if (s && s[0] != StringCap(c, i)) return Refuse(code, 63);
  }
  if (!apply) {
    if (T5VMCode_GetNbFBInstance(c) != Count(db, kSecFbInst)) return Refuse(code, 59);
    if (ListedInstances(c, Count(db, kSecFbInst)) < InUse(db, kSecFbInst)) return Refuse(code, 159);
    const u32 fbData = std::max(T5VMFbl_GetInstanceDataSize(c), T5VMFbl_GetInstanceDataSizeExact(c));
    if (fbData > T5VM_SectionSize(T5VM_Rec(db, kSecFbData))) return Refuse(code, 64);
    // Existing instances keep their class: compared with the running image.
    if (const T5CodeImage* old = T5VM_Code(db)) {
      // T5VM_Code must still give the old image here, so this pass has to run before Rebind. Only
      // instances present in both images are compared.
      const u32 n = std::min(T5VMCode_GetNbFBInstance(*old), T5VMCode_GetNbFBInstance(c));
      for (u32 i = 0; i < n; ++i)
        if (InstanceClass(*old, i) != InstanceClass(c, i)) return Refuse(code, 65);
    }
    if (T5VMCode_GetNbCustomFunc(c) != Count(db, kSecCustom)) return Refuse(code, 60);
    // Slots already in the program table must keep their mode; further ones only need room. With
    // slots at 4 and progSlots at 6, records 1 to 3 are compared, 4 and 5 are accepted as new, and
    // a sixth is refused with 67.
    const u32 slots = T5VMPrg_Count(db);
    const u32 progSlots = Count(db, T5S_PRG);
    u32 slot = 1;
    for (u32 p = T5VMCode_Header(c, 14); p && T5VMCode_U32(c, p) != 0; p += 12, ++slot) {
      if (slot >= progSlots) return Refuse(code, 67);
      if (slot < slots && T5_Get16(T5VMPrg_Entry(db, slot) + T5PRG_MODE) != T5VMCode_U16(c, p + 8))
        return Refuse(code, 66);
    }
  }
  if (T5VMCode_GetNbXV(c) != Count(db, kSecXv)) return Refuse(code, 61);
  if (Item(c, 41) + 1u < InUse(db, kSecXv)) return Refuse(code, 161);
  if (!apply) return 1;
  T5VM_SetXVInUse(c, db);

  for (const HotClass& k : kHot) {
    u8* rec = T5VM_Rec(db, k.section);
    const u32 from = T5_Get16(rec + 10), to = Item(c, k.boundary) + 1u;
    if (k.section == T5S_STRPTR) {
      // New strings follow the existing ones in the buffer, empty.
      u8* buf = T5VM_Section(db, T5S_STRBUF);
      const u32 base = T5_Get32(T5VM_Rec(db, T5S_STRBUF));
      u32 used = 0;
      // Finds the end of the existing strings, each taking its capacity plus 3 bytes: one at
      // offset 23 with capacity 10 ends at 36, where the first new string goes.
      for (u32 i = 1; i < from && i < Count(db, T5S_STRPTR); ++i)
        if (const u8* s = StringAt(db, i)) used = std::max<u32>(used, static_cast<u32>(s - buf) + s[0] + 3u);
      for (u32 i = from; i < to && i < Count(db, T5S_STRPTR); ++i) {
        const u8 cap = StringCap(c, i);
        if (!cap || used + cap + 3u > T5VM_SectionSize(T5VM_Rec(db, T5S_STRBUF))) break;
        T5_Set32(T5VM_Section(db, T5S_STRPTR) + 4 * i, base + used);
        buf[used] = cap;
        std::memset(buf + used + 1, 0, cap + 2u);
        used += cap + 3u;
      }
    } else if (to > from) {
      const u32 width = T5_Get16(rec + 8);
      // Going from 41 to 45 clears four slots. Their initial values come later from
      // InitNewVariables, which therefore has to run after this pass.
      std::memset(T5VM_Section(db, k.section) + from * width, 0, (to - from) * width);
    }
    T5_Set16(rec + 10, static_cast<u16>(to));
    T5_Set16(rec + 12, static_cast<u16>(Item(c, k.inUse) + 1u));
  }
  return 1;
}

// The first failing test decides the reason reported. This function itself writes nothing to the
// database but the log entry.
u32 T5VM_CanHOTStart(const T5CodeImage& c, u8* db) {
  if (T5VMCode_CheckCode(c) != 0) return 43;
  const auto refuse = [db](u32 code, u16 logged) {
    T5VMLog_Push(db, logged, 0, 0);
    return code;
  };
  if (T5_Get32(T5VM_Section(db, T5S_CONTEXT)) != T5VM_SIGNATURE) return refuse(29, 29);
  if (T5VMCode_Header(c, 15) != T5_Get32(T5VM_Status(db) + T5ST_APPWORD)) return refuse(76, 76);
  // A name mismatch is logged as 1.
  if (NameDiffers(c, db)) return refuse(44, 1);
  // A stamp of 0 never matches, even when the context holds 0 as well.
  const u32 stamp = T5VMCode_GetFullBuildStamp(c);
  if (stamp == 0 || stamp != T5_Get32(T5VM_Section(db, T5S_CONTEXT) + 8)) return refuse(26, 26);
  if (T5VMPrg_HasBreapointOrStep(db)) {
    const u32 r = BreakCode(db);
    return refuse(r, static_cast<u16>(r));
  }
  if (T5VMCode_GetSfcCrc(c) != T5_Get32(T5VM_Section(db, T5S_CONTEXT) + 12)) return refuse(27, 27);
  u32 code = 0;
  if (!T5VMHot_PrcVarMap(c, db, false, &code)) return refuse(code, static_cast<u16>(code));
  // One used entry in the resource table, be it an array, a file or a socket, is enough to block
  // the change.
  if (T5VMRsc_Exist(db)) return refuse(23, 23);
  if (T5VMCode_GetNbActiveTime(c) > Count(db, T5S_TIMERS)) return refuse(25, 25);
  // The I/O layer never refuses here (45).
  if (T5VMCode_GetCTSegUsedSize(c) > T5VM_SectionSize(T5VM_Rec(db, T5S_CT))) return refuse(46, 46);
  if (T5DDKC_CanBuildHot(db, c)) return refuse(47, 47);
  if (RetainStamp(c) != T5_Get32(T5VM_Section(db, T5S_CONTEXT) + 64)) return refuse(28, 28);
  if (T5VMMap_CanHotRestart(db, c)) return refuse(48, 48);
  if (CountTasks(c)) return refuse(49, 49);
  if (!StackFits(c, db)) return refuse(37, 37);
  if (const u32 r = T5MB_CanHotRestart(db, c)) return refuse(r, static_cast<u16>(r));
  if (T5VMAsi_CanHotStartImage(c, db)) return refuse(39, 39);
  if (T5VMCan_CanBuildHot(db, c)) return refuse(51, 51);
  if (T5EA_CanHotRestart(db, c)) return refuse(52, 52);
  return 0;
}

// A refusal ahead of Rebind leaves the old image bound; after Rebind its handle is released and a
// failure can no longer be taken back here.
u32 T5VM_BuildHOT(const T5CodeImage& c, u8* db, u32 tick) {
  if (T5VMCode_CheckCode(c) != 0) return 1;
  ClearStatusForBuild(db, tick);
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  if (T5_Get32(ctx) != T5VM_SIGNATURE) return 29;
  if (T5VMCode_Header(c, 15) != T5_Get32(T5VM_Status(db) + T5ST_APPWORD)) {
    T5VMLog_Push(db, 76, 0, 0);
    return 76;
  }
  std::array<u16, 6> kept{};
  // Saved now because the apply pass overwrites these boundaries, and InitNewVariables needs the
  // old ones to tell new slots from existing ones.
  for (u32 k = 0; k < kHot.size(); ++k) kept[k] = Boundary(db, kHot[k].section);
  if (UpdateStatus(c, db)) return 1;
  const u32 stamp = T5VMCode_GetFullBuildStamp(c);
  if (stamp == 0 || stamp != T5_Get32(ctx + 8)) return 26;
  if (T5VMPrg_HasBreapointOrStep(db)) return BreakCode(db);
  if (T5VMCode_GetSfcCrc(c) != T5_Get32(ctx + 12)) return 27;
  u32 code = 0;
  if (!T5VMHot_PrcVarMap(c, db, false, &code)) return code;
  if (T5VMRsc_Exist(db)) return 23;
  if (T5VMCode_GetNbActiveTime(c) > Count(db, T5S_TIMERS)) return 25;

  // Read before T5VMFbl_Link refills the tables, so that T5VMFbl_InitNewInstances can tell the
  // instances the image adds from those already running.
  const u32 previousInstances = InUse(db, kSecFbInst);
  Rebind(c, db);
  if (T5VM_SetProgramPointers(c, db)) return 1;
  T5VMPrg_ActivateNewPrograms(db);
  // An on-line change keeps the heap where it is; only a hot start relocates it.
  if (!(T5_Get32(T5VM_Status(db) + T5ST_OPTIONS) & T5OPT_CHANGED))
    if (const u32 r = T5VMCode_AllocHeap(c, db, true)) return r;
  // This test must come before the new size is stored, or the size would be compared with itself
  // and a larger stack would pass.
  if (!StackFits(c, db)) return 37;
  T5_Set16(T5VM_Status(db) + T5ST_STACK, T5VMCode_GetCallStackSize(c));
  if (const u32 r = T5VM_SetStringPointers(c, db)) return r;
  if (T5VMMap_HotRestart(db, c)) return 48;
  if (T5VMFbl_Link(c, db)) return 1;
  T5VMFbl_InitInstances(c, db, 0);
  T5VMFbl_InitNewInstances(db, previousInstances);
  if (const u32 r = T5VMFbl_InitCustomFunctions(c, db)) return r;
  T5VMTmr_HotRestartTimers(db);
  if (const u32 r = T5VMTic_Init(db)) return r;
  if (T5VMTic_CheckFunctionCalls(db)) return 1;

  if (!T5VMHot_PrcVarMap(c, db, true, &code)) return code;
  InitNewVariables(c, db, kept);
  if (const u32 r = FinishRebind(c, db)) return r;
  if (const u32 r = T5DDKC_BuildHot(db, c)) return r;
  // The variable map was rebuilt before the new strings had their places.
  if (T5VMMap_HotRestart(db, c)) return 48;
  return T5VM_BuildModbusHOT(c, db);
}

// Copies the counts back without the comparisons of T5VMHot_PrcVarMap, because here they may
// shrink: a boundary raised from 41 to 45 returns to 41. The slots above it are not cleared.
u32 T5VMHot_UndoVarMap(const T5CodeImage& c, u8* db) {
  for (const HotClass& k : kHot) {
    u8* rec = T5VM_Rec(db, k.section);
    T5_Set16(rec + 10, static_cast<u16>(Item(c, k.boundary) + 1u));
    T5_Set16(rec + 12, static_cast<u16>(Item(c, k.inUse) + 1u));
  }
  const u32 slots = T5VMPrg_Count(db);
  u32 slot = 1;
  for (u32 p = T5VMCode_Header(c, 14); p && T5VMCode_U32(c, p) != 0; p += 12, ++slot) {
    if (slot >= slots) return 0;
    if (T5_Get16(T5VMPrg_Entry(db, slot) + T5PRG_MODE) != T5VMCode_U16(c, p + 8)) return 0;
  }
  return 1;
}

u32 T5VM_UndoHOTChange(const T5CodeImage& c, u8* db, u32 tick) {
  if (T5VMCode_CheckCode(c) != 0) return 1;
  // Asked before ClearStatusForBuild drops T5STATE_BREAKS, one of the flags by which BreakCode
  // chooses between 72 and 73.
  if (T5VMPrg_HasBreapointOrStep(db)) return BreakCode(db);
  ClearStatusForBuild(db, tick);
  u8* ctx = T5VM_Section(db, T5S_CONTEXT);
  if (T5_Get32(ctx) != T5VM_SIGNATURE) return 29;
  if (const u32 r = UpdateStatus(c, db)) return r;
  const u32 stamp = T5VMCode_GetFullBuildStamp(c);
  if (stamp == 0 || stamp != T5_Get32(ctx + 8)) return 26;
  if (T5VMCode_GetSfcCrc(c) != T5_Get32(ctx + 12)) return 27;
  if (!T5VMHot_UndoVarMap(c, db)) return 0;
  Rebind(c, db);
  if (T5VM_SetProgramPointers(c, db)) return 1;
  T5VMPrg_ActivateNewPrograms(db);
  if (const u32 r = T5VM_SetStringPointers(c, db)) return r;
  if (T5VMMap_HotRestart(db, c)) return 48;
  if (const u32 r = T5VMTic_Init(db)) return r;
  T5VM_ApplyInits(c, db, false);
  if (const u32 r = FinishRebind(c, db)) return r;
  if (const u32 r = T5VM_BuildModbusHOT(c, db)) return r;
  // Reached only when the undo ran to its end. With 0 stored here, further changes are refused
  // with 26 until a new stamp is written.
  T5_Set32(ctx + 8, 0);
  return 0;
}
