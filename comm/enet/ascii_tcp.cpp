// ASCII over TCP: one raw client per IP instance exchanges byte strings with the
// user program through register blocks. Received segments land in the receive
// block (a long message in two segments, the second 1380 bytes in); a request
// value in a register sends the transmit block. Serves only in run mode.
//
// Configuration (the ASCII record): a non-zero enable word turns the service on;
// its bit 16 takes the port from the port register, else its low 16 bits are the
// port. The five registers are the port register, the transmit block, the
// transmit request, the receive block and the status word.
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"

namespace {

constexpr u32 kSegment = 1380;      // one received or sent segment
constexpr u32 kMessageMax = 2000;   // a message: one full segment and a continuation of 620
constexpr u32 kContinuationMs = 50; // a segment this soon after a full one continues it
constexpr u16 kCut = 1, kSendCut = 2, kNoSocket = 4, kArrived = 0x8000;

struct AsciiInstance {
  NX_TCP_SOCKET socket;
  u16 status;
  u16 port;
  u32 fullStamp;  // arrival of the last full-size segment, 0 none
  u32 have;       // bytes the receive block holds of the current message
  u8 listening, created;
};
AsciiInstance AsciiTCPConnEth[ENET_INSTANCES];
NX_PACKET_POOL* g_pool = nullptr;

const PortConfig& Cfg(u32 i) { return Dpr_Configuration[i]; }
u32 PortReg(u32 i) { return Cfg(i).AsciiReg[0]; }
u32 TxBlock(u32 i) { return Cfg(i).AsciiReg[1]; }
u32 TxRequest(u32 i) { return Cfg(i).AsciiReg[2]; }
u32 RxBlock(u32 i) { return Cfg(i).AsciiReg[3]; }
u32 StatusReg(u32 i) { return Cfg(i).AsciiReg[4]; }

u16 Get16(u32 reg) {
  u8 b[2] = {};
  if (reg) Dpr_Data_Block(reg, 16, b, 0, 1);
  return LE_Get16(b);
}
void Put16(u32 reg, u16 v) {
  if (reg) Dpr_Set_W_Data(reg, v);
}
// Bytes two to a register, low byte first, from the third register of a block.
u32 DataAt(u32 block, u32 byteOffset) { return block + 32 + 8 * byteOffset; }
void ReadBytes(u32 block, u8* out, u32 n) { Dpr_Data_Block(DataAt(block, 0), ((n + 1) / 2) * 16, out, 0, 1); }
void WriteBytes(u32 block, u32 byteOffset, const u8* in, u32 n) {
  if (n) Dpr_Data_Block(DataAt(block, byteOffset), ((n + 1) / 2) * 16, const_cast<u8*>(in), 1, 1);
}

bool Connected(const AsciiInstance& a) { return a.socket.state == NX_TCP_ESTABLISHED && a.socket.acceptedFd >= 0; }

void Drop(AsciiInstance& a) {
  NX_PACKET* p = nullptr;
  while (Connected(a) && _nx_tcp_socket_receive(&a.socket, &p, NX_NO_WAIT) == NX_SUCCESS && p) _nx_packet_release(p);
}

bool Transmit(u32 inst) {
  AsciiInstance& a = AsciiTCPConnEth[inst];
  u32 count = Get16(TxBlock(inst));
  if (count > kMessageMax) {
    count = kMessageMax;
    a.status |= kSendCut;
  } else {
    a.status &= static_cast<u16>(~kSendCut);
  }
  a.status &= static_cast<u16>(~0x18u);
  static u8 data[kMessageMax + 1];
  if (count) ReadBytes(TxBlock(inst), data, count);
  for (u32 off = 0; off < count;) {
    const u32 n = count - off < kSegment ? count - off : kSegment;
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(g_pool, &p, 44, NX_NO_WAIT) != NX_SUCCESS) return false;
    if (_nx_packet_data_append(p, data + off, n, g_pool, NX_NO_WAIT) != NX_SUCCESS ||
        _nx_tcp_socket_send(&a.socket, p, NX_NO_WAIT) != NX_SUCCESS) {
      _nx_packet_release(p);
      return false;
    }
    off += n;
  }
  return true;
}

// Stored bytes of `d` under the terminator setting (48: none): storing stops at
// the terminator, taken a pair at a time.
u32 Terminated(const u8* d, u32 n, u16 term) {
  if (term == 48) return n;
  const u8 t = static_cast<u8>(term);
  for (u32 i = 0; i < n; i += 2) {
    if (d[i] == t) return i;
    if (i + 1 < n && d[i + 1] == t) return i + 1;
  }
  return n;
}

void Receive(u32 inst, const u8* d, u32 n, u32 now) {
  AsciiInstance& a = AsciiTCPConnEth[inst];
  a.status |= kArrived;
  const u32 rx = RxBlock(inst);
  const u16 term = Get16(rx + 16);
  u32 at = 0;
  if (a.fullStamp && Conn_Since(now, a.fullStamp) <= kContinuationMs && a.have < kMessageMax) {
    // The rest of a long message goes on behind what it holds, never past 2000.
    at = a.have;
    a.fullStamp = 0;
  } else {
    // A full-size segment may be followed by its continuation.
    a.fullStamp = n >= kSegment ? (now ? now : 1) : 0;
  }
  const u32 room = kMessageMax - at;
  if (at) {
    if (n > room) a.status |= kCut;
    else a.status &= static_cast<u16>(~kCut);
  } else if (n > room) {
    a.status |= kCut;
  }
  const u32 stored = Terminated(d, n > room ? room : n, term);
  WriteBytes(rx, at, d, stored);
  a.have = at + stored;
  Put16(rx, static_cast<u16>(a.have));
}

