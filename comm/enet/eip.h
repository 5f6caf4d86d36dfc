// EtherNet/IP adapter: encapsulation on TCP 44818, unconnected and class-3
// explicit messages, class-1 I/O on UDP 2222. The framing and the message
// handling below touch no socket and no clock of their own; the scan does.
#pragma once
#include "comm/enet/cip.h"
#include "comm/enet/enet.h"

constexpr u16 EIP_TCP_PORT = 44818, EIP_UDP_PORT = 2222;
constexpr u32 EIP_BUF = 1500;
// The smallest RPI (µs) a class-1 half may ask for; smaller ones are refused with
// (0x01, 0x0111).
constexpr u32 EIP_MIN_RPI_US = 2000;
// The produced and consumed images: configured sizes above this are refused
// when the network configuration is read.
constexpr u32 EIP_IMAGE = 256;
extern u8 EipTxData[EIP_IMAGE], EipRxData[EIP_IMAGE];
extern u32 EipSession;

// Items of the last common-packet-format parse.
struct EipCpfInfo {
  u16 count;
  u16 addressType;
  u32 connectionId, sequence;
  u16 dataType, dataLength;
  const u8* data;
  u16 socketType, socketPort;  // the last socket-address item (port host order)
  u32 socketAddress;           // host order
  u16 toSocketPort;            // of a target-to-originator item (0x8001)
  u32 toSocketAddress;
};
// Parses `n` bytes of items; false on a format error.
bool Eip_CpfParse(const u8* p, u32 n, EipCpfInfo* out);

// The head of a session's stream is no encapsulated request: a command a client
// does not send, a length beyond what the adapter takes, or a status or options
// field that is not 0. Told from the
// bytes in so far (`n` may be less than a header), so that a stray byte before a
// message is found by the message's first bytes; the session is then closed.
bool Eip_NotARequest(const u8* m, u32 n);

// One encapsulated message from `rx` (n bytes, header first) on adapter `port`,
// from originator `peer`. The reply (header included) goes to `tx` with its
// length in *txLen. Result: 0 no reply, 1 send the reply, 2 close the session.
u32 EncapMsg(u32 port, u32 peer, const u8* rx, u32 n, u8* tx, u32* txLen);
// An unconnected explicit message; result = reply length.
u32 Ucmm_Msg(u32 port, const u8* req, u32 n, u8* reply);

// Open and close of the connections a Forward Open describes (status in cfg).
u32 EipConnectionOpen(ConnCfg* cfg);
void EipConnectionClose(ConnCfg* cfg);

// 239.192.1.0 + ((host id - 1) & 0x3FF) * 32, host order.
u32 Eip_MulticastAddress(u32 address, u32 netmask);

// The status word of a port: explicit connections x 256 + I/O connection halves.
u16 Eip_Status(u32 port);
// The connection slot that holds `connection` (test and scan use), -1 none.
struct EipSlotView {
  u8 used, transport;
  u32 timeoutMs, intervalMs, remoteAddress;
  u16 remotePort;
  u8 state;
};
EipSlotView Eip_SlotView(u32 port, u32 slot);
