// Ethernet I/O client of one IP instance: each module of the Ethernet I/O block
// gets its address from the instance's BOOTP server, then a Modbus TCP
// connection: its channel configuration once (function 16 at 256), its outputs
// when they change (function 15; every 3000 ms for an output-only module), its
// inputs on every poll (function 2). Failures land in the module's status
// register and a reconnect. One step per module per poll; nothing waits.
//
// The register-file word at byte 109082 is exchanged at start as it always was
// (a value of 30000 or more is kept by the instance, a smaller one replaced by
// the kept one); the client itself reads nothing from it.
#include "comm/enet/etnio.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "comm/enet/bootp.h"
#include "comm/enet/dpr.h"
#include "core/crc16.h"
#include "core/plc_regs.h"
#include "core/remote_first.h"

namespace {

constexpr u32 kWordOffset = 109082;

// One module's connection and exchange. `state` is the step that runs next; `phase` says what a
// new connection begins with (1 or 2 the configuration, otherwise the cyclic exchange) and, in
// state 7, which answer is awaited (16 outputs, 64 inputs).
struct EtnIoModule {
  EtnIoModuleCfg cfg;
  NX_TCP_SOCKET socket;
  u8 connecting, connected, failed;
  u8 state, phase;
  u8 read;  // inputs read since the last EtnIo_ForgetReadings
  // Outputs as last sent, compared to detect a change; 64 bytes hold 8 channels of 8 bytes. The
  // content counts only while `lastValid` is set.
  u8 last[64];
  u8 lastValid;
  // One timer with several uses: start of the connect attempt, last request sent, start of the
  // disconnect. The states that use it follow one another, so they can share it.
  u32 stamp;
  u16 tidCfg, tidOut, tidIn;
  // Received bytes not yet taken as frames; a frame may arrive in pieces, so a partial one stays
  // here between polls.
  u8 rx[600];
  u32 rxLen;
};
struct EtnIoInstance {
  EtnIoModule m[ETNIO_MODULES];
  u32 count;
  u16 tid;
  u16 crc;
  u8 parsed, created;
  u16 word;
};
EtnIoInstance EtnIOConnState[ENET_INSTANCES];
char g_names[ENET_INSTANCES][ETNIO_MODULES][24];
NX_PACKET_POOL* g_pool = nullptr;

// Bytes a channel type reads and writes, and whether each direction takes its registers from the
// big or the small base of the module record.
struct TypeInfo {
  u8 in, out, inBig, outBig;
};
bool TypeOf(u16 type, TypeInfo* t) {
  switch (type) {
    case 1: *t = {1, 0, 0, 0}; return true;
    case 2: *t = {2, 0, 0, 0}; return true;
    case 3: *t = {4, 0, 0, 0}; return true;
    case 4: case 7: *t = {0, 4, 0, 0}; return true;
    case 5: case 8: *t = {0, 1, 0, 0}; return true;
    case 6: case 9: *t = {0, 2, 0, 0}; return true;
    case 10: *t = {1, 1, 0, 0}; return true;
    case 11: case 12: case 13: *t = {8, 0, 1, 0}; return true;
    case 14: *t = {4, 4, 1, 1}; return true;
    case 15: case 16: *t = {0, 8, 0, 1}; return true;
    default: return false;
  }
}

// A status register address below 1024 means nothing is reported.
void Status(const EtnIoModule& m, i16 v) {
  if (m.cfg.statusReg >= 1024) Dpr_Set_W_Data(m.cfg.statusReg, static_cast<u16>(v));
}

void PutBE16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
u16 BE16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// The outputs of all channels, in channel order.
u32 Outputs(const EtnIoModuleCfg& m, u8* out) {
  u32 k = 0;
  for (u32 c = 0; c < m.channels; ++c) {
    const EtnIoChannel& ch = m.ch[c];
    if (!ch.outBytes) continue;
    u8 b[8] = {};
    // Registers are read as whole 16-bit words: a 1-byte channel reads 16 bits, an 8-byte one 64
    // bits, which just fills `b`. Only `outBytes` of them go into the frame, so channels are
    // packed without gaps.
    Dpr_Data_Block(ch.outReg, ((ch.outBytes + 1u) / 2u) * 16, b, 0, 1);
    std::memcpy(out + k, b, ch.outBytes);
    k += ch.outBytes;
  }
  return k;
}

void StoreInputs(const EtnIoModuleCfg& m, const u8* in, u32 n) {
  u32 k = 0;
  for (u32 c = 0; c < m.channels; ++c) {
    const EtnIoChannel& ch = m.ch[c];
    if (!ch.inBytes) continue;
    // A short answer updates the leading channels it covers whole; the first one that does not
    // fit, and those behind it, keep their old registers.
    if (k + ch.inBytes > n) return;
    // Zeroed because a 1-byte channel still writes a 16-bit word, whose other byte must not be
    // stack content.
    u8 b[8] = {};
    std::memcpy(b, in + k, ch.inBytes);
    Dpr_Data_Block(ch.inReg, ((ch.inBytes + 1u) / 2u) * 16, b, 1, 1);
    k += ch.inBytes;
  }
}

// The block of an instance: the n-th Ethernet I/O block; when eth1's network
// configuration block is 76 bytes long, the first one is eth1's and eth0 has none.
const u8* BlockOf(u32 inst, u32* len) {
  if (inst > 1) return nullptr;
  u32 ethLen = 0;
  const u8* eth1 = Dpr_FindBlock(ETN_CONFIG_ID, 1, &ethLen);
  // The returned length leaves out 4 bytes of the block, so a block of 76 bytes is reported as 72.
  const bool shifted = eth1 && ethLen + 4 == 76;
  if (shifted) return inst == 1 ? Dpr_FindBlock(ETNIO_BLOCK_ID, 0, len) : nullptr;
  return Dpr_FindBlock(ETNIO_BLOCK_ID, inst, len);
}

// For a module without a connection: phase 1 makes the next connection write the configuration
// first, and clearing `lastValid` forces the outputs out whatever their value.
void Reset(EtnIoModule& m) {
  m.state = 0;
  m.phase = 1;
  m.lastValid = 0;
}

void Parse(u32 inst) {
  EtnIoInstance& e = EtnIOConnState[inst];
  u32 len = 0;
  const u8* b = BlockOf(inst, &len);
  const u16 crc = b ? crc16(b, len < ETNIO_BLOCK ? len : ETNIO_BLOCK) : 0;
  // Runs on every poll, so an unchanged block must return here; otherwise each pass would restart
  // every module. EtnIo_Init clears `parsed` to force one more parse of the same block.
  if (e.parsed && crc == e.crc) return;
  e.parsed = 1;
  e.crc = crc;
  // Parsed into a local copy, so a block refused halfway leaves no half-filled configuration in
  // the modules.
  EtnIoModuleCfg cfg[ETNIO_MODULES];
  const int n = b ? EtnIo_ParseBlock(b, len, cfg) : -1;
  // A refused block leaves no module; those that were connected are closed.
  for (u32 k = 0; k < e.count; ++k)
    if (e.m[k].connected) e.m[k].state = 8;
  e.count = n > 0 ? static_cast<u32>(n) : 0;
  for (u32 k = 0; k < e.count; ++k) {
    EtnIoModule& m = e.m[k];
    m.cfg = cfg[k];
    BootPConfig(m.cfg.mac, m.cfg.ip, k + 1, inst);
    if (!m.connected) Reset(m);
    else {
      m.phase = 1;
      m.lastValid = 0;
      m.state = 8;  // reconnects and writes the new configuration
    }
  }
}

// Hands one frame to the socket without waiting. After a successful send the packet belongs to the
// network stack; on a failed append or send it is still ours and must be released, or the pool
// would run dry.
bool SendFrame(EtnIoModule& m, const u8* f, u32 n) {
  NX_PACKET* p = nullptr;
  if (_nx_packet_allocate(g_pool, &p, 44, NX_NO_WAIT) != NX_SUCCESS) return false;
  if (_nx_packet_data_append(p, f, n, g_pool, NX_NO_WAIT) != NX_SUCCESS ||
      _nx_tcp_socket_send(&m.socket, p, NX_NO_WAIT) != NX_SUCCESS) {
    _nx_packet_release(p);
    return false;
  }
  return true;
}

// Common way out of a failed exchange: report, then disconnect through state 8. Phase 4 lets the
// next connection go straight to the cyclic exchange, and the cleared `lastValid` makes it send
// the outputs again.
void Fail(EtnIoModule& m, i16 v) {
  m.lastValid = 0;
  m.phase = 4;
  m.state = 8;
  Status(m, v);
}

// Advances one module by one state. With inputs and changed outputs a cycle runs 4, 5, 7, 6, 7, 4;
// without a change it is 4, 6, 7, 4. A failed connection goes 8, 9, 0 and then tries again.
void Step(u32 inst, u32 k, bool run, bool link, u32 now) {
  EtnIoInstance& e = EtnIOConnState[inst];
  EtnIoModule& m = e.m[k];
  const bool hasIn = m.cfg.inBytes > 0;
  switch (m.state) {
    case 0:
      if (!run) break;
      if (!link) {
        Status(m, ETNIO_LINK_DOWN);
        break;
      }
      if (m.phase == 0) m.phase = 1;
      // Replaces the failure code of the previous attempt, so that code is only seen until the
      // retry begins.
      if (!m.connected) Status(m, ETNIO_NOT_CONNECTED);
      m.connecting = 0;
      m.state = 1;
      break;
    case 1:
      // Bind and connect are issued once per attempt; the following polls only watch the socket
      // state.
      if (!m.connecting) {
        m.connecting = 1;
        m.failed = 0;
        m.stamp = now;
        // A bind error is ignored when the socket is still bound from before, since it can connect
        // all the same.
        if (_nx_tcp_client_socket_bind(&m.socket, NX_ANY_PORT, NX_NO_WAIT) != NX_SUCCESS && !m.socket.bound) {
          Status(m, ETNIO_SOCKET);
          m.state = 8;
          break;
        }
        const u32 st = _nx_tcp_client_socket_connect(&m.socket, m.cfg.ip, Enet_HostPort(502), NX_NO_WAIT);
        if (st != NX_SUCCESS && st != NX_IN_PROGRESS) m.failed = 1;
      }
      if (m.socket.state == NX_TCP_ESTABLISHED) {
        m.connecting = 0;
        m.connected = 1;
        // Bytes left from the previous connection would shift the frame boundaries of this one.
        m.rxLen = 0;
        Status(m, 0);
        if (m.phase == 1 || m.phase == 2) {
          m.state = 2;
        } else {
          m.phase = 4;
          m.state = 4;
        }
      } else if (m.failed || Conn_Since(now, m.stamp) > ETNIO_CONNECT_MS) {
        m.failed = 1;
        m.connecting = 0;
        Status(m, ETNIO_CONNECT_FAILED);
        m.state = 8;
      }
      break;
    case 2:
      // Stays in this state with the connection open and sends nothing, until a new configuration
      // or a stop moves the module to state 8.
      if (m.cfg.channels == 0) {
        Status(m, ETNIO_NO_CHANNELS);
        break;
      }
      if (m.socket.state != NX_TCP_ESTABLISHED) {
        Fail(m, ETNIO_SOCKET);
      } else if (EtnIoModTcpTxPacket(inst, k, 16)) {
        m.state = 3;
      } else {
        // The state is kept, so the write is tried again on the next poll.
        Status(m, ETNIO_CONFIG_FAILED);
      }
      break;
    case 3: {
      const u16 r = EtnIoModTcpRxPacket(inst, k);
      if (r == 0) break;
      if (r != 1) {
        Status(m, ETNIO_CONFIG_FAILED);
        // Only silence reconnects here. After any other error the configuration is sent again over
        // the same connection; a lost socket is then caught by state 2.
        if (static_cast<i16>(r) == ETNIO_NO_ANSWER) Fail(m, ETNIO_NO_ANSWER);
        else m.state = 2;
        break;
      }
      Status(m, 0);
      m.phase = 4;
      m.state = 4;
      break;
    }
    case 4: {
      // Before the logic's first pass the outputs are not yet the program's.
      if (RemoteIo_InputsOnly()) {
        // Reading inputs is allowed already; an output-only module waits here with nothing sent.
        if (hasIn) m.state = 6;
        break;
      }
      u8 out[64];
      const u32 n = Outputs(m.cfg, out);
      // Without a valid `last`, as after a reconnect, the outputs count as changed even if they
      // are the same.
      const bool changed = n && (!m.lastValid || std::memcmp(out, m.last, n) != 0);
      if (changed) m.state = 5;
      else if (hasIn) m.state = 6;
      else if (n && Conn_Since(now, m.stamp) >= ETNIO_OUTPUT_ONLY_MS) m.state = 5;
      break;
    }
    case 5:
    case 6:
      // A module that went away between two exchanges is connected again, not
      // written to for ever.
      if (m.socket.state != NX_TCP_ESTABLISHED) {
        Fail(m, ETNIO_SOCKET);
      } else if (EtnIoModTcpTxPacket(inst, k, m.state == 5 ? 15 : 2)) {
        // Must come before the state changes, as it is derived from it. A refused send leaves both
        // alone and is repeated on the next poll.
        m.phase = m.state == 5 ? 16 : 64;
        m.state = 7;
      }
      break;
    case 7: {
      const u16 r = EtnIoModTcpRxPacket(inst, k);
      if (r == 0) break;
      if (r != 1) {
        Fail(m, static_cast<i16>(r));
        break;
      }
      Status(m, 0);
      // Inputs follow an output write directly, without going back to state 4; otherwise outputs
      // that change on every poll would keep the inputs from ever being read.
      if (m.phase == 16 && hasIn) {
        m.phase = 64;
        m.state = 6;
      } else {
        m.phase = 4;
        m.state = 4;
      }
      break;
    }
    case 8:
      // Restarts the timer by which state 9 limits the wait for the close.
      m.stamp = now;
      _nx_tcp_socket_disconnect(&m.socket, NX_NO_WAIT);
      m.connected = 0;
      m.connecting = 0;
      m.state = 9;
      break;
    case 9:
      if (m.socket.state == NX_TCP_CLOSED || m.socket.fd < 0) {
        // Released so that the next attempt can bind anew.
        _nx_tcp_client_socket_unbind(&m.socket);
        m.state = 0;
      } else if (Conn_Since(now, m.stamp) > ETNIO_CONNECT_MS) {
        // Not closed within 1000 ms: the disconnect is issued again.
        m.state = 8;
      }
      break;
    default:
      m.state = 0;
      break;
  }
}

}  // namespace

