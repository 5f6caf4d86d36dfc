// Virtual serial ports: each port number is one connection record of an
// interface; bytes put into it collect in a packet that goes out as one segment or
// datagram, received packets are read back byte by byte. Every data operation
// first makes sure the connection is there (EstablishConnection): a TCP peer that
// does not answer is tried again no sooner than 10 s after the last attempt, then
// after a wait that doubles with each attempt up to 80 s, until a connection is made.
#include "comm/enet/vcomm.h"

#include <cstring>

#include "comm/enet/enet.h"
#include "comm/serial/pmgr.h"
#include "core/backoff.h"
#include "core/plc_regs.h"
#include "platform/tx_api.h"

// Turns byte-wise serial calls into TCP or UDP traffic through the records in vc_if. EtnVComm_Open
// fills a record from the driver's settings without touching the network; the data calls then go
// through EstablishConnection, which creates, binds and connects the socket as needed without
// blocking. Outgoing bytes pass through Append into one pending packet that EtnVComm_DoTx sends,
// while Receive holds one incoming packet for the read calls. EtnVComm_Close only marks the
// record, so EtnVComm_Scan must keep being called to take closed connections down. EtnVComm_Init
// has to attach the IP instance and packet pool before anything can connect.
VcIface vc_if[VC_INTERFACES];

