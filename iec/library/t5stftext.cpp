// Standard functions on strings, text conversions, byte arrays and the date and
// time. A STRING result that is locked (forced) leaves the call without effect.
#include <cstring>
#include <string>

#include "iec/library/t5libclock.h"
#include "iec/library/t5vars.h"
#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// The string functions test this first and still return 1, since a forced result must not stop the
// program.
bool StrLocked(u8* db, const u16* o) { return Locked(db, Op(o, 0), T5LOCK_STRING); }
// IEC positions count from 1; the string operations from 0 (P = 0 reaches them as -1).
i32 Pos0(u8* db, const u16* o, u32 k) { return static_cast<i32>(static_cast<u32>(I(db, Op(o, k))) - 1u); }
u32 PutI(u8* db, const u16* o, i32 v) { return SetD(db, Op(o, 0), static_cast<u32>(v)), 1; }

// Array operands: (array index, declared element count) at k and k + 1.
u8* Arr(u8* db, const u16* o, u32 k, u32 width) { return ArrayOf(db, width, Op(o, k), Op(o, k + 1)); }

}  // namespace

u32 _STFS_LEFT(u8* db, const u16* o, u32) {
  if (!StrLocked(db, o)) T5VMStr_Left(db, Op(o, 0), Op(o, 1), I(db, Op(o, 2)));
  return 1;
}
u32 _STFS_RIGHT(u8* db, const u16* o, u32) {
  if (!StrLocked(db, o)) T5VMStr_Right(db, Op(o, 0), Op(o, 1), I(db, Op(o, 2)));
  return 1;
}
u32 _STFS_MID(u8* db, const u16* o, u32) {
  // The operands come as length, then position, while the string operation wants the position
  // first; hence 3 before 2. _STFS_DELETE has the same order.
  if (!StrLocked(db, o)) T5VMStr_Mid(db, Op(o, 0), Op(o, 1), Pos0(db, o, 3), I(db, Op(o, 2)));
  return 1;
}
u32 _STFS_DELETE(u8* db, const u16* o, u32) {
  if (!StrLocked(db, o)) T5VMStr_Delete(db, Op(o, 0), Op(o, 1), Pos0(db, o, 3), I(db, Op(o, 2)));
  return 1;
}
u32 _STFS_INSERT(u8* db, const u16* o, u32) {
  if (!StrLocked(db, o)) T5VMStr_Insert(db, Op(o, 0), Op(o, 1), Op(o, 2), Pos0(db, o, 3));
  return 1;
}
// Replaces by deleting and then inserting at the same place, with the result variable holding the
// text in between. For "ABCDE", "XY", length 2 and position 2, `p` is 1: the deletion leaves "ADE"
// and the insertion makes "AXYDE".
u32 _STFS_REPLACE(u8* db, const u16* o, u32) {
  if (StrLocked(db, o)) return 1;
  const u32 r = Op(o, 0);
  // The position is read before the result is first written, and both steps use this one value.
  const i32 p = Pos0(db, o, 4);
  T5VMStr_Delete(db, r, Op(o, 1), p, I(db, Op(o, 3)));
  T5VMStr_Insert(db, r, r, Op(o, 2), p);
  return 1;
}
u32 _STFS_FIND(u8* db, const u16* o, u32) { return PutI(db, o, static_cast<i32>(T5VMStr_Find(db, Op(o, 1), Op(o, 2)))); }
u32 _STFS_ASCII(u8* db, const u16* o, u32) { return PutI(db, o, T5VMStr_Ascii(db, Op(o, 1), Pos0(db, o, 2))); }
u32 _STFS_CHAR(u8* db, const u16* o, u32) {
  // Only the low 8 bits of the code count, so 321 gives the same character as 65.
  if (!StrLocked(db, o)) T5VMStr_Char(db, Op(o, 0), static_cast<u8>(D(db, Op(o, 1))));
  return 1;
}
u32 _STFS_MLEN(u8* db, const u16* o, u32) { return PutI(db, o, static_cast<i32>(T5VMStr_GetLength(db, Op(o, 1)))); }
u32 _STFS_NUMTOSTRING(u8* db, const u16* o, u32) {
  if (StrLocked(db, o)) return 1;
  const u16 type = Op(o, 1);
  Cls c;
  // Starts as zeros, so an unknown type or a variable that cannot be reached is converted from
  // zero bytes and not from stray memory.
  u8 value[8] = {};
  if (ClassOf(type, &c))
    if (const u8* p = At(db, c.section, c.width, Op(o, 2))) std::memcpy(value, p, c.width);
  // The type code goes along with the raw bytes, because the bytes alone do not say how they are
  // to be read.
  T5VMStr_NumToStr(db, Op(o, 0), type, value, I(db, Op(o, 3)), I(db, Op(o, 4)));
  return 1;
}
u32 _STFS_HTOA(u8* db, const u16* o, u32) {
  if (!StrLocked(db, o)) T5VMStr_HtoA(db, Op(o, 0), D(db, Op(o, 1)));
  return 1;
}
u32 _STFS_ATOH(u8* db, const u16* o, u32) { return SetD(db, Op(o, 0), T5VMStr_AtoH(db, Op(o, 1))), 1; }
u32 _STFS_CRC16(u8* db, const u16* o, u32) { return SetW(db, Op(o, 0), T5VMStr_Crc16(db, Op(o, 1))), 1; }

