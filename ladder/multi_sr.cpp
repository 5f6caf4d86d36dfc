#include "ladder/ladder_blocks.h"

// STAND-IN: u8 Multi_Shift(LadderVm&), Multi_Rotate, IEC_Multi_Shift, IEC_Multi_Rotate:
// the multi-register shift and rotate replace these; until then the rung ends FALSE.
u8 Multi_Shift(LadderVm&) { return 0; }
u8 Multi_Rotate(LadderVm&) { return 0; }
u8 IEC_Multi_Shift(LadderVm&) { return 0; }
u8 IEC_Multi_Rotate(LadderVm&) { return 0; }
