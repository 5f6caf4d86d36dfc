// Weak stand-ins of the neighbours' operations: a module that builds one replaces it.
#include "hmi/neighbours.h"

// STAND-IN: void PMGR_LoadDynamicScanListInfo(const u8* list) of the protocol manager (issue 36).
__attribute__((weak)) void PMGR_LoadDynamicScanListInfo(const u8*) {}
