// The Ethernet step's shared state and the protocol entry points it drives.
#pragma once
#include <cstring>

#include "platform/connhold.h"
#include "platform/nx_api.h"

constexpr u32 ENET_INSTANCES = 4;
extern NX_IP Enet_IpInstance[ENET_INSTANCES];
extern NX_PACKET_POOL EnetPacketPoolCtrl;
extern u32 EnetPortScan;
extern u32 EnetIpAddress[ENET_INSTANCES], EnetNetMask[ENET_INSTANCES], EnetGateway[ENET_INSTANCES],
    EnetDns[ENET_INSTANCES];
extern u8 Enet_LinkUp[ENET_INSTANCES];

i16 Protocols_Init(i32 instance);
void Protocols_DeInit(i32 instance);
void EnetGetIpAddress(u32 instance);

// The port a server binds for a configured port: on the development host the
// environment's CONTROLLER_PORT_OFFSET is added, so that a user without the
// right to bind ports below 1024 reaches the servers (502 + offset, ...).
u16 Enet_HostPort(u16 port);
// Test hook: the millisecond clock the protocols read (_tx_time_get by default).
void Enet_SetClock(u32 (*ms)());
u32 Enet_Now();
// A TCP connection's received bytes not yet taken as whole messages: a message
// may come in any number of segments, and several in one.
template <u32 N>
struct EnetRxStream {
  u8 buf[N];
  u32 len;
};
// Appends received bytes; false (nothing appended) when they do not fit.
template <u32 N>
bool EnetStream_Append(EnetRxStream<N>& s, const u8* data, u32 n) {
  if (n > N - s.len) return false;
  if (n) std::memcpy(s.buf + s.len, data, n);  // no bytes may come with no buffer
  s.len += n;
  return true;
}
// Drops the first `n` bytes (a message taken).
template <u32 N>
void EnetStream_Consume(EnetRxStream<N>& s, u32 n) {
  if (n >= s.len) {
    s.len = 0;
    return;
  }
  std::memmove(s.buf, s.buf + n, s.len - n);
  s.len -= n;
}
// What became of an answer: queued, to try again (no packet free now), or
// refused by the connection: its send queue (the kernel's send buffer and the
// part the last send left) is full because its client does not take its
// answers, or the connection failed. Then the server closes the connection, so
// a client that does not read costs its own connection, never the port.
enum class EnetSent : u8 { Yes, Later, Refused };
// Sends `n` bytes on a TCP connection in segments of at most `segment` bytes.
EnetSent Enet_TcpSend(NX_TCP_SOCKET* s, NX_PACKET_POOL* pool, const u8* data, u32 n, u32 segment);
// Writes a command line to the master shell script's pipe (with its terminating
// zero byte when `withZero`); nothing without the script.
void Enet_MasterWrite(const char* line, bool withZero);

// Modbus TCP/UDP server.
u32 Modbus_Init(u32 instance, NX_PACKET_POOL* pool);
void Modbus_Scan(u32 instance);
void Modbus_Stop(u32 instance);
void Modbus_DeInit(u32 instance);
u32 Modbus_Conn_Cnt(u32 instance);
// The connections a TCP server's records hold, its spare records' too (what its
// Conn_Cnt counts is at most what it serves at once).
u32 Modbus_Records(u32 instance);
u32 ModbusMapToken(u32 function, u32 address, u32 quantity);
// The IEC map of `port`: the variable location of the request's first element, 0
// when the function has no table, the request leaves the table or the table's base
// variable has a width the function cannot take. Sets GravlinIndx to the table.
u32 T5_ModbusMap(u32 function, u32 port, u32 address, u32 quantity);
extern u32 GravlinIndx;
// Handles one request frame (MBAP header first); writes the answer into `out`
// and returns its length, 0 when there is none now (a read is answered by the
// next poll: then *pendingRead is set with the mapped range).
struct ModbusPending {
  u32 address, bits;
  u16 transaction;
  u8 pending, function, unit;
};
u32 Modbus_Handle(u32 instance, const u8* req, u32 n, u8* out, ModbusPending* pend);
u32 Modbus_BuildRead(const ModbusPending& p, u8* out);
// A TCP connection's received bytes: frames are cut from the head by the MBAP
// length field; a partial frame stays until the rest arrives. Room for the
// largest request behind one whole receive.
constexpr u32 MODBUS_ADU_MAX = 260;
using ModbusRxStream = EnetRxStream<MODBUS_ADU_MAX + 1500>;
// Appends received bytes; false (nothing appended) when they do not fit.
bool ModbusStream_Append(ModbusRxStream& s, const u8* data, u32 n);
// Size of the complete frame at the head; 0 while it is incomplete; -1 when the
// head cannot start a frame (a length field beyond the largest request), after
// which the stream cannot be followed.
int ModbusStream_Frame(const ModbusRxStream& s);
void ModbusStream_Consume(ModbusRxStream& s, u32 n);
// Restart of the Modbus TCP server after the option Ethernet board was reconfigured
// (enable 0: set up afresh on its next scan).
void Modbus_TcpRestart(u32 enable, u32 mode);

