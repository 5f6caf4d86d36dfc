#include "iec/runtime/t5standin.h"

#include "iec/runtime/t5vm.h"

u32 T5MB_GetMemorySizing(const T5CodeImage&) { return 0; }
u32 T5DDKC_GetSize(const T5CodeImage&) { return 0; }
u32 T5DDKC_Build(u8*) { return 0; }
void T5DDKC_Exchange(u8*, u32) {}
void T5DDKC_Close(u8*) {}
void T5VMCan_Exchange(u8*, u32) {}
