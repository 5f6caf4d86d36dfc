#include "can/zelan.h"

u16 vexPowerCycled = 0;

// STAND-IN: Net_Test, Net_Status (own CAN network) and Vexio_Rsp_Check (remote I/O bases).
u16 Net_Test(int) { return 0; }
u16 Net_Status() { return 0; }
void Vexio_Rsp_Check() {}
