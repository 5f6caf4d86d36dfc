// Weak answers for services that other modules define; a module's own
// definition replaces them at link time.
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmtic_seam.h"

// STAND-IN: binary sampling records nothing (issue 43).
__attribute__((weak)) u32 T5VMBsmp_Set(u8*, u32, const u16*) { return 0; }
__attribute__((weak)) void T5VMBsmp_Ctl(u8*, u32, i32) {}
