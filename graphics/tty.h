// Text console on a device context.
#pragma once
#include "graphics/gdi.h"

void TTY_Allocate(GDI_DC* dc);
void TTY_SetPos(i32 row, i32 column);
void TTY_Puts(const char* text);
