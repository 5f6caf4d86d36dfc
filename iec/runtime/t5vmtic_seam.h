// Services of other kernel modules that the interpreter calls; binary sampling
// is answered by weak stand-ins in t5vmtic_standin.cpp.
#pragma once
#include "core/types.h"
#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmfbl.h"

// STAND-IN: u32 T5VMBsmp_Set(u8* db, u32, const u16* settings), void T5VMBsmp_Ctl(u8* db, u32, i32 start): binary sampling (issue 43).
u32 T5VMBsmp_Set(u8* db, u32 unused, const u16* settings);
void T5VMBsmp_Ctl(u8* db, u32 unused, i32 start);
#include "iec/runtime/t5vmmap.h"
