#include "comm/enet.h"

// STAND-IN: watchdogStModeStatus (Wi-Fi status poll, issue 40).
void watchdogStModeStatus() {}
