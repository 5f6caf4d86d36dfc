// Program clone files on the card: the program saved through the local command
// client, checked and loaded back, with the register image beside it.
#pragma once
#include <string>
#include <cstddef>
#include <vector>

#include "core/types.h"

// Card-manager operations 16..20; results 0 or the clone error codes
// (73 bad file, 2002 other model, 2003 too large, 2006 internal, 2007 newer firmware).
u32 CloneHeader(u8* out80);
u32 ValidatePgm(const char* name, u8* header);
u32 LoadPgm();
u32 ReleaseCnxn();
u32 SavePgm(const char* name);
// Checks a whole clone file and stages its tables: 0, 73 or 2003. The item codes
// found go to `items`, the first 80 bytes of the security table to `securityOut`.
u32 CloneParse(const u8* file, size_t size, std::vector<u16>* items, u8* securityOut);
// A clone file's header against the version answer {model, major, minor}: 0, 2002, 2007.
u32 CloneVersionCheck(const u8* fileHeader, const u8 version[3]);
// Register image of a clone: the register file and its CRC-16, low byte first.
i16 MakeDat(const char* name);
// 0 when loaded; a short file or a mismatching CRC leaves every register as it
// was and answers 73 (a card status otherwise). The running system's own values
// (%SR200, the kernel revision text) are set again after a load.
i16 LoadDat(const char* name);
// With an IEC application loaded: MakeDat has the runtime write its retained
// variables to "/mnt/USB0/EIECclone.dat"; t5LoadDat loads them into the running
// application and makes that file the retain file "/mnt/cfg/t5.ret"; `said` gets
// what became of them ("" when the application keeps none).
i16 t5LoadDat(std::string* said = nullptr);
void Update_SystemVariables();
