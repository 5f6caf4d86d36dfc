// Helpers the screen classes share: bounded reads of an object record, the
// program's texts and fixed texts of the firmware, and the neighbours' calls
// the classes make.
#pragma once
#include <cstdint>

#include "core/types.h"
#include "graphics/gdi.h"
#include "hmi/objdef.h"

// Bytes of the record a class may read (its own length or its class's default
// size, whichever is larger; the manager hands out only records that hold them).
inline u32 Cls_RecLength(const u8* rec) { return Obj_RecordSpan(rec); }
// Fields read only inside the record's length; outside they read as 0.
u8 Cls_Rec8(const u8* rec, u32 length, u32 offset);
u16 Cls_Rec16(const u8* rec, u32 length, u32 offset);
// The same rectangle with exclusive right and bottom, for drawing.
GDI_Rect Cls_DrawRect(const GDI_Rect& inclusive);
// Inclusive point test.
inline bool Cls_PtIn(const GDI_Rect& r, i32 x, i32 y) {
  return r.left <= x && x <= r.right && r.top <= y && y <= r.bottom;
}

// The text whose first character is `offset` bytes into the current string set:
// a line count in front (a byte, or a word in 16-bit text mode), then the lines,
// each ended by a code below 4. Returns the first character, or null when the
// text does not lie whole inside its set.
const void* Cls_ProgramText(u32 offset);
// Draws a fixed byte text (lines separated by code 1) in `r` (exclusive) with
// the alignment flags, the context's font, the colour and no background.
void Cls_DrawText(GDI_DC* dc, const char* text, u16 colour, i32 align, const GDI_Rect& r);

// Touch argument halves.
inline i16 Cls_ArgX(u32 arg) { return static_cast<i16>(arg >> 16); }
inline i16 Cls_ArgY(u32 arg) { return static_cast<i16>(arg & 0xFFFF); }

// Non-zero on a grey-scale display.
extern u8 SYS_fGrayScale;
// Address of the last exception (the reset dialog names it).
extern uintptr_t SYS_ExcpAddr;
// The user manager: whether the logged-in user holds `level` (1 / 0), and the
// restart of the inactivity time-out on an accepted touch.
u8 UserGotAccess(u8 level);
void USRMGR_resetTimeout();
// A touch on the object by the logged-in user: with the access level it
// restarts the inactivity time-out and returns true; without, the refusal beep.
bool Cls_TouchGranted(const u8* rec);
