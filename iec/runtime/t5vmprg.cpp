/*
 * Runs the application's programs for one cycle, either the whole table in order or the list of
 * one task, and keeps the call stack across waits, stops and nested calls. Both passes go through
 * RunProgram to the interpreter and end early when it returns 0. They share the status record, the
 * program table and the stack section, whose record holds the live depth. The one-cycle flag is
 * cleared only when a pass is over, so that the whole pass sees it.
 */
#include "iec/runtime/t5vmprg.h"

#include <algorithm>
#include <cstring>

#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmtic.h"

namespace {

u8* Stack(u8* db) { return T5VM_Section(db, T5S_STACK); }
u32 StackCount(u8* db) { return T5_Get16(T5VM_Rec(db, T5S_STACK) + 14); }
u8* DepthField(u8* db) { return T5VM_Rec(db, T5S_STACK) + 12; }
// The mask 0x11 is active or start; a suspended program is passed over even with one of them set.
bool Runnable(const u8* e) {
  const u16 s = T5_Get16(e + T5PRG_STATE);
  return (s & 0x11) && !(s & T5PRGST_SUSPENDED);
}
// Read afresh at every call, so a program that changes the run state ends the loop before the next
// program starts.
bool Going(u8* db) { return T5VM_State(db) & (u32{T5STATE_RUN} | T5STATE_ONECYCLE); }
void ClearCycleFlags(u8* db) {
  u8* st = T5VM_Status(db);
  T5VM_SetState(db, T5VM_State(db) & ~T5STATE_ONECYCLE);
  T5_Set16(st + T5ST_OPTIONS, T5_Get16(st + T5ST_OPTIONS) & ~0x10);
}
void CountCycle(u8* db) {
  u8* st = T5VM_Status(db);
  T5_Set32(st + T5ST_CYCLES, T5_Get32(st + T5ST_CYCLES) + 1);
}
u32 RunProgram(u8* db, u32 p) {
  u8* e = T5VMPrg_Entry(db, p);
  return T5VMTic_Run(db, T5VM_Status(db), T5VM_Ref(db, T5_Get32(e + T5PRG_CODE)), T5_Get32(e + T5PRG_WORD),
                     static_cast<u16>(p));
}
void RecomputeBreaks(u8* db) {
  u8* st = T5VM_Status(db);
  bool any = false;
  for (u32 i = 0; i < 16; ++i) any |= T5_Get16(st + T5ST_BREAKS + 8 * i + 4) != T5BRK_FREE;
  const u16 s = T5VM_State(db);
  T5VM_SetState(db, any ? s | T5STATE_BREAKS : s & ~T5STATE_BREAKS);
}

}  // namespace

// The lesser of the record's two counts. T5VMPrg_Entry checks against the one at +14, so loops
// below this count can use the entry without a null test.
u16 T5VMPrg_Count(u8* db) {
  return static_cast<u16>(std::min<u32>(T5_Get16(T5VM_Rec(db, T5S_PRG) + 12), T5_Get16(T5VM_Rec(db, T5S_PRG) + 14)));
}
u8* T5VMPrg_Entry(u8* db, u32 p) {
  return p < T5_Get16(T5VM_Rec(db, T5S_PRG) + 14) ? T5VM_Section(db, T5S_PRG) + 24 * p : nullptr;
}

void T5VMPrg_Execute(u8* db) {
  u8* st = T5VM_Status(db);
  if (Going(db)) {
    const u32 n = T5VMPrg_Count(db);
    for (u32 p = 1; p < n && Going(db); ++p) {
      if (!Runnable(T5VMPrg_Entry(db, p))) continue;
      // A stop left inside a call is resumed only by the program it stopped.
      if (!(T5_Get16(st + T5ST_BRKPRG) && StackCount(db) && T5_Get16(Stack(db)) == p)) T5_Set16(DepthField(db), 0);
      if (!RunProgram(db, p)) break;
    }
    CountCycle(db);
  }
  ClearCycleFlags(db);
  T5VMPrg_ProcessExecBuffer(db);
}

