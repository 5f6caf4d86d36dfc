#include "comm/enet.h"
#include "ladder/logic.h"

// STAND-IN: TalkInit(), TalkOpen/TalkClose/TalkModem/TalkModbus/IEC_TalkModbus
// (LadderVm&, u8 top) and IEC_TalkSend/IEC_TalkReceive (LadderVm&, u8 top, int mode):
// the serial talk functions replace these (issue 36). Until then an instruction that reaches one
// stops the scan with a program fault at its opcode (%SR53..54 names the word after
// it), so that its operands are never run as instructions.
void TalkInit() {}
u8 TalkOpen(LadderVm& vm, u8) {
  vm.Fault();
  return 0;
}
u8 IEC_TalkSend(LadderVm& vm, u8, int) {
  vm.Fault();
  return 0;
}
u8 IEC_TalkReceive(LadderVm& vm, u8, int) {
  vm.Fault();
  return 0;
}
u8 TalkClose(LadderVm& vm, u8) {
  vm.Fault();
  return 0;
}
u8 TalkModem(LadderVm& vm, u8) {
  vm.Fault();
  return 0;
}
u8 TalkModbus(LadderVm& vm, u8) {
  vm.Fault();
  return 0;
}
u8 IEC_TalkModbus(LadderVm& vm, u8) {
  vm.Fault();
  return 0;
}
