// Program clone files on the card: the program saved through the local command
// client, checked and loaded back, with the register image beside it.
#pragma once
#include "core/types.h"

// Card-manager operations 16..20; results 0 or the clone error codes
// (73 bad file, 2002 other model, 2003 too large, 2006 internal, 2007 newer firmware).
u32 CloneHeader(u8* out80);
u32 ValidatePgm(const char* name, u8* header);
u32 LoadPgm();
u32 ReleaseCnxn();
u32 SavePgm(const char* name);
// Register image of a clone: the register file and its CRC-16.
i16 MakeDat(const char* name);
i16 LoadDat(const char* name);
