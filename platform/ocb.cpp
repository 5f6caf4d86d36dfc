#include "platform/ocb.h"

// STAND-IN: OCB_Open, OCB_Init, OCB_Update (option board) and Oem_GetSignon,
// Oem_GetModel (factory identity texts).
int OCB_Open() { return 0; }
void OCB_Init() {}
void OCB_Update() {}
void Oem_GetSignon(const char*, u16, u16) {}
void Oem_GetModel(u8*, u16, u16) {}