namespace {

// One pool serves every interface: the one handed to the latest EtnVComm_Init.
NX_PACKET_POOL* g_pool = nullptr;
u32 (*g_clock)() = _tx_time_get;

// kAttempt means a TCP connect was started and its result is still open. For UDP, which has no
// handshake, kConnected only means the record is ready to send.
constexpr u8 kOpen = 1, kBound = 2, kAttempt = 4, kConnected = 8;

u32 Now() { return g_clock(); }

VcConn* Conn(int port, u32* ifaceOut = nullptr) {
  u32 iface = 0, index = 0;
  if (port < 0 || !ValidVirtualPort(static_cast<u32>(port), &iface, &index)) return nullptr;
  if (ifaceOut) *ifaceOut = iface;
  return &vc_if[iface].conn[index];
}
VcConn* OpenConn(int port, u32* iface = nullptr) {
  VcConn* c = Conn(port, iface);
  return c && (c->flags & kOpen) ? c : nullptr;
}
bool Udp(const VcConn& c) { return c.transport != 0; }

void Release(NX_PACKET*& p) {
  if (p) _nx_packet_release(p);
  p = nullptr;
}

// Leaves kOpen, kBound and a packet being filled alone, so the port stays open and a later data
// call can connect again. Unread received bytes are lost.
void Disconnect(VcConn& c) {
  if (c.tcp.fd >= 0 || c.tcp.state != NX_TCP_CLOSED) _nx_tcp_socket_disconnect(&c.tcp, NX_NO_WAIT);
  Release(c.rx);
  c.rxPos = 0;
  c.flags &= static_cast<u8>(~(kAttempt | kConnected));
}

// A connection made: the next one lost is tried again after the first wait.
void Connected(VcConn& c) {
  c.flags = static_cast<u8>((c.flags & ~kAttempt) | kConnected);
  c.retryMs = 0;
}

// The callback gets only the socket, so the owning record is found by comparing addresses.
// Clearing the flags here makes the next data call start over in EstablishConnection.
void OnDisconnect(NX_TCP_SOCKET* s) {
  for (VcIface& f : vc_if)
    for (VcConn& c : f.conn)
      if (&c.tcp == s) {
        Release(c.rx);
        c.rxPos = 0;
        c.flags &= static_cast<u8>(~(kAttempt | kConnected));
      }
}

// The driver version that chose the open record's layout: the driver whose port
// byte names this virtual port.
u32 VersionOf(u32 port) {
  for (const PmgrPort& p : pmgr_ports) {
    if (!p.loaded || !p.cfg) continue;
    const u8 b = p.cfg[1];
    // Ports below 36 belong to a driver whose byte is 0 or 3; otherwise the byte must equal the
    // port's high byte, so port 0x2105 needs 0x21.
    if (port < 36 ? (b == 0 || b == 3) : b == (port >> 8)) return p.version;
  }
  // With no matching driver the newer record layout is assumed, since EtnVComm_Open tests for 313
  // or more.
  return 313;
}

// An address of 0 and a failed read both give 0, which EstablishConnection takes as "no new peer".
u32 RegValue(u32 address, u32 bits) {
  u8 v[4] = {};
  if (!address || !PlcReg_Get(v, address, bits)) return 0;
  return bits == 16 ? LE_Get16(v) : LE_Get32(v);
}

bool MakeSockets(VcIface& f, VcConn& c) {
  // The socket's name doubles as the mark that the sockets exist; EtnVComm_DeInit, EtnVComm_Scan
  // and EtnVComm_FlushRx test it too.
  if (c.tcp.name) return true;
  if (!f.ip) return false;
  // Disconnect takes a descriptor of 0 or more as live, so "none" has to be -1.
  c.tcp.fd = -1;
  c.udp.fd = -1;
  return _nx_tcp_socket_create(f.ip, &c.tcp, "Virtual Serial Socket", 0, 1, 128, 1380, nullptr, OnDisconnect) ==
             NX_SUCCESS &&
         _nx_udp_socket_create(f.ip, &c.udp, "modbus udp client", 0, 0, 128, 5) == NX_SUCCESS;
}

// Returns 1 when data can be moved now, else 0. It never waits: a connect started in one call is
// found finished by a later one, so callers simply ask again.
int EstablishConnection(u32 iface, VcConn& c) {
  VcIface& f = vc_if[iface];
  // The peer register is read again at each call, so a changed address takes effect while the port
  // is open. TCP must drop the old connection first; clearing retryMs returns the wait to its
  // shortest.
  if (c.addrReg) {
    const u32 a = RegValue(c.addrReg, 32);
    if (a && a != c.peer) {
      if (!Udp(c)) Disconnect(c);
      c.peer = a;
      c.retryMs = 0;
      c.flags &= static_cast<u8>(~kConnected);
    }
  }
  if (!f.ip || !MakeSockets(f, c)) return 0;
  if (!(c.flags & kBound)) {
    const u32 r = Udp(c) ? _nx_udp_socket_bind(&c.udp, c.localPort, NX_NO_WAIT)
                         : _nx_tcp_client_socket_bind(&c.tcp, NX_ANY_PORT, NX_NO_WAIT);
    if (r != NX_SUCCESS && r != NX_ALREADY_BOUND) return 0;
    c.flags |= kBound;
  }
  if (c.flags & kConnected) {
    if (Udp(c) || c.tcp.state == NX_TCP_ESTABLISHED) return 1;
    // The flag outlived the TCP connection, so it is dropped and the code below decides whether a
    // new attempt is due.
    c.flags &= static_cast<u8>(~kConnected);
  }
  if ((c.flags & kAttempt) && c.tcp.state == NX_TCP_ESTABLISHED) {
    Connected(c);
    return 1;
  }
  // lastAttempt 0 means nothing was tried since the open, so the first call goes ahead at once.
  // While retryMs is 0 the shortest wait applies.
  if (c.lastAttempt && Conn_Since(Now(), c.lastAttempt) < (c.retryMs ? c.retryMs : VC_RETRY_MS)) return 0;
  // The wait has run out with the connect still unanswered: it is aborted so that the socket can
  // be used for a new one.
  if (c.flags & kAttempt) {
    if (c.tcp.state == NX_TCP_SYN_SENT) _nx_tcp_socket_disconnect(&c.tcp, NX_NO_WAIT);
    c.flags &= static_cast<u8>(~kAttempt);
  }
  // A clock reading of 0 is stored as 1, because 0 stands for "never tried".
  c.lastAttempt = Now() ? Now() : 1;
  if (!Udp(c)) c.retryMs = BackOff_Next(c.retryMs, VC_RETRY_MS, VC_RETRY_MOST_MS);
  if (Udp(c)) {
    c.flags |= kConnected;
    return 1;
  }
  if (c.tcp.state != NX_TCP_CLOSED) _nx_tcp_socket_disconnect(&c.tcp, NX_NO_WAIT);
  const u32 r = _nx_tcp_client_socket_connect(&c.tcp, c.peer, c.peerPort, NX_NO_WAIT);
  if (r == NX_SUCCESS) {
    Connected(c);
    return 1;
  }
  if (r == NX_IN_PROGRESS) {
    c.flags |= kAttempt;
    return 0;
  }
  // The connect failed at once. Giving up the local port and kBound makes the next attempt bind
  // again.
  _nx_tcp_client_socket_unbind(&c.tcp);
  c.flags &= static_cast<u8>(~kBound);
  return 0;
}

// True means at least one unread byte is held in c.rx. A used-up packet is released before the
// next is fetched, so one packet at most is held.
bool Receive(VcConn& c) {
  if (c.rx && c.rxPos >= c.rx->nx_packet_length) Release(c.rx);
  if (c.rx) return true;
  NX_PACKET* p = nullptr;
  const u32 r = Udp(c) ? _nx_udp_socket_receive(&c.udp, &p, NX_NO_WAIT) : _nx_tcp_socket_receive(&c.tcp, &p, NX_NO_WAIT);
  if (r != NX_SUCCESS || !p) return false;
  // An empty packet would break the promise of an unread byte that EtnVComm_GetRx relies on.
  if (p->nx_packet_length == 0) {
    _nx_packet_release(p);
    return false;
  }
  c.rx = p;
  c.rxPos = 0;
  return true;
}

// Fills the pending packet and sends it whenever it reaches the limit. With room for 10 bytes and
// 25 to add, 10 go in, the packet is sent, and the other 15 start a new one. A part-filled packet
// stays until EtnVComm_DoTx is called.
void Append(VcConn& c, int port, const u8* data, u32 n) {
  const u32 limit = Udp(c) ? VC_UDP_DATAGRAM : VC_TCP_SEGMENT;
  while (n) {
    if (!c.tx && (!g_pool || _nx_packet_allocate(g_pool, &c.tx, Udp(c) ? 56 : 44, NX_NO_WAIT) != NX_SUCCESS)) {
      c.tx = nullptr;
      return;  // no packet: the bytes are dropped
    }
    const u32 take = n < limit - c.txCount ? n : limit - c.txCount;
    if (_nx_packet_data_append(c.tx, data, take, g_pool, NX_NO_WAIT) != NX_SUCCESS) return;
    c.txCount = static_cast<u16>(c.txCount + take);
    data += take;
    n -= take;
    // This call must leave c.tx null and txCount 0, or the loop would have no room to go on.
    if (c.txCount >= limit) EtnVComm_DoTx(port);
  }
}

}  // namespace

