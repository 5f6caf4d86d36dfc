#include "comm/enet.h"

u8* promgr_table = nullptr;

// STAND-IN: EnetMain (Ethernet step), mqttStateLoop (MQTT client), PMGR_TheLoop
// (protocol manager), watchdogStModeStatus (Wi-Fi status poll).
void EnetMain(u8) {}
void mqttStateLoop() {}
void PMGR_TheLoop(int) {}
void watchdogStModeStatus() {}
