// Services of other kernel modules that the interpreter calls. Until those
// modules arrive, t5vmtic_standin.cpp answers for them with weak definitions.
#pragma once
#include "core/types.h"
#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5vmcnv.h"
#include "iec/runtime/t5vmfbl.h"

// STAND-IN: u32 T5VMBsmp_Set(u8* db, u32, const u16* settings), void T5VMBsmp_Ctl(u8* db, u32, i32 start): binary sampling.
u32 T5VMBsmp_Set(u8* db, u32 unused, const u16* settings);
void T5VMBsmp_Ctl(u8* db, u32 unused, i32 start);
// STAND-IN: u32 T5Map_SetVSIDate(u8* db, u32 type, u32 index, u32 date), T5Map_SetVSITime (same
// with a time), u32 T5Map_ResetSetVSIBits(u8* db, u32 type, u32 index): variable stamps.
u32 T5Map_SetVSIDate(u8* db, u32 type, u32 index, u32 date);
u32 T5Map_SetVSITime(u8* db, u32 type, u32 index, u32 time);
u32 T5Map_ResetSetVSIBits(u8* db, u32 type, u32 index);
