#include "iec/library/scan.h"

// STAND-IN: GravlinFirstScan and GravlinState follow the runtime's GravlinS9 state.
u8 GravlinFirstScan = 0;
u8 GravlinState = 0;
