// What the numeric keypad and the alphanumeric keyboard share: the placement on
// the screen, key drawing helpers, the forwarding of keys to the object the
// keypad was opened over.
#pragma once
#include "hmi/cls_common.h"
#include "hmi/edit_inst.h"

// The requesting object's instance (the field layout), or null without morph.
EditInstance* Kpd_Requester();
// An object whose instance area cannot hold a field lends the keypads one:
// while `requester` is the object under the keypad, the keypads edit `field`.
// Null clears the loan.
void Kpd_LendField(const ObjInstance* requester, EditInstance* field);
// Places a w x h keypad centred on the context's screen. A screen smaller than
// the keypad keeps the keypad's top-left corner on the screen; the rest is
// clipped by the context.
GDI_Rect Kpd_Place(const GDI_DC* dc, i16 w, i16 h);
// Forwards a key to the requesting object (message 16). When its answer closes
// the keypad, the object's state bits are set back to `savedState` first.
u16 Kpd_Forward(u16 key, u16 savedState);
// Arrow symbols in the box (x, y, w, h); dir 0 up, 1 down, 2 left, 3 right.
void Kpd_Arrow(GDI_DC* dc, i16 x, i16 y, i16 w, i16 h, int dir);
// Draws `text` at (x, y) with the run [from, from + n) inverted (n 0: none).
void Kpd_HighlightText(GDI_DC* dc, i16 x, i16 y, const char* text, i32 from, i32 n, u16 ink, u16 paper);

// Enabled-key mask of the numeric keypad for a field kind (bit 31 - i enables key i).
u32 KPAD_KeyMask(u8 kind);
// The keyboard's shift state: 0 off, 1 pressed, 2 armed.
u8 ASCKPD_SftDetect();
// The title bar's text: the requesting object's title cut to what fits, else
// the fixed title (none when null). Font and colours are set by the caller.
void Kpd_DrawTitle(GDI_DC* dc, const GDI_Rect& bar, const void* title, const char* fallback);

// The keypad's silver frame and its title bar, with the title's font and colour
// selected; returns the title bar.
GDI_Rect Kpd_DrawFrame(GDI_DC* dc, const GDI_Rect& frame);