// The block is a 16-byte header and one 192-byte record per module, so 16 modules give 16 + 16 *
// 192 = 3088 bytes, ETNIO_BLOCK. In a record the channels start at byte 64, 16 bytes each: 64 + 8
// * 16 = 192. On -1 `out` may be partly filled and must not be used.
int EtnIo_ParseBlock(const u8* d, u32 n, EtnIoModuleCfg* out) {
  if (n < 16 || LE_Get16(d) != 0xAA55) return -1;
  const u32 count = LE_Get16(d + 2);
  if (count > ETNIO_MODULES) return -1;
  for (u32 k = 0; k < count; ++k) {
    const u32 at = 16 + 192 * k;
    if (at + 192 > n) return -1;
    const u8* r = d + at;
    EtnIoModuleCfg& m = out[k];
    m = EtnIoModuleCfg{};
    m.ip = LE_Get32(r);
    m.statusReg = LE_Get32(r + 4);
    std::memcpy(m.mac, r + 8, 6);
    const u32 channels = LE_Get16(r + 52);
    if (channels > ETNIO_CHANNELS) return -1;
    m.channels = static_cast<u8>(channels);
    u32 bases[4] = {LE_Get32(r + 32), LE_Get32(r + 36), LE_Get32(r + 40), LE_Get32(r + 44)};  // big in, big out, small in, small out
    for (u32 c = 0; c < channels; ++c) {
      EtnIoChannel& ch = m.ch[c];
      ch.config = LE_Get32(r + 64 + 16 * c);
      ch.type = LE_Get16(r + 68 + 16 * c);
      TypeInfo t;
      if (!TypeOf(ch.type, &t)) return -1;
      ch.inBytes = t.in;
      ch.outBytes = t.out;
      if (t.in) {
        // A reference, so each channel moves the base on for the next one of its kind. Sizes round
        // up to whole registers: a 1-byte input at base B puts the next small input at B + 16, and
        // a 4-byte one there puts the following at B + 48.
        u32& base = bases[t.inBig ? 0 : 2];
        ch.inReg = base;
        base += ((t.in + 1u) / 2u) * 16;
      }
      if (t.out) {
        u32& base = bases[t.outBig ? 1 : 3];
        ch.outReg = base;
        base += ((t.out + 1u) / 2u) * 16;
      }
      // At most 8 channels of 8 bytes, so the totals stay within the 64-byte output buffers.
      m.inBytes += t.in;
      m.outBytes += t.out;
    }
  }
  return static_cast<int>(count);
}

