// Reader of compiled resource files: a 16-byte header {u16 0, u16 kind, u32 data
// size, u32 items, u32 checksum}, a directory of 12 bytes per item {u32 size,
// u32, u32 offset} and the item data; items are loaded into a handle heap as
// {u32 size, u32 8 (where the data starts), data}. Properties inside an item are
// tokens {u8 identifier, u8 type, value}.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5heap.h"

constexpr u32 T5RC_HEADER = 16;

// Kinds 1 to 4 name "t5.rsc", "t5.rst", "t5.rbm", "t5.rfn"; other kinds use `name`.
const char* T5Rc_FileName(u16 kind, const char* name);

T5Heap* T5Rc_Init_Buffer(u8* buffer, u32 size);
T5Heap* T5Rc_Init_Malloc(u32 perPage);
void T5Rc_Release(T5Heap* heap);
void T5Rc_FreeRC(T5Heap* heap, u32 handle);
void T5Rc_FreeAllRC(T5Heap* heap);
u32 T5Rc_Compact(T5Heap* heap, u32 steps);

// 1 when the file has the header of its kind, the size data size + 16 and a matching checksum.
u32 T5Rc_CheckRCFile(u16 kind, const char* name);
// Heap handle of the directory (12 bytes per item) and the item count; 0 when refused.
u32 T5Rc_LoadRCDirectory(T5Heap* heap, u16 kind, const char* name, u32* count);
// Heap handle of item `index` (1-based); 0 when refused.
u32 T5Rc_LoadRCByIndex(T5Heap* heap, u16 kind, const char* name, u32 index);
// Address of a loaded item's data (the block stays locked until T5Rc_UnlockRC).
u8* T5Rc_LockRC(T5Heap* heap, u32 handle, u32* size);
void T5Rc_UnlockRC(T5Heap* heap, u32 handle);

// Tokens: every reader takes the end of the item and answers 0 (null) for a
// token that does not fit in it.
const u8* T5Rcs_NextToken(const u8* tok, const u8* end);  // the same token for types above 17
u32 T5Rcs_GetProp(const u8* tok, const u8* end, u8* id, u8* type);
const char* T5RCS_GetStringProp(const u8* tok, const u8* end);
u32 T5RCS_GetPairProp(const u8* tok, const u8* end, u16* a, u16* b);
i32 T5RCS_GetSignedProp(const u8* tok, const u8* end);
u32 T5RCS_GetUnsignedProp(const u8* tok, const u8* end);
float T5RCS_GetRealProp(const u8* tok, const u8* end);
double T5RCS_GetLrealProp(const u8* tok, const u8* end);
i64 T5RCS_GetLintProp(const u8* tok, const u8* end);
// Variable (types 14, 15) and array (16, 17) references: data class and index
// or CT offset; 1 when the token is of such a type.
u32 T5RCS_GetVarProp(const u8* tok, const u8* end, u16* cls, u32* index, bool* inCT);
u32 T5RCS_GetArrayProp(const u8* tok, const u8* end, u16* cls, u16* dim, u32* index, bool* inCT);
// The unsigned value of the first token with identifier 255 before `end`, else 0.
u32 T5Rcs_GetObjType(const u8* tok, const u8* end);