void T5VMPrg_Task(u8* db, u32 task, u32 check) {
  u8* st = T5VM_Status(db);
  if (check && !Going(db)) return ClearCycleFlags(db);
  if (task >= T5_Get16(T5VM_Rec(db, T5S_TASKS) + 12)) return;
  const T5CodeImage* img = T5VM_Code(db);
  const u8* list = T5VM_Ref(db, T5_Get32(T5VM_Section(db, T5S_TASKS) + 8 * task + 4));
  if (!img || !list) return;
  // The task list ends with a zero word, and the scan also ends at the image's end: 3, 5, 0 gives
  // a length of 2.
  const u32 words = static_cast<u32>(img->data + img->size - list) / 2;
  u32 len = 0;
  while (len < words && T5_Get16(list + 2 * len) != 0) ++len;
  u32 first = 0;
  bool runs = true;
  const u16 stopped = T5_Get16(st + T5ST_BRKPRG);
  if (stopped) {
    // This option gives up the stop: the stack, the resume point and the stop fields are cleared,
    // and the pass starts again from the first program of the list.
    if (T5_Get16(st + T5ST_OPTIONS) & 0x0002) {
      T5_Set16(DepthField(db), 0);
      if (u8* e = T5VMPrg_Entry(db, stopped)) T5_Set32(e + T5PRG_RESUME, 0);
      std::memset(st + T5ST_BRKPRG, 0, 6);
    } else {
      // The bottom stack entry names the program the cycle had started, which is the one to resume
      // when the stop lies in something it called. With the list 3, 5, 7 and a stop in 9 called by
      // 5, the pass begins at 5, and 3 does not run twice. A target outside this list means that
      // the task runs nothing.
      const u32 target = T5_Get16(DepthField(db)) && StackCount(db) ? T5_Get16(Stack(db)) : stopped;
      first = len;
      for (u32 i = 0; i < len; ++i)
        if (T5_Get16(list + 2 * i) == target) { first = i; break; }
      runs = first < len;
    }
  }
  for (u32 i = first; runs && i < len; ++i) {
    // The depth is kept while a stop is pending, because the resumed program still needs its
    // stack.
    if (!T5_Get16(st + T5ST_BRKPRG)) T5_Set16(DepthField(db), 0);
    if (check && !Going(db)) break;
    const u32 p = T5_Get16(list + 2 * i);
    const u8* e = T5VMPrg_Entry(db, p);
    if (!e || p == 0 || !Runnable(e)) continue;
    if (!RunProgram(db, p)) break;
  }
  if (!check) return;
  // Unlike T5VMPrg_Execute, a pass that leaves a stop pending is not counted as a cycle.
  if (!T5_Get16(st + T5ST_BRKPRG)) CountCycle(db);
  ClearCycleFlags(db);
}

void T5VMPrg_ProcessExecBuffer(u8* db) {
  u8* st = T5VM_Status(db);
  if (!T5_Get16(st + T5ST_EXECPEND)) return;
  T5VMTic_Run(db, st, T5VM_Section(db, T5S_WORK), 0, 0);
  T5_Set16(st + T5ST_EXECPEND, 0);
}

bool T5VMPrg_PostExecBuffer(u8* db, const u16* words, u32 count) {
  const u32 size = T5VM_SectionSize(T5VM_Rec(db, T5S_WORK));
  if (2ull * count > size) return false;
  u8* buf = T5VM_Section(db, T5S_WORK);
  // The whole buffer is zeroed first, so no words of a longer earlier sequence remain behind a
  // shorter one.
  std::memset(buf, 0, size);
  std::memcpy(buf, words, 2ull * count);
  T5_Set16(T5VM_Status(db) + T5ST_EXECPEND, 1);
  return true;
}

