// Text console on a device context: 80 x 30 cells in the system font.
#pragma once
#include "graphics/gdi.h"

void TTY_Allocate(GDI_DC* dc);
u16 TTY_SetMode(u16 mask, u16 value);
void TTY_ClrScreen();
void TTY_Scroll(i32 up);
i32 TTY_SetPos(i32 row, i32 column);
i32 TTY_GetPos(i32* row, i32* column);
i32 TTY_SetCaret(i32 style);
i32 TTY_PutChar(i32 code);
i32 TTY_Puts(const char* text);
void TTY_Service();

// Cell contents (for tests and the fatal-signal screen).
char TTY_CellChar(i32 row, i32 column);
u8 TTY_CellAttr(i32 row, i32 column);
u16 TTY_GetMode();
