// Modbus TCP and UDP server: one per IP instance, up to 16 TCP connections or
// one UDP socket, over the register map (or the IEC map).
#include <cstdio>
#include <cstring>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"

u32 GravlinIndx = 0;

namespace {

constexpr u32 kConns = 16;
constexpr u32 kTxMax = 266, kRxMax = 1540;
constexpr u32 kIdleMs = 380000;
// A partial request older than ENET_PARTIAL_MS closes its connection
// (EnetHold_PassCloses): a master holding half frames cannot keep a slot. One record
// more than the masters served: while every record is taken the connection
// Enet_SlotToReplace picks is closed, so a queue of forgotten or trickling
// connections cannot shut a new master out until they time out.
constexpr u32 kRecords = Enet_Records(kConns);
// What one poll may take on for one server: requests taken from the received
// streams and segments received, each in turn across the connections, so that a
// pass stays short however many masters are busy; the rest waits in the socket
// or the connection's buffer for the next poll. A read taken in one poll is
// answered by the next, so a busy pass sends at most the answers of the reads
// the poll before took and of the writes it takes itself. Two of each rather
// than one: sixteen masters then get as many answers a second as from a server
// that answers whoever is ready, for a pass about one answer longer.
constexpr u32 kTakesPerPoll = 2;
constexpr u32 kReceivesPerPoll = 2;

struct ModbusConn {
  NX_TCP_SOCKET socket;
  EnetHold hold;  // accept or the last complete request, the partial-request timer
  ModbusPending req;
  ModbusRxStream rx;
};

void ResetConn(ModbusConn& c) {
  c.req = {};
  c.rx.len = 0;
  EnetHold_Reset(c.hold);
}

struct ModbusServer {
  ModbusConn conn[kRecords];
  NX_IP* ip;
  NX_UDP_SOCKET udp;
  u8 udpCreated;
  u8 listening;
  u16 port;
  u32 udpPeer, udpPeerPort;
  u8 created;
  u8 listenFailLogged;
  u32 lastListenTry;
  u32 takesLeft, receivesLeft;  // this poll's budget
  u32 next;                     // the connection whose turn comes first
  EnetJunkCount junk;
};
ModbusServer ModbusConnEth[ENET_INSTANCES];

u8 ModbusTxMsg[kTxMax];
u8 ModbusRxBuff[kRxMax];
NX_PACKET_POOL* g_pool = nullptr;

u16 BE16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
void PutBE16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}

bool Udp(u32 inst) { return Dpr_Configuration[inst].MbTransport != 0; }

void ModbusDisconnect(NX_TCP_SOCKET* s) { _nx_tcp_socket_disconnect(s, NX_NO_WAIT); }

void OnListen(NX_TCP_SOCKET* s, u32);

bool IecToken(u32 address) { return (address & 0xC0000000u) == 0xC0000000u; }

// In IEC mode the write-inhibit word of the IEC map: a BOOL variable, or a
// register bit when it names none.
bool WriteInhibited(u32 inst) {
  const PortConfig& c = Dpr_Configuration[inst];
  const bool iec = Dpr_IecMode();
  const u32 reg = iec ? c.MbIecBase : c.MbWriteInhibit;
  if (!reg || (iec && !IecToken(reg) && EtnValidateReq(reg, 1))) return false;
  u8 v = 0;
  return PlcReg_Get(&v, reg, 1) && (v & 1);
}

u32 MapAddress(u32 inst, u32 fn, u32 a, u32 q) {
  return Dpr_IecMode() ? T5_ModbusMap(fn, inst, a, q) : ModbusMapToken(fn, a, q);
}

// Register file or IEC variables: coils and discrete inputs of an IEC table are
// BOOL variables, one an element.
u32 Block(u32 address, u32 bits, u8* buf, int toRegs, bool bitTable) {
  if (IecToken(address) && Dpr_IecMode()) return Dpr_Iec_Block(address, bits, buf, toRegs, bitTable);
  return Dpr_Data_Block(address, bits, buf, toRegs, bitTable ? 1 : 0);
}

// The window check of the register file; IEC variables must all lie in the database.
bool Refused(u32 address, u32 bits, bool bitTable) {
  if (IecToken(address) && Dpr_IecMode()) {
    if (bitTable) return VmDbLoc_Index(address) + bits - 1 > 0xFFFFF || !PlcReg_Ptr(address + bits - 1, 1);
    return PlcReg_Ptr(address, bits) == nullptr;
  }
  return EtnValidateReq(address, bits) != 0;
}

