#include "iec/library/t5builtin_standin.h"

// STAND-IN: size of the Modbus server block instances until their records are laid out (issue 44).
constexpr u32 T5MB_SERVER_INSTANCE = 64;

// Those whose family claims every argument type answer command 9 with 1 already.
#define T5_FB_STANDIN(NAME, ID, SIZE, ACCEPT) \
  u32 T5stfb_##NAME(u32 c, u8*, u8*, u8*, const u16*) { return c == 1 ? ID : c == 3 ? SIZE : c == 9 ? ACCEPT : 0; }
T5_FB_STANDIN(MBSLAVEUDP, 38, 4, 0)
T5_FB_STANDIN(MBSLAVEUDPEX, 47, 4, 0)
T5_FB_STANDIN(MBSLAVERTU, 39, 556, 0)
T5_FB_STANDIN(MBSLAVERTUEX, 48, 556, 0)
T5_FB_STANDIN(MBSLAVERTUEXD, 56, 556, 0)
T5_FB_STANDIN(MBSLAVETCP, 53, T5MB_SERVER_INSTANCE, 1)
T5_FB_STANDIN(MBSLAVETCPEX, 57, T5MB_SERVER_INSTANCE, 1)
#undef T5_FB_STANDIN
