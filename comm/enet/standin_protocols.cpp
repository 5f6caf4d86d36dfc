// Protocols of the Ethernet step that are not built yet. Each keeps its final
// name and signature and reports no connection.
#include "comm/enet/enet.h"

// STAND-IN: WiFi_Init(WifiControl*), WiFi_Scan(): Wi-Fi station and access point (never configured here) (issue 40).
WifiControl wifiCntFlw{};
void WiFi_Init(WifiControl* w) { *w = WifiControl{}; }
void WiFi_Scan() {}