u32 Header(u8* out, const u8* req, u32 len) {
  std::memcpy(out, req, 2);
  PutBE16(out + 2, 0);
  PutBE16(out + 4, static_cast<u16>(len));
  out[6] = req[6];
  out[7] = req[7];
  return 8;
}

u32 Exception(const u8* req, u8* out, u8 code) {
  Header(out, req, 3);
  out[7] = static_cast<u8>(req[7] | 0x80);
  out[8] = code;
  return 9;
}

// Bit-wise register access (coils and discrete inputs from bit 0 of the buffer).
bool ReadBits(u32 address, u32 bits, u8* out) {
  std::memset(out, 0, (bits + 7) / 8);
  return Block(address, bits, out, 0, true) != 0;
}

EnetSent Send(u32 inst, ModbusConn& c, u32 len) {
  ModbusServer& sv = ModbusConnEth[inst];
  if (!Udp(inst)) {
    const EnetSent sent = Enet_TcpSend(&c.socket, g_pool, ModbusTxMsg, len, c.socket.mss ? c.socket.mss : 512);
    if (sent == EnetSent::Yes) Enet_Answered();
    return sent;
  }
  for (u32 off = 0; off < len;) {
    const u32 n = len - off < 512 ? len - off : 512;
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(g_pool, &p, 56, NX_NO_WAIT) != NX_SUCCESS) return EnetSent::Later;
    if (_nx_packet_data_append(p, ModbusTxMsg + off, n, g_pool, NX_NO_WAIT) != NX_SUCCESS ||
        _nx_udp_socket_send(&sv.udp, p, sv.udpPeer, sv.udpPeerPort) != NX_SUCCESS) {
      _nx_packet_release(p);
      return EnetSent::Later;
    }
    off += n;
  }
  Enet_Answered();
  return EnetSent::Yes;
}

void Listen(u32 inst) {
  ModbusServer& sv = ModbusConnEth[inst];
  const u16 port = Enet_HostPort(Dpr_Configuration[inst].MbPort ? Dpr_Configuration[inst].MbPort : 502);
  if (sv.listening && sv.port == port) {
    // Re-arm the records whose connection ended.
    for (ModbusConn& c : sv.conn) {
      if (c.socket.state == NX_TCP_CLOSED || c.socket.state == NX_TCP_CLOSE_WAIT) {
        if (c.socket.state == NX_TCP_CLOSE_WAIT) _nx_tcp_server_socket_unaccept(&c.socket);
        if (c.socket.state == NX_TCP_CLOSED) _nx_tcp_server_socket_relisten(sv.ip, port, &c.socket);
        ResetConn(c);
      }
    }
    return;
  }
  // A refused bind (port in use) is tried again once a second, not every pass.
  const u32 now = Enet_Now();
  if (sv.lastListenTry && Enet_Since(now, sv.lastListenTry) < 1000) return;
  sv.lastListenTry = now ? now : 1;
  if (_nx_tcp_server_socket_listen(sv.ip, port, &sv.conn[0].socket, kRecords, OnListen) != NX_SUCCESS) {
    _nx_tcp_socket_delete(&sv.conn[0].socket);
    if (!sv.listenFailLogged) {
      std::fprintf(stderr, "Modbus TCP: port %u on %s cannot be opened; tried again every second\n", port,
                   sv.ip->ifname);
      sv.listenFailLogged = 1;
    }
    return;
  }
  for (u32 i = 1; i < kRecords; ++i) _nx_tcp_server_socket_relisten(sv.ip, port, &sv.conn[i].socket);
  sv.listening = 1;
  sv.port = port;
}

bool Connected(const ModbusConn& c) { return c.socket.state == NX_TCP_ESTABLISHED && c.socket.acceptedFd >= 0; }

