// EtherNet/IP adapter of one Ethernet port: two encapsulation sessions on TCP
// 44818, the Connection Manager's Forward Open and Close, class-3 explicit and
// class-1 I/O connections (UDP 2222) over two register-backed assemblies. One
// record per port; the scan takes the time from the Ethernet step's clock.
#include "comm/enet/eip.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "comm/enet/dpr.h"
#include "platform/system.h"

u8 EipTxData[EIP_IMAGE], EipRxData[EIP_IMAGE];
u32 EipSession = 0;

namespace {

constexpr u32 kSessions = 2, kSlots = 8;
constexpr u32 kSessionIdleMs = 60000;
// The smallest RPI of an I/O connection: production runs from the main loop's
// pass on a millisecond clock, so a period of one tick would be kept only to
// within its own length.
constexpr u32 kMinRpiUs = EIP_MIN_RPI_US;
constexpr u32 kCatchUpMs = 100;
// One session record more than the sessions served (Conn_SlotToReplace).
constexpr u32 kSessionRecords = Conn_Records(kSessions);
// A class-3 connection whose originator goes quiet this long is timed out at the
// earliest, whatever its RPI.
constexpr u32 kExplicitMinTimeoutMs = 10000;
constexpr u32 kEncapHeader = 24;
const char kProductName[] = "KRW510";

struct EipSlot {
  ConnectionInst* conn;
  ConnCfg* cfg;
  u32 seq;             // 32-bit encapsulation sequence number: the next to send, or the last taken
  u32 remoteAddress;   // host order, 0 unset
  u16 remotePort;
  u32 timeoutMs, intervalMs, lastMs;
  NX_UDP_SOCKET udp;
  u8 udpOpen;
  u8 seqSeen;  // class 3: a message has set the sequence count to follow; consuming
               // class 1: a datagram has set the sequence number
};

struct EipSessionSlot {
  NX_TCP_SOCKET socket;
  u32 lastMs;     // activity: its messages, and class-1 traffic of the port
  ConnHold hold;  // accept or its own last whole message, the partial-request timer
  // Received bytes not yet served: a message may come in several segments, and
  // several in one. Room for the longest message behind one whole receive.
  EnetRxStream<EIP_BUF + NX_RECEIVE_MAX> rx;
};

struct EipAdapter {
  NX_IP* ip;
  IdentityInst* identity;
  MessageRouterInst* router;
  ConnManagerInst* manager;
  AssemblyInst *produced, *consumed;
  TcpIpInst* tcpip;
  EnetLinkInst* link;
  u8 explicitCount, ioCount;
  u32 originator;
  u16 status;
  EipSessionSlot session[kSessionRecords];
  u8 created, listening;
  ConnJunkCount junk;
  EipSlot slot[kSlots];
  u8 newSlots;  // slots the Forward Open being answered created (bit per slot)
  u32 nextConnId;
};
EipAdapter EipConnEth[ENET_INSTANCES];

u8 EipRxBuff[EIP_BUF], EipTxBuff[EIP_BUF];
NX_PACKET_POOL* g_pool = nullptr;
EipCpfInfo EipCommonPktInfo;
u32 g_port = 0;  // the port whose message is being handled

u16 G16(const u8* p) { return LE_Get16(p); }
u32 G32(const u8* p) { return LE_Get32(p); }
void P16(u8* p, u16 v) { LE_Put16(p, v); }
void P32(u8* p, u32 v) { LE_Put32(p, v); }
void PBE16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
void PBE32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}

// Configured sizes, bounded by the images (the configuration refuses larger ones).
u32 ProducedSize(u32 port) {
  const u32 n = Dpr_Configuration[port].EipSlot[0][1];
  return n > EIP_IMAGE ? EIP_IMAGE : n;
}
u32 ConsumedSize(u32 port) {
  const u32 n = Dpr_Configuration[port].EipSlot[1][1];
  return n > EIP_IMAGE ? EIP_IMAGE : n;
}

u32 Fail(const CipRequest* req, u8* reply, u8 general, u16 extended, const u8* d) {
  u32 k = Cip_ReplyHeader(reply, req->service, general, 1);
  P16(reply + k, extended);
  k += 2;
  // Connection serial, originator vendor and serial: from a Forward Open's or Close's data.
  const u32 at = req->service == CIP_FORWARD_OPEN ? 10 : 2;
  if (d && req->length >= at + 8) std::memcpy(reply + k, d + at, 8);
  else std::memset(reply + k, 0, 8);
  k += 8;
  reply[k++] = 0;  // remaining path size
  reply[k++] = 0;
  return k;
}

bool NamesAssembly(const CipAppPath& a, u16 instance) {
  return a.cls == CIP_ASSEMBLY && ((a.hasInstance && a.instance == instance) || (a.hasPoint && a.point == instance));
}

// The application paths a half may name. Two or fewer: any; three (configuration,
// then the two connection points, in either order as scanners send them): the
// second or the third.
bool PathNames(const EpathResult& p, u16 instance) {
  const u32 first = p.appCount == 3 ? 1 : 0;
  for (u32 i = first; i < p.appCount; ++i)
    if (NamesAssembly(p.app[i], instance)) return true;
  return false;
}

int FreeSlot(EipAdapter& a) {
  for (u32 i = 0; i < kSlots; ++i)
    if (!a.slot[i].conn) return static_cast<int>(i);
  return -1;
}

ConnectionInst* NewConnection() {
  ConnectionInst* c = Connection_Inst_Allocate();
  if (!c) return nullptr;
  for (u16 id = 1; id <= CIP_CONNECTIONS; ++id) {
    const ConnectionInst* other = Connection_Inst_Find(id);
    if (!other || other == c) {
      c->h.id = id;
      break;
    }
  }
  return c;
}

u32 TimeoutMs(u32 rpiUs, u8 multiplier) {
  if (multiplier >= 32) return 0;
  return rpiUs / 1000 * (4u << multiplier);
}

void Stamp(EipAdapter& a, u32 now) {
  for (EipSessionSlot& s : a.session)
    if (s.socket.state == NX_TCP_ESTABLISHED) s.lastMs = now;
}

