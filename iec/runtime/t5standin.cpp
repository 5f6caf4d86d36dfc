/*
 * Sizes runtime Modbus state at 0 bytes for every image, without reading it.
 */
#include "iec/runtime/t5standin.h"

#include "iec/runtime/t5vm.h"

u32 T5MB_GetMemorySizing(const T5CodeImage&) { return 0; }
