// The built-in I/O interface as the PLC scan uses it.
#pragma once
#include "core/types.h"

// Per slot: a 28-byte record (status character, 11-character label, module
// configuration reference, counts of discrete and analog inputs and outputs).
struct IoSlot {
  char status;
  char label[11];
  u32 config;  // offset of the module's configuration entry, 0 none
  u16 dis, ais, dqs, aqs;
  u16 flags;
  u8 fitted;
  u8 spare[5];
};


extern IoSlot io_slots[3];
extern u16 IoIdentity[2];  // fitted board identity words

// Destination pointers of slot groups in the register file.
u8* IoDestIs(u32 slot);
u8* IoDestAIs(u32 slot);
u8* IoDestQs(u32 slot);
u8* IoDestAQs(u32 slot);
void IoGetIs(u8* dest, u32 slot, u16 flags, u32 bits);
void IoGetAIs(u8* dest, u32 slot, u16 flags, u32 count);
void IoPutQs(const u8* src, u32 slot, u16 flags, u32 bits);
void IoPutAQs(const u8* src, u32 slot, u16 flags, u32 count);
void IoService(u32 slot);
void IoStop();
void IoCommand(u32 command, u32 argument);
