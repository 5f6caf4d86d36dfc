// The programming link over TCP (port 18501): 28-byte message header, challenge
// login, one owner of the command processor at a time, long blocks handed to
// the command channel in pieces, long replies collected into one message.
#include <cstdio>
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/command.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"

namespace {

constexpr u32 kConns = 8;
constexpr u16 kPort = 18501;
constexpr u32 kHdr = 28;
constexpr u32 kIdleMs = 30000, kLoginMs = 60000;
// A busy answer means another port holds the command processor: the link answers
// busy itself while that holder keeps it (HeldElsewhere), and never longer than this.
constexpr u32 kBusyMs = 30000;
constexpr u32 kBuf = 2048, kPiece = 64, kReplyMax = 1408;
constexpr u8 kNone = 255;
// One record more than the clients served at once (Enet_SlotToReplace).
constexpr u32 kRecords = Enet_Records(kConns);

struct ZelanConn {
  NX_TCP_SOCKET socket;
  EnetHold hold;       // accept or the last whole message, the partial-message timer
  u8 hdr[kHdr];        // the last request's header (key and echoed words)
  // Bytes received, not yet a whole message; a receive is asked for only while
  // a whole packet still fits, so none of it is ever dropped.
  u8 in[kBuf + NX_RECEIVE_MAX];
  u32 inLen;
  u8 longRx, longReply;
  u8 block[kBuf];      // long block, or a long message, waiting to be handed on
  u32 blockLen, blockPos;
  u8 pieceOut;         // a piece was handed on and awaits its answer
  u8 rest;             // the block is the rest of a long message: its bytes go on as they are
  u8 reply[kReplyMax + 8];
  u32 replyCount;
  u8 replyHeld;        // a full long-reply message went out; wait for the client
};

struct ZelanState {
  ZelanConn conn[kRecords];
  u8 owner = kNone, lastOwner = kNone;
  u8 listening;
  u8 created;
  u8 login;
  u8 listenFailLogged;
  u32 lastListenTry;  // a refused listen is tried again after a second, not every pass
  u32 loginStamp;
  u32 challenge;
  u16 port;
};
ZelanState ZelanConnState[ENET_INSTANCES];
u8 g_busy = 0;
u32 g_busyStamp = 0;
NX_PACKET_POOL* g_pool = nullptr;

bool Connected(const ZelanConn& c) { return c.socket.state == NX_TCP_ESTABLISHED && c.socket.acceptedFd >= 0; }

void OnListen(NX_TCP_SOCKET* s, u32) {
  if (s->state != NX_TCP_LISTEN_STATE || s->acceptedFd >= 0) return;
  if (_nx_tcp_server_socket_accept(s, NX_NO_WAIT) != NX_IN_PROGRESS) return;
  for (ZelanState& z : ZelanConnState) {
    for (ZelanConn& c : z.conn) {
      if (&c.socket == s) {
        EnetHold_Accept(c.hold, Enet_Now(), Enet_PeerQuietMs(s->acceptedFd), Enet_PeerAgeMs(s->acceptedFd),
                        s->peerAddress);
        c.inLen = c.blockLen = c.blockPos = c.replyCount = 0;
        c.longRx = c.longReply = c.pieceOut = c.replyHeld = c.rest = 0;
      }
    }
  }
}

void Disconnect(ZelanState& z, u32 i) {
  ZelanConn& c = z.conn[i];
  _nx_tcp_socket_disconnect(&c.socket, NX_NO_WAIT);
  c.inLen = c.blockLen = c.blockPos = c.replyCount = 0;
  c.pieceOut = c.replyHeld = c.rest = 0;
  EnetHold_Reset(c.hold);
  if (z.owner == i) {
    z.lastOwner = z.owner;
    z.owner = kNone;
  }
}

// Sends one message: the saved header of the connection's last request with
// the status byte, the clock words and `n` data bytes.
bool Reply(ZelanState& z, u32 i, u8 status, const u8* data, u32 n, u16 version = 0, u16 kind = 0xFFFF,
           const u32* key = nullptr) {
  ZelanConn& c = z.conn[i];
  u8 msg[kHdr + kReplyMax + 8];
  if (n > kReplyMax + 8) n = kReplyMax + 8;
  std::memcpy(msg, c.hdr, kHdr);
  if (key) LE_Put32(msg, *key);
  if (version) LE_Put16(msg + 4, version);
  msg[7] = status;
  if (kind != 0xFFFF) LE_Put16(msg + 10, kind);
  std::memcpy(msg + 12, &DprMap[DPR_CLOCK], 12);
  LE_Put16(msg + 24, 0);
  LE_Put16(msg + 26, static_cast<u16>(n));
  if (n) std::memcpy(msg + kHdr, data, n);
  // A client that does not take its answers, or a failed connection, ends it.
  if (Enet_TcpSend(&c.socket, g_pool, msg, kHdr + n, sizeof msg) != EnetSent::Yes) {
    Disconnect(z, i);
    return false;
  }
  return true;
}

bool ChannelBusy() { return Etn_CheckRx() != 0; }

// Another port's exchange, or a tool's lock taken on another port, holds the
// command processor.
bool HeldElsewhere() { return Vcomm_Lock != 0 && Vcomm_Host != HOST_ETHERNET; }

// The command processor takes what the channel holds on the next pass: the pass
// does not wait before it. Every unit a message starts is whole (a single byte, or a
// message's bytes): the processor never waits for the rest of a frame from an earlier
// message. A message longer than the channel's block goes on in pieces, each once the
// processor took the one before, and only its first piece starts a unit.
void PutSingle(u8 b) {
  Cmd_UnitStart(HOST_ETHERNET, false);
  DprMap[DPR_RX_BYTE + 2] = b;
  DprMap[DPR_RX_BYTE] = static_cast<u8>(DprMap[DPR_RX_BYTE + 1] ^ 1);
  Enet_AnswerDue();
}

constexpr u32 kRxBlock = DPR_RX_MAX - 1;  // 67: the channel's block

void PutPiece(const u8* b, u32 n) {
  std::memcpy(&DprMap[DPR_RX_DATA], b, n);
  LE_Put16(&DprMap[DPR_RX_BLOCK + 2], static_cast<u16>(n));
  DprMap[DPR_RX_BLOCK] = static_cast<u8>(DprMap[DPR_RX_BLOCK + 1] ^ 1);
  Enet_AnswerDue();
}

void PutBlock(const u8* b, u32 n) {
  Cmd_UnitStart(HOST_ETHERNET, n > 1 && b[0] != 255);
  PutPiece(b, n);
}

// A message's bytes as one unit: its first piece now, the rest (RestOfMessage) as the
// processor takes them. A request is never cut by the channel's block.
void PutMessage(ZelanConn& c, const u8* b, u32 n) {
  const u32 first = n < kRxBlock ? n : kRxBlock;
  PutBlock(b, first);
  c.rest = n > first;
  if (!c.rest) return;
  std::memcpy(c.block, b + first, n - first);
  c.blockLen = n - first;
  c.blockPos = 0;
}

// The next piece of a long message, once the processor took the last one.
void RestOfMessage(ZelanConn& c) {
  if (!c.rest || c.blockPos >= c.blockLen || Etn_CheckRx()) return;
  const u32 n = c.blockLen - c.blockPos < kRxBlock ? c.blockLen - c.blockPos : kRxBlock;
  PutPiece(c.block + c.blockPos, n);
  c.blockPos += n;
  if (c.blockPos >= c.blockLen) c.rest = 0, c.blockPos = c.blockLen = 0;
}

// Hands the next piece of a long block to the command channel as a frame with
// command 255.
void NextPiece(ZelanConn& c) {
  const u32 n = c.blockLen - c.blockPos < kPiece ? c.blockLen - c.blockPos : kPiece;
  u8 f[kPiece + 3];
  f[0] = 255;
  f[1] = static_cast<u8>(n);
  std::memcpy(f + 2, c.block + c.blockPos, n);
  u32 sum = Cmd_Seed();
  for (u32 k = 0; k < n + 2; ++k) sum += f[k];
  f[n + 2] = static_cast<u8>(0x100 - (sum & 0xFF));
  PutBlock(f, n + 3);
  c.blockPos += n;
  c.pieceOut = 1;
}

bool Secure() {
  const u8* s = &DprMap[DPR_SECURITY];
  return (s[0] & 0x10) && LE_Get32(s + 1) != 0;
}

bool KeyAllowed(u32 key) {
  const u8* s = &DprMap[DPR_SECURITY];
  if (key == LE_Get32(s + 1)) return true;
  for (u32 u = 0; u < 3; ++u) {
    if ((s[9 + 5 * u] & 0x10) && key == LE_Get32(s + 5 + 5 * u)) return true;
  }
  return false;
}

void HandleMessage(ZelanState& z, u32 i, const u8* m, u32 dataLen) {
  ZelanConn& c = z.conn[i];
  const u32 now = Enet_Now();
  const u32 key = LE_Get32(m);
  const u16 version = LE_Get16(m + 4), kind = LE_Get16(m + 10);
  const u8* data = m + kHdr;
  std::memcpy(c.hdr, m, kHdr);
  c.hdr[7] = 0;
  if (version > 2) {
    Reply(z, i, 0, nullptr, 0, 2, 2);
    return;
  }
  if (z.login == 'N' && Enet_Since(now, z.loginStamp) >= kLoginMs) z.login = 0;
  if (kind == 32) {
    u32 sum = 0;
    for (u32 w = 0; w < 6; ++w) sum += LE_Get16(&DprMap[DPR_CLOCK + 2 * w]);
    if (DprMap[DPR_CLOCK]) sum *= DprMap[DPR_CLOCK];
    z.challenge = sum * 47u;
    const u32 answer = ((z.challenge >> 16) | (z.challenge << 16)) ^ 0x3B6E91D7u;
    Reply(z, i, 0, nullptr, 0, 0, 0xFFFF, &answer);
    return;
  }
  if (kind == 64) {
    if (key == z.challenge) {
      z.login = 'N';
      z.loginStamp = now;
      Reply(z, i, 0, nullptr, 0);
    } else {
      z.login = 0;
      Reply(z, i, 1, nullptr, 0);
    }
    return;
  }
  if (kind == 128) {
    z.login = 0;
    z.challenge = 0;
    Reply(z, i, 0, nullptr, 0);
    return;
  }
  if (dataLen == 0) return;
  if (c.replyHeld && z.owner == i) c.replyHeld = 0;  // the client asks for more
  // A tool that holds the command processor (set-comm-lock) keeps it between
  // its exchanges, even after the link itself was released.
  const bool heldByOther =
      z.owner == kNone && (Vcomm_Lock & 2) && Vcomm_Host == HOST_ETHERNET && z.lastOwner != kNone && z.lastOwner != i;
  if (ChannelBusy() || (z.owner != kNone && z.owner != i) || heldByOther || g_busy || c.blockPos < c.blockLen) {
    const u8 busy = 0x60;
    Reply(z, i, 8, &busy, 1);
    return;
  }
  if (Secure() && z.login != 'N' && !KeyAllowed(key)) {
    Reply(z, i, 1, nullptr, 0);
    return;
  }
  z.owner = static_cast<u8>(i);
  if (c.longRx && data[0] == 255) {
    // A long block: 255, a two-byte prefix, then the block. A message shorter
    // than its prefix carries no block and is refused.
    if (dataLen < 3) {
      Reply(z, i, 1, nullptr, 0);
      return;
    }
    c.blockLen = dataLen - 3;
    std::memcpy(c.block, data + 3, c.blockLen);
    c.blockPos = 0;
    NextPiece(c);  // a block of no bytes still goes on as one empty frame
    return;
  }
  c.longRx = 0;
  if (dataLen > 1) {
    // A new command: whatever long reply an earlier one left open is over, or this
    // command's answer would be collected into it and never sent.
    c.longReply = c.replyHeld = 0;
    c.replyCount = 0;
  }
  if (dataLen == 1)
    PutSingle(data[0]);
  else
    PutMessage(c, data, dataLen);
  if (data[0] == 3 || data[0] == 4) c.longRx = 1;
  if ((data[0] == 5 || data[0] == 11) && version > 1) c.longReply = 1;
}

// Size of the whole message at the head of what the connection holds; 0 while
// it is not whole; -1 when its length is beyond any message the link takes.
int WholeMessage(const ZelanConn& c) {
  if (c.inLen < kHdr) return 0;
  const u32 size = kHdr + LE_Get16(c.in + 26);
  if (size > kBuf) return -1;
  return c.inLen >= size ? static_cast<int>(size) : 0;
}

void ReceiveOne(ZelanState& z, u32 i, u32 now) {
  ZelanConn& c = z.conn[i];
  NX_PACKET* p = nullptr;
  if (c.inLen < kBuf && _nx_tcp_socket_receive(&c.socket, &p, NX_NO_WAIT) == NX_SUCCESS && p) {
    const u32 room = sizeof c.in - c.inLen;
    const u32 n = p->nx_packet_length < room ? p->nx_packet_length : room;
    std::memcpy(c.in + c.inLen, p->nx_packet_prepend_ptr, n);
    c.inLen += n;
    _nx_packet_release(p);
  }
  // The owner's next message waits until the processor took all of its last one.
  const bool waits = c.rest || (z.owner == i && ChannelBusy());
  const int size = waits ? 0 : WholeMessage(c);
  if (size < 0) {
    // Longer than any message this link takes: the stream cannot be trusted.
    Disconnect(z, i);
    return;
  }
  if (size > 0) {
    u8 msg[kBuf];
    const u32 n = static_cast<u32>(size);
    std::memcpy(msg, c.in, n);
    std::memmove(c.in, c.in + n, c.inLen - n);
    c.inLen -= n;
    HandleMessage(z, i, msg, n - kHdr);
    if (!Connected(c)) return;
  }
  // Half a message that stopped coming closes its connection, as on every server.
  if (EnetHold_PassCloses(c.hold, c.inLen > 0 && WholeMessage(c) == 0, size > 0 || waits, now)) Disconnect(z, i);
}

void Answer(ZelanState& z) {
  const u8 who = z.owner != kNone ? z.owner : z.lastOwner;
  if (who == kNone) return;
  ZelanConn& c = z.conn[who];
  u8 ans[DPR_TX_LONG];
  u32 n = 0;
  if (DprMap[DPR_TX_BYTE] != DprMap[DPR_TX_BYTE + 1]) {
    ans[0] = DprMap[DPR_TX_BYTE + 2];
    n = 1;
    DprMap[DPR_TX_BYTE + 1] = DprMap[DPR_TX_BYTE];
  } else if (DprMap[DPR_TX_BLOCK] != DprMap[DPR_TX_BLOCK + 1]) {
    n = LE_Get16(&DprMap[DPR_TX_BLOCK + 2]);
    if (n > DPR_TX_LONG) n = DPR_TX_LONG;
    std::memcpy(ans, Etn_TxData(), n);
    DprMap[DPR_TX_BLOCK + 1] = DprMap[DPR_TX_BLOCK];
  }
  if (n == 0 || !Connected(c)) return;
  if (c.pieceOut) {
    c.pieceOut = 0;
    if (n == 1 && ans[0] == 0xA0 && c.blockPos < c.blockLen) {
      NextPiece(c);  // held back: the client hears only the last piece's answer
      return;
    }
    if (c.blockPos < c.blockLen) c.blockPos = c.blockLen = 0;  // refused midway: the client hears why
  }
  if (n == 1) {
    if (ans[0] != 0xA0) c.longRx = c.longReply = 0;
    if (ans[0] == 0x60) {
      c.rest = 0;  // the processor dropped the message: none of its rest goes on
      c.blockPos = c.blockLen = 0;
      g_busy = 1;
      g_busyStamp = Enet_Now();
      z.lastOwner = z.owner;
      z.owner = kNone;
    }
    Reply(z, who, 0, ans, 1);
    return;
  }
  // Frames of a long reply are a piece each; a longer answer goes as it is.
  if (c.longReply && n >= 3 && n <= kPiece + 3) {
    const u32 len = ans[1] < n - 3 ? ans[1] : n - 3;
    const u32 sr = (static_cast<u32>(SR_Get(155)) - 71u) & 0xFFC0u;
    const u32 limit = sr >= kPiece && sr <= kReplyMax ? sr : kReplyMax;
    std::memcpy(c.reply + 2 + c.replyCount, ans + 2, len);
    c.replyCount += len;
    if (c.replyCount + kPiece > limit || len == 0 || c.replyCount >= limit) {
      c.reply[0] = 255;
      c.reply[1] = 0;
      u32 sum = 255u + Cmd_Seed();
      for (u32 k = 0; k < c.replyCount; ++k) sum += c.reply[2 + k];
      c.reply[2 + c.replyCount] = static_cast<u8>(0x100 - (sum & 0xFF));
      Reply(z, who, 0, c.reply, c.replyCount + 3);
      c.replyCount = 0;
      c.replyHeld = 1;
      if (len == 0) c.longReply = 0;
    } else {
      PutSingle(0xA0);  // call for the next frame
    }
    return;
  }
  Reply(z, who, 0, ans, n);
}

// More connections than clients served: those Enet_SlotToReplace picks give way,
// so silent or trickling clients cannot keep the programming software out until
// their idle time-out. The owner of the command processor (one connection at
// most) and its long transfer never do.
void MakeRoom(ZelanState& z, u32 now) {
  u32 open = 0;
  for (const ZelanConn& c : z.conn) open += Connected(c) ? 1 : 0;
  const u16 port = static_cast<u16>(z.conn[0].socket.port);
  EnetSlot slot[kRecords];
  // No one to replace: no unread-bytes call per connection and pass.
  for (u32 i = 0; i < kRecords && open > kConns; ++i) {
    const ZelanConn& c = z.conn[i];
    if (!Connected(c)) continue;
    const bool work = z.owner == i || c.blockPos < c.blockLen || c.replyCount || c.replyHeld || WholeMessage(c) > 0 ||
                      Enet_BytesUnread(c.socket.acceptedFd);
    slot[i] = EnetSlot::Held(c.hold, work ? EnetHolds::Work : c.inLen ? EnetHolds::HalfARequest : EnetHolds::Nothing);
  }
  for (int victim; open > kConns && (victim = Enet_SlotToReplace(slot, kRecords, kConns, now, ENET_KEEP_MS)) >= 0;) {
    Disconnect(z, static_cast<u32>(victim));
    slot[victim] = EnetSlot();
  }
  open = 0;
  for (const ZelanConn& c : z.conn) open += Connected(c) ? 1 : 0;
  u32 admits = Enet_Admits(slot, kRecords, open, kConns, now, port);
  for (ZelanConn& c : z.conn) c.socket.listenHeld = Connected(c) || (admits && admits--) ? 0 : 1;
}

}  // namespace

