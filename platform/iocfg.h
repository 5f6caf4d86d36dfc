// The module part of the I/O configuration: configured modules matched
// against the fitted ones, slot states and labels, the slot records.
#pragma once
#include "core/types.h"

// Matches the I/O configuration block with the fitted modules (discovery on the
// first call only), configures the matching slots and sets %SR4 bit 0x40 and
// %S6 by the result. Returns non-zero when any slot is not as configured.
int IoConfig_Modules();
// The 74-byte I/O status record (also in %SR64..%SR100).
extern u8 IoStatusRecord[74];
// Reads each matching slot's inputs until they are whole (a converter's first
// conversion of every channel; a generic module's input areas, which the scan
// otherwise reads only after its outputs), up to boundMs in all. A slot that is not
// whole by then is marked missing ("I/O Missing", %SR4 bit 0x40, %S6 off, the
// I/O stopped); the result has bit k set for each such slot k.
u32 IoConfig_AwaitReadings(u32 boundMs);
// Forgets the discovery, so the next call reads the fitted modules again.
void IoConfig_Forget();
// Whether configured module `configured` is accepted for fitted module `fitted`.
bool IoConfig_Compatible(u16 fitted, u16 configured);
