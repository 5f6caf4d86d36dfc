// Factory identity: the sign-on text and the short model string, looked up by
// model identifier, board identifier and the OEM code of the identity record.
#pragma once
#include <array>

#include "core/types.h"

constexpr u32 OEM_BLOCKS = 6, OEM_BLOCK_SIZE = 266, OEM_ENTRIES = 11;
extern const std::array<u8, OEM_BLOCKS * OEM_BLOCK_SIZE> OemInfo;
extern u8 OemModel1st;   // start of the short model string found by the last lookup
extern u8 OemModelLen;   // its length

// Writes the sign-on text into `text` (room for 20 bytes); returns its length.
u8 Oem_GetSignon(char* text, u16 model, u16 board);
// Copies the short model string: at most 10 characters, terminated when shorter.
void Oem_GetModel(u8* dest, u16 model, u16 board);