void OnListen(NX_TCP_SOCKET* s, u32) {
  // Whichever free record sees the waiting connection takes it; its idle time starts now.
  if (s->state != NX_TCP_LISTEN_STATE || s->acceptedFd >= 0) return;
  if (_nx_tcp_server_socket_accept(s, NX_NO_WAIT) != NX_IN_PROGRESS) return;
  for (ModbusServer& sv : ModbusConnEth) {
    for (ModbusConn& c : sv.conn) {
      if (&c.socket == s) {
        ResetConn(c);
        EnetHold_Accept(c.hold, Enet_Now(), Enet_PeerQuietMs(s->acceptedFd), Enet_PeerAgeMs(s->acceptedFd),
                        s->peerAddress);
        // What it sent while it waited is taken in this pass, dated from then.
        if (Enet_BytesUnread(s->acceptedFd)) s->dataWaiting = 1;
      }
    }
  }
}

void Close(ModbusConn& c) {
  _nx_tcp_socket_disconnect(&c.socket, NX_NO_WAIT);
  ResetConn(c);
}

// Bytes of a frame not yet whole are held.
bool HalfHeld(const ModbusConn& c) { return c.rx.len > 0 && ModbusStream_Frame(c.rx) == 0; }


// One connection's requests: what the poller reported is received, and whole
// frames are answered in order while no read waits for its answer, within what
// is left of the poll's budget.
void ServeConn(u32 inst, u32 index, u32 now) {
  ModbusServer& sv = ModbusConnEth[inst];
  ModbusConn& c = sv.conn[index];
  // Only what the poller reported: an idle connection costs no receive call.
  // A receive waits while a whole segment would not fit behind what is held.
  if (c.socket.dataWaiting && sv.receivesLeft && sizeof c.rx.buf - c.rx.len >= NX_RECEIVE_MAX) {
    --sv.receivesLeft;
    sv.next = (index + 1) % kRecords;
    NX_PACKET* p = nullptr;
    if (_nx_tcp_socket_receive(&c.socket, &p, NX_NO_WAIT) == NX_SUCCESS && p) {
      ModbusStream_Append(c.rx, p->nx_packet_prepend_ptr, p->nx_packet_length);
      _nx_packet_release(p);
    }
  }
  bool took = false, bad = false;
  while (!c.req.pending) {
    const int size = ModbusStream_Frame(c.rx);
    if (size < 0) bad = true;
    if (size <= 0 || !sv.takesLeft) break;
    --sv.takesLeft;
    sv.next = (index + 1) % kRecords;
    std::memcpy(ModbusRxBuff, c.rx.buf, static_cast<u32>(size));
    ModbusStream_Consume(c.rx, static_cast<u32>(size));
    took = true;
    ModbusPending pend{};
    const u32 len = Modbus_Handle(inst, ModbusRxBuff, static_cast<u32>(size), ModbusTxMsg, &pend);
    if (pend.pending) {
      c.req = pend;
      Enet_AnswerDue();  // answered by the next poll: no wait before it
    }
    if (len && Send(inst, c, len) == EnetSent::Refused) {
      Close(c);
      return;
    }
  }
  if (bad) {
    Enet_NotARequest(sv.junk, "Modbus TCP", sv.ip->ifname, now);
    Close(c);  // the frame boundaries are lost
    return;
  }
  // A whole frame waiting for its turn is no partial one; it is taken by the next
  // poll, which then need not wait for input that already came.
  if (ModbusStream_Frame(c.rx) > 0) Enet_AnswerDue();
  if (EnetHold_PassCloses(c.hold, HalfHeld(c), took, now) || Enet_Since(now, c.hold.Stamp()) > kIdleMs) Close(c);
}

// More connections than masters served: those Enet_SlotToReplace picks (no read
// waiting for its answer) are closed; their records listen again and take the
// next waiting masters.
void MakeRoom(ModbusServer& sv, u32 now) {
  u32 open = 0;
  for (const ModbusConn& c : sv.conn) open += Connected(c) ? 1 : 0;
  const u16 port = static_cast<u16>(sv.conn[0].socket.port);
  EnetSlot slot[kRecords];
  // No one to replace: no unread-bytes call per connection and pass.
  for (u32 i = 0; i < kRecords && open > kConns; ++i) {
    const ModbusConn& c = sv.conn[i];
    if (!Connected(c)) continue;
    const bool work = c.req.pending || ModbusStream_Frame(c.rx) > 0 || c.socket.dataWaiting ||
                      Enet_BytesUnread(c.socket.acceptedFd);
    slot[i] = EnetSlot::Held(c.hold, work ? EnetHolds::Work : HalfHeld(c) ? EnetHolds::HalfARequest : EnetHolds::Nothing);
  }
  for (int victim; open > kConns && (victim = Enet_SlotToReplace(slot, kRecords, kConns, now, ENET_KEEP_MS)) >= 0;) {
    Close(sv.conn[victim]);
    slot[victim] = EnetSlot();
  }
  open = 0;
  for (const ModbusConn& c : sv.conn) open += Connected(c) ? 1 : 0;
  u32 admits = Enet_Admits(slot, kRecords, open, kConns, now, port);
  for (ModbusConn& c : sv.conn) c.socket.listenHeld = Connected(c) || (admits && admits--) ? 0 : 1;
}

