#include "hmi/keys.h"
#include "ladder/logic.h"

// STAND-IN: u8 PressKeyProcess(LadderVm& vm, u8 top): the key handling replaces this;
// until then the operands are stepped over and the rung ends FALSE. Operands: the key
// number, the condition bit (one word compact, two full), and an optional extra block
// announced by a word of 1023 whose next word counts the block's words after those two.
u8 PressKeyProcess(LadderVm& vm, u8) {
  vm.Fetch();
  if (RegTokLen_16b)
    vm.Fetch();
  else
    vm.Fetch32();
  if (!vm.bad && vm.pc < vm.end && *vm.pc == 1023) {
    vm.Fetch();
    const u16 n = vm.Fetch();
    vm.Take(n);
  }
  return 0;
}