u32 EtnIo_Frame(const EtnIoModuleCfg& m, u8 fn, u16 tid, const u8* outputs, u8* f) {
  PutBE16(f, tid);
  PutBE16(f + 2, 0);
  f[6] = 255;
  f[7] = fn;
  u32 n = 8;
  if (fn == 16) {
    PutBE16(f + 8, 256);
    // Each channel's configuration is 32 bits, two registers: 8 channels give 16 registers, 32
    // data bytes and a frame of 45 bytes.
    PutBE16(f + 10, static_cast<u16>(2 * m.channels));
    f[12] = static_cast<u8>(4 * m.channels);
    n = 13;
    // Written little-endian, as it was read, so the module gets the bytes in the order they have
    // in the block.
    for (u32 c = 0; c < m.channels; ++c, n += 4) LE_Put32(f + n, m.ch[c].config);
  } else if (fn == 15) {
    PutBE16(f + 8, 0);
    PutBE16(f + 10, static_cast<u16>(8 * m.outBytes));
    f[12] = static_cast<u8>(m.outBytes);
    std::memcpy(f + 13, outputs, m.outBytes);
    n = 13 + m.outBytes;
  } else {
    PutBE16(f + 8, 0);
    PutBE16(f + 10, static_cast<u16>(8 * m.inBytes));
    n = 12;
  }
  // The length field counts what follows it, from the unit byte on: a 12-byte input request
  // carries 6.
  PutBE16(f + 4, static_cast<u16>(n - 6));
  return n;
}

