// Protocols of the Ethernet step that are not built yet. Each keeps its final
// name and signature and reports no connection.
#include "comm/enet/enet.h"

// STAND-IN: Http_Init / Http_Scan / Http_DeInit / Http_ConnCnt (u32 instance): the controller's HTTP server (issue 40).
u32 Http_Init(u32, NX_PACKET_POOL*) { return 0; }
void Http_Scan(u32) {}
void Http_DeInit(u32) {}
u32 Http_ConnCnt(u32) { return 0; }
// STAND-IN: dhcpInit(u32 instance, NX_PACKET_POOL*, u32 on, u32 number), dhcpScan(u32 on, u32 instance),
// u8 dhcpState(u32 instance), u32 getFromDhcp(u32 instance, u32 item): DHCP client (no lease yet) (issue 40).
u32 dhcpInit(u32, NX_PACKET_POOL*, u32, u32) { return 0; }
void dhcpScan(u32, u32) {}
u8 dhcpState(u32) { return 0; }
u32 getFromDhcp(u32, u32) { return 0; }
// STAND-IN: WiFi_Init(WifiControl*), WiFi_Scan(): Wi-Fi station and access point (never configured here) (issue 40).
WifiControl wifiCntFlw{};
void WiFi_Init(WifiControl* w) { *w = WifiControl{}; }
void WiFi_Scan() {}
