// SRTP server of one IP instance: 16 connections on TCP 18245. Each connection's
// byte stream is cut into messages by the text lengths of their headers; reads are
// answered on the next poll (as the Modbus server does), writes at once. Every
// length from the wire is held to the connection's buffer and to the 4096-byte
// text limit.
#include "comm/enet/srtp.h"

#include <cstdio>
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"

u8 SrtpPlcPriv = 2;

namespace {

constexpr u32 kConns = 16;
constexpr u32 kIdleMs = 380000;
const char kModel[] = "KRW510";

// One record more than the clients served at once (Conn_SlotToReplace).
constexpr u32 kRecords = Conn_Records(kConns);

struct SrtpConn {
  NX_TCP_SOCKET socket;
  ConnHold hold;  // accept or the last whole request, the partial-request timer
  SrtpConnState st;
};
struct SrtpServer {
  SrtpConn conn[kRecords];
  NX_IP* ip;
  u8 created, listening;
  u32 lastListenTry;
  ConnJunkCount junk;
};
SrtpServer SrtpConnEth[ENET_INSTANCES];

u8 SrtpTxMsg[SRTP_HEADER + SRTP_TEXT_MAX];
u8 SrtpRxBuff[1540];
u8 SrtpOut[2 * SRTP_FRAME];
NX_PACKET_POOL* g_pool = nullptr;

bool Run() { return LE_Get16(&DprMap[DPR_PARSED_RUN]) != 0; }

// Where a request keeps its service fields: mailbox kinds 1 and 5 at 42.., others at 50...
u32 ServiceAt(const u8* req) { return (req[9] == 1 || req[9] == 5) ? 42 : 50; }

// The common reply header; `text` bytes of text follow.
u32 Header(const u8* req, u8* out, u8 code, u32 text) {
  std::memset(out, 0, SRTP_HEADER);
  out[0] = 3;
  out[2] = req[2];
  out[3] = req[3];
  LE_Put32(out + 4, text);
  out[9] = req[9];
  out[16] = 0;
  out[17] = text ? 2 : 1;
  out[30] = req[30];
  out[31] = code;
  std::memcpy(out + 32, req + 36, 4);
  std::memcpy(out + 36, req + 32, 4);
  if (code == SRTP_ACK_TEXT) LE_Put16(out + 42, static_cast<u16>(text));
  out[50] = 255;
  out[51] = SrtpPlcPriv;
  LE_Put16(out + 52, 116);
  LE_Put16(out + 54, Run() ? 0 : 0x2000);
  return SRTP_HEADER;
}

u32 WithText(const u8* req, u8* out, const u8* text, u32 n) {
  Header(req, out, SRTP_ACK_TEXT, n);
  std::memcpy(out + SRTP_HEADER, text, n);
  return SRTP_HEADER + n;
}

// A selector's area: base bit address, unit in bits, limit (offset + size) in bits.
struct Area {
  u32 base, unit, limit;
};
bool SelectorArea(u8 selector, Area* a) {
  switch (selector) {
    case 8: *a = {32768, 16, 799984}; return true;
    case 10: *a = {16384, 16, 8192}; return true;
    case 12: *a = {24576, 16, 8192}; return true;
    case 16: *a = {8192, 8, 2048}; return true;
    case 70: *a = {8192, 1, 2048}; return true;
    case 18: *a = {10240, 8, 2048}; return true;
    case 72: *a = {10240, 1, 2048}; return true;
    case 20: *a = {T_token, 8, 16384}; return true;
    case 74: *a = {T_token, 1, 16384}; return true;
    case 22: *a = {M_token, 8, 16384}; return true;
    case 76: *a = {M_token, 1, 16384}; return true;
    default: return false;
  }
}

// With an IEC application the word selectors of %R and %AI address the port's
// holding and input tables, the bit and byte selectors of %Q and %I its coils and
// discrete inputs (a byte is eight of them); the others have no IEC table.
bool IecRange(u32 inst, u8 selector, u32 index, u32 count, u32* address, u32* bits, u8* bitTable) {
  u32 fn, unit;
  switch (selector) {
    case 8: fn = 3, unit = 16; break;
    case 10: fn = 4, unit = 16; break;
    case 18: fn = 1, unit = 8; break;
    case 72: fn = 1, unit = 1; break;
    case 16: fn = 2, unit = 8; break;
    case 70: fn = 2, unit = 1; break;
    default: return false;
  }
  const u32 first = unit == 8 ? 8 * index : index, n = unit == 8 ? 8 * count : count;
  const u32 token = T5_ModbusMap(fn, inst, first, n);
  if (!token) return false;
  *address = token;
  *bits = unit == 16 ? 16 * count : n;
  *bitTable = unit != 16;
  if (*bitTable) return VmDbLoc_Index(token) + n - 1 <= 0xFFFFF && PlcReg_Ptr(token + n - 1, 1) != nullptr;
  return PlcReg_Ptr(token, *bits) != nullptr;
}

// Validates selector, index and count; the register bit address and size in bits.
bool Range(u32 inst, const u8* req, u32* address, u32* bits, u8* bitTable) {
  const u32 at = ServiceAt(req);
  Area a;
  *bitTable = 0;
  if (!SelectorArea(req[at + 1], &a)) return false;
  const u32 index = LE_Get16(req + at + 2), count = LE_Get16(req + at + 4);
  if (count == 0) return false;
  if (a.unit == 16 && count > 4095) return false;
  if (a.unit == 8 && count > 8191) return false;
  if (Dpr_IecMode()) return IecRange(inst, req[at + 1], index, count, address, bits, bitTable);
  const u32 offset = index * a.unit, size = count * a.unit;
  if (offset + size > a.limit) return false;
  *address = a.base + offset;
  *bits = size;
  return EtnValidateReq(*address, *bits) == 0;
}

// The register file, or the IEC variables of a port's table.
u32 Block(u32 address, u32 bits, u8* data, int toRegs, u8 bitTable) {
  if (Dpr_IecMode() && (address & 0xC0000000u) == 0xC0000000u) return Dpr_Iec_Block(address, bits, data, toRegs, bitTable);
  return Dpr_Data_Block(address, bits, data, toRegs, 1);
}

u32 Bytes(u32 bits) { return (bits + 7) / 8; }

u32 WriteRegisters(const u8* req, const u8* data, u32 n, u32 address, u32 bits, u8 bitTable, u8* out) {
  if (n < Bytes(bits) || !Block(address, bits, const_cast<u8*>(data), 1, bitTable)) return SrtpError(req, out);
  Header(req, out, SRTP_ACK_DATA, 0);
  return SRTP_HEADER;
}

// A write is a type-2 message with a write form whose service code is none of
// the services below: a read (4) keeps its service meaning under form 192,
// which clients use for every request without text.
bool IsWrite(const u8* m) {
  const u8 svc = m[ServiceAt(m)], form = m[31];
  const bool isService = svc == 0 || svc == 1 || svc == 4 || svc == 33 || svc == 67 || svc == 79 || svc == 97;
  return m[0] == 2 && !isService &&
         (form == SRTP_WRITE_TEXT || form == SRTP_WRITE_TEXT2 || form == SRTP_WRITE_HEADER || form == SRTP_WRITE_LONG);
}

// The start of the stream at the head already shows it is no request: a type
// other than 0 (connect), 2 (request) and 8 (session), a reserved byte 1 that is
// not 0, or a text length beyond 16 bits. Each is told as soon as its byte is
// in, so that a stray byte before a request is found by the request's first
// bytes and not read as a header one byte off.
bool NotARequest(const u8* m, u32 n) {
  if (n >= 1 && m[0] != 0 && m[0] != 2 && m[0] != 8) return true;
  if (n >= 2 && m[1] != 0) return true;
  return (n >= 7 && m[6] != 0) || (n >= 8 && m[7] != 0);
}

// Bytes the message at the head of the stream needs before it is served: its
// header and text, only the header for a several-frame write (its text follows
// as it comes); 0 while no header is in.
u32 HeadSize(const SrtpConnState& s) {
  if (s.rx.len < SRTP_HEADER) return 0;
  const u8* m = s.rx.buf;
  if (IsWrite(m) && m[31] == SRTP_WRITE_LONG) return SRTP_HEADER;
  const u32 text = LE_Get32(m + 4);
  return text > SRTP_TEXT_IN_FRAME ? SRTP_FRAME + 1 : SRTP_HEADER + text;
}

// One message at the head of `m` (n bytes left in the segment); its reply goes to
// `out`. Returns the bytes it takes, 0 when it runs past the segment (refused).
u32 Message(u32 inst, SrtpConnState& s, const u8* m, u32 n, u8* out, u32* outLen) {
  *outLen = 0;
  const u32 text = LE_Get32(m + 4);
  const u8 type = m[0];
  const u8 form = m[31];
  const bool write = IsWrite(m);
  // A several-frame write may go on past the segment; nothing else may.
  if (text > n - SRTP_HEADER && !(write && form == SRTP_WRITE_LONG)) {
    *outLen = SrtpError(m, out);
    return 0;
  }
  if (type == 0) {
    *outLen = SrtpConnectionMsg(m, out);
    return SRTP_HEADER + text;
  }
  if (type == 8) {
    *outLen = SrtpSessionMsg(m, out);
    return SRTP_HEADER + text;
  }
  if (type != 2) return SRTP_HEADER + text;
  if (write) {
    u32 address = 0, bits = 0;
    u8 bitTable = 0;
    if (!Range(inst, m, &address, &bits, &bitTable)) {
      *outLen = SrtpError(m, out);
      return text <= n - SRTP_HEADER ? SRTP_HEADER + text : 0;
    }
    if (form == SRTP_WRITE_HEADER) {
      if (Bytes(bits) > 8 || ServiceAt(m) != 42) *outLen = SrtpError(m, out);
      else *outLen = WriteRegisters(m, m + 48, 8, address, bits, bitTable, out);
      return SRTP_HEADER + text;
    }
    if (form != SRTP_WRITE_LONG) {
      if (text > SRTP_TEXT_IN_FRAME || text < Bytes(bits)) *outLen = SrtpError(m, out);
      else *outLen = WriteRegisters(m, m + SRTP_HEADER, text, address, bits, bitTable, out);
      return SRTP_HEADER + text;
    }
    // Several frames: the text is collected, then written.
    if (text > SRTP_TEXT_MAX || text < Bytes(bits)) {
      *outLen = SrtpError(m, out);
      return text <= n - SRTP_HEADER ? SRTP_HEADER + text : 0;
    }
    s.writeActive = 1;
    s.writeAddress = address;
    s.writeBits = bits;
    s.writeBitTable = bitTable;
    s.writeWant = text;
    s.writeHave = 0;
    std::memcpy(s.writeHeader, m, SRTP_HEADER);
    u32 taken = 0;
    if (SrtpTextMsg(s, m + SRTP_HEADER, n - SRTP_HEADER, &taken)) {
      s.writeActive = 0;
      *outLen = WriteRegisters(s.writeHeader, s.text, s.writeWant, s.writeAddress, s.writeBits, s.writeBitTable, out);
    }
    return SRTP_HEADER + taken;
  }
  const u32 at = ServiceAt(m);
  const u8 service = m[at], selector = m[at + 1];
  switch (service) {
    case 0: *outLen = SrtpShortStatusMsg(m, out); break;
    case 1: *outLen = SrtpLongStatusMsg(m, out); break;
    case 4:
      if (selector == 230) {
        *outLen = SrtpCfgMemAllocDataMsg(m, out);
      } else if (selector == 236) {
        *outLen = SrtpPlcVmeModCfgMsg(m, out);
      } else {
        u32 address = 0, bits = 0;
        u8 bitTable = 0;
        if (!Range(inst, m, &address, &bits, &bitTable) || Bytes(bits) > SRTP_TEXT_MAX) {
          *outLen = SrtpError(m, out);
        } else {
          s.readPending = 1;
          s.readAddress = address;
          s.readBits = bits;
          s.readBitTable = bitTable;
          s.readBytes = Bytes(bits);
          std::memcpy(s.readHeader, m, SRTP_HEADER);
        }
      }
      break;
    case 33: *outLen = SrtpChangePrivLevelMsg(m, out, selector); break;
    case 67: *outLen = SrtpControlInfoMsg(m, out); break;
    case 79:
      if (at == 42) {
        s.sessionMode = 1;
        *outLen = SrtpSessionMsg(m, out);
      }
      break;
    case 97: *outLen = SrtpFeaturesMsg(m, out); break;
    default: break;
  }
  return SRTP_HEADER + text;
}

// ---------------------------------------------------------------- sockets

void OnDisconnect(NX_TCP_SOCKET* s) { _nx_tcp_socket_disconnect(s, NX_NO_WAIT); }

void OnListen(NX_TCP_SOCKET* s, u32) {
  if (s->state != NX_TCP_LISTEN_STATE || s->acceptedFd >= 0) return;
  if (_nx_tcp_server_socket_accept(s, NX_NO_WAIT) != NX_IN_PROGRESS) return;
  for (SrtpServer& sv : SrtpConnEth)
    for (SrtpConn& c : sv.conn)
      if (&c.socket == s) {
        ConnHold_Accept(c.hold, Enet_Now(), Conn_PeerQuietMs(s->acceptedFd), Conn_PeerAgeMs(s->acceptedFd),
                        s->peerAddress);
        Srtp_ResetConn(c.st);
        // What it sent while it waited is taken in this pass, dated from then.
        if (Conn_BytesUnread(s->acceptedFd)) s->dataWaiting = 1;
      }
}

bool Connected(const SrtpConn& c) { return c.socket.state == NX_TCP_ESTABLISHED && c.socket.acceptedFd >= 0; }

// Sends `n` bytes in segments of at most one frame.
EnetSent Send(SrtpConn& c, const u8* data, u32 n) { return Enet_TcpSend(&c.socket, g_pool, data, n, SRTP_FRAME); }

void Close(SrtpConn& c) {
  _nx_tcp_socket_disconnect(&c.socket, NX_NO_WAIT);
  Srtp_ResetConn(c.st);
  ConnHold_Reset(c.hold);
}

// More connections than clients served: those Conn_SlotToReplace picks give way
// (their records listen again and take the next clients), so silent and trickling
// clients cannot hold the server until their time-outs. A read whose answer the
// next poll sends keeps it.
void MakeRoom(SrtpServer& sv, u32 now) {
  u32 open = 0;
  for (const SrtpConn& c : sv.conn) open += Connected(c) ? 1 : 0;
  const u16 port = static_cast<u16>(sv.conn[0].socket.port);
  ConnSlot slot[kRecords];
  // No one to replace: no unread-bytes call per connection and pass.
  for (u32 i = 0; i < kRecords && open > kConns; ++i) {
    const SrtpConn& c = sv.conn[i];
    if (!Connected(c)) continue;
    // A write whose text stopped coming is half a request, no reason to keep the place.
    const bool half = Srtp_HalfHeld(c.st);
    const bool work = c.st.readPending || (c.st.rx.len && !half) || c.socket.dataWaiting ||
                      Conn_BytesUnread(c.socket.acceptedFd);
    slot[i] = ConnSlot::Held(c.hold, work ? ConnHolds::Work : half ? ConnHolds::HalfARequest : ConnHolds::Nothing);
  }
  for (int victim; open > kConns && (victim = Conn_SlotToReplace(slot, kRecords, kConns, now, CONN_KEEP_MS)) >= 0;) {
    Close(sv.conn[victim]);
    slot[victim] = ConnSlot();
  }
  open = 0;
  for (const SrtpConn& c : sv.conn) open += Connected(c) ? 1 : 0;
  u32 admits = Conn_Admits(slot, kRecords, open, kConns, now, port);
  for (SrtpConn& c : sv.conn) c.socket.listenHeld = Connected(c) || (admits && admits--) ? 0 : 1;
}

}  // namespace