// Returns 1 when the request was handed to the socket and 0 otherwise; on 0 the stored
// transaction, outputs and timer stay as they were, so the caller can simply repeat the call.
u32 EtnIoModTcpTxPacket(u32 inst, u32 k, u8 fn) {
  EtnIoInstance& e = EtnIOConnState[inst];
  EtnIoModule& m = e.m[k];
  u8 out[64] = {};
  if (fn == 15) Outputs(m.cfg, out);
  u8 f[300];
  // One counter serves all modules of the instance, and a failed send uses up its number too.
  const u16 tid = e.tid++;
  const u32 n = EtnIo_Frame(m.cfg, fn, tid, out, f);
  if (!SendFrame(m, f, n)) return 0;
  (fn == 16 ? m.tidCfg : fn == 15 ? m.tidOut : m.tidIn) = tid;
  if (fn == 15) {
    // Recorded at sending, not at the answer; if the answer fails, Fail clears `lastValid` and the
    // outputs go out again.
    std::memcpy(m.last, out, m.cfg.outBytes);
    m.lastValid = 1;
  }
  // Starts both the 2000 ms answer limit and the 3000 ms repeat of an output-only module.
  m.stamp = Enet_Now();
  return 1;
}

// Returns 0 while no answer has come, 1 for the expected answer, otherwise a status value as an
// unsigned word: -204 comes back as 65332, hence the casts to i16 in Step.
u16 EtnIoModTcpRxPacket(u32 inst, u32 k) {
  EtnIoModule& m = EtnIOConnState[inst].m[k];
  if (m.socket.state != NX_TCP_ESTABLISHED) return static_cast<u16>(ETNIO_SOCKET);
  NX_PACKET* p = nullptr;
  if (_nx_tcp_socket_receive(&m.socket, &p, NX_NO_WAIT) == NX_SUCCESS && p) {
    const u32 room = sizeof m.rx - m.rxLen;
    const u32 n = p->nx_packet_length < room ? p->nx_packet_length : room;
    std::memcpy(m.rx + m.rxLen, p->nx_packet_prepend_ptr, n);
    m.rxLen += n;
    _nx_packet_release(p);
  }
  // Whole frames at the head; those of no request of ours are dropped.
  while (m.rxLen >= 8) {
    const u32 len = 6u + BE16(m.rx + 4);
    // A frame must reach the function code at byte 7 and fit `f`. Any other length means the
    // boundaries are lost, so all held bytes are dropped.
    if (len < 8 || len > 260) {
      m.rxLen = 0;
      return static_cast<u16>(ETNIO_SOCKET);
    }
    if (m.rxLen < len) break;
    u8 f[260];
    std::memcpy(f, m.rx, len);
    std::memmove(m.rx, m.rx + len, m.rxLen - len);
    m.rxLen -= len;
    const u16 tid = BE16(f);
    const u8 fn = f[7];
    u8 want = 0;
    // An answer counts only if its transaction is the latest of its kind and that kind is awaited
    // now; a late answer to an earlier request is skipped.
    if (tid == m.tidCfg && m.state == 3) want = 16;
    else if (tid == m.tidOut && m.phase == 16) want = 15;
    else if (tid == m.tidIn && m.phase == 64) want = 2;
    if (!want) continue;
    // Tested after the transaction match, so an exception to an old request does not fail the
    // current one.
    if (fn & 0x80) return static_cast<u16>(ETNIO_EXCEPTION);
    if (fn != want) return static_cast<u16>(ETNIO_WRONG_FUNCTION);
    if (fn == 2) {
      // The byte count in the frame must not reach past its end, since StoreInputs trusts the
      // count it is given.
      if (len < 9 || f[8] + 9u > len) return static_cast<u16>(ETNIO_UNSUPPORTED);
      StoreInputs(m.cfg, f + 9, f[8]);
      m.read = 1;
    }
    return 1;
  }
  // Checked only after the held frames, so an answer that is already here is accepted even past
  // the limit.
  if (Conn_Since(Enet_Now(), m.stamp) > ETNIO_ANSWER_MS) return static_cast<u16>(ETNIO_NO_ANSWER);
  return 0;
}

