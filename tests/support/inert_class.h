// An object class that shows nothing: an invisible, inactive object that paints
// nothing; opened as a morph, its Signal closes the morph at once. For tests of
// what the object manager does around a class that cannot take part.
#pragma once
#include "hmi/classes.h"
#include "hmi/objm.h"

inline u16 Inert_Create(const u8* record, ObjInstance* instance) {
  instance->rect = Obj_Rect(record);
  instance->state = OST_INACTIVE;
  return sizeof(ObjInstance);
}
inline void Inert_Paint(const u8*, ObjInstance*, u16) {}
inline u16 Inert_Signal(const u8* record, ObjInstance*, u16, u32) {
  const ObjCtlBlock* root = OBJM_GetRootOCB();
  return (root && root->record == record) ? OS_REFUSE : 0;
}
inline void Inert_Destroy(const u8*, ObjInstance*) {}
