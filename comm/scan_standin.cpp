#include "comm/scan.h"

// STAND-IN: PMGR_Start, PMGR_Stop, PMGR_Scan (serial protocol manager) come with
// the protocols (issue 36).
void PMGR_Start() {}
void PMGR_Stop() {}
void PMGR_Scan() {}
