// Build steps of the database shared by the cold build and the on-line change.
#pragma once
#include "iec/runtime/t5vm.h"

// Initial values of the image; with `all` off only at or above each class's boundary.
void T5VM_ApplyInits(const T5CodeImage& c, u8* db, bool all);
u32 T5VM_SetProgramPointers(const T5CodeImage& c, u8* db);
u32 T5VM_SetStringPointers(const T5CodeImage& c, u8* db);
u32 T5VM_BuildTaskList(const T5CodeImage& c, u8* db);
