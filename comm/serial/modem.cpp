// The modem dialler: "+++", the init string, then the operation's command; result
// codes are numeric (the init string says V0), an echo of the command is ignored.
#include "comm/serial/modem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/plc_regs.h"
#include "datalog/at_engine.h"
#include "datalog/gsm.h"
#include "datalog/modem.h"
#include "platform/fpga.h"
#include "platform/sci.h"

ModemRec modem[4];

namespace {

u32 (*g_tick)() = FPGA_GetFrt;
const char kInit[] = "ATE0S0=0Q0V0X0&C1&D2";

const SerialDriver* Port(u32 port) {
  if (port > 3) return nullptr;
  const SerialDriver& d = Vcomm_Drv[port];
  return d.mode && d.PutTx ? &d : nullptr;
}
void Timer(ModemRec& m, i32 len) {
  m.tStart = static_cast<i32>(g_tick());
  m.tLen = len;
}
bool Expired(const ModemRec& m) { return m.tLen >= 1 && static_cast<i32>(g_tick() - static_cast<u32>(m.tStart)) >= m.tLen; }
void Line(u32 port, bool on) {
  if (const SerialDriver* d = Port(port); d && d->Enable) d->Enable(static_cast<int>(port), on ? 1 : 0);
}
bool Carrier(u32 port) {
  const SerialDriver* d = Port(port);
  return d && d->GetDCD && d->GetDCD(static_cast<int>(port));
}
void Flush(u32 port) {
  if (const SerialDriver* d = Port(port); d && d->FlushRx) d->FlushRx(static_cast<int>(port));
  modem[port].rspIdx = 0;
}
// Flush receive, the text, a carriage return, start transmission; the text is
// kept to recognise the modem's echo.
void Send(u32 port, const char* text, bool cr = true) {
  const SerialDriver* d = Port(port);
  if (!d) return;
  ModemRec& m = modem[port];
  Flush(port);
  std::snprintf(m.cmd, sizeof m.cmd, "%s", text);
  const int p = static_cast<int>(port);
  for (const char* c = text; *c; ++c) d->PutTx(p, static_cast<u8>(*c));
  if (cr) d->PutTx(p, '\r');
  if (d->RtuTx) d->RtuTx(p);
}
void SetStatus(ModemRec& m, u32 op, u16 v) {
  if (m.slot[op].status) *m.slot[op].status = v;
}
u16 Status(const ModemRec& m, u32 op) { return m.slot[op].status ? *m.slot[op].status : MODEM_IDLE; }

// The operation's command line; false when it does not fit the 80-character
// command buffer (it is then not sent).
bool Command(const ModemRec& m, u32 op, char* out) {
  const u8* d = m.slot[op].data;
  if (op == 2) {
    char digits[4];
    BinToDec(d ? LE_Get16(d) : 0, digits);
    std::snprintf(out, MODEM_CMD + 1, "ATS0=%s", digits);
    return true;
  }
  if (!d) return false;
  const u8* text = op == 1 ? d + 4 : d + 2;
  const u32 n = LE_Get16(op == 1 ? d + 2 : d);
  const char* head = op == 0 ? "AT" : (LE_Get16(d) & 1) ? "ATDP" : "ATDT";
  const u32 hn = static_cast<u32>(std::strlen(head));
  if (hn + n > MODEM_CMD) return false;
  std::memcpy(out, head, hn);
  std::memcpy(out + hn, text, n);
  out[hn + n] = 0;
  return true;
}

u8 Step(u32 port, u32 op) {
  ModemRec& m = modem[port];
  if (op > 2 || Status(m, op) == MODEM_IDLE) return 0;
  switch (m.state[op]) {
    case 2:
      if (Expired(m)) {
        Line(port, true);
        Send(port, "+++", false);
        Timer(m, 15000);
        m.state[op] = 3;
      }
      break;
    case 3:
      if (Expired(m)) {
        Send(port, kInit);
        Timer(m, 100000);
        m.state[op] = 4;
      }
      break;
    case 4: {
      const u16 r = GetResult(port, op);
      if (r == MODEM_BUSY) break;
      if (r == MR_OK) {
        m.state[op] = 5;
      } else {
        SetStatus(m, op, r);
        m.state[op] = 7;
      }
      break;
    }
    case 5: {
      char line[MODEM_CMD + 1];
      if (!Command(m, op, line)) {
        SetStatus(m, op, MR_ERROR);  // too long for the command buffer: never sent
        m.state[op] = 7;
        break;
      }
      Send(port, line);
      Timer(m, 1200000);
      m.state[op] = 6;
      break;
    }
    case 6: {
      const u16 r = GetResult(port, op);
      if (r == MODEM_BUSY) break;
      SetStatus(m, op, r);
      if (r == MODEM_TIMEOUT) {
        m.state[op] = 7;
      } else if (op == 1) {
        m.connected = r == MR_CONNECT;
        m.state[op] = r == MR_CONNECT ? 8 : 7;
      } else {
        m.state[op] = r == MR_OK ? 8 : 7;
      }
      break;
    }
    case 7: {
      const u16 s = Status(m, op);
      if (s != MR_NO_CARRIER && s != MODEM_TIMEOUT && s != MR_ERROR) SetStatus(m, op, MR_ERROR);
      break;
    }
    case 8:
      if (op == 2 && !m.connected) {
        const u16 r = GetResult(port, op);
        if (r == MR_RING) {
          SetStatus(m, op, MR_RING);
          Timer(m, 300000);
        } else if (r == MR_CONNECT) {
          SetStatus(m, op, MR_CONNECT);
          m.connected = 1;
        } else if (r != MODEM_BUSY && r != MODEM_TIMEOUT) {
          SetStatus(m, op, MR_NO_CARRIER);
          Flush(port);
        }
      } else if (m.connected && !Carrier(port)) {
        Line(port, false);
        m.connected = 0;
        if (op == 2) SetStatus(m, op, MR_NO_CARRIER);
        Timer(m, 100000);
      }
      // A plain dialled connection stays until hung up: the idle time belongs to
      // the cellular data connections.
      break;
    default:
      break;
  }
  return m.connected && (op == 1 || op == 2) && Carrier(port) ? 1 : 0;
}


// ---- the cellular branch ----------------------------------------------------
//
// With the cellular modem on the port the operations go to its engines instead
// of the Hayes states: a Telit modem's data socket 0 (the AT engine) or the
// Enfora's own call state machine (the GSM/GPRS driver), the modem taken from
// the resource manager as owner 1. Slot states: 2 take the modem, 3 wait for the
// engine's start-up, 5 start the operation, 6 wait for its result, 7 failed,
// 8 connected (or listening), as above.
constexpr u32 kOwner = 1;
constexpr i32 kEngineTime = 1200000;  // start-up and a dial: 120 s
constexpr u32 kDialMax = 22;          // characters of a dial target the modem takes

bool Telit() { return (GSM_Config().enable & 2) != 0; }

// The dial target as text: "IPBN" and raw bytes (the address from byte 7 down to
// byte 4, the port at 8..9, left out when 0), or the text itself; at most 22
// characters.
std::string DialTarget(const u8* d) {
  if (!d) return {};
  const u32 n = LE_Get16(d + 2);
  const u8* t = d + 4;
  if (n >= 8) {
    bool raw = true;
    for (u32 i = 0; i < 4; ++i) raw = raw && (t[i] | 0x20) == "ipbn"[i];
    if (raw) {
      char out[32];
      int k = std::snprintf(out, sizeof out, "%u.%u.%u.%u", t[7], t[6], t[5], t[4]);
      const u16 port = n >= 10 ? LE_Get16(t + 8) : 0;
      if (port) std::snprintf(out + k, sizeof out - static_cast<size_t>(k), "/%u", port);
      return out;
    }
  }
  return std::string(reinterpret_cast<const char*>(t), std::min<u32>(n, kDialMax));
}

ModemConnRequest g_req[4];

// "address/port" into the socket request; false without a port.
bool SocketRequest(u32 port, const std::string& target, ModemConnRequest* r) {
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos || slash == 0) return false;
  const unsigned long p = std::strtoul(target.c_str() + slash + 1, nullptr, 10);
  if (p == 0 || p > 65535) return false;
  *r = ModemConnRequest{static_cast<u8>(MODEM_DATA_SOCKET), 0, static_cast<u16>(p), {}};
  std::snprintf(r->address, sizeof r->address, "%.*s", static_cast<int>(slash), target.c_str());
  (void)port;
  return true;
}