bool Serving(u32 inst) {
  const ModbusServer& sv = ModbusConnEth[inst];
  return sv.created && sv.listening && !Udp(inst) && LE_Get16(&DprMap[DPR_PARSED_RUN]) != 0 &&
         (Dpr_Configuration[inst].ServiceFlags & SVC_MODBUS);
}

// The poller saw a request arrive: it is taken at once, at the end of this
// Ethernet step, so a read is answered by the next poll rather than the one after.
void OnData(NX_TCP_SOCKET* s) {
  for (u32 inst = 0; inst < ENET_INSTANCES; ++inst) {
    ModbusServer& sv = ModbusConnEth[inst];
    for (u32 i = 0; i < kRecords; ++i) {
      if (&sv.conn[i].socket != s) continue;
      // With this poll's receives spent, the data waits for its turn in the next.
      if (sv.receivesLeft && Serving(inst) && Connected(sv.conn[i])) ServeConn(inst, i, Enet_Now());
      return;
    }
  }
}

}  // namespace

bool ModbusStream_Append(ModbusRxStream& s, const u8* data, u32 n) { return EnetStream_Append(s, data, n); }

int ModbusStream_Frame(const ModbusRxStream& s) {
  if (s.len < 6) return 0;
  const u32 size = 6u + BE16(s.buf + 4);
  if (size > MODBUS_ADU_MAX) return -1;
  return s.len >= size ? static_cast<int>(size) : 0;
}

void ModbusStream_Consume(ModbusRxStream& s, u32 n) { EnetStream_Consume(s, n); }

u32 ModbusMapToken(u32 fn, u32 a, u32 q) {
  switch (fn) {
    case 1:
    case 5:
    case 15:
      if (a < 3000) return 10240 + a < T_token ? 10240 + a : 0;
      if (a < 6000) return M_token + a - 3000;
      if (a < 9000) return T_token + a - 6000 < M_token ? T_token + a - 6000 : 0;
      if (a < 10000) return a - 7720 < 1536 ? a - 7720 : 0;
      return 0;
    case 2:
      if (a < 3000) return 8192 + a < 10240 ? 8192 + a : 0;
      if (a < 3999) return a - 1976 < 1280 ? a - 1976 : 0;
      if (a < 5000) return a - 2464 < 1792 ? a - 2464 : 0;
      if (a < 6000) return a - 3208 < 2048 ? a - 3208 : 0;
      return 0;
    case 3:
    case 6:
    case 16:
      if (a < 512) return 24576 + 16 * a;
      if (a < 3000) return a + q <= 3000 ? 24576 + 16 * a : 0;
      if (a < 6000) return 16 * a - 15232;
      if (a < 10000) return 16 * a - 93440 < 3072 ? 16 * a - 93440 : 0;
      if (a < 20240) return 16 * a - 127232;
      return 0;
    case 4:
      if (a < 3000) return 16384 + 16 * a < 24576 ? 16384 + 16 * a : 0;
      if (a < 4000) return 16 * a - 45952 < 2560 ? 16 * a - 45952 : 0;
      if (a < 5000) return 16 * a - 60928 < 6144 ? 16 * a - 60928 : 0;
      return 0;
    default:
      return 0;
  }
}

