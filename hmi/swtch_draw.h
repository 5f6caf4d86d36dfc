// Drawing pieces shared by the button classes (page buttons now, switches
// later): the gradient block of a record, the tab marker at a side edge and the
// placement of a caption beside the picture.
#pragma once
#include "core/types.h"
#include "graphics/gdi.h"

// A record's gradient block: mode, the two band rows of the banded mode, and
// the end and start colours.
struct SwdGradient {
  i16 mode;
  u16 topBand, bottomBand;
  u16 end, start;
};
constexpr u32 SWD_GRADIENT_SIZE = 12;

// Reads the gradient block `offset` bytes from the record start; false when it
// does not lie inside the record's `length` bytes (nothing is read then).
bool SWD_ReadGradient(const u8* rec, u32 length, u32 offset, SwdGradient* out);

// Fills rectangle `r` (exclusive right and bottom) with the gradient: start
// colour as fill, end colour and mode from the block; equal colours fill
// plainly. The context's fill, end colour and mode are left as the gradient set them.
void SWD_GradientRect(GDI_DC* dc, const SwdGradient& g, const GDI_Rect& r);

// Tab side of an object: 1 when its horizontal centre lies left of half the
// context's width (the tab then sits at the left edge), else 0.
u8 SWD_TabSide(const GDI_DC* dc, const GDI_Rect& obj);
// Moves the picture's edge at the tab side 8 pixels inwards.
void SWD_TabInset(GDI_Rect* picture, u8 side);
// The tab marker: an arrow head of two lines pointing out of the tab-side edge,
// from the edge at top + h to 8 pixels inwards at top and top + 2h,
// h = min(object height, 32) / 2. Uses the context's pen.
void SWD_DrawTab(GDI_DC* dc, const GDI_Rect& obj, u8 side);

// Where a caption went.
enum : u8 { SWD_CAP_NONE = 0, SWD_CAP_TOP, SWD_CAP_BOTTOM, SWD_CAP_LEFT, SWD_CAP_RIGHT };
// How a centred caption (alignment 36) shares the object with the picture.
enum SwdCentre : u8 {
  SWD_CENTRE_SQUARE,     // picture min(width / 2, height) wide
  SWD_CENTRE_HALF,       // picture the left half, caption from the centre
  SWD_CENTRE_LEVER,      // picture min((height x 5 + 3) / 6, width / 2) wide
};
// Places a caption of program text `text` (multi-line, in the program's text
// mode) by its alignment: the caption font must be selected in `dc`. Moves the
// picture's edge and the caption rectangle's opposite edge; returns the caption
// position. An alignment outside the table leaves both rectangles alone (none).
u8 SWD_PlaceCaption(GDI_DC* dc, const void* text, u8 align, SwdCentre centre, GDI_Rect* picture, GDI_Rect* caption);

// Clips `r` to `bound` (all inclusive).
void SWD_ClipTo(GDI_Rect* r, const GDI_Rect& bound);