bool ValidVirtualPort(u32 port, u32* iface, u32* index) {
  // 3..34 count from connection 0 (the index formula below would give the number
  // itself); 0x0800 + k is connection k of the Wi-Fi interface (the formula would
  // give 256 + k, past the 96 connections).
  if (port >= 3 && port <= 34) {
    *iface = 0;
    *index = port - 3;
    return true;
  }
  // The low byte is the connection within a bank of 32, and bit 8 selects the second bank: 0x2105
  // gives k = 5 plus 0x100 >> 3 = 32, so connection 37 of interface 0.
  const u32 k = port & 0xFF, hi = port & 0xFF00;
  if (k >= 32) return false;
  switch (hi) {
    case 0x2000: case 0x2100: *iface = 0; break;
    case 0x4000: case 0x4100: *iface = 1; break;
    case 0x8000: case 0x0800: *iface = wifiCntFlw.mode == 1 ? 3 : 2; break;
    default: return false;
  }
  *index = hi == 0x0800 ? k : k + ((port & 0xF00) >> 3);
  return *index < VC_CONNS;
}

void EtnVComm_SetClock(u32 (*ms)()) { g_clock = ms ? ms : _tx_time_get; }

u32 EtnVComm_Init(u32 iface, NX_PACKET_POOL* pool) {
  if (iface >= VC_INTERFACES) return 0;
  g_pool = pool;
  VcIface& f = vc_if[iface];
  f.ip = &Enet_IpInstance[iface];
  f.closePending = 0;
  f.closeStep = 0;
  // The sockets of a connection are made at its first use: 96 per interface would
  // hold descriptors no driver asks for.
  return 0;
}