u8 CellStep(u32 port, u32 op) {
  ModemRec& m = modem[port];
  GsmInfo& g = GSMGPRSInfo_St;
  const bool telit = Telit();
  switch (m.state[op]) {
    case 2:
      // The Telit's six sockets need no arbitration; the Enfora carries one call.
      if (telit || (GSMGPRSRsrcMngr(kOwner, 2) && GSMGPRSRsrcMngr(kOwner, 3))) {
        Timer(m, kEngineTime);
        m.state[op] = 3;
      } else if (Expired(m)) {
        SetStatus(m, op, MODEM_TIMEOUT);
        m.state[op] = 7;
      }
      break;
    case 3:
      if (!telit) GSMModemInit(port);
      if (telit ? CheckInit() == 1 : (g.flagsA & 0x08) && g.state >= 26) {
        m.state[op] = 5;
      } else if (!telit && g.state == 0 && (g.status == GSM_ERROR || g.status == GSM_TIMEOUT)) {
        SetStatus(m, op, g.status);
        m.state[op] = 7;
      } else if (Expired(m)) {
        SetStatus(m, op, MODEM_TIMEOUT);
        m.state[op] = 7;
      }
      break;
    case 5: {
      Timer(m, kEngineTime);
      m.state[op] = 6;
      if (op == 0) {
        // A command of the user's own: only the Enfora's command state takes one;
        // the Telit's engine owns its command line.
        char line[MODEM_CMD + 1];
        if (telit || !Command(m, op, line)) {
          SetStatus(m, op, MR_ERROR);
          m.state[op] = 7;
          break;
        }
        if (const SerialDriver* d = Port(port); d && d->FlushRx) d->FlushRx(static_cast<int>(port));
        GsmLine_Reset();
        ATCommand(line + 2);
        GSMTimer(kEngineTime);
        break;
      }
      if (op == 1) {
        const std::string target = DialTarget(m.slot[op].data);
        if (telit) {
          if (!SocketRequest(port, target, &g_req[port])) {
            SetStatus(m, op, MR_ERROR);
            m.state[op] = 7;
            break;
          }
          ModemDataConnRequest(&g_req[port]);
        } else {
          std::snprintf(g.destination, sizeof g.destination, "%s", target.c_str());
          g.flagsA |= 0x02;  // ATDT with the destination
          if (g.state == 26) g.state = 28;
        }
        break;
      }
      // Answer: a Telit listens on the configured source port; the Enfora is set
      // to answer.
      if (telit) {
        g_req[port] = ModemConnRequest{static_cast<u8>(MODEM_DATA_SOCKET), 0x04, GSM_Config().padSrc, {}};
        ModemDataConnRequest(&g_req[port]);
      } else if (g.state == 26) {
        g.state = 29;
      }
      SetStatus(m, op, MR_LISTEN);
      m.state[op] = 8;
      break;
    }
    case 6: {
      u16 r = MODEM_BUSY;
      if (op == 0) {
        r = GSMGetResult(port);
      } else if (telit) {
        if (ModemDataConnRequest(&g_req[port]) == 0) r = MR_CONNECT;
      } else {
        GSMModemInit(port);
        if (g.status == 1) r = MR_CONNECT;
        else if (g.state == 0 && g.status != GSM_BUSY) r = g.status;
      }
      if (r == MODEM_BUSY && Expired(m)) r = MODEM_TIMEOUT;
      if (r == MODEM_BUSY) break;
      SetStatus(m, op, r);
      if (op == 1 && r == MR_CONNECT) {
        // The rest of the modem's CONNECT line is not the far end's data.
        if (const SerialDriver* d = Port(port); !telit && d && d->FlushRx) d->FlushRx(static_cast<int>(port));
        m.connected = 1;
        m.dcdSeen = 0;
        GPRSIdleTimer(port, 1);
        m.state[op] = 8;
      } else {
        m.state[op] = op == 0 && r == MR_OK ? 8 : 7;
      }
      break;
    }
    case 7: {
      const u16 s = Status(m, op);
      if (s != MR_NO_CARRIER && s != MODEM_TIMEOUT && s != MR_ERROR) SetStatus(m, op, MR_ERROR);
      break;
    }
    case 8: {
      if (op == 0) break;
      bool up;
      if (telit) {
        up = ModemDataConnRequest(&g_req[port]) == 0;
      } else if (!m.connected) {
        GSMModemInit(port);  // waiting for a caller: the driver reads the line
        up = g.status == 1;
      } else {
        // Connected, the line carries the logic's data: only the port's carrier
        // line (where it has one, once it was seen on) ends the call.
        const bool dcd = Carrier(port);
        if (dcd) m.dcdSeen = 1;
        up = dcd || !m.dcdSeen;
      }
      if (up && !m.connected) {
        m.dcdSeen = 0;
        m.connected = 1;
        GPRSIdleTimer(port, 1);
        SetStatus(m, op, MR_CONNECT);
      } else if (!up && m.connected) {
        m.connected = 0;
        SetStatus(m, op, MR_NO_CARRIER);
        if (op == 1) m.state[op] = 7;  // a dial is not made again by itself
      } else if (up && op == 1 && telit && GPRSIdleTimer(port, 0)) {
        // Unused for the configured time: the connection ends.
        ModemDataDisConnRequest(MODEM_DATA_SOCKET);
        m.connected = 0;
        m.state[op] = 7;
        SetStatus(m, op, MR_NO_CARRIER);
      }
      break;
    }
    default:
      break;
  }
  return m.connected && (op == 1 || op == 2) ? 1 : 0;
}