void CloseSession(EipSessionSlot& s) {
  _nx_tcp_socket_disconnect(&s.socket, NX_NO_WAIT);
  _nx_tcp_server_socket_unaccept(&s.socket);
  ConnHold_Reset(s.hold);
  s.rx.len = 0;
}

void OnDisconnect(NX_TCP_SOCKET* s) {
  _nx_tcp_socket_disconnect(s, NX_NO_WAIT);
  _nx_tcp_server_socket_unaccept(s);
}

void OnListen(NX_TCP_SOCKET* s, u32) {
  if (s->state != NX_TCP_LISTEN_STATE || s->acceptedFd >= 0) return;
  const u32 st = _nx_tcp_server_socket_accept(s, NX_NO_WAIT);
  if (st != NX_IN_PROGRESS && st != NX_SUCCESS) return;
  if (s->state != NX_TCP_ESTABLISHED) {
    _nx_tcp_server_socket_unaccept(s);
    return;
  }
  // Its silence counts from its handshake, not from this accept: a connection
  // that waited silent behind others has been silent all that time, and gives
  // way to the next at once rather than after a silence of its own.
  const u32 now = Enet_Now();
  const u32 quiet = Conn_PeerQuietMs(s->acceptedFd), age = Conn_PeerAgeMs(s->acceptedFd);
  for (EipAdapter& a : EipConnEth)
    for (EipSessionSlot& slot : a.session)
      if (&slot.socket == s) {
        slot.lastMs = now;
        ConnHold_Accept(slot.hold, now, quiet, age, s->peerAddress);
        slot.rx.len = 0;
      }
}

void Listen(u32 port) {
  EipAdapter& a = EipConnEth[port];
  for (const EipSessionSlot& s : a.session)
    if (s.socket.state == NX_TCP_LISTEN_STATE) return;
  const u16 tcpPort = Enet_HostPort(EIP_TCP_PORT);
  for (EipSessionSlot& s : a.session) {
    if (s.socket.state == NX_TCP_CLOSE_WAIT) _nx_tcp_server_socket_unaccept(&s.socket);
    if (s.socket.state != NX_TCP_CLOSED) continue;
    if (!a.listening) {
      if (_nx_tcp_server_socket_listen(a.ip, tcpPort, &s.socket, kSessionRecords, OnListen) == NX_SUCCESS) a.listening = 1;
    } else if (_nx_tcp_server_socket_relisten(a.ip, tcpPort, &s.socket) == NX_NOT_CLOSED) {
      _nx_tcp_server_socket_unaccept(&s.socket);
    }
  }
}

EipSlot* SlotOfConsumedId(EipAdapter& a, u32 id) {
  for (EipSlot& s : a.slot)
    if (s.conn && s.conn->cipConsumedId == id && (s.conn->transport & 0x0F) == 3) return &s;
  return nullptr;
}

// A class-1 datagram for a consuming slot: true when it is the connection's own
// data and was taken, the only thing that keeps the connection alive.
bool Consume(u32 port, EipSlot& s, const u8* d, u32 n) {
  EipCpfInfo info;
  if (!Eip_CpfParse(d, n, &info)) return false;
  if (n != s.conn->consumedSize + 22u || info.addressType != 0x8002 || info.dataType != 0x00B1) return false;
  if (info.connectionId != s.conn->cipConsumedId) return false;
  // The connected data less its sequence count and run/idle header.
  if (info.dataLength < 6) return false;
  // The scanner's 32-bit sequence number against the last one taken, in serial-number
  // arithmetic so that the count wrapping from 0xFFFFFFFF to 0 is newer: the same
  // number or an older one is a repeat.
  if (s.seqSeen && static_cast<int32_t>(info.sequence - s.seq) <= 0) return false;
  s.seq = info.sequence;
  s.seqSeen = 1;
  u32 len = info.dataLength - 6u;
  const u32 room = ConsumedSize(port);
  if (len > room) len = room;
  std::memcpy(EipRxData, info.data + 6, len);
  return true;
}

void Produce(u32 port, EipSlot& s) {
  const u32 size = ProducedSize(port);
  u8 d[20 + EIP_IMAGE];
  P16(d, 2);
  P16(d + 2, 0x8002);
  P16(d + 4, 8);
  P32(d + 6, s.conn->cipProducedId);
  P32(d + 10, s.seq);
  P16(d + 14, 0x00B1);
  P16(d + 16, s.conn->producedSize);
  P16(d + 18, s.conn->expectedSeq++);
  std::memcpy(d + 20, EipTxData, size);
  NX_PACKET* p = nullptr;
  if (_nx_packet_allocate(g_pool, &p, 56, NX_NO_WAIT) != NX_SUCCESS) return;
  if (_nx_packet_data_append(p, d, 20 + size, g_pool, NX_NO_WAIT) != NX_SUCCESS) {
    _nx_packet_release(p);
    return;
  }
  if (_nx_udp_socket_send(&s.udp, p, s.remoteAddress, s.remotePort) == NX_SUCCESS) ++s.seq;
}

// The inactivity watchdog of a slot. A message handled in this pass may have
// stamped the slot after `now` was read: the difference is signed.
void Watchdog(EipSlot& s, u32 now) {
  if (!s.timeoutMs || Conn_Since(now, s.lastMs) <= s.timeoutMs) return;
  switch (s.conn->watchdogAction) {
    case 0: s.conn->state = 4; break;
    case 2: s.lastMs = now; break;
    default: EipConnectionClose(s.cfg); break;
  }
}