void EtnVComm_DeInit(u32 iface) {
  if (iface >= VC_INTERFACES) return;
  VcIface& f = vc_if[iface];
  for (VcConn& c : f.conn) {
    if (!c.tcp.name) continue;
    Disconnect(c);
    Release(c.tx);
    _nx_tcp_socket_delete(&c.tcp);
    _nx_udp_socket_delete(&c.udp);
    // Resetting the record also clears kOpen, so the port has to be opened again after the
    // interface comes back.
    c = VcConn{};
  }
  f.ip = nullptr;
}

// used is one past the highest index opened so far, so records beyond it cannot be connected.
u32 EtnVComm_Conn_Cnt(u32 iface) {
  if (iface >= VC_INTERFACES) return 0;
  u32 n = 0;
  const VcIface& f = vc_if[iface];
  for (u32 k = 0; k < f.used; ++k) n += (f.conn[k].flags & kConnected) ? 1 : 0;
  return n;
}

// Closes one connection at a time over several calls: step 0 picks a closed port whose socket is
// still live and disconnects it, step 2 waits for it to leave the established state and unbinds
// it, step 1 repeats the disconnect if that takes too long. closePending falls once step 0 finds
// nothing more.
void EtnVComm_Scan(u32 iface) {
  if (iface >= VC_INTERFACES) return;
  VcIface& f = vc_if[iface];
  if (!f.ip || !f.closePending) return;
  switch (f.closeStep) {
    case 0: {
      for (u32 k = 0; k < VC_CONNS; ++k) {
        VcConn& c = f.conn[k];
        if ((c.flags & kOpen) || !c.tcp.name) continue;
        if (c.tcp.state == NX_TCP_ESTABLISHED || c.tcp.state == NX_TCP_SYN_SENT || (c.flags & kBound && Udp(c))) {
          Disconnect(c);
          f.closeIdx = k;
          f.closeAt = Now();
          f.closeStep = 2;
          return;
        }
      }
      f.closePending = 0;
      break;
    }
    case 1:
      Disconnect(f.conn[f.closeIdx]);
      f.closeStep = 2;
      break;
    default: {
      VcConn& c = f.conn[f.closeIdx];
      if (c.tcp.state == NX_TCP_ESTABLISHED) {
        if (Conn_Since(Now(), f.closeAt) > VC_RETRY_MS) f.closeStep = 1;
        break;
      }
      _nx_tcp_client_socket_unbind(&c.tcp);
      // Without this, step 0 would pick a closed UDP record again and again, as kBound is its only
      // sign of life.
      c.flags &= static_cast<u8>(~kBound);
      f.closeStep = 0;
      break;
    }
  }
}

