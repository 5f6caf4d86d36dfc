// Retained variables carried over a new retain configuration (download item 34):
// values of variables that keep their name move to their new place, the others
// are cleared. A configuration is the retain block behind its 8-byte header:
// u16 count at 2, keep bit (bit 0) at 12, 12-byte records from 68
// {u32 name offset, u32 register reference, u32 size in bits (bits 0-19)}.
#pragma once
#include "core/types.h"

constexpr u32 RETAIN_REC_FIRST = 68, RETAIN_REC_SIZE = 12;
constexpr u32 RETAIN_NAME_MAX = 255;                  // characters of a variable name
constexpr u32 RETAIN_TOTAL_BITS_MAX = 64u * 1024 * 1024;  // bits of all variables together

extern u8 copy_retain_tbl[];  // the configuration before the download, with its header

// Keeps the register file and the configuration block as they were before a download.
void CopyToRamRetain(const u8* regs, const u8* cfgBlock, u8* regsCopy, u8* cfgCopy);
// A downloaded configuration of `size` bytes is sound: its records lie inside it, each
// name ends inside it within RETAIN_NAME_MAX characters, and the variables together
// hold at most RETAIN_TOTAL_BITS_MAX bits. `why` gets the reason of a refusal.
bool RetainConfig_Check(const u8* cfg, u32 size, char* why, u32 whySize);
// 1 when every variable of the configuration was cleared (keep bit 0); 0 to keep values.
int RetainVariableCheck(u8* cfg);
// Carries values by name from the old configuration (and the saved registers) to the new.
void CheckRetainVariableNameMatch(u8* newCfg, u8* oldCfg, u32 newSize, u32 oldSize);
void ResetVariablesToZero();
void ResetVariable(const u8* rec);
void UpdatePLCReg(const u8* newRec, const u8* oldRec);