u32 T5VMPrg_Call(u8* db, u32 prog) {
  u8* e = prog ? T5VMPrg_Entry(db, prog) : nullptr;
  if (!e || prog >= T5VMPrg_Count(db)) return 0;
  if (T5_Get16(e + T5PRG_STATE) & T5PRGST_CALLED) {
    T5VMLog_Push(db, T5ERR_REENTER, static_cast<u16>(prog), 0);
    return 0;
  }
  if (!Going(db)) return 0;
  // The live stack belongs to whatever program was running; keep it aside.
  const u16 depth = T5_Get16(DepthField(db));
  u8 base[4] = {};
  if (StackCount(db)) std::memcpy(base, Stack(db), 4);
  T5_Set16(DepthField(db), 0);
  // The flag stands only during the nested run. If a called program 5 reaches a call of 5 again,
  // that call logs T5ERR_REENTER and returns 0.
  T5_Set16(e + T5PRG_STATE, T5_Get16(e + T5PRG_STATE) | T5PRGST_CALLED);
  const u32 r = RunProgram(db, prog);
  T5_Set16(e + T5PRG_STATE, T5_Get16(e + T5PRG_STATE) & ~T5PRGST_CALLED);
  T5_Set16(DepthField(db), depth);
  if (StackCount(db)) std::memcpy(Stack(db), base, 4);
  return r;
}

void T5VMPrg_ActivateAllPrograms(u8* db) {
  const u32 n = T5VMPrg_Count(db);
  for (u32 p = 1; p < n; ++p) {
    u8* e = T5VMPrg_Entry(db, p);
    const u16 mode = T5_Get16(e + T5PRG_MODE);
    T5_Set16(e + T5PRG_STATE, mode == 2 || mode == 3 ? 0 : mode == 1 ? T5PRGST_START : T5PRGST_ACTIVE);
  }
}

// Programs of modes 1 and 2 keep the state they have, whereas T5VMPrg_ActivateAllPrograms would
// set them anew.
void T5VMPrg_ActivateNewPrograms(u8* db) {
  const u32 n = T5VMPrg_Count(db);
  for (u32 p = 1; p < n; ++p) {
    u8* e = T5VMPrg_Entry(db, p);
    const u16 mode = T5_Get16(e + T5PRG_MODE);
    if (mode == 3) T5_Set16(e + T5PRG_STATE, 0);
    else if (mode == 0 || mode > 3) T5_Set16(e + T5PRG_STATE, T5PRGST_ACTIVE);
  }
}

u32 T5VMPrg_HasBreapointOrStep(u8* db) {
  if (T5VM_State(db) & (T5STATE_BREAKS | T5STATE_STEP)) return 1;
  const u32 n = T5VMPrg_Count(db);
  for (u32 p = 1; p < n; ++p)
    if (T5_Get32(T5VMPrg_Entry(db, p) + T5PRG_RESUME)) return 1;
  return 0;
}

// The stack section holds the live stack from entry 0 and, further up, a save area for programs
// that have one. The owner is taken from the bottom entry, not from the number passed in. When the
// stack cannot be kept, the saved count is set to 0, so that T5VMPrg_RestoreCallStack finds
// nothing to take back.
void T5VMPrg_SaveCallStack(u8* db, u32) {
  const u32 cap = StackCount(db);
  const u32 depth = T5_Get16(DepthField(db));
  if (!cap || depth == 0 || depth >= cap) return;
  u8* stk = Stack(db);
  // At the full depth the top entry is not kept: the stack cannot be saved whole.
  if (depth + 1 > T5_Get16(T5VM_Status(db) + T5ST_STACK)) {
    if (u8* e = T5VMPrg_Entry(db, T5_Get16(stk))) T5_Set16(e + T5PRG_SAVED, 0);
    return;
  }
  u8* e = T5VMPrg_Entry(db, T5_Get16(stk));
  if (!e) return;
  const u32 area = T5_Get16(e + T5PRG_SAVEAREA);
  if (area == 0 || area + depth + 1 > cap) {
    T5_Set16(e + T5PRG_SAVED, 0);
    return;
  }
  // The entry at the depth itself is copied too: depth 2 with save area 40 moves entries 0 to 2 to
  // 40 to 42 and records 3. The restore turns that 3 back into depth 2.
  std::memmove(stk + 4 * area, stk, 4 * (depth + 1));
  T5_Set16(e + T5PRG_SAVED, static_cast<u16>(depth + 1));
}

