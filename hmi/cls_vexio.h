// The VEXIO settings pop-up (system menu page 28): what tests and the board
// tools read of it.
#pragma once
#include "graphics/gdi.h"

enum : u8 { VEXIO_PAGE_LIST = 0, VEXIO_PAGE_DETAIL = 1, VEXIO_PAGE_CHOICE = 2, VEXIO_PAGE_KEYPAD = 3 };
// The page shown.
u8 VEXIO_Page();
// Rows of the rack list (bases configured).
u32 VEXIO_Rows();
// Status text of rack row `row` ("" past the last).
const char* VEXIO_StatusText(u32 row);
// Value text of detail row `row` (0 "NetId" .. 12) of the rack shown.
const char* VEXIO_DetailText(u32 row);
// Inclusive rectangle of soft key k (0 Enter, 1 Up, 2 Down, 3 Escape).
GDI_Rect VEXIO_KeyRect(u32 k);
// Inclusive rectangle of visible rack-list row `row` (the row under the headers).
GDI_Rect VEXIO_ListRowRect(u32 row);

// Text of a base UUID as the pop-up shows it: six 16-bit words, byte 2k low.
void Vexio_UuidText(const u8* uuid12, char out[25]);
// The 24 characters typed for a UUID as its 12 bytes; false unless all 24 are
// hexadecimal digits.
bool Vexio_UuidFromText(const char* text, u8 out[12]);
