// Classes that later work builds: generic stand-in operations under the final names.
#include "hmi/classes.h"
#include "hmi/objm.h"

u16 StandIn_Create(const u8* record, ObjInstance* instance) {
  instance->rect = Obj_Rect(record);
  instance->state = OST_INACTIVE;
  return sizeof(ObjInstance);
}
void StandIn_Paint(const u8*, ObjInstance*, u16) {}
u16 StandIn_Signal(const u8* record, ObjInstance*, u16, u32) {
  // Opened as a morph over another object's record: close at once.
  const ObjCtlBlock* root = OBJM_GetRootOCB();
  return (root && root->record == record) ? OS_REFUSE : 0;
}
void StandIn_Destroy(const u8*, ObjInstance*) {}

#define STANDIN_CLASS(N)                                                                           \
  u16 N##_Create(const u8* r, ObjInstance* i) { return StandIn_Create(r, i); }                     \
  void N##_Paint(const u8* r, ObjInstance* i, u16 m) { StandIn_Paint(r, i, m); }                   \
  u16 N##_Signal(const u8* r, ObjInstance* i, u16 m, u32 a) { return StandIn_Signal(r, i, m, a); } \
  void N##_Destroy(const u8* r, ObjInstance* i) { StandIn_Destroy(r, i); }

// STAND-IN: each line below is one class's four operations
// (u16 N_Create(const u8*, ObjInstance*), void N_Paint(..., u16 mode),
// u16 N_Signal(..., u16 message, u32 argument), void N_Destroy(...)); the class's own
// file replaces its line (WIFI: issue 40; VEXIO: issue 37).
STANDIN_CLASS(VEXIO)