void Srtp_ResetConn(SrtpConnState& s) {
  s.sessionMode = 0;
  s.notARequest = 0;
  s.rx.len = 0;
  s.readPending = 0;
  s.writeActive = 0;
  s.writeHave = s.writeWant = 0;
}

bool SrtpTextMsg(SrtpConnState& s, const u8* data, u32 n, u32* taken) {
  const u32 want = s.writeWant - s.writeHave;
  const u32 k = n < want ? n : want;
  std::memcpy(s.text + s.writeHave, data, k);
  s.writeHave += k;
  *taken = k;
  return s.writeHave == s.writeWant;
}

u32 SrtpError(const u8* req, u8* out) {
  Header(req, out, SRTP_NACK, 0);
  out[42] = 5;
  out[43] = 0xF4;
  return SRTP_HEADER;
}

u32 SrtpShortStatusMsg(const u8* req, u8* out) { return Header(req, out, SRTP_ACK_DATA, 0); }

u32 SrtpLongStatusMsg(const u8* req, u8* out) {
  // Model name at 0 (8 bytes), then the run and stop flags.
  u8 t[44] = {};
  std::memcpy(t, kModel, sizeof kModel - 1);
  t[8] = Run() ? 1 : 0;
  t[9] = Run() ? 0 : 1;
  return WithText(req, out, t, sizeof t);
}

