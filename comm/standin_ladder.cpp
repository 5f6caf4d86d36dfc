#include "comm/enet.h"
#include "ladder/logic.h"

// STAND-IN: TalkModem(LadderVm&, u8 top) of the modem dialler (issue 36) replaces this.
// Until then an instruction that reaches it stops the scan with a program fault at
// its opcode (%SR53..54 names the word after it), so that its operands are never run
// as instructions.
u8 TalkModem(LadderVm& vm, u8) {
  vm.Fault();
  return 0;
}
