// The modem dialler: "+++", the init string, then the operation's command; result
// codes are numeric (the init string says V0), an echo of the command is ignored.
#include "comm/serial/modem.h"

#include <cstdio>
#include <cstring>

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
      // STAND-IN: the idle time of a dialled data connection (restarted by received
      // data: GPRSIdleTimer of the messaging services) comes with the cellular modem
      // engine (issue 42); a plain dialled connection stays until hung up.
      break;
    default:
      break;
  }
  return m.connected && (op == 1 || op == 2) && Carrier(port) ? 1 : 0;
}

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
  m.slot[op.op] = op;
  SetStatus(m, op.op, MODEM_BUSY);
  Timer(m, 11000);
  m.state[op.op] = 2;
  m.stopping = 0;
  return 1;
}

u8 ModemExecute(u32 port, u32 op) { return port > 3 ? 0 : Step(port, op); }
u8 T5ModemExecute(u32 port, u32 op) { return port > 3 ? 0 : Step(port, op); }

int ModemStop(u32 port, u32 op) {
  if (port > 3 || op > 2) return 0;
  ModemRec& m = modem[port];
  if (op == 1 || op == 2) {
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
