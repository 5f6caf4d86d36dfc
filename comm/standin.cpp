#include "comm/enet.h"

u8* promgr_table = nullptr;

// STAND-IN: void PMGR_TheLoop(int entry) (protocol manager, issue 36),
// void watchdogStModeStatus() (Wi-Fi status poll, issue 40).
void PMGR_TheLoop(int) {}
void watchdogStModeStatus() {}
