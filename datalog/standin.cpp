#include "datalog/modem.h"

// STAND-IN: ModemCycle, one step of the cellular modem sequencer (issue 42).
void ModemCycle() {}
