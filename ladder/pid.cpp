#include "ladder/ladder_blocks.h"

// STAND-IN: const u16* IEC_NON_IEC_PidParser(LadderVm&, u16 opcode, u32 frt, u8* top,
// int by_reference): the PID loops replace this; until then the rung ends FALSE.
const u16* IEC_NON_IEC_PidParser(LadderVm& vm, u16, u32, u8* top, int) {
  *top = 0;
  return vm.pc;
}