// Also registered as the sockets' disconnect callback, so the module is found by its socket's
// address. Its state is left alone; the next send or receive step sees the closed socket and
// reconnects.
void EtnIoDisconnect(NX_TCP_SOCKET* s) {
  for (EtnIoInstance& e : EtnIOConnState)
    for (EtnIoModule& m : e.m)
      if (&m.socket == s) m.connected = 0;
  _nx_tcp_socket_disconnect(s, NX_NO_WAIT);
}

u8 EtnIo_State(u32 inst, u32 k) {
  return inst < ENET_INSTANCES && k < ETNIO_MODULES ? EtnIOConnState[inst].m[k].state : 0;
}

u32 EtnIo_Init(u32 inst, NX_PACKET_POOL* pool) {
  if (inst >= ENET_INSTANCES) return 1;
  g_pool = pool;
  EtnIoInstance& e = EtnIOConnState[inst];
  // Sockets are created once; a later call only exchanges the register word, renews the BOOTP
  // server and forces a parse.
  if (!e.created) {
    for (u32 k = 0; k < ETNIO_MODULES; ++k) {
      std::snprintf(g_names[inst][k], sizeof g_names[inst][k], "EtnIO Socket %lu-%u", static_cast<unsigned long>(inst),
                    static_cast<unsigned>(k + 1));
      if (_nx_tcp_socket_create(&Enet_IpInstance[inst], &e.m[k].socket, g_names[inst][k], 0, 0, 0x80, 512, nullptr,
                                EtnIoDisconnect) != NX_SUCCESS)
        return 1;
    }
    e.created = 1;
    e.word = 30000;
  }
  const u16 w = LE_Get16(&plc_reg[kWordOffset]);
  if (w < 30000) LE_Put16(&plc_reg[kWordOffset], e.word);
  else e.word = w;
  // The next Parse then goes through even with an unchanged block and gives the modules' addresses
  // to BOOTP again.
  e.parsed = 0;
  // A port another program holds does not keep the client from starting.
  BootPInit(inst, pool);
  return 0;
}

