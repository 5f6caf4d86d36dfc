#include "core/services.h"

// STAND-IN: FxpMain (file transfer host) moves to its own module when built.
void FxpMain(int) {}
