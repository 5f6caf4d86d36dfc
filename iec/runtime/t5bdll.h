// The optional add-on block library "./libt5blocks.so" of the working folder.
// It exports T5Blocks_IsValid() -> int, T5Blocks_GetBlockName(u32 id) -> const char*,
// and one T5FbHandler symbol per block name.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmfbl.h"

void T5Bdll_OpenDynaLinks();
void T5Bdll_CloseDynaLinks();
u32 T5Bdll_StartEnumerate();
void T5Bdll_StopEnumerate();
u32 T5Bdll_GetFirstID(u32* id);
u32 T5Bdll_GetNextID(u32* id);
const char* T5Bdll_GetName(u32 id);
T5FbHandler T5Bdll_GetProc(u32 id);
