// A small add-on block library: "LIBCOUNT" counts its calls and asks for keep-alive,
// "TON" shadows a built-in of the same name.
#include "core/types.h"

extern "C" {

#ifndef BLOCKLIB_NO_ISVALID
int T5Blocks_IsValid() { return BLOCKLIB_VALID; }
#endif

const char* T5Blocks_GetBlockName(u32 id) {
  switch (id) {
    case 1: return "LIBCOUNT";
    case 2: return "TON";
    default: return nullptr;
  }
}

// Instance: u32 executions, u32 keep-alives, u32 shutdowns. Command 1 answers 900.
u32 LIBCOUNT(u32 cmd, u8*, u8*, u8* inst, const u16*) {
  auto bump = [inst](int at) {
    u32* p = reinterpret_cast<u32*>(inst) + at;
    ++*p;
  };
  switch (cmd) {
    case 0: bump(0); return 0;
    case 1: return 900;
    case 3: return 12;
    case 7: bump(2); return 0;
    case 10: bump(1); return 0;
    case 11: return 1;
    default: return 0;
  }
}

u32 TON(u32 cmd, u8*, u8*, u8*, const u16*) { return cmd == 3 ? 64 : 0; }
}
