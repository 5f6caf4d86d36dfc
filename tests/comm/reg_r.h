// %R registers of the image for the protocol tests: the bit address of %Rn and
// one 16-bit register read or written.
#pragma once
#include "core/plc_regs.h"
#include "core/types.h"

constexpr u32 R(u32 n) { return ADDR_R + 16 * (n - 1); }
inline u16 RegR(u32 n) {
  u8 b[2] = {};
  PlcReg_Get(b, R(n), 16);
  return LE_Get16(b);
}
inline void SetR(u32 n, u16 v) {
  u8 b[2];
  LE_Put16(b, v);
  PlcReg_Set(R(n), b, 16);
}
