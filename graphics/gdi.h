// Graphics device interface: device contexts and drawing.
#pragma once
#include "core/types.h"

struct GDI_DC;

// STAND-IN: the full GDI_DC record, its drivers and drawing come with the graphics core.
i32 GDI_Init();
GDI_DC* GDI_GetDisplayDC();
GDI_DC* GDI_CreateDC(i32 kind, i32 layer);
void GDI_SetClipRect(GDI_DC* dc, i16 x1, i16 y1, i16 x2, i16 y2);
void GDI_SetPen(GDI_DC* dc, i32 style, i32 width, i16 colour);
void GDI_SetFillColor(GDI_DC* dc, i16 colour);
void GDI_SetTextColor(GDI_DC* dc, i16 colour);
i32 GDI_SelectFont(GDI_DC* dc, i32 number, i32* width, i32* height);
i32 GDI_SetTextAlign(GDI_DC* dc, i32 mode);
void GDI_Rectangle(GDI_DC* dc, i16 x1, i16 y1, i16 x2, i16 y2);
i32 GDI_TextOut(GDI_DC* dc, i16 x, i16 y, const char* text);

extern u16 scr_wdt;
extern u16 scr_hgt;
