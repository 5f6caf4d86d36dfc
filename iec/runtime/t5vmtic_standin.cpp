// Weak answers for services that other modules define; a module's own
// definition replaces them at link time.
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmtic_seam.h"

// STAND-IN: the standard-function table; an unknown function fails (the program stops).
__attribute__((weak)) u32 T5VMStf_Execute(u8*, const u16* fn) {
  T5EVSTRACE("standard function %u not available", fn ? fn[0] : 0u);
  return 0;
}
// STAND-IN: conversions leave the destination unchanged.
__attribute__((weak)) void T5VMCnv_Convert(u8*, const u16*) {}
// STAND-IN: handler handles of the block linker, kept in the native table.
__attribute__((weak)) u32 T5VMFbl_HandleOf(T5FbHandler h) { return T5_NativeRegister(reinterpret_cast<const void*>(h)); }
__attribute__((weak)) T5FbHandler T5VMFbl_Handler(u32 handle) {
  return reinterpret_cast<T5FbHandler>(const_cast<void*>(T5_NativeGet(handle)));
}
// STAND-IN: binary sampling records nothing.
__attribute__((weak)) u32 T5VMBsmp_Set(u8*, u32, const u16*) { return 0; }
__attribute__((weak)) void T5VMBsmp_Ctl(u8*, u32, i32) {}
// STAND-IN: variables carry no stamps yet.
__attribute__((weak)) u32 T5Map_SetVSIDate(u8*, u32, u32, u32) { return 0; }
__attribute__((weak)) u32 T5Map_SetVSITime(u8*, u32, u32, u32) { return 0; }
__attribute__((weak)) u32 T5Map_ResetSetVSIBits(u8*, u32, u32) { return 0; }
