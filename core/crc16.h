// CRC-16 of the program blocks, the stored files and the register images
// (reflected polynomial 0xA001, start 0xFFFF, no final XOR).
#pragma once
#include <array>

#include "core/types.h"

extern const std::array<u16, 256> CrcTab;

u16 crc16(const void* data, u32 length);
// Continues a CRC from `crc` (returned unchanged for length 0).
u16 crc16_next(const void* data, u32 length, u16 crc);
