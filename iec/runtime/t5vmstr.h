// IEC STRING variables ({u8 capacity, u8 length, characters, NUL}) by string index.
#pragma once
#include "core/types.h"

u8* T5VMStr_Get(u8* db, u32 index);  // null for an index outside the table
void T5VMStr_Force(u8* db, u32 index, const u8* chars, u32 len);
void T5VMStr_AscForceC(u8* db, u32 index, const char* text);
void T5VMStr_Copy(u8* db, u32 d, u32 s);
void T5VMStr_Empty(u8* db, u32 index);
void T5VMStr_Char(u8* db, u32 index, u8 code);
u32 T5VMStr_GetLength(u8* db, u32 index);
u32 T5VMStr_GetMaxLength(u8* db, u32 index);
const char* T5VMStr_GetText(u8* db, u32 index);
u32 T5VMStr_IsEmpty(u8* db, u32 index);
u8 T5VMStr_Ascii(u8* db, u32 index, i32 pos);
i32 T5VMStr_Compare(u8* db, u32 a, u32 b);
void T5VMStr_Cat(u8* db, u32 d, u32 a, u32 b);
void T5VMStr_Insert(u8* db, u32 d, u32 a, u32 b, i32 p);
void T5VMStr_Delete(u8* db, u32 d, u32 a, i32 p, i32 n);
void T5VMStr_Mid(u8* db, u32 d, u32 a, i32 p, i32 n);
void T5VMStr_Left(u8* db, u32 d, u32 a, i32 n);
void T5VMStr_Right(u8* db, u32 d, u32 a, i32 n);
u32 T5VMStr_Find(u8* db, u32 a, u32 b);
u32 T5VMStr_AtoH(u8* db, u32 index);
void T5VMStr_HtoA(u8* db, u32 index, u32 value);
u16 T5VMStr_Crc16(u8* db, u32 index);

// Assignment to a buffer {capacity, length, characters, NUL}.
void T5VMStr_AscForce(u8* buffer, const char* chars, u32 len);
void T5VMStr_CopyPtr(u8* dst, const u8* src);
// From a literal of the code: a word whose low byte is the length, then one word
// per character (low byte); `avail` bytes of code may be read.
void T5VMStr_DBForce(u8* db, u32 index, const u8* literal, u32 avail);
void T5VMStr_DBForcePtr(u8* buffer, const u8* literal, u32 avail);

// Texts compared with a-z folded to A-Z: the difference of the first pair that
// differs, masked to 8 bits; 0 when equal.
i32 T5VMStr_ICmp(const char* a, const char* b);
i32 T5VMStr_NICmp(const char* a, const char* b, u32 n);

// Text to numbers.
u32 T5VMStr_AtoUL(u8* db, u32 index);
i64 T5VMStr_AtoLINT(u8* db, u32 index);
i64 T5VMStr_SZtoLINT(const char* text);
i32 T5VMStr_AtoI(u8* db, u32 index);
float T5VMStr_AtoF(u8* db, u32 index);
double T5VMStr_AtoD(u8* db, u32 index);
// Numbers to text with NUL (the buffer holds at least 21 characters).
void T5VMStr_LINTtoSZ(char* buf, i64 value);
void T5VMStr_UtoSZ(char* buf, u32 value);
// Numbers into a string variable.
void T5VMStr_ItoA(u8* db, u32 index, i32 value);
void T5VMStr_TmrtoA(u8* db, u32 index, u32 ms);
void T5VMStr_UtoA(u8* db, u32 index, u32 value);
void T5VMStr_LINTtoA(u8* db, u32 index, i64 value);
void T5VMStr_FtoA(u8* db, u32 index, float value);
void T5VMStr_DtoA(u8* db, u32 index, double value);
void T5VMStr_BootoA(u8* db, u32 index, bool value);

// Arrays of 8-, 16- and 32-bit elements copied byte for byte into a string
// (min(count, size, capacity / element size) elements) and out of it
// (min(length / element size, count)); the answer is the number of elements.
u32 T5VMStr_FromD8(u8* db, const u8* array, u32 size, u32 index, u32 count);
u32 T5VMStr_FromD16(u8* db, const u8* array, u32 size, u32 index, u32 count);
u32 T5VMStr_FromD32(u8* db, const u8* array, u32 size, u32 index, u32 count);
u32 T5VMStr_ToD8(u8* db, u32 index, u8* array, u32 count);
u32 T5VMStr_ToD16(u8* db, u32 index, u8* array, u32 count);
u32 T5VMStr_ToD32(u8* db, u32 index, u8* array, u32 count);

// Date (year << 16 | month << 8 | day) and time of day (ms) by a format of
// %Y %y %m %d %H %M %S.
void T5VMStr_DateFmt(u8* db, u32 index, const char* format, u32 date, u32 timeMs);
// NUMTOSTRING: the value (of IEC type code `type`, read from `value`) in a field
// of `width` (negative: aligned left; 0: no padding) with `decimals`; 0 when the
// field was filled with "*".
u32 T5VMStr_NumToStr(u8* db, u32 index, u32 type, const void* value, i32 width, i32 decimals);
