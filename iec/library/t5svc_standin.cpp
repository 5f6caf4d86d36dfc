#include "iec/library/t5svc.h"

// STAND-IN: the modem dialler's block service and the serial Modbus service (issue 36)
// replace these bodies (see t5svc.h); until then each asks the tests' hook or gives the
// answer of a service that does nothing.
T5SvcHooks t5svc_hooks{};
u16 pcb[4][PCB_WORDS];
u8 t5protocol = 0;

u8 T5TalkModem(ModemRequest* r, u8 enable) { return t5svc_hooks.talkModem ? t5svc_hooks.talkModem(r, enable) : 0; }
u8 T5_TalkModbus(T5TalkModbusArgs* a, u8 enable) {
  return t5svc_hooks.talkModbus ? t5svc_hooks.talkModbus(a, enable) : 0;
}
