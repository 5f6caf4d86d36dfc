// IEC type codes of the code image and the lock-flag bits of each storage class.
#pragma once
#include "core/types.h"

enum : u16 {
  T5C_BOOL = 1, T5C_DINT = 2, T5C_REAL = 3, T5C_TIME = 4, T5C_STRING = 5, T5C_SINT = 10, T5C_INT = 11,
  T5C_LINT = 12, T5C_LREAL = 13, T5C_USINT = 14, T5C_UINT = 15, T5C_UDINT = 16, T5C_ULINT = 17,
};

// Lock flags (database section 5): one byte per variable index, one bit per storage class.
enum : u8 {
  T5LOCK_8 = 0x01, T5LOCK_16 = 0x02, T5LOCK_32 = 0x04, T5LOCK_64 = 0x08, T5LOCK_TIME = 0x10,
  T5LOCK_STRING = 0x20, T5LOCK_ADDR = 0x80,
};