u32 T5_ModbusMap(u32 fn, u32 port, u32 a, u32 q) {
  if (port >= ENET_INSTANCES) return 0;
  u32 table;
  switch (fn) {
    case 3: case 6: case 16: table = MB_IEC_HOLDING; break;
    case 4: table = MB_IEC_INPUT; break;
    case 1: case 5: case 15: table = MB_IEC_COILS; break;
    case 2: table = MB_IEC_DISCRETE; break;
    default: return 0;
  }
  const PortConfig& c = Dpr_Configuration[port];
  const u32 base = c.MbIecTable[table];
  // The whole request lies in the table: the address and quantity in its own unit
  // (registers or bits), for every function alike.
  if (!IecToken(base) || static_cast<u64>(a) + q > c.MbIecMore[table]) return 0;
  const u32 width = VmDbLoc_Kind(base);
  const bool bytes = (base & VMDB_CT) != 0;
  u32 step;  // the index offset of the request's address
  switch (table) {
    case MB_IEC_HOLDING:
      if (width == 1) step = a;
      else if (width == 2) step = bytes ? 2 * a : a / 2;
      else if (width == 3) step = bytes ? 4 * a : a / 4;
      else return 0;
      break;
    case MB_IEC_INPUT:
      if (width != 1 && width != 2 && !bytes) return 0;
      step = a;
      break;
    default: step = a; break;
  }
  if (VmDbLoc_Index(base) + step > 0xFFFFF) return 0;
  GravlinIndx = table;
  return base + step;
}

u32 Modbus_BuildRead(const ModbusPending& p, u8* out) {
  u8 hdr[8] = {};
  PutBE16(hdr, p.transaction);
  hdr[6] = p.unit;
  hdr[7] = p.function;
  const bool bits = p.function <= 2;
  const u32 count = bits ? (p.bits + 7) / 8 : p.bits / 8;
  if (count + 9 > kTxMax) return 0;
  Header(out, hdr, count + 3);
  out[8] = static_cast<u8>(count);
  if (bits) {
    if (!ReadBits(p.address, p.bits, out + 9)) std::memset(out + 9, 0, count);
  } else {
    u8 tmp[256] = {};
    if (!Block(p.address, p.bits, tmp, 0, false)) std::memset(tmp, 0, count);
    for (u32 i = 0; i < count; i += 2) {
      out[9 + i] = tmp[i + 1];
      out[10 + i] = tmp[i];
    }
  }
  return 9 + count;
}

u32 Modbus_Handle(u32 inst, const u8* req, u32 n, u8* out, ModbusPending* pend) {
  if (n < 8) return 0;
  const u32 fn = req[7];
  const bool write = fn == 5 || fn == 6 || fn == 15 || fn == 16;
  if (fn == 7) {
    Header(out, req, 3);
    out[8] = 0;
    return 9;
  }
  if (!(fn >= 1 && fn <= 6) && fn != 15 && fn != 16) return Exception(req, out, 1);
  if (n < 12) return Exception(req, out, 3);
  if (write && WriteInhibited(inst)) return Exception(req, out, 1);
  const u32 a = BE16(req + 8);
  u32 q = BE16(req + 10);
  switch (fn) {
    case 1:
    case 2:
    case 3:
    case 4: {
      // The answer must fit the 266-byte response: 2000 bits or 125 registers.
      const u32 limit = fn <= 2 ? 2000 : 125;
      if (q == 0 || q > limit) return Exception(req, out, 3);
      const u32 reg = MapAddress(inst, fn, a, q);
      const u32 bits = fn <= 2 ? q : 16 * q;
      if (!reg || Refused(reg, bits, fn <= 2)) return Exception(req, out, 2);
      pend->address = reg;
      pend->bits = bits;
      pend->transaction = BE16(req);
      pend->function = static_cast<u8>(fn);
      pend->unit = req[6];
      pend->pending = 1;
      return 0;
    }
    case 5: {
      const u32 reg = MapAddress(inst, fn, a, 1);
      // Only 0xFF00 (on) and 0x0000 (off) are coil values; anything else is refused
      // rather than guessed from one bit.
      const u16 value = BE16(req + 10);
      if (value != 0xFF00 && value != 0x0000) return Exception(req, out, 3);
      if (!reg || Refused(reg, 1, true)) return Exception(req, out, 2);
      u8 v = value ? 1 : 0;
      PlcReg_Set(reg, &v, 1);
      Header(out, req, 6);
      PutBE16(out + 8, static_cast<u16>(a));
      out[10] = req[10];
      out[11] = 0;
      return 12;
    }
    case 6: {
      const u32 reg = MapAddress(inst, fn, a, 1);
      if (!reg || Refused(reg, 16, false)) return Exception(req, out, 2);
      Dpr_Set_W_Data(reg, BE16(req + 10));
      Header(out, req, 6);
      std::memcpy(out + 8, req + 8, 4);
      return 12;
    }
    case 15: {
      if (n < 13) return Exception(req, out, 3);
      const u32 bytes = (q + 7) / 8;
      if (q == 0 || q > 1968 || req[12] < bytes || 13 + bytes > n) return Exception(req, out, 3);
      const u32 reg = MapAddress(inst, fn, a, q);
      if (!reg || Refused(reg, q, true)) return Exception(req, out, 2);
      u8 data[256];
      std::memcpy(data, req + 13, bytes);
      Block(reg, q, data, 1, true);
      Header(out, req, 6);
      std::memcpy(out + 8, req + 8, 4);
      return 12;
    }
    case 16: {
      if (n < 13) return Exception(req, out, 3);
      q &= 0x7FFF;
      if (q == 0 || q > 123 || req[12] < 2 * q || 13 + 2 * q > n) return Exception(req, out, 3);
      const u32 reg = MapAddress(inst, fn, a, q);
      if (!reg || Refused(reg, 16 * q, false)) return Exception(req, out, 2);
      u8 data[256];
      for (u32 i = 0; i < q; ++i) {
        data[2 * i] = req[14 + 2 * i];
        data[2 * i + 1] = req[13 + 2 * i];
      }
      Block(reg, 16 * q, data, 1, false);
      Header(out, req, 6);
      std::memcpy(out + 8, req + 8, 4);
      return 12;
    }
    default:
      return Exception(req, out, 1);
  }
}

