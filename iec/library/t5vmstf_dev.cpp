// Standard functions that reach the field devices: the CAN application message,
// the Modbus server identification, and the 16-bit string length beside them.
#include <cstring>

#include "iec/library/t5vars.h"
#include "iec/runtime/t5mb.h"
#include "iec/runtime/t5vmcan.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

// Result, string: the current length as an INT.
u32 _STFS_F_LEN(u8* db, const u16* o, u32) {
  SetW(db, Op(o, 0), static_cast<u16>(T5VMStr_GetLength(db, Op(o, 1))));
  return 1;
}

// Result, port, identifier, length, data array with its declared size, flag.
u32 _STFS_CANSND(u8* db, const u16* o, u32) {
  const u32 length = D(db, Op(o, 3));
  const u32 size = Op(o, 5);
  if (length > size) {
    SetB(db, Op(o, 0), 0);
    return 1;
  }
  if (Locked(db, Op(o, 0), T5LOCK_8)) return 1;
  const u8* data = ArrayOf(db, 1, Op(o, 4), size);
  const u32 r = data ? T5VMCan_SendAppMsg(db, T5VMStr_GetText(db, Op(o, 1)), D(db, Op(o, 2)), length, data,
                                          B(db, Op(o, 6)))
                     : 0;
  SetB(db, Op(o, 0), r ? 1 : 0);
  return 1;
}

// Result, three texts, INT array with its declared count.
u32 _STFS_MBSLAVEIDENT(u8* db, const u16* o, u32) {
  if (Locked(db, Op(o, 0), T5LOCK_8)) return 1;
  const u32 count = Op(o, 5);
  u16 values[8] = {};
  const u8* a = ArrayOf(db, 2, Op(o, 4), count);
  const u32 n = a ? (count < 8 ? count : 8) : 0;
  if (a) std::memcpy(values, a, 2 * n);
  const u32 r = T5MBSrv_SetDevIdent(T5VMStr_GetText(db, Op(o, 1)), T5VMStr_GetText(db, Op(o, 2)),
                                    T5VMStr_GetText(db, Op(o, 3)), a ? values : nullptr, n);
  SetB(db, Op(o, 0), r ? 1 : 0);
  return 1;
}
