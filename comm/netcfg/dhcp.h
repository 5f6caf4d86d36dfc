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
// The checks of a received frame (IPv4, UDP to port 68, lengths, checksums); 1 when
// its message was taken into the receive area.
int Dhcp_AcceptFrame(u32 instance, const u8* frame, u32 length, bool checksumPending);
// A message put into the receive area and its options read (fuzzing).
void Dhcp_TakeMessage(u32 instance, const u8* msg, u32 length);
void procOfferAckPacket(u32 instance);
// 0 ticks restarts the stamp; 1 once `ticks` (100 us) have passed since it.
int dhcpTimer(u32* stamp, u32 ticks);

// Test hooks: the tick source (FPGA_GetFrt by default), the offered record
// (server, address, mask, router, DNS 1, DNS 2, lease, T1, T2) and the bound flag.
void Dhcp_SetTickSource(u32 (*tick)());
const u32* Dhcp_Offered(u32 instance);
u8 Dhcp_Bound(u32 instance);