void T5VMPrg_RestoreCallStack(u8* db, u32 prog) {
  u8* e = T5VMPrg_Entry(db, prog);
  const u32 cap = StackCount(db);
  if (!e || T5_Get16(DepthField(db)) != 0) return;
  const u32 area = T5_Get16(e + T5PRG_SAVEAREA), saved = T5_Get16(e + T5PRG_SAVED);
  if (!area || !saved) return;
  // Cleared before the range check, so a saved stack is used at most once, even when it turns out
  // not to fit.
  T5_Set16(e + T5PRG_SAVED, 0);
  if (area + saved > cap || saved > T5_Get16(T5VM_Status(db) + T5ST_STACK)) return;
  std::memmove(Stack(db), Stack(db) + 4 * area, 4 * saved);
  T5_Set16(DepthField(db), static_cast<u16>(saved - 1));
}

// Program 65535 in a record stands for any program and is matched by the marker instead of the
// position. A one-shot record with position 0 matches everywhere in its program. A trace only logs
// and the search goes on, so it does not hide a stop in a later record; program 3 at position 20
// is logged as 0x00140003.
u32 T5VMPrg_IsBreakpoint(u8* db, u32 prog, u32 pos, u32 marker) {
  if (!(T5VM_State(db) & T5STATE_BREAKS)) return 0;
  u8* st = T5VM_Status(db);
  for (u32 i = 0; i < 16; ++i) {
    u8* r = st + T5ST_BREAKS + 8 * i;
    const u32 rp = T5_Get16(r), rpos = T5_Get16(r + 2), kind = T5_Get16(r + 4);
    const bool any = rp >= 65535;
    if (kind == T5BRK_ONESHOT) {
      if ((rp == prog && (rpos == pos || rpos == 0)) || (any && rpos == marker)) {
        std::memset(r, 0, 8);
        // The one-shot may have been the last record, and the state flag must then drop so that
        // the test at the top skips the search.
        RecomputeBreaks(db);
        return 1;
      }
    } else if (kind == T5BRK_TRACE) {
      if (rp == prog && rpos == pos) T5VMLog_Push(db, T5ERR_TRACE, 0, prog | pos << 16);
      else if (any && rpos == marker) T5VMLog_Push(db, T5ERR_TRACE, 0, prog | marker << 16);
    } else if (kind == T5BRK_PERMANENT) {
      if ((rp == prog && rpos == pos) || (any && rpos == marker)) return 1;
    }
  }
  return 0;
}

void T5VMPrg_SetBreakpoint(u8* db, u32 prog, u32 pos, u32 kind) {
  u8* st = T5VM_Status(db);
  if (prog == 0 && kind == 0) {
    std::memset(st + T5ST_BREAKS, 0, 128);
    T5VM_SetState(db, T5VM_State(db) & ~T5STATE_BREAKS);
    return;
  }
  // A record already at this place is preferred over a free one, which avoids duplicates. With all
  // 16 in use and no match the request is dropped without notice.
  u8* chosen = nullptr;
  for (u32 i = 0; i < 16 && !chosen; ++i) {
    u8* r = st + T5ST_BREAKS + 8 * i;
    if (T5_Get16(r + 4) != T5BRK_FREE && T5_Get16(r) == prog && T5_Get16(r + 2) == pos) chosen = r;
  }
  for (u32 i = 0; i < 16 && !chosen; ++i) {
    u8* r = st + T5ST_BREAKS + 8 * i;
    if (T5_Get16(r + 4) == T5BRK_FREE) chosen = r;
  }
  if (!chosen) return;
  // A one-shot does not replace what already stands at the place, so a permanent breakpoint there
  // stays permanent.
  if (kind == T5BRK_ONESHOT && T5_Get16(chosen + 4) != T5BRK_FREE) return;
  T5_Set16(chosen + 4, static_cast<u16>(kind));
  T5_Set16(chosen, static_cast<u16>(kind ? prog : 0));
  T5_Set16(chosen + 2, static_cast<u16>(kind ? pos : 0));
  RecomputeBreaks(db);
}
