#include "can/zelan.h"

// STAND-IN: void Vexio_Rsp_Check(): the remote I/O base scanner drains its reply rings here (issue 37).
void Vexio_Rsp_Check() {}