int EtnVComm_Open(int port, const void* record) {
  u32 iface = 0;
  VcConn* c = Conn(port, &iface);
  if (!c || !record) return 0;
  const u8* r = static_cast<const u8*>(record);
  const bool fresh = VersionOf(static_cast<u32>(port)) >= 313;
  Release(c->rx);
  Release(c->tx);
  c->rxPos = c->txCount = 0;
  // A binding left from an earlier open is kept for reuse; attempt and connection flags start
  // clear.
  c->flags = static_cast<u8>(kOpen | (c->flags & kBound));
  VcIface& f = vc_if[iface];
  const u32 index = static_cast<u32>(c - f.conn);
  if (index >= f.used) f.used = index + 1;
  // Bits 0, 1 and 2 say that the peer address, peer port and local port are register addresses
  // instead of values; bit 3 says a local port is given at all. Options 9 thus means peer address
  // from a register, literal peer port, literal local port. The ports are read from registers only
  // here, at the open.
  const u16 options = LE_Get16(r + (fresh ? 20 : 12));
  const u32 addr = LE_Get32(r);
  c->addrReg = (options & 1) ? addr : 0;
  c->peer = (options & 1) ? RegValue(addr, 32) : addr;
  c->peerPort = static_cast<u16>((options & 2) ? RegValue(LE_Get32(r + 4), 16) : LE_Get16(r + 4));
  if (fresh) {
    c->transport = LE_Get16(r + 12);
    c->localPort = (options & 8) ? static_cast<u16>((options & 4) ? RegValue(LE_Get32(r + 8), 16) : LE_Get16(r + 8)) : 0;
    c->keep[0] = LE_Get16(r + 16);
    c->keep[1] = LE_Get16(r + 18);
    c->keep[2] = LE_Get16(r + 22);
  } else {
    // The older layout has no transport or local port field, so it always means TCP.
    c->transport = 0;
    c->localPort = 0;
    c->keep[0] = LE_Get16(r + 8);
    c->keep[1] = LE_Get16(r + 10);
    c->keep[2] = LE_Get16(r + 14);
  }
  c->lastAttempt = 0;
  c->retryMs = 0;
  if (!vc_if[iface].ip) c->flags &= static_cast<u8>(~(kBound | kAttempt | kConnected));
  return 1;
}

int EtnVComm_Close(int port) {
  u32 iface = 0;
  VcConn* c = OpenConn(port, &iface);
  if (!c) return 0;
  c->flags &= static_cast<u8>(~(kOpen | kAttempt | kConnected));
  vc_if[iface].closePending = 1;
  return 1;
}

// The port stays open, unlike after EtnVComm_Close, so a later data call connects again once the
// retry wait allows it.
int EtnVComm_Close1(int port) {
  VcConn* c = OpenConn(port);
  if (!c) return 0;
  Disconnect(*c);
  return 1;
}

int EtnVComm_PutTxStatus(int port, u8 byte) {
  u32 iface = 0;
  VcConn* c = OpenConn(port, &iface);
  if (!c) return 0;
  if (!EstablishConnection(iface, *c)) return VC_NOT_CONNECTED;
  Append(*c, port, &byte, 1);
  return byte;
}
u8 EtnVComm_PutTx(int port, u8 byte) { return static_cast<u8>(EtnVComm_PutTxStatus(port, byte)); }

void EtnVComm_PutnTx(int port, const u8* data, u32 n) {
  u32 iface = 0;
  VcConn* c = OpenConn(port, &iface);
  if (!c || !data || !EstablishConnection(iface, *c)) return;
  Append(*c, port, data, n);
}

int EtnVComm_PutsTx(int port, const char* text) {
  const u32 n = text ? static_cast<u32>(std::strlen(text)) : 0;
  EtnVComm_PutnTx(port, reinterpret_cast<const u8*>(text), n);
  return static_cast<int>(n);
}

// Without a connection the pending bytes are discarded, not kept for later. In each case the
// record ends with no packet, and Append allocates a fresh one.
void EtnVComm_DoTx(int port) {
  VcConn* c = OpenConn(port);
  if (!c) return;
  if ((c->flags & kConnected) && c->tx) {
    const u32 r = Udp(*c) ? _nx_udp_socket_send(&c->udp, c->tx, c->peer, c->peerPort)
                          : _nx_tcp_socket_send(&c->tcp, c->tx, NX_NO_WAIT);
    if (r != NX_SUCCESS) _nx_packet_release(c->tx);
  } else if (c->tx) {
    _nx_packet_release(c->tx);
  }
  c->tx = nullptr;
  c->txCount = 0;
}

