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
