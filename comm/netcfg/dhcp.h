// The DHCP client of the wired ports (instances 0 and 1): DISCOVER, OFFER,
// REQUEST, ACK, renewal at T1, RELEASE when DHCP is turned off. The Ethernet
// step drives it (dhcpInit, dhcpScan) and reads the lease (getFromDhcp, dhcpState).
#pragma once
#include "comm/enet/enet.h"
#include "core/types.h"

// The lease item (0 address, 1 mask, 2 router, 3 first DNS server) while bound;
// the status (1 acquiring, 2 releasing, 3 renewing, 0 done) always.
u8 getFromDhcp(u32* value, u8* status, u32 item, u32 instance);
int sendUdpPacket(u32 length, u32 instance, u32 destination);
int setQryPacket(u32 instance, u32 message, u32 macInstance);
int readUdpPacket(u32 instance);
void procOfferAckPacket(u32 instance);
// 0 ticks restarts the stamp; 1 once `ticks` (100 us) have passed since it.
int dhcpTimer(u32* stamp, u32 ticks);

// Test hooks: the tick source (FPGA_GetFrt by default), the offered record
// (server, address, mask, router, DNS 1, DNS 2, lease, T1, T2) and the bound flag.
void Dhcp_SetTickSource(u32 (*tick)());
const u32* Dhcp_Offered(u32 instance);
u8 Dhcp_Bound(u32 instance);