u32 SrtpControlInfoMsg(const u8* req, u8* out) {
  u8 t[40] = {};
  std::memcpy(t, kModel, sizeof kModel - 1);
  return WithText(req, out, t, sizeof t);
}

u32 SrtpFeaturesMsg(const u8* req, u8* out) {
  const u8 t[10] = {10, 2};
  return WithText(req, out, t, sizeof t);
}

u32 SrtpSessionMsg(const u8* req, u8* out) {
  const u32 n = Header(req, out, SRTP_ACK_DATA, 0);
  out[0] = 3;
  return n;
}

u32 SrtpConnectionMsg(const u8* req, u8* out) {
  const u32 n = Header(req, out, 0, 0);
  out[0] = 1;
  return n;
}

u32 SrtpChangePrivLevelMsg(const u8* req, u8* out, u8 requested) {
  if (requested == 255) SrtpPlcPriv = 4;
  else if (requested >= 2 && requested <= 4) SrtpPlcPriv = requested;
  else SrtpPlcPriv = 2;
  return Header(req, out, SRTP_ACK_DATA, 0);
}

u32 SrtpPlcVmeModCfgMsg(const u8* req, u8* out) {
  u8 t[256] = {};
  t[0] = 'D';
  t[128] = 'D';
  return WithText(req, out, t, sizeof t);
}

