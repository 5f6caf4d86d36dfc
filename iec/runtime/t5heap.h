// Handle heap of an IEC application: blocks reached by 1-based u32 handles
// (0 = none), in one of two forms.
// - Buffer form: one buffer {"T5SH", u32 size, u32 0, data area ..., handle
//   table growing down, 24-byte heap record at the end}. Block addresses are
//   offsets from the buffer start, so the buffer can be saved with the database
//   and placed anywhere; a block must be locked to get its address, and unlocked
//   blocks move when the heap is compacted.
// - Malloc form: blocks of the C heap, addressed directly.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

// A heap record (six u32: data area, used, capacity, flags, entries, freed).
struct T5Heap;

constexpr u32 T5HEAP_MIN_BUFFER = 36;       // header 12 + record 24
constexpr u32 T5HEAP_MALLOC = 0x80000000u;  // flags bit of the malloc form
constexpr u32 T5HEAP_LOCKED = 0x80000000u;  // handle entry size bits
constexpr u32 T5HEAP_FREED = 0x40000000u;

T5Heap* T5Heap_CreateHeapBuffer(u8* buffer, u32 size, u32 flags);
T5Heap* T5Heap_CreateHeapMalloc(u32 perPage, u32 flags);
// After the buffer moved or was loaded from a file: null unless the header, the
// record, the handle table and every block are consistent with `size`.
T5Heap* T5Heap_RelocateHeapBuffer(u8* buffer, u32 size);
u32 T5Heap_Alloc(T5Heap* heap, u32 size);
void T5Heap_Free(T5Heap* heap, u32 handle);
u8* T5Heap_Lock(T5Heap* heap, u32 handle);
void T5Heap_Unlock(T5Heap* heap, u32 handle);
u32 T5Heap_GetFreeSpace(T5Heap* heap);  // the malloc form: 0xFFFFFFFF (no limit)
u32 T5Heap_NbAlloc(T5Heap* heap);
// Bytes of a used block (rounded as allocated); 0 for an invalid or freed handle.
u32 T5Heap_GetSize(T5Heap* heap, u32 handle);
void T5Heap_FreeAll(T5Heap* heap);
void T5Heap_DeleteHeap(T5Heap* heap);
u32 T5Heap_Compact(T5Heap* heap, u32 steps);
bool T5Heap_IsMalloc(T5Heap* heap);

// The application heap in the VM context (handle at byte 108, buffer from 112).
// Creates it on a cold build, checks and relocates the saved one on a hot build;
// 71 when that fails or a saved malloc-form heap would be needed.
u32 T5VMCode_AllocHeap(const T5CodeImage& c, u8* db, bool hot);
// The VM's heap, or null without one (or when the database does not hold a sound one).
T5Heap* T5VM_GetHeap(u8* db);
// One cycle's compaction with the given budget of steps.
void T5Heap_Compact(u8* db, u32 budget);
// Frees every block and deletes the VM's heap (shutdown, failed build).
void T5Heap_Delete(u8* db);