u32 Zelan_Init(u32 inst, NX_PACKET_POOL* pool) {
  if (inst >= ENET_INSTANCES) return 1;
  g_pool = pool;
  ZelanState& z = ZelanConnState[inst];
  z.owner = z.lastOwner = kNone;
  z.login = 0;
  if (!z.created) {
    for (ZelanConn& c : z.conn) {
      std::memset(&c, 0, sizeof c);
      const u32 st = _nx_tcp_socket_create(&Enet_IpInstance[inst], &c.socket, "Zelan Socket", 0, 0, 0x80, 2048,
                                           nullptr, nullptr);
      if (st != NX_SUCCESS) return st;
    }
    z.created = 1;
  }
  return 0;
}

void Zelan_DeInit(u32 inst) {
  if (inst == 0 || inst >= ENET_INSTANCES) return;
  ZelanState& z = ZelanConnState[inst];
  for (u32 i = 0; i < kRecords; ++i) {
    if (Connected(z.conn[i])) Disconnect(z, i);
  }
}

u32 Zelan_Records(u32 inst) {
  if (inst >= ENET_INSTANCES) return 0;
  u32 n = 0;
  for (const ZelanConn& c : ZelanConnState[inst].conn) n += Connected(c) ? 1 : 0;
  return n;
}