u32 SrtpCfgMemAllocDataMsg(const u8* req, u8* out) {
  u8 t[256] = {};
  LE_Put16(t, 512);
  LE_Put16(t + 2, 512);
  LE_Put16(t + 4, 49999);
  return WithText(req, out, t, sizeof t);
}

bool Srtp_Segment(u32 inst, SrtpConnState& s, const u8* seg, u32 n, u8* out, u32* outLen, u32* messages) {
  *outLen = 0;
  if (messages) *messages = 0;
  if (!EnetStream_Append(s.rx, seg, n)) return false;
  // A read waits for its answer (the next poll) before the messages behind it are
  // taken; two replies at least fit the room, and what is left waits for the next call.
  while (!s.readPending && *outLen + SRTP_HEADER + 256 <= 2 * SRTP_FRAME) {
    if (s.writeActive) {
      if (!s.rx.len) break;
      u32 taken = 0;
      if (SrtpTextMsg(s, s.rx.buf, s.rx.len, &taken)) {
        s.writeActive = 0;
        *outLen += WriteRegisters(s.writeHeader, s.text, s.writeWant, s.writeAddress, s.writeBits, s.writeBitTable,
                                  out + *outLen);
        if (messages) ++*messages;
      }
      EnetStream_Consume(s.rx, taken);
      continue;
    }
    if (NotARequest(s.rx.buf, s.rx.len)) {
      s.notARequest = 1;
      return false;
    }
    const u32 need = HeadSize(s);
    if (need == 0) break;
    if (need > SRTP_FRAME) {
      // Longer than a frame and not a several-frame write: where the next
      // message starts cannot be trusted.
      *outLen += SrtpError(s.rx.buf, out + *outLen);
      return false;
    }
    if (need > s.rx.len) break;  // the rest is still coming
    const bool several = need == SRTP_HEADER && IsWrite(s.rx.buf) && s.rx.buf[31] == SRTP_WRITE_LONG;
    u32 len = 0;
    const u32 took = Message(inst, s, s.rx.buf, several ? s.rx.len : need, out + *outLen, &len);
    *outLen += len;
    if (took == 0) return false;
    EnetStream_Consume(s.rx, took);
    if (messages && !s.writeActive) ++*messages;
  }
  return true;
}

