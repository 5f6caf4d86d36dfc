// WIFI, the Wi-Fi settings pop-up (class 35): what tests and the painter share.
#pragma once
#include "core/types.h"
#include "graphics/gdi.h"

// Signal bars for a level in dBm: 2 pixels wide, 4 apart, each 4 taller than the
// one before, standing on `bottom`.
void WIFI_PaintSignal(GDI_DC* dc, i16 x, i16 bottom, int level);
int WIFI_Bars(int level);
// What the open pop-up shows.
const char* WIFI_RowValue(u16 row);
u16 WIFI_Focus();
bool WIFI_ScanPage();
u16 WIFI_Selected();
const char* WIFI_Title();
