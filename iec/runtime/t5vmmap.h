// The variable map: the application's published variables by symbol, by type and
// index, by numeric tag and by data address, and the parser of symbol references
// (Name, Name[i], Name.Member, Name[i,j].Member[k]).
//
// Map items live in the database (section 24, 24 bytes, or 40 with a status
// record) and hold references, not pointers, so the database stays relocatable:
//   +0 definition (code-image reference)  +4 data  +8 lock byte
//   +12 next in index bucket  +16 next in symbol bucket  +20 next in tag bucket
//   +24 status bits 32-63, +28 bits 0-31, +32 date stamp, +36 time stamp
// The index section (25) holds 49 bucket heads: 16 by index, 16 by tag, 17 by symbol.
// Everything here takes the database, since an item alone cannot be resolved.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vmcode.h"

// Type codes of the map beyond the elementary ones: complex, and the external flag.
enum : u16 { T5C_COMPLEX = 127, T5C_EXTERNAL = 0x80 };

// Sizing: the item and index sections of the 640-byte record; 1 when the image has no map.
u32 T5VMMap_GetSizing(u8* sizing, const T5CodeImage& c);
u32 T5VMMap_Build(const T5CodeImage& c, u8* db);
u32 T5VMMap_CanHotRestart(u8* db, const T5CodeImage& next);
u32 T5VMMap_HotRestart(u8* db, const T5CodeImage& next);

u8* T5Map_GetFirst(u8* db, u16* pos);
u8* T5Map_GetNext(u8* db, u16* pos);
u8* T5Map_GetBySymbol(u8* db, const char* name);
u8* T5Map_GetByIndex(u8* db, u16 type, u16 index);
u8* T5Map_GetByNumTag(u8* db, u16 tag);
u8* T5Map_GetByData(u8* db, const u8* data);
u8* T5Map_GetVSIByData(u8* db, const u8* data);
u32 T5Map_CheckPointer(u8* db, const u8* item);

const char* T5Map_GetSymbol(u8* db, const u8* item);
u16 T5Map_GetIndex(u8* db, const u8* item);
u16 T5Map_GetType(u8* db, const u8* item);
u16 T5Map_GetDim(u8* db, const u8* item);
u16 T5Map_GetStringLenth(u8* db, const u8* item);
u16 T5Map_GetNumTag(u8* db, const u8* item);
u16 T5Map_GetFlags(u8* db, const u8* item);
const u8* T5Map_GetProps(u8* db, const u8* item);
u32 T5Map_GetPropsSize(u8* db, const u8* item);
const char* T5Map_GetProfileName(u8* db, const u8* item);  // 16 bytes, not terminated
const u8* T5Map_GetTypeInfo(u8* db, const u8* item);       // the complex type's definition
const char* T5Map_GetTypeName(u8* db, const u8* item);
u8* T5Map_GetData(u8* db, const u8* item);
u8* T5Map_IsArrayOfSingleVar(u8* db, const u8* item, u16* count, u16* type);
u32 T5Map_IsLocked(u8* db, const u8* item);

i32 T5Map_GetLongValue(u8* db, const u8* item);
u32 T5Map_GetDWordValue(u8* db, const u8* item);
i64 T5Map_GetLIntValue(u8* db, const u8* item);
float T5Map_GetRealValue(u8* db, const u8* item);
double T5Map_GetLRealValue(u8* db, const u8* item);
const char* T5Map_GetStringValue(u8* db, const u8* item, u8* length);
// Writes: 0 written, 1 refused (locked, or a type the form does not fit).
u32 T5Map_SetLongValue(u8* db, const u8* item, i32 v);
u32 T5Map_SetDWordValue(u8* db, const u8* item, u32 v);
u32 T5Map_SetLIntValue(u8* db, const u8* item, i64 v);
u32 T5Map_SetRealValue(u8* db, const u8* item, float v);
u32 T5Map_SetLRealValue(u8* db, const u8* item, double v);
u32 T5Map_SetStringValue(u8* db, const u8* item, const char* text, u32 length);
// Points an external item (and its array entries) at a database reference; 1 if not external.
u32 T5Map_SetXVAddress(u8* db, u8* item, u32 ref);

u8* T5Map_GetVSI(u8* db, const u8* item);
u32 T5Map_GetVSIBit(u8* db, u16 type, u16 index, u32 bit);
u32 T5Map_SetVSIBit(u8* db, u16 type, u16 index, u32 bit, u32 value);
u32 T5Map_ResetSetVSIBits(u8* db, u16 type, u16 index, u32 high, u32 low);
u32 T5Map_GetVSIDate(u8* db, u16 type, u16 index);
u32 T5Map_SetVSIDate(u8* db, u16 type, u16 index, u32 date);
u32 T5Map_GetVSITime(u8* db, u16 type, u16 index);
u32 T5Map_SetVSITime(u8* db, u16 type, u16 index, u32 ms);
u32 T5Map_StampVSI(u8* db, u16 type, u16 index);
u32 T5Map_StampVSIGMT(u8* db, u16 type, u16 index);
u32 T5Map_CopyVSI(u8* db, u16 type, u16 dst, u16 src, bool bits, bool stamps);

// Description record (big-endian) of item number `n`; its length. Unknown: 12 zero bytes.
u32 T5Map_GetDescLength(u8* db, u16 n);
u32 T5Map_GetDesc(u8* db, u16 n, u8* out);

// The published item of the shortest dotted name at *cursor; the cursor is left behind it.
u8* T5VmSyb_FindItem(u8* db, const char** cursor);
// Symbol references: the data address (a STRING's buffer) or null.
u8* T5VmSyb_ParseSingle(u8* db, const char* ref, u8* type);
// Also takes a whole array or structure (type 127); `typeName` gets the last type reached.
u8* T5VmSyb_Parse(u8* db, const char* ref, u8* type, const char** typeName);
using T5SybEnumFn = void (*)(const char* name, u16 type, void* user);
u32 T5VmSyb_EnumCTMembers(u8* db, const u8* item, char* buf, u32 size, T5SybEnumFn fn, void* user);
