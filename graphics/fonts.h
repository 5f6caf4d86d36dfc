// Built-in font images and the downloaded font block.
#pragma once
#include "core/types.h"

// Font images generated at build time (tools/fontgen): 0..4 the fonts of those
// numbers, 5 "San Serif 40", 6 "sysFont". Each is a GDI_Font record with its glyphs.
const u8* FontGen_Data(int index);
u32 FontGen_Size(int index);

// The downloaded font block past its 8-byte stored-block header (null when the
// application has no fonts) and the application's text mode.
extern const u8* pPGM_Fonts;
extern u8 PGM_UnicodePresent;

// A font block (item 11) whose fonts, as many as the screens can name (the first 8 of
// its count), each lie whole inside it, read as plain or as 16-bit-text fonts; false,
// with `why` in words, otherwise (cut short or damaged).
bool GDI_FontBlockWhole(const u8* block, u32 len, char* why, u32 whySize);
