// Weak stand-ins of what the screen classes call of their neighbours: a module
// that builds one replaces it.
#include "hmi/cls_common.h"

// STAND-IN: u8 SYS_fGrayScale of the platform services; the boards built so far
// all have colour displays.
__attribute__((weak)) u8 SYS_fGrayScale = 0;
// STAND-IN: uintptr_t SYS_ExcpAddr of the platform's exception handler, the
// address of the last exception; nothing records it yet.
__attribute__((weak)) uintptr_t SYS_ExcpAddr = 0;