// Zelan-over-TCP programming link.
u32 Zelan_Init(u32 instance, NX_PACKET_POOL* pool);
void Zelan_Scan(u32 instance);
void Zelan_DeInit(u32 instance);
u32 Zelan_ConnCnt(u32 instance);
u32 Zelan_Records(u32 instance);

// The other protocols of the Ethernet step: ping, EGD, SRTP, HTTP, EtherNet/IP, virtual
// serial ports, ASCII over TCP, Ethernet I/O and the e-mail client (each in its own file).
u32 Ping_Init(u32 instance, NX_PACKET_POOL* pool);
u32 Ping_Scan(u32 target, u32 timeout, u32 instance);
u32 Egd_Init(u32 instance, NX_PACKET_POOL* pool);
void Egd_Scan(u32 instance);
void Egd_DeInit(u32 instance);
void Egd_Config(u32 instance);
u32 Egd_ConnCnt(u32 instance);
u32 Srtp_Init(u32 instance, NX_PACKET_POOL* pool);
void Srtp_Scan(u32 instance);
void Srtp_DeInit(u32 instance);
u32 Srtp_Conn_Cnt(u32 instance);
u32 Srtp_Records(u32 instance);
u32 Http_Init(u32 instance, NX_PACKET_POOL* pool);
void Http_Scan(u32 instance);
void Http_DeInit(u32 instance);
u32 Http_ConnCnt(u32 instance);
u32 Eip_Init(u32 instance, NX_PACKET_POOL* pool);
void Eip_Scan(u32 instance);
void Eip_DeInit(u32 instance);
u32 Eip_Conn_Cnt(u32 instance);
u32 Eip_Records(u32 instance);
u32 EtnVComm_Init(u32 instance, NX_PACKET_POOL* pool);
void EtnVComm_Scan(u32 instance);
void EtnVComm_DeInit(u32 instance);
u32 EtnVComm_Conn_Cnt(u32 instance);
u32 Ascii_Init(u32 instance, NX_PACKET_POOL* pool);
void Ascii_Scan(u32 instance);
void Ascii_DeInit(u32 instance);
u32 Ascii_cnn_cnt(u32 instance);
u32 EtnIo_Init(u32 instance, NX_PACKET_POOL* pool);
void EtnIo_Scan(u32 instance);
void EtnIo_DeInit(u32 instance);
u32 EtnIo_Conn_Cnt(u32 instance);
u32 EtnEmailInit(u32 instance, NX_PACKET_POOL* pool);
u32 EtnEmailConnCnt();
u32 EtnEmailDiscnt(u32 instance);
u32 dhcpInit(u32 instance, NX_PACKET_POOL* pool, u32 on, u32 number);
void dhcpScan(u32 on, u32 instance);
u8 dhcpState(u32 instance);
u32 getFromDhcp(u32 instance, u32 item);
#include "comm/netcfg/wifi.h"
#include "web/tovia.h"
