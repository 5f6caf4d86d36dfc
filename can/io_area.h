// Word access to the register areas a remote I/O record binds: register words,
// or IEC variables, where a digital area holds one byte per bit (16 to a word).
#pragma once
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"

namespace remote_io {

inline bool IecRef(u32 a) { return (a & 0xC0000000u) == 0xC0000000u; }

struct Area {
  u32 address = 0;
  bool bits = false;
};

inline Area AreaAt(u32 address, bool digital) { return {address, digital && IecRef(address)}; }

inline bool ReadWord(const Area& ar, u32 i, u16* v) {
  if (!ar.address) return false;
  if (ar.bits) {
    u8* p = PlcReg_Ptr(ar.address, 8 * 16 * (i + 1));
    if (!p) return false;
    u8 packed[2];
    Gravlin_Byte_To_Bit(p + 16 * i, packed, 16);
    *v = LE_Get16(packed);
    return true;
  }
  u8* p = PlcReg_Ptr(ar.address + 16 * i, 16);
  if (!p) return false;
  *v = LE_Get16(p);
  return true;
}

inline void WriteWord(const Area& ar, u32 i, u16 v) {
  if (!ar.address) return;
  if (ar.bits) {
    u8* p = PlcReg_Ptr(ar.address, 8 * 16 * (i + 1));
    u8 packed[2];
    LE_Put16(packed, v);
    if (p) Gravlin_Bit_To_Byte(packed, p + 16 * i, 16);
    return;
  }
  u8* p = PlcReg_Ptr(ar.address + 16 * i, 16);
  if (p) LE_Put16(p, v);
}

// The previous-scan copy of an output word in register mode; null in IEC mode.
inline u8* OldWord(const Area& ar, u32 i) {
  return IecRef(ar.address) ? nullptr : OldReg_Ptr(ar.address + 16 * i, 16);
}

}  // namespace remote_io
