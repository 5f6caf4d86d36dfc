/*
 * Keeps the runtime's small fixed lists: errors, unresolved names and held resources in database
 * sections, and system codes in process memory. The error log is a queue whose length sits in the
 * status; T5STATE_ERROR stays set until its last entry is popped. A resource entry is free when
 * its identifier is 0, a rule the find, create, free and restart functions share. Full lists turn
 * new entries away rather than overwrite old ones.
 */
#include "iec/runtime/t5vmlog.h"

#include "iec/runtime/t5socket.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "iec/runtime/t5file.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5vm.h"

#include <algorithm>

namespace {

constexpr u32 kLogMax = 16;
constexpr u32 kUnresolved = 22;
// Filled from the front, with 0 marking a free slot, so 0 cannot be stored as a code.
u16 g_sys[16];

// An entry holds the handle at +0, the size in bytes at +4, the identifier at +8 and the kind at
// +10.
u8* Entry(u8* db, u32 i) { return T5VM_Section(db, T5S_RES) + 12 * i; }
u32 Count(u8* db) { return T5_Get16(T5VM_Rec(db, T5S_RES) + 14); }
u16 Id(const u8* e) { return T5_Get16(e + 8); }
u16 Kind(const u8* e) { return T5_Get16(e + 10); }

}  // namespace

void T5VMLog_Push(u8* db, u16 code, u16 arg, u32 data) {
  if (!db) return;
  u8* st = T5VM_Status(db);
  const u16 n = T5_Get16(st + T5ST_LOGCOUNT);
  if (n >= kLogMax) return;
  u8* e = T5VM_Section(db, T5S_LOG) + 8 * n;
  T5_Set16(e, code);
  T5_Set16(e + 2, arg);
  T5_Set32(e + 4, data);
  T5_Set16(st + T5ST_LOGCOUNT, static_cast<u16>(n + 1));
  T5VM_SetState(db, static_cast<u16>(T5VM_State(db) | T5STATE_ERROR));
}

u32 T5VMLog_Pop(u8* db, u16* code, u16* arg, u32* data) {
  *code = *arg = 0;
  *data = 0;
  u8* st = T5VM_Status(db);
  // The cap keeps a larger count in the database from leading the move past the 16 entries.
  const u16 n = std::min<u16>(T5_Get16(st + T5ST_LOGCOUNT), kLogMax);
  if (n == 0) return 0;
  u8* log = T5VM_Section(db, T5S_LOG);
  *code = T5_Get16(log);
  *arg = T5_Get16(log + 2);
  *data = T5_Get32(log + 4);
  std::memmove(log, log + 8, 8 * (n - 1));
  T5_Set16(st + T5ST_LOGCOUNT, static_cast<u16>(n - 1));
  if (n == 1) T5VM_SetState(db, static_cast<u16>(T5VM_State(db) & ~T5STATE_ERROR));
  return 1;
}

void T5VMLog_RegisterUnresolved(u8* db, const char* name) {
  u8* st = T5VM_Status(db);
  const u16 n = T5_Get16(st + 70);
  if (n >= T5_Get16(T5VM_Rec(db, kUnresolved) + 14)) return;
  char* e = reinterpret_cast<char*>(T5VM_Section(db, kUnresolved) + 16 * n);
  std::memset(e, 0, 16);
  if (std::strlen(name) < 16) {
    std::strcpy(e, name);
  } else {
    // A name of 16 or more characters is cut to 13, two dots and the terminator left by the
    // memset.
    std::memcpy(e, name, 13);
    std::memcpy(e + 13, "..", 2);
  }
  T5_Set16(st + 70, static_cast<u16>(n + 1));
}

const char* T5VMLog_GetUnresolved(u8* db, u32 index) {
  // The pointer handed out leads into the database section, not to a copy.
  if (index >= std::min(T5_Get16(T5VM_Status(db) + 70), T5_Get16(T5VM_Rec(db, kUnresolved) + 14))) return nullptr;
  return reinterpret_cast<const char*>(T5VM_Section(db, kUnresolved) + 16 * index);
}

void T5VMLog_PushSys(u16 code) {
  for (u16& s : g_sys)
    if (s == 0) {
      s = code;
      return;
    }
}

u32 T5VMLog_PopSys(u16* code) {
  *code = g_sys[0];
  if (g_sys[0] == 0) return 0;
  std::memmove(g_sys, g_sys + 1, sizeof g_sys - sizeof g_sys[0]);
  // Without this a full list would keep its last code twice.
  g_sys[15] = 0;
  return 1;
}

// Does not reserve the entry: it stays free until the caller stores a non-zero identifier.
u8* T5VMRsc_GetFreeItem(u8* db) {
  for (u32 i = 0; i < Count(db); ++i)
    if (Id(Entry(db, i)) == 0) return Entry(db, i);
  return nullptr;
}

// Without the identifier test, data 0 would match a cleared entry.
u8* T5VMRsc_FindData(u8* db, u32 data) {
  for (u32 i = 0; i < Count(db); ++i)
    if (Id(Entry(db, i)) && T5_Get32(Entry(db, i)) == data) return Entry(db, i);
  return nullptr;
}

