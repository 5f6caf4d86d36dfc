#include "iec/runtime/gravlin.h"

u8 OLPMode = 0;

// STAND-IN: Gravlin_Comm_service, the IEC runtime's communication server step.
void Gravlin_Comm_service() {}
