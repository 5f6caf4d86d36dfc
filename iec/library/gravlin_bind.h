// Binding of IEC variables to the register file: the two flags every register
// user tests, the location form of IEC variables, the six binding tables and
// their per-scan syncs, and the bit packing helpers.
#pragma once
#include "core/types.h"

extern u8 GravlinRuntime;                  // the user program carries an IEC application
extern u8 gravlin_variables_enumerateded;  // its variables may be resolved now

// Location of an IEC variable (register references with the two top bits set):
// bits 0-19 index (a byte offset with bit 29, the CT segment); 20-25 a bit number
// for the register functions; 26-28 kind 0/6 8-bit, 1 16-bit, 2 32-bit, 3 64-bit,
// 4 string (its first character), 5 TIME.
constexpr u32 VMDB_CT = 1u << 29;
inline u32 VmDbLoc_Index(u32 loc) { return loc & 0xFFFFF; }
inline u32 VmDbLoc_Bit(u32 loc) { return (loc >> 20) & 0x3F; }
inline u32 VmDbLoc_Kind(u32 loc) { return (loc >> 26) & 7; }

// The one rule of a location kind's storage: the database section its elements live in
// and the bytes of each (a TIME is 4, as the runtime keeps it). False for a string
// (kind 4: a text slot, no element width) and for kind 7.
bool VmDbLoc_Storage(u32 kind, u32* section, u32* bytes);

// The variable at the location word `loc` in the running database, or null.
u8* GravlinCalculateVmDbAddress(const u32* loc);
// The same, when `bytes` bytes from there lie inside the database; else null.
u8* Gravlin_VarBytes(u32 loc, u32 bytes);
// Register bit address bound to an IEC variable: kind 0 words, 1 bits (input or
// output table), 2 system words, 3 system bits; 0 when not bound.
u32 GravlinCalculateRegToken(const u8* var, u32 kind, u32 input);
void Gravlin_Bit_To_Byte(const u8* bits, u8* bytes, u16 count);
void Gravlin_Byte_To_Bit(const u8* bytes, u8* bits, u16 count);

// Builds the six tables from the slot words behind the code image (GravlinI0_VarLoc).
void GravlinBuildBindings();
void GravlinUpdateWordSRRegs();
void GravlinUpdateBitSysRegs();
void GravlinUpdateBitInputRegs();
void GravlinUpdateWordInputRegs();
void GravlinUpdateBitOutputRegs();
void GravlinUpdateWordOutputRegs();

// The first cycle after a start with %S9 set: every variable bound to a system bit
// becomes 1, and the entry after the table's last (when there is one) is marked
// with %S9's address.
void GravlinSetBitSysVars();

u32 EnumGravlinVars();
void ClearGravlinFlags();
// The published item of the shortest dotted name at *cursor; the cursor is left behind it.
u8* Varnel_T5VmSyb_GetMapItem(u8* db, const char** cursor);

// Entry counts of the tables, for the tests and the diagnostics.
struct GravlinBindCounts {
  u32 wordInput, wordOutput, bitInput, bitOutput, bitSys, wordSR;
};
GravlinBindCounts Gravlin_BindCounts();
extern u8 FistScanRegFlag;
