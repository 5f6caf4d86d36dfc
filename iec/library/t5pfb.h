// The controller's block table PFB: 215 blocks in a fixed order, then a zero record.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmfbl.h"

constexpr u32 T5PFB_COUNT = 215;
extern const T5BlockEntry PFB[T5PFB_COUNT + 1];

u32 T5Blocks_GetFirstID(u32* id);
u32 T5Blocks_GetNextID(u32* id);
const char* T5Blocks_GetName(u32 id);
T5FbHandler T5Blocks_GetProc(u32 id);

// Loop number (0..63) that the next PID execute instance takes; cleared at every
// cold start so that loop numbers follow the application's instance order.
extern u8 pid_Instance;
