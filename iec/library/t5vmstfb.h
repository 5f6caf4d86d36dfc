// Blocks built into the runtime, in enumeration order.
#pragma once
#include <span>

#include "core/types.h"
#include "iec/runtime/t5vmfbl.h"

std::span<const T5BlockEntry> T5stfb_BuiltIns();

// Handlers of the timers, triggers and bistables.
#define T5_STFB(NAME) u32 T5stfb_##NAME(u32 command, u8* db, u8* classData, u8* instData, const u16* operands);
T5_STFB(R_TRIG) T5_STFB(F_TRIG) T5_STFB(RS) T5_STFB(SR) T5_STFB(CMP) T5_STFB(SEMA) T5_STFB(TON) T5_STFB(TOF)
T5_STFB(TP) T5_STFB(BLINK) T5_STFB(TOFR) T5_STFB(TPR) T5_STFB(PLS) T5_STFB(FLIPFLOP) T5_STFB(BLINKA)
T5_STFB(DTEVERY) T5_STFB(TMU) T5_STFB(TMUSEC) T5_STFB(TMD)
#undef T5_STFB
