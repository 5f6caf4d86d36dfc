// NULL: the empty class of the unused class ids; it keeps no instance.
#include "hmi/classes.h"

u16 NULL_Create(const u8*, ObjInstance*) { return 0; }
void NULL_Paint(const u8*, ObjInstance*, u16) {}
u16 NULL_Signal(const u8*, ObjInstance*, u16, u32) { return 0; }
void NULL_Destroy(const u8*, ObjInstance*) {}