void Connections(u32 port, u32 now) {
  EipAdapter& a = EipConnEth[port];
  for (EipSlot& s : a.slot) {
    if (!s.conn) continue;
    const u8 cls = s.conn->transport & 0x0F;
    if (cls == 1 && (s.conn->transport & 0x80)) {
      NX_PACKET* p = nullptr;
      // Anything else arriving on the port (junk, another connection's data, a
      // repeat) leaves the time-out running: it is how outputs reach their safe
      // state when the scanner is lost.
      if (s.udpOpen && _nx_udp_socket_receive(&s.udp, &p, NX_NO_WAIT) == NX_SUCCESS && p) {
        const u32 n = p->nx_packet_length < EIP_BUF ? p->nx_packet_length : EIP_BUF;
        std::memcpy(EipRxBuff, p->nx_packet_prepend_ptr, n);
        _nx_packet_release(p);
        if (Consume(port, s, EipRxBuff, n)) {
          s.lastMs = now;
          Stamp(a, now);
        }
      }
      if (s.conn && s.conn->state == 3) Watchdog(s, now);
    } else if (cls == 1) {
      // Due once a whole interval has passed; the next is due an interval after
      // this one was, so a pass that came late does not stretch the period: what
      // late passes owe goes out one a pass. A producer more than kCatchUpMs
      // behind (passes held up far longer than an RPI) starts afresh from now.
      const u32 since = Conn_Since(now, s.lastMs);
      if (since >= s.intervalMs) {
        Produce(port, s);
        s.lastMs = since >= s.intervalMs + kCatchUpMs ? now : s.lastMs + s.intervalMs;
        Stamp(a, now);
      }
      const u32 owed = Conn_Since(now, s.lastMs);
      Enet_DueIn(owed >= s.intervalMs ? 0 : s.intervalMs - owed);
    } else if (cls == 3 && s.conn->state == 3) {
      Watchdog(s, now);
    }
  }
}

void Sessions(u32 port, u32 now) {
  EipAdapter& a = EipConnEth[port];
  for (EipSessionSlot& s : a.session) {
    if (s.socket.state != NX_TCP_ESTABLISHED) continue;
    // A receive only while a whole one fits behind what is held.
    NX_PACKET* p = nullptr;
    if (sizeof s.rx.buf - s.rx.len >= NX_RECEIVE_MAX && _nx_tcp_socket_receive(&s.socket, &p, NX_NO_WAIT) == NX_SUCCESS &&
        p) {
      EnetStream_Append(s.rx, p->nx_packet_prepend_ptr, p->nx_packet_length);
      _nx_packet_release(p);
    } else if (Conn_Since(now, s.lastMs) > kSessionIdleMs) {
      CloseSession(s);
      continue;
    }
    // Every whole message held, in order; the bytes of one not yet whole wait
    // for the next segment.
    bool took = false, closed = false;
    while (s.rx.len) {
      // Where the next message starts cannot be trusted.
      if (Eip_NotARequest(s.rx.buf, s.rx.len)) {
        Conn_NotARequest(a.junk, "EtherNet/IP", a.ip ? a.ip->ifname : "", now);
        CloseSession(s);
        closed = true;
        break;
      }
      if (s.rx.len < kEncapHeader) break;
      const u32 len = kEncapHeader + G16(s.rx.buf + 2);
      if (len > s.rx.len) break;
      took = true;
      a.originator = s.socket.peerAddress;
      std::memcpy(EipRxBuff, s.rx.buf, len);
      EnetStream_Consume(s.rx, len);
      u32 txLen = 0;
      const u32 r = EncapMsg(port, a.originator, EipRxBuff, len, EipTxBuff, &txLen);
      if (r == 2) {
        CloseSession(s);
        closed = true;
        break;
      }
      if (r == 1 && Enet_TcpSend(&s.socket, g_pool, EipTxBuff, txLen, EIP_BUF) == EnetSent::Refused) {
        CloseSession(s);
        closed = true;
        break;
      }
    }
    if (closed) continue;
    // Only whole messages count as hearing from the scanner.
    if (took) s.lastMs = now;
    if (ConnHold_PassCloses(s.hold, s.rx.len > 0, took, now)) CloseSession(s);
  }
}

// More sessions open than served: those Conn_SlotToReplace picks give way (its own silence counts, not the I/O traffic that keeps it from the idle
// time-out), so silent or trickling connections cannot keep every scanner out
// for their minute of idleness.
void MakeRoom(u32 port, u32 now) {
  EipAdapter& a = EipConnEth[port];
  u32 open = 0;
  for (const EipSessionSlot& s : a.session) open += s.socket.state == NX_TCP_ESTABLISHED && s.socket.acceptedFd >= 0 ? 1 : 0;
  const u16 tcpPort = static_cast<u16>(a.session[0].socket.port);
  ConnSlot slot[kSessionRecords];
  // No one to replace: no unread-bytes call per session and pass.
  for (u32 i = 0; i < kSessionRecords && open > kSessions; ++i) {
    const EipSessionSlot& s = a.session[i];
    if (s.socket.state != NX_TCP_ESTABLISHED || s.socket.acceptedFd < 0) continue;
    const bool work = s.socket.dataWaiting != 0 || Conn_BytesUnread(s.socket.acceptedFd);
    slot[i] = ConnSlot::Held(s.hold, work ? ConnHolds::Work : s.rx.len > 0 ? ConnHolds::HalfARequest : ConnHolds::Nothing);
  }
  for (int victim; open > kSessions &&
                   (victim = Conn_SlotToReplace(slot, kSessionRecords, kSessions, now, CONN_KEEP_MS)) >= 0;) {
    CloseSession(a.session[victim]);
    slot[victim] = ConnSlot();
  }
  const auto connected = [](const EipSessionSlot& s) { return s.socket.state == NX_TCP_ESTABLISHED && s.socket.acceptedFd >= 0; };
  open = 0;
  for (const EipSessionSlot& s : a.session) open += connected(s) ? 1 : 0;
  u32 admits = Conn_Admits(slot, kSessionRecords, open, kSessions, now, tcpPort);
  for (EipSessionSlot& s : a.session) s.socket.listenHeld = connected(s) || (admits && admits--) ? 0 : 1;
}

void Drain(u32 port) {
  for (EipSessionSlot& s : EipConnEth[port].session) {
    NX_PACKET* p = nullptr;
    while (s.socket.state == NX_TCP_ESTABLISHED && _nx_tcp_socket_receive(&s.socket, &p, NX_NO_WAIT) == NX_SUCCESS &&
           p)
      _nx_packet_release(p);
    s.rx.len = 0;
  }
}

