// Typed access of an I/O device to the variables of its channels. The device
// descriptor is u16 words: word 2 the index of the first channel variable in its
// data section, word 5 the number of channels; channel c is variable first + c.
// A channel beyond the count, or a variable beyond its section, writes nothing
// and reads 0 (strings: empty); writes to a locked variable are ignored.
#pragma once
#include "core/types.h"

void T5IOX_WriteChanBool(const u8* dev, u8* db, u32 chan, u8 value);
u8 T5IOX_ReadChanBool(const u8* dev, u8* db, u32 chan);
void T5IOX_WriteChanSint(const u8* dev, u8* db, u32 chan, u8 value);
u8 T5IOX_ReadChanSint(const u8* dev, u8* db, u32 chan);
void T5IOX_WriteChanInt(const u8* dev, u8* db, u32 chan, i16 value);
i32 T5IOX_ReadChanInt(const u8* dev, u8* db, u32 chan);
void T5IOX_WriteChanDint(const u8* dev, u8* db, u32 chan, i32 value);
i32 T5IOX_ReadChanDint(const u8* dev, u8* db, u32 chan);
void T5IOX_WriteChanReal(const u8* dev, u8* db, u32 chan, float value);
float T5IOX_ReadChanReal(const u8* dev, u8* db, u32 chan);
void T5IOX_WriteChanLint(const u8* dev, u8* db, u32 chan, i64 value);
i64 T5IOX_ReadChanLint(const u8* dev, u8* db, u32 chan);
void T5IOX_WriteChanLReal(const u8* dev, u8* db, u32 chan, double value);
double T5IOX_ReadChanLReal(const u8* dev, u8* db, u32 chan);
void T5IOX_WriteChanCString(const u8* dev, u8* db, u32 chan, const char* text);
const char* T5IOX_ReadChanCString(const u8* dev, u8* db, u32 chan);
// Length-prefixed value (first byte the length); the read answers the address
// of the stored current-length byte, null for a channel beyond the count.
void T5IOX_WriteChanBinString(const u8* dev, u8* db, u32 chan, const u8* value);
const u8* T5IOX_ReadChanBinString(const u8* dev, u8* db, u32 chan);

// Type flags of a variable index (the image's variable type list: one byte per
// index, 0x04 the 32-bit variable is a REAL, 0x08 the 64-bit one an LREAL).
u8 T5VM_TypeFlags(u8* db, u32 index);
