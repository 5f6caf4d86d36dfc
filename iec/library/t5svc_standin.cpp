#include "iec/library/t5svc.h"

// STAND-IN: the CANopen master (issue 38) replaces these bodies (see t5svc.h); until
// then each asks the tests' hook or gives the answer of a service that does nothing.
// `pcb` and `t5protocol` belong to the serial Modbus service (comm/serial/modbus_t5.cpp).
T5SvcHooks t5svc_hooks{};
u16 pcb[4][PCB_WORDS];
u8 t5protocol = 0;

u16 T5_get_node_id() { return t5svc_hooks.nodeId ? t5svc_hooks.nodeId() : 0; }
void T5_get_state(u16* r) {
  if (t5svc_hooks.getState) t5svc_hooks.getState(r);
}
namespace {
u8 CanOpen(int service, u16* r, u8 execute) { return t5svc_hooks.canopen ? t5svc_hooks.canopen(service, r, execute) : 0; }
}  // namespace
u8 T5_set_nmt_state(u16* r, u8 e) { return CanOpen(0, r, e); }
u8 T5_canopen_sdo_read(u16* r, u8 e) { return CanOpen(1, r, e); }
u8 T5_canopen_sdo_write(u16* r, u8 e) { return CanOpen(2, r, e); }
u8 T5_canopen_rec_emrgency_any(u16* r, u8 e) { return CanOpen(3, r, e); }
u8 T5_canopen_rec_emrgency(u16* r, u8 e) { return CanOpen(4, r, e); }