// The socket-address items after a Forward Open that created class-1 halves.
u32 AppendSocketItems(EipAdapter& a, u8* out, u16* count) {
  u32 k = 0;
  const u32 own = a.ip ? a.ip->address : 0, mask = a.ip ? a.ip->netmask : 0;
  for (u32 i = 0; i < kSlots; ++i) {
    if (!(a.newSlots & (1u << i))) continue;
    EipSlot& s = a.slot[i];
    if (!s.conn || s.remoteAddress) continue;
    if (!(s.conn->transport & 0x80)) {
      const EipCpfInfo& c = EipCommonPktInfo;
      if (c.toSocketPort && c.toSocketAddress) {
        s.remoteAddress = c.toSocketAddress;
        s.remotePort = c.toSocketPort;
      } else if (s.cfg->toParams & 0x4000) {
        s.remoteAddress = a.originator;
        s.remotePort = EIP_UDP_PORT;
      } else {
        s.remoteAddress = Eip_MulticastAddress(own, mask);
        s.remotePort = EIP_UDP_PORT;
      }
    } else {
      s.remoteAddress = own;
      s.remotePort = EIP_UDP_PORT;
      const u16 types[2] = {0x8000, 0x8001};
      const u32 addrs[2] = {own, Eip_MulticastAddress(own, mask)};
      for (int j = 0; j < 2; ++j) {
        P16(out + k, types[j]);
        P16(out + k + 2, 16);
        PBE16(out + k + 4, 2);
        PBE16(out + k + 6, EIP_UDP_PORT);
        PBE32(out + k + 8, addrs[j]);
        std::memset(out + k + 12, 0, 8);
        k += 20;
        ++*count;
      }
    }
  }
  a.newSlots = 0;
  return k;
}

void SetupObjects(u32 port) {
  EipAdapter& a = EipConnEth[port];
  const u16 id = static_cast<u16>(port + 1);
  // Taken once per port; a record a class initialiser cleared since is taken anew.
  auto take = [](auto*& p, auto alloc) {
    if (!p || !p->h.used) p = alloc();
  };
  take(a.identity, Identity_Inst_Allocate);
  take(a.router, Message_Router_Inst_Allocate);
  take(a.manager, Conn_Manager_Inst_Allocate);
  take(a.tcpip, TcpIp_Inst_Allocate);
  take(a.link, Enet_Lnk_Inst_Allocate);
  take(a.produced, Assembly_Inst_Allocate);
  take(a.consumed, Assembly_Inst_Allocate);
  const u8* mac = tinyImage + 8 + 6 * (port & 1);
  if (IdentityInst* i = a.identity) {
    i->h.id = id;
    i->vendorId = CIP_VENDOR_ID;
    i->deviceType = 0;
    i->productCode = CIP_PRODUCT_CODE;
    i->major = 1;
    i->minor = 0;
    i->status = 0;
    i->serial = static_cast<u32>(mac[2]) << 24 | mac[3] << 16 | mac[4] << 8 | mac[5];
    i->name = kProductName;
    i->reset = nullptr;
    Identity_Inst_Ready(i);
  }
  if (MessageRouterInst* r = a.router) {
    *r = MessageRouterInst{};
    r->h.used = 1;
    r->h.id = id;
    Message_Router_Class_Install(r, CIP_IDENTITY, Identity_Service);
    Message_Router_Class_Install(r, CIP_CONN_MANAGER, Conn_Manager_Service);
    Message_Router_Class_Install(r, CIP_CONNECTION, Connection_Service);
    Message_Router_Class_Install(r, CIP_ASSEMBLY, Assembly_Service);
    Message_Router_Class_Install(r, CIP_TCPIP, TcpIp_Service);
    Message_Router_Class_Install(r, CIP_ENET_LINK, Enet_Lnk_Service);
    Message_Router_Class_Install(r, CIP_MESSAGE_ROUTER, Message_Router_Service);
    Message_Router_Inst_Ready(r);
  }
  if (ConnManagerInst* m = a.manager) {
    m->h.id = id;
    Conn_Manager_Inst_Ready(m);
  }
  if (TcpIpInst* t = a.tcpip) {
    t->h.id = id;
    t->status = 1;
    t->capability = 0;
    t->control = 0;
    t->pathWords = 2;
    const u8 path[4] = {0x20, 0xF6, 0x24, 0x01};
    std::memcpy(t->path, path, 4);
    TcpIp_Inst_Ready(t);
  }
  if (EnetLinkInst* l = a.link) {
    l->h.id = id;
    l->speed = 100;
    l->flags = 3;
    std::memcpy(l->mac, mac, 6);
    Enet_Lnk_Inst_Ready(l);
  }
  if (AssemblyInst* p = a.produced) {
    p->h.id = 101;
    p->data = EipTxData;
    p->memberBits[0] = static_cast<u16>(ProducedSize(port) * 8);
    Assembly_Inst_Ready(p);
  }
  if (AssemblyInst* c = a.consumed) {
    c->h.id = 100;
    c->data = EipRxData;
    c->memberBits[0] = static_cast<u16>(ConsumedSize(port) * 8);
    Assembly_Inst_Ready(c);
  }
}

}  // namespace

bool Eip_NotARequest(const u8* m, u32 n) {
  // The commands a client sends over TCP: NOP, ListServices, ListIdentity,
  // ListInterfaces, Register/UnRegisterSession, SendRRData, SendUnitData,
  // IndicateStatus and Cancel; all below 0x100.
  static const u8 kCommands[] = {0x00, 0x04, 0x63, 0x64, 0x65, 0x66, 0x6F, 0x70, 0x72, 0x73};
  if (n >= 1 && !std::memchr(kCommands, m[0], sizeof kCommands)) return true;
  if (n >= 2 && m[1] != 0) return true;
  // Longer than the adapter takes.
  if (n >= 4 && kEncapHeader + G16(m + 2) > EIP_BUF) return true;
  // Status and options are 0 in every request.
  for (u32 i = 8; i < n && i < kEncapHeader; ++i)
    if ((i < 12 || i >= 20) && m[i] != 0) return true;
  return false;
}

u32 Eip_MulticastAddress(u32 address, u32 netmask) {
  const u32 host = netmask ? (address & ~netmask) : (address & 255);
  return 0xEFC00100u + (((host - 1) & 0x3FF) * 32);
}