void OnListen(NX_TCP_SOCKET* s, u32);

}  // namespace

// The listen callback: accepts the client, or refuses it when one is served.
void AsciiConnect(NX_TCP_SOCKET* s) {
  if (s->state != NX_TCP_LISTEN_STATE || s->acceptedFd >= 0) return;
  if (_nx_tcp_server_socket_accept(s, NX_NO_WAIT) != NX_IN_PROGRESS) _nx_tcp_server_socket_unaccept(s);
}

void AsciiDisconnect(NX_TCP_SOCKET* s) {
  _nx_tcp_socket_disconnect(s, NX_NO_WAIT);
  _nx_tcp_server_socket_unaccept(s);
}

namespace {
void OnListen(NX_TCP_SOCKET* s, u32) { AsciiConnect(s); }
}  // namespace

u32 Ascii_Init(u32 inst, NX_PACKET_POOL* pool) {
  if (inst >= ENET_INSTANCES) return 1;
  g_pool = pool;
  AsciiInstance& a = AsciiTCPConnEth[inst];
  if (!a.created) {
    if (_nx_tcp_socket_create(&Enet_IpInstance[inst], &a.socket, "ascii sockt", 0, 0, 0x80, 1380, nullptr,
                              AsciiDisconnect) != NX_SUCCESS) {
      a.status |= kNoSocket;
      return 1;
    }
    a.created = 1;
  }
  a.status &= static_cast<u16>(~kNoSocket);
  return 0;
}

void Ascii_Scan(u32 inst) {
  if (inst >= ENET_INSTANCES) return;
  AsciiInstance& a = AsciiTCPConnEth[inst];
  const PortConfig& c = Cfg(inst);
  if (!(c.AddressFlags & AF_ASCII) || !c.AsciiEnable) {
    Drop(a);
    return;
  }
  if (LE_Get16(&DprMap[DPR_PARSED_RUN]) == 0) {
    if (Connected(a)) AsciiDisconnect(&a.socket);
    if (a.listening) _nx_tcp_server_socket_unlisten(&Enet_IpInstance[inst], a.port);
    a.listening = 0;
    return;
  }
  if (!a.created) {
    Put16(StatusReg(inst), a.status);
    return;
  }
  a.status &= static_cast<u16>(~kArrived);
  if (!Connected(a)) {
    const u16 port = static_cast<u16>((c.AsciiEnable & 0x10000u) ? Get16(PortReg(inst)) : c.AsciiEnable & 0xFFFFu);
    const u16 host = Enet_HostPort(port);
    if (a.listening && a.port != host) {
      _nx_tcp_server_socket_unlisten(&Enet_IpInstance[inst], a.port);
      a.listening = 0;
    }
    if (port && a.socket.state == NX_TCP_CLOSED) {
      if (!a.listening) {
        if (_nx_tcp_server_socket_listen(&Enet_IpInstance[inst], host, &a.socket, 1, OnListen) == NX_SUCCESS) {
          a.listening = 1;
          a.port = host;
        }
      } else {
        _nx_tcp_server_socket_relisten(&Enet_IpInstance[inst], host, &a.socket);
      }
    }
    if (a.socket.state == NX_TCP_CLOSE_WAIT) _nx_tcp_server_socket_unaccept(&a.socket);
  }
  if (Connected(a)) {
    const u32 now = Enet_Now();
    if (Get16(TxRequest(inst)) == 1 && Transmit(inst)) Put16(TxRequest(inst), 0);
    NX_PACKET* p = nullptr;
    if (a.socket.dataWaiting && _nx_tcp_socket_receive(&a.socket, &p, NX_NO_WAIT) == NX_SUCCESS && p) {
      static u8 seg[NX_RECEIVE_MAX];
      const u32 n = p->nx_packet_length < sizeof seg ? p->nx_packet_length : static_cast<u32>(sizeof seg);
      std::memcpy(seg, p->nx_packet_prepend_ptr, n);
      _nx_packet_release(p);
      Receive(inst, seg, n, now);
    }
  }
  Put16(StatusReg(inst), a.status);
}

void Ascii_DeInit(u32 inst) {
  if (inst == 0 || inst >= ENET_INSTANCES) return;
  AsciiInstance& a = AsciiTCPConnEth[inst];
  if (Connected(a)) AsciiDisconnect(&a.socket);
  if (a.listening) _nx_tcp_server_socket_unlisten(&Enet_IpInstance[inst], a.port);
  a.listening = 0;
}

u32 Ascii_cnn_cnt(u32 inst) { return inst < ENET_INSTANCES && Connected(AsciiTCPConnEth[inst]) ? 1 : 0; }
