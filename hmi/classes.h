// The operations of every screen-object class, reached only through oDefTbl.
#pragma once
#include "hmi/objdef.h"

// Declares the four operations of one class by pasting its name in front: TEXT gives TEXT_Create,
// TEXT_Paint, TEXT_Signal and TEXT_Destroy. The semicolons are inside the macro, so its uses carry
// none.
#define OBJ_CLASS_OPS(N)                                                         \
  u16 N##_Create(const u8* record, ObjInstance* instance);                       \
  void N##_Paint(const u8* record, ObjInstance* instance, u16 mode);             \
  u16 N##_Signal(const u8* record, ObjInstance* instance, u16 message, u32 argument); \
  void N##_Destroy(const u8* record, ObjInstance* instance);

// An operand of ## is not macro-expanded first, which is why NULL can stand in this list and
// yields NULL_Create even where NULL is defined as a macro.
OBJ_CLASS_OPS(SHAPE)
OBJ_CLASS_OPS(TEXT)
OBJ_CLASS_OPS(EDIT)
OBJ_CLASS_OPS(MENU)
OBJ_CLASS_OPS(BAR)
OBJ_CLASS_OPS(PAGE)
OBJ_CLASS_OPS(SWTCH)
OBJ_CLASS_OPS(LITE)
OBJ_CLASS_OPS(BMP)
OBJ_CLASS_OPS(METER)
OBJ_CLASS_OPS(GRAPH)
OBJ_CLASS_OPS(SELCT)
OBJ_CLASS_OPS(FAULT)
OBJ_CLASS_OPS(KPAD)
OBJ_CLASS_OPS(SLIDE)
OBJ_CLASS_OPS(NOTE)
OBJ_CLASS_OPS(ALOG)
OBJ_CLASS_OPS(ALM)
OBJ_CLASS_OPS(DIALOG)
OBJ_CLASS_OPS(CALTCH)
OBJ_CLASS_OPS(CFD)
OBJ_CLASS_OPS(CF)
OBJ_CLASS_OPS(NULL)
OBJ_CLASS_OPS(ROT)
OBJ_CLASS_OPS(BkRstr)
OBJ_CLASS_OPS(Clone)
OBJ_CLASS_OPS(RSPop)
OBJ_CLASS_OPS(ASCKPD)
OBJ_CLASS_OPS(BOOT)
OBJ_CLASS_OPS(TRDPop)
OBJ_CLASS_OPS(VIDPS)
OBJ_CLASS_OPS(LOGIN)
OBJ_CLASS_OPS(WIFI)
OBJ_CLASS_OPS(VEXIO)

#undef OBJ_CLASS_OPS