bool Eip_CpfParse(const u8* p, u32 n, EipCpfInfo* out) {
  std::memset(out, 0, sizeof *out);
  if (n < 2) return false;
  out->count = G16(p);
  if (out->count < 2) return false;
  u32 off = 2;
  for (u32 i = 0; i < out->count; ++i) {
    if (n - off < 4) return false;
    const u16 type = G16(p + off), len = G16(p + off + 2);
    off += 4;
    if (type == 0x0000) {
      if (i == 0) out->addressType = 0;
      continue;
    }
    if (len > n - off) return false;
    const u8* d = p + off;
    switch (type) {
      case 0x00A1:
        if (len < 4) return false;
        out->addressType = type;
        out->connectionId = G32(d);
        break;
      case 0x8002:
        if (len < 8) return false;
        out->addressType = type;
        out->connectionId = G32(d);
        out->sequence = G32(d + 4);
        break;
      case 0x00B1:
      case 0x00B2:
        out->dataType = type;
        out->dataLength = len;
        out->data = d;
        break;
      case 0x8000:
      case 0x8001: {
        if (len < 16) return false;
        const u16 sport = static_cast<u16>(d[2] << 8 | d[3]);
        const u32 saddr = static_cast<u32>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
        out->socketType = type;
        out->socketPort = sport;
        out->socketAddress = saddr;
        if (type == 0x8001) {
          out->toSocketPort = sport;
          out->toSocketAddress = saddr;
        }
        break;
      }
      default:
        return false;
    }
    off += len;
  }
  return true;
}

u32 Ucmm_Msg(u32 port, const u8* msg, u32 n, u8* reply) {
  const u8 service = n ? msg[0] : 0;
  if (service != CIP_GET_ATTRIBUTE_SINGLE && service != CIP_SET_ATTRIBUTE_SINGLE && service != CIP_FORWARD_CLOSE &&
      service != CIP_FORWARD_OPEN)
    return Cip_ReplyHeader(reply, service, CIP_SERVICE_NOT_SUPPORTED);
  if (n < 2 || 2u + 2u * msg[1] > n) return Cip_ReplyHeader(reply, service, CIP_PATH_SEGMENT);
  const u32 pathBytes = 2u * msg[1];
  EpathResult p;
  if (Epath_Parse(msg + 2, &p, pathBytes) != 0 || p.appCount == 0) return Cip_ReplyHeader(reply, service, CIP_PATH_SEGMENT);
  CipRequest req{};
  req.service = service;
  req.cls = p.app[0].cls;
  req.instance = p.app[0].instance;
  req.attribute = p.app[0].attribute;
  // The second port's objects carry instance 2: a request for instance 1 (all a
  // scanner knows) reaches them.
  if (port == 1 && pathBytes >= 4 && msg[2] == 0x20 && msg[4] == 0x24 && req.instance == 1) req.instance = 2;
  req.data = msg + 2 + pathBytes;
  req.length = n - 2 - pathBytes;
  req.port = port;
  g_port = port;
  return Message_Router_Route(port < ENET_INSTANCES ? EipConnEth[port].router : nullptr, &req, reply);
}

u32 Eip_ForwardOpen(const CipRequest* req, u8* reply) {
  if (req->instance == 0) return Cip_ReplyHeader(reply, req->service, CIP_SERVICE_NOT_SUPPORTED);
  ConnManagerInst* m = Conn_Manager_Inst_Find(req->instance);
  if (!m) return Cip_ReplyHeader(reply, req->service, CIP_NO_OBJECT);
  if (!m->h.ready) return Cip_ReplyHeader(reply, req->service, CIP_STATE_CONFLICT);
  const u8* d = req->data;
  if (req->length < 36) return Cip_ReplyHeader(reply, req->service, CIP_NOT_ENOUGH_DATA);
  const u32 pathWords = d[35];
  if (req->length < 36 + 2 * pathWords) return Cip_ReplyHeader(reply, req->service, CIP_NOT_ENOUGH_DATA);
  if (req->length > 36 + 2 * pathWords) return Cip_ReplyHeader(reply, req->service, CIP_TOO_MUCH_DATA);
  int entry = -1;
  for (u32 i = 0; i < CIP_CONNECTIONS; ++i)
    if (!m->cfg[i]) {
      entry = static_cast<int>(i);
      break;
    }
  if (entry < 0) return Fail(req, reply, CIP_CONN_FAILURE, 0x0113, d);
  if (pathWords * 2 > CIP_PATH_MAX) return Fail(req, reply, CIP_CONN_FAILURE, 0x0315, d);
  ConnCfg* c = Conn_Cfg_Inst_Allocate();
  if (!c) return Fail(req, reply, CIP_CONN_FAILURE, 0x011A, d);
  for (u16 id = 1; id <= CIP_CONNECTIONS; ++id) {
    const ConnCfg* other = Conn_Cfg_Inst_Find(id);
    if (!other || other == c) {
      c->h.id = id;
      break;
    }
  }
  c->priorityTick = d[0];
  c->timeoutTicks = d[1];
  c->otConnId = G32(d + 2);
  c->toConnId = G32(d + 6);
  c->serial = G16(d + 10);
  c->vendor = G16(d + 12);
  c->originatorSerial = G32(d + 14);
  c->multiplier = d[18];
  c->otRpi = G32(d + 22);
  c->otParams = G16(d + 26);
  c->toRpi = G32(d + 28);
  c->toParams = G16(d + 32);
  c->transport = d[34];
  c->pathWords = static_cast<u8>(pathWords);
  std::memcpy(c->path, d + 36, 2 * pathWords);
  c->port = static_cast<u8>(req->port & 7);
  EipAdapter& a = EipConnEth[req->port < ENET_INSTANCES ? req->port : 0];
  // A target picks the O-to-T id of a connection when the originator leaves it 0:
  // with every connection on id 0 a class-3 message would find any of them.
  if (c->otConnId == 0) c->otConnId = 0x10000000u + (static_cast<u32>(req->port) << 20) + (++a.nextConnId & 0xFFFFF);
  m->cfg[entry] = c;
  Conn_Cfg_Inst_Ready(c);
  if (EipConnectionOpen(c) != 0) {
    const u8 general = c->general;
    const u16 extended = c->extended;
    EipConnectionClose(c);
    return Fail(req, reply, general, extended, d);
  }
  u32 k = Cip_ReplyHeader(reply, req->service, CIP_OK);
  P32(reply + k, c->otConnId);
  P32(reply + k + 4, c->toConnId);
  P16(reply + k + 8, c->serial);
  P16(reply + k + 10, c->vendor);
  P32(reply + k + 12, c->originatorSerial);
  P32(reply + k + 16, c->otRpi);
  P32(reply + k + 20, c->toRpi);
  reply[k + 24] = 0;
  reply[k + 25] = 0;
  return k + 26;
}

