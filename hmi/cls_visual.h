// What TEXT, SHAPE and LOGIN share: a current colour, a control register that can
// hide, flash and recolour the object, and the scan of it.
#pragma once
#include "hmi/cls_common.h"

struct RCB;

struct VisualState {
  u16 colour;       // current text / pen / fill colour
  RCB* ctl;         // control register, null when none
  u16 gradStart, gradEnd;
  i16 gradMode;
  u8 hasGradient;
  u8 flash;         // flash phase last seen, 0 while not flashing
  u8 shown;
};

struct VisualInstance {
  ObjInstance head;
  VisualState v;
};

// Record layout of TEXT and SHAPE (LOGIN shares the fill at 18 and its gradient block).
constexpr u32 VIS_FILL = 18, VIS_COLOUR = 20, VIS_ALT = 32, VIS_DEFAULT_SIZE = 32;

// Sets up the state from the record: rectangle, visibility, gradient, control
// register; `colour` is the starting current colour.
void Visual_Init(const u8* rec, ObjInstance* head, VisualState* v, u16 colour);
// The periodic scan (message 64). `baseColour` is the colour used when no
// alternative colour is chosen; the four alternative colours lie at `altAt`.
u16 Visual_Update(const u8* rec, ObjInstance* head, VisualState* v, u32 arg, u16 baseColour, u32 altAt);
// The fill of the record: true and a gradient set up in the context when the
// record carries one, else the plain fill colour is set.
bool Visual_Fill(GDI_DC* dc, const u8* rec, const VisualState* v);

// TEXT and SHAPE.
u16 Visual_Create(const u8* rec, VisualInstance* in, u16 colour);
u16 Visual_Scan(const u8* rec, VisualInstance* in, u32 arg, u16 baseColour);
bool Visual_SetFill(GDI_DC* dc, const u8* rec, const VisualInstance* in);
inline bool Visual_Transparent(const u8* rec) {
  return !Obj_HasGradient(rec) && static_cast<i16>(LE_Get16(rec + VIS_FILL)) == -1;
}
