// Virtual serial ports over Ethernet: a protocol driver written for a serial line
// talks to a device over one TCP client connection or one UDP association per
// port number, with the serial operations' names and results.
#pragma once
#include "core/types.h"
#include "platform/nx_api.h"

constexpr u32 VC_INTERFACES = 4, VC_CONNS = 96;
constexpr u32 VC_TCP_SEGMENT = 1460, VC_UDP_DATAGRAM = 512;
// A TCP peer that does not answer is tried again VC_RETRY_MS after the first attempt,
// the wait doubling with each attempt after it up to VC_RETRY_MOST_MS; a connection
// made starts it again.
constexpr u32 VC_RETRY_MS = 10000, VC_RETRY_MOST_MS = 80000;
// Results of the data operations.
constexpr int VC_DOWN = 40, VC_NOT_CONNECTED = 45;

struct VcConn {
  u8 flags;  // bit 0 open, bit 1 bound, bit 2 attempt under way, bit 3 connected
  u16 peerPort, localPort;
  u16 keep[3];  // values of the open record kept with the connection
  u16 transport;  // 0 TCP, other UDP
  NX_PACKET* rx;
  NX_PACKET* tx;
  u16 rxPos, txCount;
  NX_TCP_SOCKET tcp;
  NX_UDP_SOCKET udp;
  u32 addrReg;  // bit address of the register holding the peer address, 0 fixed
  u32 peer;     // IPv4, host order
  u32 lastAttempt;  // ms
  u32 retryMs;      // the wait after the last attempt; 0: none failed since a connection
};
struct VcIface {
  NX_IP* ip;
  u8 closePending, closeStep;
  u32 closeAt, closeIdx;
  bool made;
  u32 used;  // the records from here on were never opened (none is connected)
  VcConn conn[VC_CONNS];
};
extern VcIface vc_if[VC_INTERFACES];

// Interface and connection index of a port number; false for every other number.
bool ValidVirtualPort(u32 port, u32* iface, u32* index);

u32 EtnVComm_Init(u32 iface, NX_PACKET_POOL* pool);
void EtnVComm_Scan(u32 iface);
void EtnVComm_DeInit(u32 iface);
u32 EtnVComm_Conn_Cnt(u32 iface);

// The serial operations of a virtual port (first argument the port number).
int EtnVComm_Open(int port, const void* record);
int EtnVComm_Close(int port);
int EtnVComm_Close1(int port);
u8 EtnVComm_PutTx(int port, u8 byte);
int EtnVComm_PutTxStatus(int port, u8 byte);  // the byte, or 0 / 45 as the operation's result
void EtnVComm_PutnTx(int port, const u8* data, u32 n);
int EtnVComm_PutsTx(int port, const char* text);
void EtnVComm_DoTx(int port);
void EtnVComm_FlushTx(int port);
int EtnVComm_CountTx(int port);
int EtnVComm_CheckRx(int port);
int EtnVComm_CountRx(int port);
int EtnVComm_GetRx(int port);
u32 EtnVComm_GetNRx(int port, u8* buffer, u32 count);
void EtnVComm_FlushRx(int port);
int EtnVComm_GetRts(int port);
int EtnVComm_GetDtr(int port);
int EtnVComm_InitWait(int port, u32 us, u8 flag);
int EtnVComm_WaitRx(int port, u8* byte);
int EtnVComm_IoCtl(int port, u32 code, u32* arg);

// Test hook: the millisecond clock of the connection attempts (_tx_time_get by default).
void EtnVComm_SetClock(u32 (*ms)());