void EtnIo_Scan(u32 inst) {
  if (inst >= ENET_INSTANCES || !EtnIOConnState[inst].created) return;
  EtnIoInstance& e = EtnIOConnState[inst];
  // Runs in stop as well, before the run check.
  BootPScan(inst);
  const bool run = LE_Get16(&DprMap[DPR_PARSED_RUN]) != 0, link = Enet_LinkUp[inst] != 0;
  if (run) {
    Parse(inst);
  } else {
    // On leaving run mode connected modules are closed; they then wait in state 0, which does not
    // connect until run returns.
    for (u32 k = 0; k < e.count; ++k)
      if (e.m[k].connected && e.m[k].state < 8) e.m[k].state = 8;
  }
  const u32 now = Enet_Now();
  for (u32 k = 0; k < e.count; ++k) Step(inst, k, run, link, now);
}

u32 EtnIo_Unread(bool mark, std::string* names) {
  u32 count = 0;
  for (u32 inst = 0; inst < ENET_INSTANCES; ++inst) {
    EtnIoInstance& e = EtnIOConnState[inst];
    // From the I/O configuration itself: at a controller's start the first run pass
    // comes before the network (and this client) is set up.
    Parse(inst);
    for (u32 k = 0; k < e.count; ++k) {
      EtnIoModule& m = e.m[k];
      // Modules without inputs have no reading to wait for and are not counted.
      if (m.read || m.cfg.inBytes == 0) continue;
      ++count;
      if (mark) Status(m, ETNIO_NO_ANSWER);
      if (names) {
        char name[64];
        std::snprintf(name, sizeof name, "Ethernet I/O module %u (%u.%u.%u.%u) on eth%u", static_cast<unsigned>(k + 1),
                      static_cast<unsigned>(m.cfg.ip >> 24), static_cast<unsigned>(m.cfg.ip >> 16 & 255),
                      static_cast<unsigned>(m.cfg.ip >> 8 & 255), static_cast<unsigned>(m.cfg.ip & 255),
                      static_cast<unsigned>(inst));
        if (!names->empty()) *names += ", ";
        *names += name;
      }
    }
  }
  return count;
}