u8* T5VMRsc_FindSocket(u8* db, u32 handle) {
  for (u32 i = 0; i < Count(db); ++i) {
    u8* e = Entry(db, i);
    if (Id(e) && Kind(e) == T5RSC_SOCKET && T5_Get32(e) == handle) return e;
  }
  return nullptr;
}

u8* T5VMRsc_FindArray(u8* db, u16 id) {
  for (u32 i = 0; i < Count(db); ++i) {
    u8* e = Entry(db, i);
    if (Id(e) == id && Kind(e) == T5RSC_ARRAY && id) return e;
  }
  return nullptr;
}

u32 T5VMRsc_Exist(u8* db) {
  for (u32 i = 0; i < Count(db); ++i)
    if (Id(Entry(db, i))) return 1;
  return 0;
}

// Gives 1 when created, 2 for an identifier above 127 or in use or a full table, 3 for a count
// below 1, and 4 when the size or the heap forbids it. The entry is written only after the
// allocation succeeded.
u32 T5VMRsc_CreateArray(u8* db, u16 id, i32 count, u32 elemSize) {
  if (id > 127 || T5VMRsc_FindArray(db, id)) return 2;
  u8* e = T5VMRsc_GetFreeItem(db);
  if (!e) return 2;
  if (count < 1) return 3;
  // Counted in 64 bits: a product beyond 32 bits is refused, not wrapped.
  const u64 bytes = static_cast<u64>(count) * elemSize;
  if (bytes > 0xFFFFFFFFu) return 4;
  const u32 handle = T5Heap_Alloc(T5VM_GetHeap(db), static_cast<u32>(bytes));
  if (!handle) return 4;
  T5_Set32(e, handle);
  T5_Set32(e + 4, static_cast<u32>(bytes));
  T5_Set16(e + 8, id);
  T5_Set16(e + 10, T5RSC_ARRAY);
  return 1;
}

namespace {
// Copies one element in or out of a dynamic array; false when it lies beyond the block.
bool ArrayElement(u8* db, u8* e, u32 index, u32 elemSize, void* buf, bool write) {
  // In 64 bits, index 0xFFFFFFFF plus 1 does not wrap to 0. In a 40-byte block of 4-byte elements,
  // index 9 ends at 40 and passes, index 10 ends at 44 and fails.
  const u64 end = (static_cast<u64>(index) + 1) * elemSize;
  T5Heap* heap = T5VM_GetHeap(db);
  const u32 handle = T5_Get32(e);
  if (end > T5_Get32(e + 4) || end > T5Heap_GetSize(heap, handle)) return false;
  u8* p = T5Heap_Lock(heap, handle);
  if (!p) return false;
  u8* at = p + static_cast<u64>(index) * elemSize;
  if (write)
    std::memcpy(at, buf, elemSize);
  else
    std::memcpy(buf, at, elemSize);
  T5Heap_Unlock(heap, handle);
  return true;
}
}  // namespace

u32 T5VMRsc_WriteArray(u8* db, u16 id, u32 index, u32 elemSize, const void* src) {
  u8* e = T5VMRsc_FindArray(db, id);
  if (!e) return 2;
  return ArrayElement(db, e, index, elemSize, const_cast<void*>(src), true) ? 1 : 3;
}

u32 T5VMRsc_ReadArray(u8* db, u16 id, u32 index, u32 elemSize, void* dst) {
  u8* e = T5VMRsc_FindArray(db, id);
  return e && ArrayElement(db, e, index, elemSize, dst, false) ? 1 : 0;
}

void T5VMRsc_FreeAll(u8* db) {
  for (u32 i = 0; i < Count(db); ++i) {
    u8* e = Entry(db, i);
    if (!Id(e)) continue;
    const u32 h = T5_Get32(e);
    switch (Kind(e)) {
      case T5RSC_MEMORY:
      case T5RSC_ARRAY:
        T5Heap_Free(T5VM_GetHeap(db), h);
        break;
      case T5RSC_SOCKET:
        T5Socket_CloseSocket(h);
        break;
      case T5RSC_FILE:
        T5File_Close(h);
        break;
      default:
        break;
    }
    std::memset(e, 0, 12);
  }
}

void T5VMRsc_HotRestart(u8* db) {
  T5Heap* heap = T5VM_GetHeap(db);
  for (u32 i = 0; i < Count(db); ++i) {
    u8* e = Entry(db, i);
    const bool block = Kind(e) == T5RSC_MEMORY || Kind(e) == T5RSC_ARRAY;
    const u32 held = T5Heap_GetSize(heap, T5_Get32(e));
    // Only heap blocks can stay, and only if the heap still holds at least the recorded size: 40
    // bytes recorded over a block of 32 are dropped.
    const bool kept = Id(e) && block && (Kind(e) != T5RSC_ARRAY || Id(e) <= 127) && held && held >= T5_Get32(e + 4);
    if (!kept) std::memset(e, 0, 12);
  }
  // One array per identifier: a later duplicate is dropped.
  for (u32 i = 0; i < Count(db); ++i) {
    u8* e = Entry(db, i);
    // The search returns the first match, so with identifier 7 in entries 2 and 5, entry 5 goes.
    if (Kind(e) == T5RSC_ARRAY && T5VMRsc_FindArray(db, Id(e)) != e) std::memset(e, 0, 12);
  }
}