// Byte arrays to and from strings: result, string, array, declared size[, count].
namespace {
using FromFn = u32 (*)(u8*, const u8*, u32, u32, u32);
using ToFn = u32 (*)(u8*, u32, u8*, u32);
// `width` must match the element size that `f` expects, since it decides how the array is located.
// The converter gets both the declared size and the requested count; a negative count reaches it
// as a large unsigned number.
u32 FromArr(u8* db, const u16* o, u32 width, FromFn f) {
  const u8* a = Arr(db, o, 2, width);
  return PutI(db, o, static_cast<i32>(f(db, a, Op(o, 3), Op(o, 1), D(db, Op(o, 4)))));
}
// There is no count operand in this direction: the converter is given the array's declared size as
// its limit.
u32 ToArr(u8* db, const u16* o, u32 width, ToFn f) {
  u8* a = Arr(db, o, 2, width);
  return PutI(db, o, static_cast<i32>(f(db, Op(o, 1), a, Op(o, 3))));
}
}  // namespace
u32 _STFS_ARRAYTOSTRING(u8* db, const u16* o, u32) { return FromArr(db, o, 1, T5VMStr_FromD8); }
u32 _STFS_ARRAYTOSTRING16(u8* db, const u16* o, u32) { return FromArr(db, o, 2, T5VMStr_FromD16); }
u32 _STFS_ARRAYTOSTRING32(u8* db, const u16* o, u32) { return FromArr(db, o, 4, T5VMStr_FromD32); }
u32 _STFS_STRINGTOARRAY(u8* db, const u16* o, u32) { return ToArr(db, o, 1, T5VMStr_ToD8); }
u32 _STFS_SRINGTOARRAY16(u8* db, const u16* o, u32) { return ToArr(db, o, 2, T5VMStr_ToD16); }
u32 _STFS_SRINGTOARRAY32(u8* db, const u16* o, u32) { return ToArr(db, o, 4, T5VMStr_ToD32); }

// ---- Date and time ----
u32 _STFS_DTCURDATE(u8* db, const u16* o, u32) { return SetD(db, Op(o, 0), T5LibClock_Now(true).date), 1; }
// Each call reads the clock anew, so a date and a time fetched by two calls can fall on either
// side of midnight.
u32 _STFS_DTCURTIME(u8* db, const u16* o, u32) { return SetD(db, Op(o, 0), T5LibClock_Now(true).timeMs), 1; }
// A date is packed with the year in the high 16 bits, the month in bits 8 to 15 and the day in the
// low 8 bits: 0x07E80C1F is 2024, 12 and 31.
u32 _STFS_DTYEAR(u8* db, const u16* o, u32) { return PutI(db, o, static_cast<i32>(D(db, Op(o, 1)) >> 16)); }
u32 _STFS_DTMONTH(u8* db, const u16* o, u32) { return PutI(db, o, static_cast<i32>((D(db, Op(o, 1)) >> 8) & 0xFF)); }
u32 _STFS_DTDAY(u8* db, const u16* o, u32) { return PutI(db, o, static_cast<i32>(D(db, Op(o, 1)) & 0xFF)); }
// Signed divisions: a negative stamp gives negative parts; the hour is not reduced.
u32 _STFS_DTHOUR(u8* db, const u16* o, u32) { return PutI(db, o, I(db, Op(o, 1)) / 3600000); }
// A time is a count of milliseconds. 3723004 splits into hour 1, minute 2 (62 % 60), second 3
// (3723 % 60) and 4 ms, while 90000000 gives hour 25.
u32 _STFS_DTMIN(u8* db, const u16* o, u32) { return PutI(db, o, I(db, Op(o, 1)) / 60000 % 60); }
u32 _STFS_DTSEC(u8* db, const u16* o, u32) { return PutI(db, o, I(db, Op(o, 1)) / 1000 % 60); }
u32 _STFS_DTMS(u8* db, const u16* o, u32) { return PutI(db, o, I(db, Op(o, 1)) % 1000); }
u32 _STFS_DAY_TIME(u8* db, const u16* o, u32) {
  if (StrLocked(db, o)) return 1;
  char text[32];
  T5LibClock_String(I(db, Op(o, 1)), text);
  // The text is built in the local buffer first and reaches the result variable in one step.
  T5VMStr_AscForceC(db, Op(o, 0), text);
  return 1;
}
u32 _STFS_DTFORMAT(u8* db, const u16* o, u32) {
  if (StrLocked(db, o)) return 1;
  // The format is read before the result is written: both may be one variable.
  const std::string format = T5VMStr_GetText(db, Op(o, 1));
  // One reading of the clock supplies both date and time, so the two belong to the same moment
  // even around midnight.
  const T5LibNow n = T5LibClock_Now(true);
  T5VMStr_DateFmt(db, Op(o, 0), format.c_str(), n.date, n.timeMs);
  return 1;
}
