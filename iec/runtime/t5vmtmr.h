// Running TIME variables: a list of {reference of the value, stamp} advanced
// once per cycle to the cycle's time stamp, wrapping at 24 hours.
#pragma once
#include "core/types.h"

// `ref` is the database reference (offset) of a 4-byte TIME value.
u32 T5VMTmr_StartTimer(u8* db, u32 ref);
void T5VMTmr_StopTimer(u8* db, u32 ref);
void T5VMTmr_UpdateTimers(u8* db);
// The cycle's entry point: the stamp is already in the status record.
void T5VMTmr_Update(u8* db, u32 tick);
void T5VMTmr_HotRestartTimers(u8* db);
