// What TEXT and SHAPE share: an instance with a current colour, a control
// register that can hide, flash and recolour the object, and the scan of it.
#pragma once
#include "hmi/cls_common.h"

struct RCB;

struct VisualInstance {
  ObjInstance head;
  u16 colour;       // current text / pen / fill colour
  RCB* ctl;         // control register, null when none
  u16 gradStart, gradEnd;
  i16 gradMode;
  u8 hasGradient;
  u8 flash;         // flash phase last seen, 0 while not flashing
  u8 shown;
};

// Record layout of both classes.
constexpr u32 VIS_FILL = 18, VIS_COLOUR = 20, VIS_ALT = 32, VIS_DEFAULT_SIZE = 32;

// Creates the common part; `colour` is the starting current colour.
u16 Visual_Create(const u8* rec, VisualInstance* in, u16 colour);
// The periodic scan (message 64). `baseColour` is the colour used when no
// alternative colour is chosen.
u16 Visual_Scan(const u8* rec, VisualInstance* in, u32 arg, u16 baseColour);
// The fill of the record: true and a gradient set up in the context when the
// record carries one, else the plain fill colour is set.
bool Visual_SetFill(GDI_DC* dc, const u8* rec, const VisualInstance* in);
inline bool Visual_Transparent(const u8* rec) {
  return !Obj_HasGradient(rec) && static_cast<i16>(LE_Get16(rec + VIS_FILL)) == -1;
}
