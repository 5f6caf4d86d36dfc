#include "platform/ocb.h"

// STAND-IN: OCB_Open, OCB_Init, OCB_Update (option communication board).
int OCB_Open() { return 0; }
void OCB_Init() {}
void OCB_Update() {}
