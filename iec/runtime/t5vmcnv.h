// Conversions between IEC types (type codes of t5types.h); an unknown code leaves
// the destination unchanged.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5types.h"

// operands: destination index, source index, destination type, source type.
void T5VMCnv_Convert(u8* db, const u16* operands);
// Numeric only (no STRING), between two memory locations of the given types.
void T5VMCnv_ConvBin(void* dst, const void* src, u16 dstType, u16 srcType);
// Text to a value of `type` at dst / at variable `index` of the database.
void T5VMCnv_SZToNumPtr(void* dst, u16 type, const char* text);
void T5VMCnv_SZToNum(u8* db, u16 type, u32 index, const char* text);
// Value to NUL-terminated decimal text; `buffer` holds at least T5CNV_TEXT bytes.
constexpr u32 T5CNV_TEXT = 32;
void T5VMCnv_NumToSZPtr(const void* value, u16 type, char* buffer);
void T5VMCnv_NumToSZ(u8* db, u16 type, u32 index, char* buffer);
