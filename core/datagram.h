// Datagram windows: up to 64 lists of scattered register words that the
// programming software defines once and then reads or writes with one command.
#pragma once
#include "core/types.h"

constexpr u32 DG_WINDOWS = 64, DG_WORDS = 30;

struct DgDef {
  u8 inUse;
  u8 timeout;  // ageing periods without access before deletion; 0 never
  u8 age;
  u8 count;
  u16 key;
  u32 addresses[DG_WORDS];  // word addresses (bit address = word address x 16)
};
extern DgDef DgDefTable[DG_WINDOWS];

u8 Datagram_Create(u8 timeout, u16 key, const u16* values, u32 n);
u8 Datagram_Delete(u8 entry, u16 key);
u8 Datagram_Read(u8 entry, u16 key, u16* out);
u8 Datagram_Write(u8 entry, u16 key, const u16* values, u32 n);
void Datagram_Check();
