// Binary sampling: up to 8 BOOL variables recorded into a 900-byte buffer, one
// byte per sample, every cycle or at a period, started and stopped by triggers.
// The record is database section 27 (960 bytes).
#pragma once
#include "core/types.h"

// Configures from the settings words of opcode 480 (null: clears the record). 0 done;
// 1 refused (an index outside the BOOL table): the record stays cleared.
u32 T5VMBsmp_Set(u8* db, u32 unused, const u16* settings);
void T5VMBsmp_Ctl(u8* db, u32 unused, i32 start);
void T5VMBsmp_Activate(u8* db);
u32 T5VMBsmp_GetSettingsSize();
u32 T5VMBsmp_GetSettings(u8* db, u32 unused, u8* out);  // 32 bytes, big-endian
u32 T5VMBsmp_GetDataSize();
u32 T5VMBsmp_GetData(u8* db, u32 unused, u8* out);  // 922 bytes, big-endian
