// 2-D pixel pipeline of the i.MX28 (boards with kernel builds from 32).
#pragma once
#include <cstdint>

#include "core/types.h"
#include "graphics/gdi.h"

void PXP_Init(u32* const frames[8], u32 frameSize);
// Composes the current page; 0 while the engine is still busy (nothing started).
i32 PXP_buf_next();
// The next composition is waited for.
void PXP_WaitUpdate();
// Keeps the rectangle (right and bottom exclusive) free for video, or stops.
void PXP_HoleRect(const GDI_Rect* rect, i32 on);
// Whether a hole is kept, and its rectangle (for the tests).
i32 PXP_HoleGet(GDI_Rect* rect);
// Marks the gradient background as in use (on != 0) or not; returns the
// background frame (32-bit pixels, rows of scr_wdt).
u32* PXP_GradientEnabled(i32 on);
u32* PXP_GradientBkndEnab(i32 on);
// Composes the screen into the capture frame (RGB565) and returns it; null
// without a gradient background (the page is read instead).
u32* PXP_Screen_Capture();
void PXP_Exit();
// Physical address of a virtual one, 0xFFFFFFFF when unknown.
u32 mem_virt2phy(const void* virt);
// One entry of a page map file (path) for an address.
u32 PagemapLookup(const char* path, uintptr_t addr, long pageSize);
