// On-line change: a new image of the running application is checked against the
// database and bound to it in place, every existing variable keeping its value.
#pragma once
#include "iec/runtime/t5vm.h"

// 0 when the new image fits the database, else the reason code. Every refusal
// but the first (the image's own check) is entered in the VM error log.
u32 T5VM_CanHOTStart(const T5CodeImage& next, u8* db);
// Rebinds the database to the new image; new variables take their initial values.
// A failure leaves a half-rebound database: the caller frees the application.
u32 T5VM_BuildHOT(const T5CodeImage& next, u8* db, u32 tick);
// Goes back to the previous image after a change. 0 done.
u32 T5VM_UndoHOTChange(const T5CodeImage& previous, u8* db, u32 tick);
// Fit of the six data classes (and, without apply, blocks, programs and external
// variables); with apply the new variables are laid out. 1 fits, 0 refused (*code).
u32 T5VMHot_PrcVarMap(const T5CodeImage& next, u8* db, bool apply, u32* code);
// Resets the data-class counts from the image; 0 when the program slots no longer match.
u32 T5VMHot_UndoVarMap(const T5CodeImage& image, u8* db);
