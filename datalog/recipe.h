// Recipes as the ladder engine sees them.
#pragma once
#include "core/types.h"

// Ladder recipe load/save block (opcode 368): returns the new power flow.
struct LadderVm;
u8 RecipeLadderBlock(LadderVm& vm, u8 top);
