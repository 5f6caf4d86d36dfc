#include "platform/candrv.h"

// STAND-IN: Can_Isr, the per-pass service of the CAN ports.
void Can_Isr() {}
