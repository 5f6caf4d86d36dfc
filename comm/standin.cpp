#include "comm/enet.h"

// STAND-IN: mqttStateLoop (MQTT client, issue 40), watchdogStModeStatus (Wi-Fi status
// poll, issue 40).
void mqttStateLoop() {}
void watchdogStModeStatus() {}
