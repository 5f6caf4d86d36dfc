#include "hmi/keys.h"

// STAND-IN: u8 PressKeyProcess(LadderVm& vm, u8 top): the key handling replaces this;
// until then the rung ends FALSE.
u8 PressKeyProcess(LadderVm&, u8) { return 0; }