u32 Eip_ForwardClose(const CipRequest* req, u8* reply) {
  if (req->instance == 0) return Cip_ReplyHeader(reply, req->service, CIP_SERVICE_NOT_SUPPORTED);
  ConnManagerInst* m = Conn_Manager_Inst_Find(req->instance);
  if (!m) return Cip_ReplyHeader(reply, req->service, CIP_NO_OBJECT);
  if (!m->h.ready) return Cip_ReplyHeader(reply, req->service, CIP_STATE_CONFLICT);
  const u8* d = req->data;
  if (req->length < 10) return Cip_ReplyHeader(reply, req->service, CIP_NOT_ENOUGH_DATA);
  const u16 serial = G16(d + 2), vendor = G16(d + 4);
  const u32 origSerial = G32(d + 6);
  for (ConnCfg* c : m->cfg) {
    if (!c || c->serial != serial || c->vendor != vendor || c->originatorSerial != origSerial) continue;
    u32 k = Cip_ReplyHeader(reply, req->service, CIP_OK);
    std::memcpy(reply + k, d + 2, 8);
    reply[k + 8] = 0;
    reply[k + 9] = 0;
    EipConnectionClose(c);
    return k + 10;
  }
  return Fail(req, reply, CIP_CONN_FAILURE, 0x0107, d);
}

u32 EipConnectionOpen(ConnCfg* cfg) {
  auto fail = [cfg](u8 g, u16 e) {
    cfg->general = g;
    cfg->extended = e;
    return 1u;
  };
  const u32 port = cfg->port < ENET_INSTANCES ? cfg->port : 0;
  EipAdapter& a = EipConnEth[port];
  EpathResult p;
  if (Epath_Parse(cfg->path, &p, 2u * cfg->pathWords) != 0) return fail(CIP_CONN_FAILURE, 0x0315);
  const u8 cls = cfg->transport & 0x0F;
  const u32 now = Enet_Now();
  auto take = [&](u8 type, u8 transport) -> EipSlot* {
    const int i = FreeSlot(a);
    if (i < 0) return nullptr;
    ConnectionInst* c = NewConnection();
    if (!c) return nullptr;
    EipSlot& s = a.slot[i];
    s = EipSlot{};
    s.conn = c;
    s.cfg = cfg;
    s.lastMs = now;
    c->state = 3;
    c->instanceType = type;
    c->transport = transport;
    c->cipProducedId = cfg->toConnId;
    c->cipConsumedId = cfg->otConnId;
    c->producedCid = static_cast<u16>(cfg->toConnId);
    c->consumedCid = static_cast<u16>(cfg->otConnId);
    c->watchdogAction = 1;
    Connection_Inst_Ready(c);
    a.newSlots = static_cast<u8>(a.newSlots | (1u << i));
    return &s;
  };
  if (cls == 1) {
    // Each half that exists must come at an RPI the adapter keeps.
    if (((cfg->toParams & 0x6000) && cfg->toRpi < kMinRpiUs) || ((cfg->otParams & 0x6000) && cfg->otRpi < kMinRpiUs))
      return fail(CIP_CONN_FAILURE, 0x0111);
    if (cfg->toParams & 0x6000) {
      if (FreeSlot(a) < 0) return fail(CIP_CONN_FAILURE, 0x011A);
      if ((cfg->toParams & 0x1FFu) != ProducedSize(port) + 2) return fail(CIP_CONN_FAILURE, 0x0109);
      if (!PathNames(p, 101)) return fail(CIP_CONN_FAILURE, 0x0315);
      EipSlot* s = take(1, static_cast<u8>(cfg->transport & 0x7F));
      if (!s) return fail(CIP_CONN_FAILURE, 0x011A);
      ++a.ioCount;
      s->conn->producedSize = static_cast<u16>(ProducedSize(port) + 2);
      s->conn->expectedRate = static_cast<u16>(cfg->toRpi / 1000);
      s->intervalMs = cfg->toRpi / 1000;
      if (_nx_udp_socket_create(a.ip, &s->udp, "E/IP Transmit", 0, 0, 128, 5) != NX_SUCCESS ||
          _nx_udp_socket_bind(&s->udp, NX_ANY_PORT, NX_NO_WAIT) != NX_SUCCESS)
        return fail(CIP_RESOURCE, 0);
      s->udpOpen = 1;
    }
    if (cfg->otParams & 0x6000) {
      if (FreeSlot(a) < 0) return fail(CIP_CONN_FAILURE, 0x011A);
      if ((cfg->otParams & 0x1FFu) != ConsumedSize(port) + 6) return fail(CIP_CONN_FAILURE, 0x0109);
      if (!PathNames(p, 100)) return fail(CIP_CONN_FAILURE, 0x0315);
      EipSlot* s = take(1, static_cast<u8>(cfg->transport | 0x80));
      if (!s) return fail(CIP_CONN_FAILURE, 0x011A);
      ++a.ioCount;
      s->conn->consumedSize = static_cast<u16>(ConsumedSize(port) + 2);
      s->conn->expectedRate = static_cast<u16>(cfg->otRpi / 1000);
      s->timeoutMs = TimeoutMs(cfg->otRpi, cfg->multiplier);
      if (_nx_udp_socket_create(a.ip, &s->udp, "E/IP Recieve", 0, 0, 128, 5) != NX_SUCCESS ||
          _nx_udp_socket_bind(&s->udp, Enet_HostPort(EIP_UDP_PORT), NX_NO_WAIT) != NX_SUCCESS) {
        _nx_udp_socket_delete(&s->udp);
        return fail(CIP_RESOURCE, 0);
      }
      s->udpOpen = 1;
    }
    return 0;
  }
  if (cls == 3) {
    EipSlot* s = take(0, cfg->transport);
    if (!s) return fail(CIP_CONN_FAILURE, 0x011A);
    ++a.explicitCount;
    s->conn->producedSize = cfg->toParams & 0x1FF;
    s->conn->consumedSize = cfg->otParams & 0x1FF;
    s->conn->expectedRate = static_cast<u16>(cfg->otRpi / 1000);
    s->conn->expectedSeq = 0;
    const u32 t = TimeoutMs(cfg->otRpi, cfg->multiplier);
    s->timeoutMs = t < kExplicitMinTimeoutMs ? kExplicitMinTimeoutMs : t;
    a.newSlots = 0;  // no socket items for an explicit connection
    return 0;
  }
  return fail(CIP_CONN_FAILURE, 0x0108);
}

