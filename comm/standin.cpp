#include "comm/enet.h"

u8* promgr_table = nullptr;

// STAND-IN: mqttStateLoop (MQTT client, issue 40), PMGR_TheLoop (protocol manager,
// issue 36), watchdogStModeStatus (Wi-Fi status poll, issue 40).
void mqttStateLoop() {}
void PMGR_TheLoop(int) {}
void watchdogStModeStatus() {}
