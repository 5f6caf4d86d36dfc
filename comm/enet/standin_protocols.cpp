// Protocols of the Ethernet step that are not built yet. Each keeps its final
// name and signature and reports no connection.
#include "comm/enet/enet.h"

// STAND-IN: u32 Ping_Init(u32 instance, NX_PACKET_POOL*), u32 Ping_Scan(u32 target, u32 timeout, u32 instance): ping client (issue 39).
u32 Ping_Init(u32, NX_PACKET_POOL*) { return 0; }
u32 Ping_Scan(u32, u32, u32) { return 0; }
// STAND-IN: Egd_Init / Egd_Scan / Egd_DeInit / Egd_Config / Egd_ConnCnt (u32 instance): EGD producer and consumer (issue 39).
u32 Egd_Init(u32, NX_PACKET_POOL*) { return 0; }
void Egd_Scan(u32) {}
void Egd_DeInit(u32) {}
void Egd_Config(u32) {}
u32 Egd_ConnCnt(u32) { return 0; }
// STAND-IN: Srtp_Init / Srtp_Scan / Srtp_DeInit / Srtp_Conn_Cnt (u32 instance): SRTP server (issue 39).
u32 Srtp_Init(u32, NX_PACKET_POOL*) { return 0; }
void Srtp_Scan(u32) {}
void Srtp_DeInit(u32) {}
u32 Srtp_Conn_Cnt(u32) { return 0; }
// STAND-IN: Eip_Init / Eip_Scan / Eip_DeInit / Eip_Conn_Cnt (u32 instance): EtherNet/IP adapter (issue 39).
u32 Eip_Init(u32, NX_PACKET_POOL*) { return 0; }
void Eip_Scan(u32) {}
void Eip_DeInit(u32) {}
u32 Eip_Conn_Cnt(u32) { return 0; }
// STAND-IN: EtnVComm_Init / EtnVComm_Scan / EtnVComm_DeInit / EtnVComm_Conn_Cnt (u32 instance): virtual serial ports (issue 36).
u32 EtnVComm_Init(u32, NX_PACKET_POOL*) { return 0; }
void EtnVComm_Scan(u32) {}
void EtnVComm_DeInit(u32) {}
u32 EtnVComm_Conn_Cnt(u32) { return 0; }
// STAND-IN: Ascii_Init / Ascii_Scan / Ascii_DeInit / Ascii_cnn_cnt (u32 instance): ASCII over TCP (issue 39).
u32 Ascii_Init(u32, NX_PACKET_POOL*) { return 0; }
void Ascii_Scan(u32) {}
void Ascii_DeInit(u32) {}
u32 Ascii_cnn_cnt(u32) { return 0; }
// STAND-IN: EtnIo_Init / EtnIo_Scan / EtnIo_DeInit / EtnIo_Conn_Cnt (u32 instance): Ethernet I/O client and BOOTP server (issue 39).
u32 EtnIo_Init(u32, NX_PACKET_POOL*) { return 0; }
void EtnIo_Scan(u32) {}
void EtnIo_DeInit(u32) {}
u32 EtnIo_Conn_Cnt(u32) { return 0; }
// STAND-IN: u32 EtnEmailInit(u32 instance, NX_PACKET_POOL*), u32 EtnEmailConnCnt(), u32 EtnEmailDiscnt(u32):
// the e-mail client of data logging and messaging (its EtnEmailScan is there already) (issue 42).
u32 EtnEmailInit(u32, NX_PACKET_POOL*) { return 0; }
u32 EtnEmailConnCnt() { return 0; }
u32 EtnEmailDiscnt(u32) { return 1; }
// STAND-IN: WiFi_Init(WifiControl*), WiFi_Scan(): Wi-Fi station and access point (never configured here) (issue 40).
WifiControl wifiCntFlw{};
void WiFi_Init(WifiControl* w) { *w = WifiControl{}; }
void WiFi_Scan() {}
