// What the built-in system dialogs share (backup/restore, clone, media
// directory): their sizes by screen width, the raised frame with its title bar
// and the 3-D push buttons.
#pragma once
#include "hmi/cls_common.h"

// The rectangle (l, t)-(r, b).
inline GDI_Rect SysDlg_Rect(i32 l, i32 t, i32 r, i32 b) {
  return {static_cast<i16>(l), static_cast<i16>(t), static_cast<i16>(r), static_cast<i16>(b)};
}

// Dialog and button sizes of the backup/restore dialog and its relatives.
struct SysDlgSizes {
  i16 OBJECT_WIDTH, OBJECT_HEIGHT;
  i16 BUTTON_WID, BUTTON_HGT;
  i16 BUTTON_VOFF, BUTTON_HOFF;
};
// The sizes for a screen width; above 1920 pixels the last ones chosen stay.
SysDlgSizes SysDlg_Sizes(i32 screenWidth);

// A w x h rectangle (inclusive) centred on the screen.
GDI_Rect SysDlg_Centred(i32 w, i32 h);

// The silver panel with a raised (or, pressed, sunken) light and dark edge
// and a black outline, in the drawing rectangle `d` (exclusive right and bottom).
void SysDlg_Panel(GDI_DC* dc, const GDI_Rect& d, bool pressed = false);
// The raised 0xC638 frame of `r` (inclusive) with a title bar of height 35
// (inset 4) in `bar`, its title centred in 0xFFDF; returns the title bar.
GDI_Rect SysDlg_Frame(GDI_DC* dc, const GDI_Rect& r, u16 bar, const char* title);
// A 3-D push button (inclusive rectangle) with a one- or two-line label in
// font 32: state 0 disabled (grey text), 1 up, 2 pressed.
void SysDlg_Button(GDI_DC* dc, const GDI_Rect& r, const char* label, int state = 1);
// A push button (inclusive rectangle) edged in the silver's own 3-D shades,
// its label centred in black in font 32 (touch calibration, event dialog).
void SysDlg_ShadedButton(GDI_DC* dc, const GDI_Rect& r, const char* label);
// Fills the inclusive rectangle without an outline.
void SysDlg_Fill(GDI_DC* dc, const GDI_Rect& r, u16 colour);
