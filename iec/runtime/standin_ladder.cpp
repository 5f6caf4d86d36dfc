#include "iec/runtime/gravlin.h"

// STAND-IN: void _VMThread(), one cycle of the IEC virtual machine; the runtime
// kernel replaces it.
void _VMThread() {}