bool Srtp_HalfHeld(const SrtpConnState& s) {
  if (s.writeActive) return true;
  const u32 need = HeadSize(s);
  return s.rx.len > 0 && (need == 0 || need > s.rx.len);
}

u32 Srtp_ReadAnswer(SrtpConnState& s, u8* out) {
  if (!s.readPending) return 0;
  const u8* req = s.readHeader;
  u8 data[SRTP_TEXT_MAX] = {};
  if (!Block(s.readAddress, s.readBits, data, 0, s.readBitTable)) {
    s.readPending = 0;
    return SrtpError(req, out);
  }
  if (s.readBytes <= 6) {
    Header(req, out, SRTP_ACK_DATA, 0);
    std::memcpy(out + 44, data, s.readBytes);
    return SRTP_HEADER;
  }
  return WithText(req, out, data, s.readBytes);
}

u32 SrtpSocketListen(u32 inst) {
  SrtpServer& sv = SrtpConnEth[inst];
  const u16 port = Enet_HostPort(SRTP_PORT);
  if (sv.listening) {
    for (SrtpConn& c : sv.conn) {
      if (c.socket.state == NX_TCP_CLOSE_WAIT) _nx_tcp_server_socket_unaccept(&c.socket);
      if (c.socket.state == NX_TCP_CLOSED) {
        _nx_tcp_server_socket_relisten(sv.ip, port, &c.socket);
        Srtp_ResetConn(c.st);
      }
    }
    return 0;
  }
  const u32 now = Enet_Now();
  if (sv.lastListenTry && Conn_Since(now, sv.lastListenTry) < 1000) return 1;
  sv.lastListenTry = now ? now : 1;
  if (_nx_tcp_server_socket_listen(sv.ip, port, &sv.conn[0].socket, kRecords, OnListen) != NX_SUCCESS) return 1;
  for (u32 i = 1; i < kRecords; ++i) _nx_tcp_server_socket_relisten(sv.ip, port, &sv.conn[i].socket);
  sv.listening = 1;
  return 0;
}

