// File and folder names configured in the screen program's string block, as
// the byte strings the card and player paths take.
#pragma once
#include "core/types.h"

// Copies the name starting at `source` (its first character, in the program's
// text form: bytes, or 16-bit characters when PGM_UnicodePresent) into `dest`
// as bytes, '/' turned into '\'. Stops at a character below 4 or after `max`
// characters; `dest` holds max + 1 bytes and is always ended by 0. A 16-bit
// character above 255 becomes '_'. Returns the characters copied.
// STAND-IN: the trend services bring the shared `ConvertName` of this signature.
u32 ConvertName(char* dest, const void* source, u32 max);