// The modem data socket as a serial driver: socket 0 marks the end of each block
// it received as the serial drivers mark a silence (255).
int SockCheckRx(int) { return static_cast<int>(ModemCheckRecv(MODEM_DATA_SOCKET)); }
u8 SockGetRx(int p) {
  GPRSIdleTimer(static_cast<u32>(p), 1);
  return ModemDataRecv(MODEM_DATA_SOCKET);
}
u8 SockPutTx(int p, u8 b) {
  GPRSIdleTimer(static_cast<u32>(p), 1);
  ModemDataSend(MODEM_DATA_SOCKET, &b, 1, 1);
  return b;
}
// A block handed over at once (a Modbus ASCII frame) goes to the socket whole.
void SockPutnTx(int p, const u8* b, u32 n) {
  GPRSIdleTimer(static_cast<u32>(p), 1);
  ModemDataSend(MODEM_DATA_SOCKET, b, n, 1);
}
int SockPutsTx(int p, const char* s) {
  const u32 n = static_cast<u32>(std::strlen(s));
  SockPutnTx(p, reinterpret_cast<const u8*>(s), n);
  return static_cast<int>(n);
}
void SockFlushRx(int) {
  for (u32 n = 0; n < 2 * MODEM_RX && ModemCheckRecv(MODEM_DATA_SOCKET); ++n) ModemDataRecv(MODEM_DATA_SOCKET);
}
void SockRtuTx(int) {}
int NoRx(int) { return 0; }
SerialDriver g_sock[4], g_none[4];

}  // namespace