u32 Zelan_ConnCnt(u32 inst) { return Enet_Counted(Zelan_Records(inst), kConns); }

void Zelan_Scan(u32 inst) {
  if (inst >= ENET_INSTANCES || !ZelanConnState[inst].created) return;
  ZelanState& z = ZelanConnState[inst];
  NX_IP* ip = &Enet_IpInstance[inst];
  const u32 now = Enet_Now();
  // 1. Listen, re-arm, idle.
  const u16 port = Enet_HostPort(kPort);
  if (!z.listening && (z.lastListenTry == 0 || Enet_Since(now, z.lastListenTry) >= 1000)) {
    z.lastListenTry = now ? now : 1;
    if (_nx_tcp_server_socket_listen(ip, port, &z.conn[0].socket, kRecords, OnListen) == NX_SUCCESS) {
      for (u32 i = 1; i < kRecords; ++i) _nx_tcp_server_socket_relisten(ip, port, &z.conn[i].socket);
      z.listening = 1;
      z.port = port;
    } else {
      _nx_tcp_socket_delete(&z.conn[0].socket);
      if (!z.listenFailLogged) {
        std::fprintf(stderr, "Zelan TCP: port %u on %s cannot be opened; tried again every second\n", port,
                     ip->ifname);
        z.listenFailLogged = 1;
      }
    }
  }
  if (g_busy && (!HeldElsewhere() || Enet_Since(now, g_busyStamp) >= kBusyMs)) g_busy = 0;
  for (u32 i = 0; i < kRecords; ++i) {
    ZelanConn& c = z.conn[i];
    if (c.socket.state == NX_TCP_CLOSE_WAIT) {
      Disconnect(z, i);
      _nx_tcp_server_socket_unaccept(&c.socket);
    }
    if (z.listening && c.socket.state == NX_TCP_CLOSED) _nx_tcp_server_socket_relisten(ip, z.port, &c.socket);
    if (Connected(c) && Enet_Since(now, c.hold.Stamp()) >= kIdleMs) Disconnect(z, i);
  }
  // 2, 3. One message per connection; the next piece of a long block or message.
  for (u32 i = 0; i < kRecords; ++i) {
    if (!Connected(z.conn[i])) continue;
    RestOfMessage(z.conn[i]);
    ReceiveOne(z, i, now);
  }
  MakeRoom(z, now);
  // 4. Answers.
  Answer(z);
  // 5. Release once the command processor marked the end of its answer.
  if (DprMap[DPR_LINK_TOGGLE] != DprMap[DPR_LINK_TOGGLE + 1] && !Etn_CheckRx()) {
    DprMap[DPR_LINK_TOGGLE + 1] = DprMap[DPR_LINK_TOGGLE];
    if (z.owner != kNone) {
      z.lastOwner = z.owner;
      z.owner = kNone;
    }
  }
}
