// BOOTP server of an IP instance: fixed addresses for up to 16 devices known by
// their MAC address (the Ethernet I/O modules), UDP 67 to 68.
#pragma once
#include "comm/enet/enet.h"

constexpr u16 BOOTP_SERVER_PORT = 67, BOOTP_CLIENT_PORT = 68;
constexpr u32 BOOTP_SIZE = 300, BOOTP_ENTRIES = 16;

u32 BootPInit(u32 inst, NX_PACKET_POOL* pool);
// Stores entry `index` (1..16, at most one past the count; the count becomes
// index). 1 stored, 0 refused.
u32 BootPConfig(const u8* mac, u32 ip, u32 index, u32 inst);
void BootPScan(u32 inst);
// The reply to one request (n bytes) into `out` (BOOTP_SIZE bytes); the address
// it goes to in *to. False when the request gets no answer.
bool BootP_Reply(u32 inst, const u8* req, u32 n, u8* out, u32* to);
u32 BootP_Count(u32 inst);
