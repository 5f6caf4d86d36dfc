// Build steps of the database shared by the cold build and the on-line change.
#pragma once
#include "iec/runtime/t5vm.h"

// Initial values of the image; with `all` off only at or above each class's boundary.
void T5VM_ApplyInits(const T5CodeImage& c, u8* db, bool all);
u32 T5VM_SetProgramPointers(const T5CodeImage& c, u8* db);
u32 T5VM_SetStringPointers(const T5CodeImage& c, u8* db);
u32 T5VM_BuildTaskList(const T5CodeImage& c, u8* db);
// External-variable pointer table (section 26) from the image's list: 1 for a class
// outside the list or a variable outside its table.
u32 T5VMCode_SetXVPointers(const T5CodeImage& c, u8* db);
// CT segment initial values whose offset is at or above `threshold`.
void T5VMCode_ApplyCTSegInit(const T5CodeImage& c, u8* db, u32 threshold);
// Target cycle time and the application words of the status (bytes 16-19, 40-59).
void T5VM_SetAppWords(const T5CodeImage& c, u8* status);
