// Runtime state the scan looks at.
#pragma once
#include "core/types.h"

extern u8 GravlinFirstScan;  // first-scan flag of the runtime
extern u8 GravlinState;      // 3 = stopped
