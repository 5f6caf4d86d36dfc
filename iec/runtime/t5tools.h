// Variable access tools: (data class, index) to an address in the VM database,
// the CRC-16 of the runtime's protocols, AS-i binding over empty driver hooks.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

u8* T5Tools_GetAnyParam(u8* db, u32 cls, u32 index, u8* locked, u32* size);
u8* T5Tools_GetAnyArray(u8* db, u32 cls, u32 index);
u8* T5Tools_GetD8Array(u8* db, u32 index);
u8* T5Tools_GetD16Array(u8* db, u32 index);
u8* T5Tools_GetD32Array(u8* db, u32 index);
u8* T5Tools_GetD64Array(u8* db, u32 index);
u8* T5Tools_GetTimeArray(u8* db, u32 index);
u8* T5Tools_GetStringArray(u8* db, u32 index, u32* inCT);
u8* T5Tools_GetCTParam(u8* db, u32 index);
u16 T5Tools_Crc16(const u8* bytes, u32 length);

// AS-i binding (database section 31) over the driver hooks below. The image's
// configuration: u16 masters, u16 variables, 8 configuration words, one 24-byte
// entry per master, then one entry per variable: u8 master (1..n), u8 slave
// address, u8 flags (0x02 output, 0x04 peripheral bit, 0x08 status bit, 0x10
// inverted, 0x80 the variable lives in the CT segment at the u32 offset that
// follows the entry), u8 bit (digital: 0-3, 4 the whole nibble; peripheral: image
// 1, 2, 4, 8 or 16), u16 data class (0x80: an external variable), u16 index.
u32 T5VMAsi_GetSizing(const T5CodeImage& c);
u32 T5VMAsi_GetSizingOf(const u8* config, u32 size);
u32 T5VMAsi_Open(const u8* config, u32 size, u8* rec, u8* db);
// Opens the binding of the image's configuration into section 31.
u32 T5VMAsi_OpenImage(const T5CodeImage& c, u8* db);
u32 T5VMAsi_CanHotStart(const u8* config, u32 size, const u8* rec);
u32 T5VMAsi_HotStart(const u8* config, u32 size, u8* rec, u8* db);
// The same for the configuration of an image, on the database's AS-i section.
u32 T5VMAsi_CanHotStartImage(const T5CodeImage& c, u8* db);
u32 T5VMAsi_HotStartImage(const T5CodeImage& c, u8* db);
void T5VMAsi_Exchange(u8* rec, u8* db);
void T5VMAsi_Close(u8* rec, u8* db);
void T5VMAsi_GetMasterProfiles(const u8* rec, u32 master, u8 out[256]);

// The board's I/O layer: empty on this board.
u32 T5Ios_GetMemorySizing(const T5CodeImage& c);
u32 T5Ios_Open(u8* db);
u32 T5Ios_CanHotRestart(u8* db);
void T5Ios_Exchange(u8* db);
u32 T5Ios_HotRestart(u8* db);
void T5Ios_Close(u8* db);

// AS-i driver hooks: empty on this board.
u32 T5Asi_Init(u8* rec);
u32 T5Asi_IsHWOpen(u8* rec);
void T5Asi_Exchange(u8* rec);
void T5Asi_Exit(u8* rec);
void T5Asi_ReadConfig(u8* rec);
void T5Asi_ApplyConfig(u8* rec);
u32 T5Asi_ReadPP(u8* rec, u32 master, u32 slave);
u32 T5Asi_WritePP(u8* rec, u32 master, u32 slave, u32 value);
u32 T5Asi_SendParameter(u8* rec, u32 master, u32 slave, u32 value);
u32 T5Asi_ReadPI(u8* rec, u32 master, u32 slave);
u32 T5Asi_StorePI(u8* rec, u32 master);