void Modem_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

void BinToDec(u32 value, char out[4]) {
  value %= 1000;
  out[0] = static_cast<char>('0' + value / 100);
  out[1] = static_cast<char>('0' + value / 10 % 10);
  out[2] = static_cast<char>('0' + value % 10);
  out[3] = 0;
}

u16 ResultToBin(const char* line, const char* lastCommand) {
  if (lastCommand && lastCommand[0] && std::strcmp(line, lastCommand) == 0) return MODEM_BUSY;  // the echo
  if (std::strcmp(line, "OK") == 0) return MR_OK;
  bool digits = line[0] != 0;
  u32 n = 0;
  for (const char* c = line; *c; ++c) {
    if (*c < '0' || *c > '9') digits = false;
    else if (n < 100000) n = n * 10 + static_cast<u32>(*c - '0');
  }
  if (!digits) return MR_ERROR;
  if (n == 0) return MR_OK;
  return n <= 4 ? static_cast<u16>(n) : MR_CONNECT;
}

u16 GetResult(u32 port, u32 op) {
  ModemRec& m = modem[port];
  const SerialDriver* d = Port(port);
  const int p = static_cast<int>(port);
  while (d && d->CheckRx && d->GetRx) {
    const int c = d->CheckRx(p);
    if (c == 0) break;
    if (c == 255) continue;
    const u8 b = d->GetRx(p);
    if (b == '\n' || b == '+') continue;
    if (b != '\r') {
      if (m.rspIdx < MODEM_RSP - 1) m.rsp[m.rspIdx++] = static_cast<char>(b);
      continue;
    }
    if (m.rspIdx == 0) continue;
    m.rsp[m.rspIdx] = 0;
    m.rspIdx = 0;
    const u16 r = ResultToBin(m.rsp, m.cmd);
    if (r != MODEM_BUSY) return r;
  }
  (void)op;
  return Expired(m) ? MODEM_TIMEOUT : MODEM_BUSY;
}

