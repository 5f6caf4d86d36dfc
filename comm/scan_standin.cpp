#include "comm/scan.h"

// STAND-IN: PMGR_Start, PMGR_Stop, PMGR_Scan (serial protocol manager) and
// Etn_UpdateStatus (end-of-scan Ethernet status) come with the protocols.
void PMGR_Start() {}
void PMGR_Stop() {}
void PMGR_Scan() {}
void Etn_UpdateStatus() {}