u32 Srtp_Init(u32 inst, NX_PACKET_POOL* pool) {
  if (inst >= ENET_INSTANCES) return 1;
  g_pool = pool;
  SrtpServer& sv = SrtpConnEth[inst];
  sv.ip = &Enet_IpInstance[inst];
  if (!sv.created) {
    for (SrtpConn& c : sv.conn) {
      if (_nx_tcp_socket_create(sv.ip, &c.socket, "srtp client", 0, 0, 0x80, 1444, nullptr, OnDisconnect) != NX_SUCCESS)
        return 1;
    }
    sv.created = 1;
  }
  for (SrtpConn& c : sv.conn) Srtp_ResetConn(c.st);
  sv.lastListenTry = 0;
  // A port another program holds is tried again once a second by the scan.
  SrtpSocketListen(inst);
  return 0;
}

void Srtp_Scan(u32 inst) {
  if (inst >= ENET_INSTANCES || !SrtpConnEth[inst].created) return;
  if (!(Dpr_Configuration[inst].ServiceFlags & SVC_SRTP)) return;
  SrtpServer& sv = SrtpConnEth[inst];
  const u32 now = Enet_Now();
  SrtpSocketListen(inst);
  for (SrtpConn& c : sv.conn) {
    if (!Connected(c)) continue;
    if (Conn_Since(now, c.hold.Stamp()) > kIdleMs) {
      Close(c);
      continue;
    }
    // The read the last poll took: a failed send is tried again next poll.
    if (c.st.readPending) {
      const u32 n = Srtp_ReadAnswer(c.st, SrtpTxMsg);
      const EnetSent sent = Send(c, SrtpTxMsg, n);
      if (sent == EnetSent::Refused) {
        Close(c);
        continue;
      }
      if (sent == EnetSent::Yes) c.st.readPending = 0;
    }
    // Only what the poller reported, while a whole receive fits behind what is held.
    u32 n = 0;
    NX_PACKET* p = nullptr;
    if (c.socket.dataWaiting && sizeof c.st.rx.buf - c.st.rx.len >= NX_RECEIVE_MAX &&
        _nx_tcp_socket_receive(&c.socket, &p, NX_NO_WAIT) == NX_SUCCESS && p) {
      n = p->nx_packet_length < sizeof SrtpRxBuff ? p->nx_packet_length : sizeof SrtpRxBuff;
      std::memcpy(SrtpRxBuff, p->nx_packet_prepend_ptr, n);
      _nx_packet_release(p);
    }
    u32 taken = 0;
    if (n || (c.st.rx.len && !c.st.readPending)) {
      u32 outLen = 0;
      const bool ok = Srtp_Segment(inst, c.st, SrtpRxBuff, n, SrtpOut, &outLen, &taken);
      const bool refused = outLen && Send(c, SrtpOut, outLen) == EnetSent::Refused;
      if (!ok || refused) {
        if (!ok && c.st.notARequest) Conn_NotARequest(sv.junk, "SRTP", sv.ip->ifname, now);
        Close(c);
        continue;
      }
    }
    // Answered by the next poll, which need not wait for input: a read, or whole
    // messages left for want of room.
    if (c.st.readPending || (c.st.rx.len && !Srtp_HalfHeld(c.st))) Enet_AnswerDue();
    // Only a whole request counts as hearing from the client.
    if (ConnHold_PassCloses(c.hold, Srtp_HalfHeld(c.st), taken != 0, now)) Close(c);
  }
  MakeRoom(sv, now);
}

void Srtp_DeInit(u32 inst) {
  if (inst >= ENET_INSTANCES || !SrtpConnEth[inst].created) return;
  SrtpServer& sv = SrtpConnEth[inst];
  for (SrtpConn& c : sv.conn) {
    if (Connected(c)) {
      _nx_tcp_socket_disconnect(&c.socket, NX_NO_WAIT);
      _nx_tcp_server_socket_unaccept(&c.socket);
    }
    Srtp_ResetConn(c.st);
  }
  if (sv.listening) _nx_tcp_server_socket_unlisten(sv.ip, Enet_HostPort(SRTP_PORT));
  sv.listening = 0;
  sv.lastListenTry = 0;
}

u32 Srtp_Records(u32 inst) {
  if (inst >= ENET_INSTANCES) return 0;
  u32 n = 0;
  for (const SrtpConn& c : SrtpConnEth[inst].conn) n += Connected(c) ? 1 : 0;
  return n;
}

u32 Srtp_Conn_Cnt(u32 inst) { return Conn_Counted(Srtp_Records(inst), kConns); }
