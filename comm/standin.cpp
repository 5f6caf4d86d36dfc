#include "comm/enet.h"

u8* promgr_table = nullptr;

// STAND-IN: mqttStateLoop (MQTT client), PMGR_TheLoop (protocol manager),
// watchdogStModeStatus (Wi-Fi status poll).
void mqttStateLoop() {}
void PMGR_TheLoop(int) {}
void watchdogStModeStatus() {}
