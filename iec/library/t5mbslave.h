// The RTU slave blocks' line parser, reached without a port (fuzzing, tests).
#pragma once
#include "core/types.h"

constexpr u32 T5MBSLAVERTU_INSTANCE = 556;
// Appends bytes to an RTU slave instance (initialised with command 6) and parses
// them against the server tables of `area`; answers are dropped while the
// instance has no port.
void T5MBSlaveRtu_Take(u8* inst, u8* area, const u8* bytes, u32 length, u32 address, const char* name);