void EipConnectionClose(ConnCfg* cfg) {
  if (!cfg) return;
  const u32 port = cfg->port < ENET_INSTANCES ? cfg->port : 0;
  EipAdapter& a = EipConnEth[port];
  for (u32 i = 0; i < kSlots; ++i) {
    EipSlot& s = a.slot[i];
    if (!s.conn || s.cfg != cfg) continue;
    if (s.udpOpen) {
      _nx_udp_socket_unbind(&s.udp);
      _nx_udp_socket_delete(&s.udp);
    }
    if (s.conn->instanceType == 0) {
      if (a.explicitCount) --a.explicitCount;
    } else if (a.ioCount) {
      --a.ioCount;
    }
    Connection_Inst_Free(s.conn);
    s = EipSlot{};
    a.newSlots = static_cast<u8>(a.newSlots & ~(1u << i));
  }
  if (a.manager)
    for (ConnCfg*& c : a.manager->cfg)
      if (c == cfg) c = nullptr;
  Conn_Cfg_Inst_Free(cfg);
}

u32 EncapMsg(u32 port, u32 peer, const u8* rx, u32 n, u8* tx, u32* txLen) {
  *txLen = 0;
  if (n < kEncapHeader || port >= ENET_INSTANCES) return 0;
  EipAdapter& a = EipConnEth[port];
  a.originator = peer;
  const u16 command = G16(rx);
  u32 len = G16(rx + 2);
  if (len > n - kEncapHeader) len = n - kEncapHeader;
  const u8* data = rx + kEncapHeader;
  // Reply header: command, length 0, session, status 0, context, options 0.
  std::memset(tx, 0, kEncapHeader);
  P16(tx, command);
  std::memcpy(tx + 4, rx + 4, 4);
  std::memcpy(tx + 12, rx + 12, 8);
  u8* out = tx + kEncapHeader;
  u32 outLen = 0;
  auto finish = [&](u32 status) {
    P16(tx + 2, static_cast<u16>(outLen));
    P32(tx + 8, status);
    *txLen = kEncapHeader + outLen;
    return 1u;
  };
  switch (command) {
    case 0x0004: {  // ListServices
      P16(out, 1);
      P16(out + 2, 0x0100);
      P16(out + 4, 20);
      P16(out + 6, 1);
      P16(out + 8, 0x0020);
      std::memset(out + 10, 0, 16);
      std::memcpy(out + 10, "Communications", 14);
      outLen = 26;
      return finish(0);
    }
    case 0x0063: {  // ListIdentity: one identity item, as over UDP
      const IdentityInst* id = a.identity;
      if (!id) return 0;
      const char* name = id->name ? id->name : kProductName;
      const u32 nameLen = static_cast<u32>(std::strlen(name)) < 32 ? static_cast<u32>(std::strlen(name)) : 32;
      const u32 ownIp = a.ip ? a.ip->address : 0;
      u8* it = out + 6;
      P16(it, 1);  // encapsulation protocol version
      // The socket address is big-endian: family 2, port 44818, the own address.
      const u8 sock[16] = {0, 2, static_cast<u8>(EIP_TCP_PORT >> 8), static_cast<u8>(EIP_TCP_PORT),
                           static_cast<u8>(ownIp >> 24), static_cast<u8>(ownIp >> 16), static_cast<u8>(ownIp >> 8),
                           static_cast<u8>(ownIp)};
      std::memcpy(it + 2, sock, 16);
      P16(it + 18, id->vendorId);
      P16(it + 20, id->deviceType);
      P16(it + 22, id->productCode);
      it[24] = id->major;
      it[25] = id->minor;
      P16(it + 26, id->status);
      P32(it + 28, id->serial);
      it[32] = static_cast<u8>(nameLen);
      std::memcpy(it + 33, name, nameLen);
      it[33 + nameLen] = 3;  // state: operational
      const u32 itemLen = 34 + nameLen;
      P16(out, 1);
      P16(out + 2, 0x000C);
      P16(out + 4, static_cast<u16>(itemLen));
      outLen = 6 + itemLen;
      return finish(0);
    }
    case 0x0064:  // ListInterfaces: no interfaces beside the encapsulation's own
      P16(out, 0);
      outLen = 2;
      return finish(0);
    case 0x0065:  // RegisterSession
      P32(tx + 4, EipSession++);
      P16(out, 1);
      P16(out + 2, 0);
      outLen = 4;
      return finish(0);
    case 0x0066:  // UnRegisterSession
      return 2;
    case 0x006F: {  // SendRRData
      EipCpfInfo& info = EipCommonPktInfo;
      if (len < 6 || G32(data) != 0 || !Eip_CpfParse(data + 6, len - 6, &info) || info.addressType != 0 ||
          info.dataType != 0x00B2)
        return finish(3);
      P32(out, 0);
      P16(out + 4, 0);
      P16(out + 8, 0x0000);
      P16(out + 10, 0);
      P16(out + 12, 0x00B2);
      a.newSlots = 0;
      const u32 r = Ucmm_Msg(port, info.data, info.dataLength, out + 16);
      P16(out + 14, static_cast<u16>(r));
      u16 count = 2;
      outLen = 16 + r;
      if (info.data && info.dataLength && info.data[0] == CIP_FORWARD_OPEN && r >= 4 && out[16 + 2] == CIP_OK)
        outLen += AppendSocketItems(a, out + outLen, &count);
      a.newSlots = 0;
      P16(out + 6, count);
      return finish(0);
    }
    case 0x0070: {  // SendUnitData
      EipCpfInfo info;
      if (len < 6 || G32(data) != 0 || !Eip_CpfParse(data + 6, len - 6, &info) || info.addressType != 0x00A1 ||
          info.dataType != 0x00B1 || info.dataLength < 2)
        return finish(3);
      EipSlot* s = SlotOfConsumedId(a, info.connectionId);
      if (!s) return finish(3);
      // The first message sets the count: scanners start at 0 or at 1 (st-ethernet-ip
      // counts before it sends). After it, only the next count is answered.
      const u16 seq = G16(info.data);
      if (s->seqSeen && seq != s->conn->expectedSeq) return 0;
      s->seqSeen = 1;
      s->conn->expectedSeq = static_cast<u16>(seq + 1);
      s->lastMs = Enet_Now();
      P32(out, 0);
      P16(out + 4, 0);
      P16(out + 6, 2);
      P16(out + 8, 0x00A1);
      P16(out + 10, 4);
      P32(out + 12, s->conn->cipProducedId);
      P16(out + 16, 0x00B1);
      P16(out + 20, seq);
      const u32 r = Conn_Put_Data(s->conn, a.router, port, info.data + 2, info.dataLength - 2u, out + 22);
      P16(out + 18, static_cast<u16>(2 + r));
      outLen = 22 + r;
      return finish(0);
    }
    default:
      return 0;
  }
}

