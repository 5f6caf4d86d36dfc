#include "core/clone.h"

// STAND-IN: CloneHeader, ValidatePgm, LoadPgm, ReleaseCnxn, SavePgm, MakeDat and
// LoadDat of the program clone files; until they are built every clone operation
// reports an internal error.
u32 CloneHeader(u8*) { return 2006; }
u32 ValidatePgm(const char*, u8*) { return 2006; }
u32 LoadPgm() { return 2006; }
u32 ReleaseCnxn() { return 0; }
u32 SavePgm(const char*) { return 2006; }
i16 MakeDat(const char*) { return 5; }
i16 LoadDat(const char*) { return 5; }
