#include "can/zelan.h"
#include "ladder/logic.h"

// STAND-IN: u8 CANOpen2LadrBlock(LadderVm& vm, u8 top): the CANopen master replaces
// this (issue 38). Until then the instruction stops the scan with a program fault at its opcode,
// so that its operands are never run as instructions.
u8 CANOpen2LadrBlock(LadderVm& vm, u8) {
  vm.Fault();
  return 0;
}