void EtnIo_ForgetReadings() {
  for (EtnIoInstance& e : EtnIOConnState)
    for (EtnIoModule& m : e.m) m.read = 0;
}

// Does nothing for instance 0. The sockets themselves are kept, as `created` stays set.
void EtnIo_DeInit(u32 inst) {
  if (inst == 0 || inst >= ENET_INSTANCES) return;
  for (EtnIoModule& m : EtnIOConnState[inst].m) {
    // The socket state is tested as well, because an attempt still in progress has not set
    // `connected` yet.
    if (m.connected || m.socket.state != NX_TCP_CLOSED) _nx_tcp_socket_disconnect(&m.socket, NX_NO_WAIT);
    m.connected = 0;
    m.state = 0;
  }
}

u32 EtnIo_Conn_Cnt(u32 inst) {
  if (inst >= ENET_INSTANCES) return 0;
  u32 n = 0;
  const EtnIoInstance& e = EtnIOConnState[inst];
  for (u32 k = 0; k < e.count; ++k) n += e.m[k].connected ? 1 : 0;
  return n;
}

namespace {
// The first reading's wait counts the modules of the I/O configuration, read from it
// before the network (and this client) is set up.
[[maybe_unused]] const bool kFirstReading = RemoteFirst_Register(
    {-1, [](int, bool mark, std::string* names) { return EtnIo_Unread(mark, names); }, EtnIo_ForgetReadings});
}  // namespace