u32 Modbus_Init(u32 inst, NX_PACKET_POOL* pool) {
  if (inst >= ENET_INSTANCES) return 1;
  g_pool = pool;
  ModbusServer& sv = ModbusConnEth[inst];
  sv.ip = &Enet_IpInstance[inst];
  if (!sv.created) {
    for (ModbusConn& c : sv.conn) {
      std::memset(&c, 0, sizeof c);
      if (_nx_tcp_socket_create(sv.ip, &c.socket, "modbus server", 0, 0, 0x80, 1024, nullptr, ModbusDisconnect) !=
          NX_SUCCESS)
        return 1;
      _nx_tcp_socket_receive_notify(&c.socket, OnData);
    }
    sv.created = 1;
  }
  for (ModbusConn& c : sv.conn) ResetConn(c);
  if (!Udp(inst) && (Dpr_Configuration[inst].ServiceFlags & SVC_MODBUS)) Listen(inst);
  return 0;
}

void Modbus_Stop(u32 inst) {
  if (inst >= ENET_INSTANCES) return;
  ModbusServer& sv = ModbusConnEth[inst];
  for (ModbusConn& c : sv.conn) {
    NX_PACKET* p = nullptr;
    while (Connected(c) && _nx_tcp_socket_receive(&c.socket, &p, NX_NO_WAIT) == NX_SUCCESS) _nx_packet_release(p);
    if (c.socket.acceptedFd >= 0) _nx_tcp_socket_disconnect(&c.socket, NX_NO_WAIT);
    ResetConn(c);
  }
  if (sv.udpCreated) {
    _nx_udp_socket_unbind(&sv.udp);
    _nx_udp_socket_delete(&sv.udp);
    sv.udpCreated = 0;
  }
  if (sv.listening) _nx_tcp_server_socket_unlisten(sv.ip, sv.port);
  for (ModbusConn& c : sv.conn) c.socket.state = NX_TCP_CLOSED;
  sv.listening = 0;
  sv.lastListenTry = 0;
}

void Modbus_DeInit(u32 inst) {
  if (inst == 0 || inst >= ENET_INSTANCES) return;
  for (ModbusConn& c : ModbusConnEth[inst].conn) {
    if (Connected(c)) _nx_tcp_socket_disconnect(&c.socket, NX_NO_WAIT);
  }
}

u32 Modbus_Records(u32 inst) {
  if (inst >= ENET_INSTANCES) return 0;
  u32 n = 0;
  for (const ModbusConn& c : ModbusConnEth[inst].conn) n += Connected(c) ? 1 : 0;
  return n;
}

