#include "core/services.h"

// STAND-IN: Dpram_Init / Dpram_Service (dual-port mailbox), Datagram_Check
// (datagram windows), FxpMain (file transfer host), CFM_Open / CFM_TheLoop (card
// manager). Each moves to its own module when built.
void Dpram_Init() {}
void Dpram_Service() {}
void Datagram_Check() {}
void FxpMain(int) {}
void CFM_Open() {}
void CFM_TheLoop() {}
