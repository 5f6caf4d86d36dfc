#include "core/services.h"

// STAND-IN: FxpMain (file transfer host), CFM_Open / CFM_TheLoop (card manager).
// Each moves to its own module when built.
void FxpMain(int) {}
void CFM_Open() {}
void CFM_TheLoop() {}