u16 Eip_Status(u32 port) {
  const EipAdapter& a = EipConnEth[port < ENET_INSTANCES ? port : 0];
  return static_cast<u16>(a.explicitCount * 256 + a.ioCount);
}

EipSlotView Eip_SlotView(u32 port, u32 i) {
  EipSlotView v{};
  if (port >= ENET_INSTANCES || i >= kSlots) return v;
  const EipSlot& s = EipConnEth[port].slot[i];
  if (!s.conn) return v;
  v.used = 1;
  v.transport = s.conn->transport;
  v.timeoutMs = s.timeoutMs;
  v.intervalMs = s.intervalMs;
  v.remoteAddress = s.remoteAddress;
  v.remotePort = s.remotePort;
  v.state = s.conn->state;
  return v;
}

u32 Eip_Init(u32 port, NX_PACKET_POOL* pool) {
  if (port >= ENET_INSTANCES) return 1;
  g_pool = pool;
  EipAdapter& a = EipConnEth[port];
  a.ip = &Enet_IpInstance[port];
  SetupObjects(port);
  for (EipSlot& s : a.slot) {
    if (s.conn) EipConnectionClose(s.cfg);
    s = EipSlot{};
  }
  a.explicitCount = a.ioCount = 0;
  if (!a.created) {
    for (EipSessionSlot& s : a.session) {
      if (_nx_tcp_socket_create(a.ip, &s.socket, "eip server", 0, 0, 128, 1500, nullptr, OnDisconnect) != NX_SUCCESS)
        return 1;
    }
    a.created = 1;
  }
  a.listening = 0;
  // A port another program holds is tried again on every scan: it must not keep
  // the rest of the port's protocols from starting.
  Listen(port);
  return 0;
}

void Eip_Scan(u32 port) {
  if (port >= ENET_INSTANCES || !EipConnEth[port].created) return;
  EipAdapter& a = EipConnEth[port];
  const PortConfig& cfg = Dpr_Configuration[port];
  if (!(cfg.ServiceFlags & SVC_EIP)) {
    Drain(port);
    return;
  }
  const u32 now = Enet_Now();
  Listen(port);
  a.status = Eip_Status(port);
  // The assemblies follow the configuration in force.
  if (a.produced) a.produced->memberBits[0] = static_cast<u16>(ProducedSize(port) * 8);
  if (a.consumed) a.consumed->memberBits[0] = static_cast<u16>(ConsumedSize(port) * 8);
  if (LE_Get16(&DprMap[DPR_PARSED_RUN]) != 0) {
    if (ProducedSize(port)) Dpr_Data_Block(cfg.EipSlot[0][0], ProducedSize(port) * 8, EipTxData, 0, 1);
    if (ConsumedSize(port)) Dpr_Data_Block(cfg.EipSlot[1][0], ConsumedSize(port) * 8, EipRxData, 1, 1);
    u8 st[2];
    P16(st, a.status);
    const u32 stBytes = cfg.EipSlot[2][1] < 2 ? cfg.EipSlot[2][1] : 2;
    if (cfg.EipSlot[2][0] && stBytes) Dpr_Data_Block(cfg.EipSlot[2][0], stBytes * 8, st, 1, 1);
  } else {
    std::memset(EipTxData, 0, sizeof EipTxData);
  }
  Sessions(port, now);
  MakeRoom(port, now);
  Connections(port, now);
}

void Eip_DeInit(u32 port) {
  if (port >= ENET_INSTANCES || !EipConnEth[port].created) return;
  EipAdapter& a = EipConnEth[port];
  for (EipSessionSlot& s : a.session) {
    if (s.socket.fd < 0 && s.socket.acceptedFd < 0) continue;
    a.listening = 0;
    _nx_tcp_socket_disconnect(&s.socket, NX_NO_WAIT);
    _nx_tcp_server_socket_unaccept(&s.socket);
  }
  _nx_tcp_server_socket_unlisten(a.ip, Enet_HostPort(EIP_TCP_PORT));
}

u32 Eip_Records(u32 port) {
  if (port >= ENET_INSTANCES) return 0;
  u32 n = 0;
  for (const EipSessionSlot& s : EipConnEth[port].session) n += s.socket.state == NX_TCP_ESTABLISHED ? 1 : 0;
  return n;
}

u32 Eip_Conn_Cnt(u32 port) { return Conn_Counted(Eip_Records(port), kSessions); }