u32 Modbus_Conn_Cnt(u32 inst) {
  if (inst >= ENET_INSTANCES) return 0;
  if (Udp(inst)) return 1;
  return Enet_Counted(Modbus_Records(inst), kConns);
}

void Modbus_TcpRestart(u32 enable, u32) {
  if (!enable) {
    for (u32 i = 0; i < ENET_INSTANCES; ++i) Modbus_Stop(i);
  }
}

void Modbus_Scan(u32 inst) {
  if (inst >= ENET_INSTANCES || !ModbusConnEth[inst].created) return;
  ModbusServer& sv = ModbusConnEth[inst];
  const bool udp = Udp(inst);
  // 1. Serve only with the configuration parsed in run mode.
  if (LE_Get16(&DprMap[DPR_PARSED_RUN]) == 0) {
    if (sv.listening || sv.udpCreated) Modbus_Stop(inst);
    return;
  }
  // 2, 3.
  if (udp) {
    if (sv.listening) Modbus_Stop(inst);
    if (!sv.udpCreated) {
      if (_nx_udp_socket_create(sv.ip, &sv.udp, "modbus udp server", 0, 0, 0x80, 5) != NX_SUCCESS) return;
      sv.udpCreated = 1;
      const u16 port = Enet_HostPort(Dpr_Configuration[inst].MbPort ? Dpr_Configuration[inst].MbPort : 502);
      if (_nx_udp_socket_bind(&sv.udp, port, NX_NO_WAIT) == NX_SUCCESS) sv.port = port;
    }
  } else if (Dpr_Configuration[inst].ServiceFlags & SVC_MODBUS) {
    if (sv.udpCreated) Modbus_Stop(inst);
    Listen(inst);
  } else {
    for (ModbusConn& c : sv.conn) {
      NX_PACKET* p = nullptr;
      while (Connected(c) && _nx_tcp_socket_receive(&c.socket, &p, NX_NO_WAIT) == NX_SUCCESS) _nx_packet_release(p);
      ResetConn(c);
    }
    return;
  }
  const u32 conns = udp ? 1 : kRecords;
  sv.takesLeft = kTakesPerPoll;
  sv.receivesLeft = kReceivesPerPoll;
  // 4. Pending reads.
  for (u32 i = 0; i < conns; ++i) {
    ModbusConn& c = sv.conn[i];
    if (!c.req.pending || (!udp && !Connected(c))) continue;
    const u32 len = Modbus_BuildRead(c.req, ModbusTxMsg);
    const EnetSent sent = len ? Send(inst, c, len) : EnetSent::Yes;
    if (sent == EnetSent::Refused) Close(c);
    else if (sent == EnetSent::Yes) c.req.pending = 0;
  }
  // 5, 6. Requests.
  const u32 now = Enet_Now();
  if (udp) {
    // One datagram per poll, one request per datagram.
    NX_PACKET* p = nullptr;
    ModbusConn& c = sv.conn[0];
    if (!sv.udpCreated ||
        _nx_udp_socket_receive_port_detail(&sv.udp, &p, &sv.udpPeer, &sv.udpPeerPort) != NX_SUCCESS || !p) {
      return;
    }
    u32 n = p->nx_packet_length < kRxMax ? p->nx_packet_length : kRxMax;
    std::memcpy(ModbusRxBuff, p->nx_packet_prepend_ptr, n);
    _nx_packet_release(p);
    EnetHold_PassCloses(c.hold, false, true, now);
    if (n < 6 || BE16(ModbusRxBuff + 4) > n - 6) return;
    n = 6 + BE16(ModbusRxBuff + 4);
    ModbusPending pend{};
    const u32 len = Modbus_Handle(inst, ModbusRxBuff, n, ModbusTxMsg, &pend);
    if (pend.pending) {
      c.req = pend;
      Enet_AnswerDue();
    }
    if (len) Send(inst, c, len);
    return;
  }
  // TCP is a byte stream: a segment may carry several requests or part of one.
  // Every complete frame is answered in order; a read waits for its answer (next
  // poll) before the frames behind it are taken.
  const u32 first = sv.next;
  for (u32 k = 0; k < kRecords; ++k) {
    const u32 i = (first + k) % kRecords;
    if (Connected(sv.conn[i])) ServeConn(inst, i, now);
  }
  MakeRoom(sv, now);
}
