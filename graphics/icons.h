// System icons drawn from lines, ellipses and polygons so they scale to any button.
#pragma once
#include "graphics/gdi.h"

// The rectangle comes as two words: left | top << 16 and right | bottom << 16.
void Draw_startIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_stopIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_homeIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_alarmIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_trendsIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_printIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_MaintenanceIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_helpIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_nextIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_previousIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_arrowleftIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);
void Draw_arrowrightIcon(GDI_DC* dc, u32 leftTop, u32 rightBottom);

constexpr u32 IconWord(i16 x, i16 y) { return static_cast<u16>(x) | static_cast<u32>(static_cast<u16>(y)) << 16; }
