#include "iec/library/t5svc.h"

// The tests' hooks of the services (see t5svc.h); `pcb` and `t5protocol` belong to the
// serial Modbus service (comm/serial/modbus_t5.cpp).
T5SvcHooks t5svc_hooks{};
u16 pcb[4][PCB_WORDS];
u8 t5protocol = 0;
