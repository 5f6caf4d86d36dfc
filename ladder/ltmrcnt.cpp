#include "ladder/ladder_blocks.h"

// STAND-IN: u8 LogicTimers(LadderVm&, u8 top, u16 frt), u8 Logic32bTimers(LadderVm&, u8, u16),
// u8 LogicCounters(LadderVm&, u8), u8 Logic32bCounters(LadderVm&, u8): the timers and
// counters replace these; until then the rung ends FALSE (operands are not consumed).
u8 LogicTimers(LadderVm& vm, u8, u16) {
  vm.Fetch();  // the opcode word itself
  return 0;
}
u8 Logic32bTimers(LadderVm& vm, u8, u16) {
  vm.Fetch();
  return 0;
}
u8 LogicCounters(LadderVm& vm, u8) {
  vm.Fetch();
  return 0;
}
u8 Logic32bCounters(LadderVm&, u8) { return 0; }
