#include "ladder/ladder_blocks.h"

// STAND-IN: u8 Flow_Funs(LadderVm&, u8 top): the flow calculation replaces this; the rung ends FALSE.
u8 Flow_Funs(LadderVm&, u8) { return 0; }
