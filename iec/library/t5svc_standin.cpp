#include "iec/library/t5svc.h"

// STAND-IN: the serial talk functions and the serial Modbus service (issue 36) replace
// these bodies (see t5svc.h); until then each asks the tests' hook or gives the answer
// of a service that does nothing.
T5SvcHooks t5svc_hooks{};
u16 pcb[4][PCB_WORDS];
u8 t5protocol = 0;

u8 T5TalkOpen(TalkOpenRecord* r, u8 enable) { return t5svc_hooks.talkOpen ? t5svc_hooks.talkOpen(r, enable) : 0; }
u8 T5TalkClose(u16* slot, u8 enable) { return t5svc_hooks.talkClose ? t5svc_hooks.talkClose(slot, enable) : 0; }
u8 T5TalkSend(TalkTransferRecord* r, u8 enable) { return t5svc_hooks.talkSend ? t5svc_hooks.talkSend(r, enable) : 0; }
u8 T5TalkReceive(TalkTransferRecord* r, u8 enable) {
  return t5svc_hooks.talkReceive ? t5svc_hooks.talkReceive(r, enable) : 0;
}
u8 T5TalkModem(ModemRequest* r, u8 enable) { return t5svc_hooks.talkModem ? t5svc_hooks.talkModem(r, enable) : 0; }
u8 T5_TalkModbus(T5TalkModbusArgs* a, u8 enable) {
  return t5svc_hooks.talkModbus ? t5svc_hooks.talkModbus(a, enable) : 0;
}
