#include "comm/enet.h"

u8* promgr_table = nullptr;

// STAND-IN: PMGR_TheLoop (protocol manager,
// issue 36), watchdogStModeStatus (Wi-Fi status poll, issue 40).
void PMGR_TheLoop(int) {}
void watchdogStModeStatus() {}
