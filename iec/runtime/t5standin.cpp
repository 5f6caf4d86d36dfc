#include "iec/runtime/t5standin.h"

#include "iec/runtime/t5vm.h"

u32 T5VMMap_GetSizing(const T5CodeImage& c) {
  // The header was checked with the image; only the mark is looked at again.
  const u32 vm = T5VMCode_GetPublishedList(c);
  return vm && T5VMCode_U16(c, vm) != 0 && T5VMCode_U16(c, vm + 14) == 0x8000 ? 0 : 1;
}
u32 T5VMMap_Build(const T5CodeImage&, u8*) { return 0; }
u32 T5MB_GetMemorySizing(const T5CodeImage&) { return 0; }
u32 T5DDKC_GetSize(const T5CodeImage&) { return 0; }
u32 T5DDKC_Build(u8*) { return 0; }
void T5DDKC_Exchange(u8*, u32) {}
void T5DDKC_Close(u8*) {}
void T5VMCan_Exchange(u8*, u32) {}
u32 T5VMCode_AllocHeap(const T5CodeImage&, u8*, bool) { return 0; }
void T5Heap_Compact(u8*, u32) {}
void T5Heap_Delete(u8*) {}