void EtnVComm_FlushTx(int port) {
  VcConn* c = OpenConn(port);
  if (!c) return;
  Release(c->tx);
  c->txCount = 0;
}

int EtnVComm_CountTx(int port) {
  VcConn* c = OpenConn(port);
  return c && (c->flags & kConnected) ? c->txCount : 0;
}

int EtnVComm_CheckRx(int port) {
  u32 iface = 0;
  VcConn* c = OpenConn(port, &iface);
  if (!c || !vc_if[iface].ip) return 0;
  if (!EstablishConnection(iface, *c)) return VC_NOT_CONNECTED;
  return Receive(*c) ? 1 : 0;
}

// Tells whether data is waiting, not how many bytes: 1 may stand for a whole packet.
int EtnVComm_CountRx(int port) { return EtnVComm_CheckRx(port); }

// Returns -1 when there is no byte, which cannot be mistaken for data of 0 to 255.
int EtnVComm_GetRx(int port) {
  VcConn* c = OpenConn(port);
  if (!c || EtnVComm_CheckRx(port) != 1 || !c->rx) return -1;
  const u8 b = c->rx->nx_packet_prepend_ptr[c->rxPos++];
  if (c->rxPos >= c->rx->nx_packet_length) Release(c->rx);
  return b;
}

// Reads from one packet at most: with 10 bytes unread and a count of 25 it returns 10, and the
// next packet needs another call.
u32 EtnVComm_GetNRx(int port, u8* buffer, u32 count) {
  VcConn* c = OpenConn(port);
  if (!c || !buffer || EtnVComm_CheckRx(port) != 1 || !c->rx) return 0;
  const u32 left = c->rx->nx_packet_length - c->rxPos, n = count < left ? count : left;
  std::memcpy(buffer, c->rx->nx_packet_prepend_ptr + c->rxPos, n);
  c->rxPos = static_cast<u16>(c->rxPos + n);
  if (c->rxPos >= c->rx->nx_packet_length) Release(c->rx);
  return n;
}

void EtnVComm_FlushRx(int port) {
  VcConn* c = OpenConn(port);
  if (!c) return;
  Release(c->rx);
  c->rxPos = 0;
  // An open port may not have been used yet, and then there are no sockets to drain.
  if (!c->tcp.name) return;
  NX_PACKET* p = nullptr;
  if (Udp(*c)) {
    while (_nx_udp_socket_receive(&c->udp, &p, NX_NO_WAIT) == NX_SUCCESS && p) _nx_packet_release(p);
  } else if (c->tcp.state == NX_TCP_ESTABLISHED) {
    while (_nx_tcp_socket_receive(&c->tcp, &p, NX_NO_WAIT) == NX_SUCCESS && p) _nx_packet_release(p);
  }
}

int EtnVComm_GetRts(int port) {
  VcConn* c = Conn(port);
  return c && (c->flags & kOpen) ? 1 : 0;
}

int EtnVComm_GetDtr(int port) {
  u32 iface = 0;
  VcConn* c = OpenConn(port, &iface);
  if (!c) return 0;
  if (Udp(*c)) return (c->flags & kConnected) ? 1 : 0;
  if (c->tcp.state == NX_TCP_ESTABLISHED) {
    Connected(*c);
    return 1;
  }
  // Polling this signal is enough to bring a TCP connection up. A connect under way is left alone,
  // and even one made at once is reported only by the next call.
  if (!c->tcp.name || c->tcp.state == NX_TCP_CLOSED) EstablishConnection(iface, *c);
  return 0;
}

int EtnVComm_InitWait(int, u32, u8) { return 0; }
int EtnVComm_WaitRx(int, u8*) { return 0; }
int EtnVComm_IoCtl(int, u32, u32*) { return 0; }
