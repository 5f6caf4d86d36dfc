#include "can/zelan.h"

// STAND-IN: u8 CANOpen2LadrBlock(LadderVm& vm, u8 top): the CANopen master replaces
// this; until then the rung ends FALSE.
u8 CANOpen2LadrBlock(LadderVm&, u8) { return 0; }