void ModemInit(u32 port) {
  if (port > 3) return;
  Line(port, false);
  ModemRec& m = modem[port];
  m.busy = 0;
  std::memset(m.state, 0, sizeof m.state);
  m.connected = 0;
  m.stopping = 0;
}

int ModemStart(u32 port, const ModemOp& op) {
  if (port > 3 || op.op > 2) return 0;
  ModemRec& m = modem[port];
  if (m.busy) return 0;
  m.busy = 1;
  m.cellular = Modem_Cellular(port) ? 1 : 0;
  m.slot[op.op] = op;
  SetStatus(m, op.op, MODEM_BUSY);
  // A cellular modem held by another of its users is waited for as long as a dial.
  Timer(m, m.cellular ? 1200000 : 11000);
  m.state[op.op] = 2;
  m.stopping = 0;
  return 1;
}

u8 ModemExecute(u32 port, u32 op) {
  if (port > 3 || op > 2 || Status(modem[port], op) == MODEM_IDLE) return 0;
  return modem[port].cellular ? CellStep(port, op) : Step(port, op);
}
u8 T5ModemExecute(u32 port, u32 op) { return ModemExecute(port, op); }

bool Modem_Cellular(u32 port) {
  GSMGPRSParmInit();
  const GsmInfo& g = GSMGPRSInfo_St;
  return g.signature == GSM_SIGNATURE && (g.enabled & 1) && (g.port & 0x0F) == port;
}

u32 GPRSIdleTimer(u32 port, u32 restart) {
  if (port > 3) return 0;
  ModemRec& m = modem[port];
  if (restart) {
    m.idleStart = g_tick();
    return 0;
  }
  const u32 reg = GSM_Config().holdTimeReg;
  u8 b[2] = {0, 0};
  if (!reg || !PlcReg_Get(b, reg, 16)) return 0;
  const u32 seconds = LE_Get16(b);
  return seconds && g_tick() - m.idleStart >= seconds * 10000u ? 1 : 0;
}

const SerialDriver* Modem_SocketDriver(u32 port) {
  if (port > 3) return nullptr;
  const bool connected = IsModemSocketActive(port, MODEM_DATA_SOCKET) == 0;
  // The Telit's engine reads the line itself: without a connection nothing else
  // takes its bytes or writes between its commands.
  if (!connected && !(Modem_Cellular(port) && Telit())) return nullptr;
  SerialDriver& d = (connected ? g_sock : g_none)[port];
  d = Vcomm_Drv[port];
  d.CheckRx = connected ? SockCheckRx : NoRx;
  d.GetRx = SockGetRx;
  // Every road that writes is the socket's, or none: the line is the engine's.
  d.PutTx = connected ? SockPutTx : nullptr;
  d.PutnTx = connected ? SockPutnTx : nullptr;
  d.PutsTx = connected ? SockPutsTx : nullptr;
  d.FlushRx = connected ? SockFlushRx : nullptr;
  d.RtuTx = SockRtuTx;
  d.FlushTx = nullptr;
  d.StatusRx = nullptr;
  d.CheckTx = nullptr;
  return &d;
}

int ModemStop(u32 port, u32 op) {
  if (port > 3 || op > 2) return 0;
  ModemRec& m = modem[port];
  if (m.cellular) {
    // The data socket closes, or the Enfora's call ends as the modem goes back to
    // the resource manager.
    if (Telit() ? (op != 0 && ModemDataDisConnRequest(MODEM_DATA_SOCKET) != 0) : !GSMGPRSRsrcMngr(kOwner, 6))
      return 0;
    m.connected = 0;
  }
  if (!m.cellular && (op == 1 || op == 2)) {
    if (!m.stopping) {
      Line(port, false);
      Timer(m, 2500);
      m.stopping = 1;
      return 0;
    }
    if (!Expired(m)) return 0;
    Line(port, true);
    Flush(port);
    m.connected = 0;
    m.stopping = 0;
  }
  SetStatus(m, op, MODEM_IDLE);
  m.state[op] = 0;
  m.busy = 0;
  return 1;
}
