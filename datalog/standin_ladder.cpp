#include "datalog/recipe.h"
#include "ladder/logic.h"

// STAND-IN: u8 RecipeLadderBlock(LadderVm& vm, u8 top): the recipe manager replaces
// this. Until then the instruction stops the scan with a program fault at its opcode,
// so that its operands are never run as instructions.
u8 RecipeLadderBlock(LadderVm& vm, u8) {
  vm.Fault();
  return 0;
}
