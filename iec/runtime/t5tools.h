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
