// The cellular modem's AT engine: the script interpreter, the sequencer, the
// socket operations and the SMS operations.
//
// The sequencer's order (docs/modem.md): reset, initialisation, SIM, registration
// (automatic or manual operator selection while not registered), detach, SMS
// set-up, context definition, socket configuration, firewall, context activation,
// the modem's identity once; then idle (122) with the data loop and a signal poll
// every 10 s. A start-up segment that fails is tried three times; then the modem
// is reset through its power and reset lines and the start-up begins again.
#include "datalog/at_engine.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/backoff.h"
#include "platform/fpga.h"
#include "platform/ioapi.h"
#include "platform/sci.h"

AtStatus at_status;
ModemSocket Globalsocket_st[MODEM_SOCKETS];

namespace {

u32 (*g_tick)() = FPGA_GetFrt;
// A failed dial or listen is asked again after 5 s, doubling to a minute: a peer or
// network that stays away is not dialled every 5 s for ever.
constexpr u32 kRetryFirstTicks = 50000, kRetryMostTicks = 600000;

struct Config {
  u32 port = 0;
  bool telit = false;
  bool external = false;
  std::string strings[17];
};
Config g_cfg;

u8 g_resp[1601];
const AtStep* g_table = at_cmd;
u32 g_end = 0;          // the running segment ends before this step
bool g_running = false;
u32 g_nextAt = 0;       // the next command waits until this tick
u32 g_parsePos = 0;     // parse steps read the response from here
bool g_finalSeen = false;
std::string g_params[5];
std::string g_debug;
char* g_listOut = nullptr;  // pointer parameter of the SMS list

enum Owner { O_NONE, O_SEQ, O_SMS };
Owner g_owner = O_NONE;

enum Seq : u32 {
  S_OFF,
  S_RESET,
  S_INIT,
  S_SIM,
  S_REG,
  S_OPER,
  S_DETACH,
  S_SMS,
  S_CTX,
  S_SCFG,
  S_FRWL,
  S_ACT,
  S_INFO,
  S_IDLE,
};
Seq g_seq = S_OFF;
u32 g_tries = 0, g_regTries = 0;
u32 g_pollAt = 0;
u32 g_sock = 0;          // the socket the data loop looks at next
int g_dataOp = -1;       // the data operation running: socket index
enum DataOp { D_NONE, D_DIAL, D_LISTEN, D_ACCEPT, D_RECV, D_SEND, D_CLOSE, D_CSQ };
DataOp g_op = D_NONE;
u32 g_sendStart = 0;
bool g_overflowLogged = false;

void Log(const char* fmt, ...) {
  char b[256];
  va_list a;
  va_start(a, fmt);
  std::vsnprintf(b, sizeof b, fmt, a);
  va_end(a);
  g_debug += b;
  if (g_debug.size() > 8192) g_debug.erase(0, g_debug.size() - 8192);
}

SerialDriver& Port() { return Vcomm_Drv[g_cfg.port & 3]; }

void Write(const char* p, size_t n) {
  // In pieces of at most 255 bytes.
  while (n > 0) {
    const size_t k = std::min<size_t>(n, 255);
    Port().PutnTx(static_cast<int>(g_cfg.port & 3), reinterpret_cast<const u8*>(p), static_cast<u32>(k));
    p += k;
    n -= k;
  }
}

bool IsParse(const AtStep& s) {
  if (s.textLen != 0) return false;
  const char c = s.text[0];
  return c == '=' || c == '!' || c == '#' || c == '$';
}
bool IsEnd(const AtStep& s) {
  return s.textLen == 0 && (std::strcmp(s.text, "BREAK COMMAND") == 0 || std::strcmp(s.text, "END AT COMMAND") == 0);
}

// Configuration string of a plain-word label (or the step's index field).
int WordIndex(const AtStep& s) {
  static const char* const kWords[] = {"",  "SIM_PIN", "SIM_PUK",  "SMS_CENTRE_NUM", "OPERATOR",
                                       "APN", "PDP_ADR", "USERNAME", "PASSWORD"};
  for (int i = 1; i <= 8; ++i)
    if (std::strcmp(s.text, kWords[i]) == 0) return i;
  return s.config;
}

void StartScript(const AtStep* table, u32 entry, u32 end, Owner owner, u32 cap = 1024) {
  g_table = table;
  g_end = end;
  at_status.step = entry;
  at_status.phase = 0;
  at_status.result = 0;
  at_status.count = 0;
  at_status.resp = g_resp;
  at_status.cap = cap;
  g_running = true;
  g_owner = owner;
  g_finalSeen = false;
}

void FinishScript() {
  g_running = false;
  g_owner = O_NONE;
  at_status.step = (at_status.init & 1) ? AT_IDLE : 0;
}

// Moves on from a finished step by its jump count.
void Advance() {
  const AtStep& s = g_table[at_status.step];
  const int j = s.jump == 0 ? 1 : s.jump;
  const int next = static_cast<int>(at_status.step) + j;
  if (s.delay) g_nextAt = g_tick() + s.delay;
  if (next < 0 || static_cast<u32>(next) >= g_end || IsEnd(g_table[next])) {
    at_status.step = static_cast<u32>(next < 0 ? 0 : next);
    at_status.phase = 3;
    return;
  }
  at_status.step = static_cast<u32>(next);
  at_status.phase = IsParse(g_table[next]) ? 2 : 0;
}

bool Contains(const char* hay, u32 n, const char* needle, u32* at) {
  const size_t m = std::strlen(needle);
  if (m == 0 || m > n) return false;
  for (u32 i = 0; i + m <= n; ++i)
    if (std::memcmp(hay + i, needle, m) == 0) {
      if (at) *at = i;
      return true;
    }
  return false;
}

// A final result line: the modem has said all it will say to this command.
bool FinalLine(const char* r, u32 n) {
  u32 at;
  return Contains(r, n, "OK\r\n", &at) || Contains(r, n, "ERROR", &at) || Contains(r, n, "NO CARRIER", &at);
}

// Field n (1-based; 0 the whole text) of r[from..n) split by sep, printable characters only.
std::string Field(const char* r, u32 n, u32 from, u32 field, u16 sep, u32 max) {
  std::string out;
  if (max == 0) max = 1024;
  if (field == 0) {
    for (u32 i = from; i < n && out.size() < max; ++i) out.push_back(r[i]);
    return out;
  }
  u32 k = 1;
  u32 i = from;
  // Fields of line-feed separated text skip the empty lines.
  while (i < n && k < field) {
    if (static_cast<u8>(r[i]) == sep) {
      if (sep == '\n') {
        u32 j = i + 1;
        while (j < n && (r[j] == '\r' || r[j] == '\n')) ++j;
        i = j;
      } else {
        ++i;
      }
      ++k;
      continue;
    }
    ++i;
  }
  if (sep == '\n')
    while (i < n && (r[i] == '\r' || r[i] == '\n' || r[i] == ' ')) ++i;
  while (i < n && r[i] == ' ') ++i;
  for (; i < n && out.size() < max; ++i) {
    const u8 c = static_cast<u8>(r[i]);
    if (c == sep || c < 0x21 || c > 0x7A) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void SocketStore(u32 what, const std::string& v);

void ApplyParse(const AtStep& s) {
  const char* r = reinterpret_cast<const char*>(at_status.resp);
  const u32 n = at_status.count;
  const char c = s.text[0];
  if (c == '=' || c == '!') {
    u32 at;
    const bool has = Contains(r + g_parsePos, n - g_parsePos, s.text + 1, &at);
    if (has == (c == '=')) {
      Advance();
    } else {
      const int next = static_cast<int>(at_status.step) + 1;
      if (static_cast<u32>(next) >= g_end) {
        at_status.step = static_cast<u32>(next);
        at_status.phase = 3;
      } else {
        at_status.step = static_cast<u32>(next);
        at_status.phase = IsParse(g_table[next]) ? 2 : 0;
      }
    }
    return;
  }
  if (c == '#' && std::strlen(s.text) >= 4) {
    const u32 field = static_cast<u32>(s.text[1] - '0');
    const char kind = s.text[2];
    const u32 m = static_cast<u32>(s.text[3] - '0');
    const std::string v = Field(r, n, g_parsePos, field, s.separator, s.terminator);
    if (kind == 'C') {
      const u32 idx = s.config ? s.config : m;
      if (idx < 17) g_cfg.strings[idx] = v;
    } else if (kind == 'S') {
      SocketStore(m, v);
    } else if (kind == 'P' && g_listOut) {
      std::memcpy(g_listOut, v.data(), v.size());
      g_listOut[v.size()] = 0;
    }
  }
  Advance();
}

// Expands a parameter step.
std::string Expand(const AtStep& s) {
  if (s.text[0] == '%' && s.text[1] >= '1' && s.text[1] <= '5') {
    const u32 i = static_cast<u32>(s.text[1] - '1');
    if (s.text[2] == 'P') {
      const auto* p = static_cast<const std::string*>(at_status.params[i]);
      return p ? *p : std::string();
    }
    return g_params[i];
  }
  const int idx = WordIndex(s);
  return idx > 0 && idx < 17 ? g_cfg.strings[idx] : std::string();
}

void SendPhase() {
  if (g_nextAt && static_cast<i32>(g_tick() - g_nextAt) < 0) return;
  g_nextAt = 0;
  bool first = true;
  for (int guard = 0; guard < 32; ++guard) {
    const AtStep& s = g_table[at_status.step];
    if (IsParse(s)) {
      at_status.phase = 2;
      return;
    }
    if (first) {
      at_status.count = 0;
      g_finalSeen = false;
      g_parsePos = 0;
      first = false;
    }
    if (s.textLen) {
      Write(s.text, std::strlen(s.text));
      char shown[32];
      std::snprintf(shown, sizeof shown, "%.31s", s.text);
      Log("%s\n", shown);
    } else {
      const std::string v = Expand(s);
      Write(v.data(), v.size());
    }
    if (s.terminator == 13 || s.terminator == 26) {
      const char t = static_cast<char>(s.terminator);
      Write(&t, 1);
    }
    if (!(s.flags & AT_F_END)) {
      if (at_status.step + 1 >= g_end) {
        at_status.phase = 3;
        return;
      }
      ++at_status.step;
      continue;
    }
    if (s.timeout) {
      at_status.timeout = s.timeout;
      at_status.start = g_tick();
      at_status.phase = 1;
    } else {
      at_status.result = 1;
      Advance();
    }
    return;
  }
}

// The serial driver hands over one byte a call (a system call each on the
// board's terminal): a pass takes what arrives within a tenth of a millisecond.
bool Budget(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::steady_clock::now() - start < std::chrono::microseconds(100);
}

void LineByte(char c);

void Collect() {
  const auto start = std::chrono::steady_clock::now();
  int room = 256;
  while (room-- > 0 && Budget(start) && Port().CheckRx(static_cast<int>(g_cfg.port & 3)) > 0) {
    const u8 b = Port().GetRx(static_cast<int>(g_cfg.port & 3));
    LineByte(static_cast<char>(b));
    if (at_status.count < at_status.cap) at_status.resp[at_status.count++] = b;
    else {
      at_status.result = 2;
      return;
    }
  }
}

void WaitPhase() {
  Collect();
  const AtStep& s = g_table[at_status.step];
  const char* r = reinterpret_cast<const char*>(at_status.resp);
  const u32 n = at_status.count;
  if (at_status.result == 2) {
    at_status.phase = 3;
    return;
  }
  const bool final = FinalLine(r, n);
  const bool expired = g_tick() - at_status.start >= at_status.timeout;
  if (s.expectLen == 0) {
    if (final || expired) {
      at_status.result = 1;
      g_parsePos = 0;
      Advance();
    }
    return;
  }
  u32 at = 0;
  if (Contains(r, n, s.expect, &at)) {
    // Parse steps read the whole response: they wait for its final line.
    if ((s.flags & AT_F_PARSE) && !final && !expired) return;
    at_status.result = 9;
    g_parsePos = at + static_cast<u32>(std::strlen(s.expect));
    Advance();
    return;
  }
  if (final) {
    at_status.result = 2;
    at_status.phase = 3;
  } else if (expired) {
    at_status.result = 5;
    at_status.phase = 3;
  }
}

// ---------------------------------------------------------------- sockets

// The socket fields of a response: the count and data of "#SRECV:" are taken
// whole by TakeReceived (bounded there); what the script saves here is the last
// count the modem gave, for the debug log only. The bytes still announced stay as
// they are: more may have been announced since.
u32 g_lastCount = 0;
void SocketStore(u32 what, const std::string& v) {
  if (g_dataOp < 0) return;
  if (what == 2) g_lastCount = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 10));
}

// Bytes the socket took that will not go out on their connection: dropped, and said,
// rather than sent on the next one.
void DropUnsent(ModemSocket& k, const char* why) {
  if (k.txCount) Log("Socket %d: %s, %d bytes not sent are dropped\n", k.conn, why, static_cast<int>(k.txCount));
  k.txCount = 0;
  k.options &= static_cast<u8>(~0x80);
}

// A socket's connection is gone: a listening one listens again.
void ConnectionLost(ModemSocket& k) {
  k.state = (k.options & 4) ? 1 : 0;
  k.announced = 0;
  DropUnsent(k, "connection lost");
}

// The "SRING:" and "NO CARRIER:" lines in text the modem sent.
void Unsolicited(const char* r, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (n - i > 6 && std::memcmp(r + i, "SRING:", 6) == 0) {
      u32 j = i + 6;
      while (j < n && r[j] == ' ') ++j;
      const u32 conn = j < n ? static_cast<u32>(r[j] - '0') : 0;
      if (conn < 1 || conn > 6) continue;
      ModemSocket& k = Globalsocket_st[conn - 1];
      ++j;
      if (j < n && r[j] == ',') {
        u32 v = 0;
        for (++j; j < n && r[j] >= '0' && r[j] <= '9' && v < 100000; ++j) v = v * 10 + static_cast<u32>(r[j] - '0');
        k.announced = std::min<u32>(k.announced + v, 1u << 20);
      } else if (k.state == 2) {
        k.state = 3;  // a connection waits on the listening socket
      }
    } else if (n - i > 11 && std::memcmp(r + i, "NO CARRIER:", 11) == 0) {
      u32 j = i + 11;
      while (j < n && r[j] == ' ') ++j;
      const u32 conn = j < n ? static_cast<u32>(r[j] - '0') : 0;
      if (conn >= 1 && conn <= 6) ConnectionLost(Globalsocket_st[conn - 1]);
    }
  }
}

// Every byte from the modem passes through one line assembler, whether a command
// waits for it or not, so that an unsolicited line split between a command's
// response and the idle time is read once and whole.
std::string g_idleLine;
void LineByte(char c) {
  if (g_idleLine.size() < 256) g_idleLine.push_back(c);
  if (c != '\n') return;
  size_t at = 0;
  while (at < g_idleLine.size() && (g_idleLine[at] == '\r' || g_idleLine[at] == '\n')) ++at;
  const char* l = g_idleLine.data() + at;
  const u32 n = static_cast<u32>(g_idleLine.size() - at);
  if ((n > 6 && std::memcmp(l, "SRING:", 6) == 0) || (n > 11 && std::memcmp(l, "NO CARRIER:", 11) == 0))
    Unsolicited(l, n);
  g_idleLine.clear();
}

// Idle: lines the modem sends on its own.
void IdleReceive() {
  if (!g_cfg.telit) return;
  const auto start = std::chrono::steady_clock::now();
  int room = 256;
  while (room-- > 0 && Budget(start) && Port().CheckRx(static_cast<int>(g_cfg.port & 3)) > 0)
    LineByte(static_cast<char>(Port().GetRx(static_cast<int>(g_cfg.port & 3))));
}

std::string g_sendData;

// "#SRECV: c,k\r\n" and k bytes: the bytes go to the socket, bounded by what was
// asked and by the room left.
void TakeReceived(ModemSocket& k, u32 asked) {
  const char* r = reinterpret_cast<const char*>(at_status.resp);
  const u32 n = at_status.count;
  u32 at = 0;
  if (!Contains(r, n, "#SRECV:", &at)) return;
  u32 i = at + 7;
  while (i < n && r[i] != ',') ++i;
  u32 count = 0;
  for (++i; i < n && r[i] >= '0' && r[i] <= '9' && count < 100000; ++i) count = count * 10 + static_cast<u32>(r[i] - '0');
  while (i < n && r[i] != '\n') ++i;
  ++i;
  if (i > n) return;
  const u32 room = MODEM_RX - k.rxCount;
  count = std::min({count, asked, room, n - i});
  if (k.rxCount == 0) k.rxPos = 0;
  // Unread bytes move to the front first.
  if (k.rxPos > 0 && k.rxCount > 0) {
    std::memmove(k.rx, k.rx + k.rxPos, k.rxCount);
    k.rxPos = 0;
  }
  std::memcpy(k.rx + k.rxCount, r + i, count);
  k.rxCount = static_cast<u16>(k.rxCount + count);
  k.announced = k.announced > count ? k.announced - count : 0;
}

bool StartData(DataOp op, u32 s) {
  ModemSocket& k = Globalsocket_st[s];
  g_dataOp = static_cast<int>(s);
  g_op = op;
  for (auto& p : g_params) p.clear();
  g_params[0] = std::to_string(k.conn);
  switch (op) {
    case D_DIAL:
      g_params[1] = (k.options & 1) ? "1" : "0";
      g_params[2] = std::to_string(k.port);
      g_params[3] = k.address;
      StartScript(at_cmd, 74, 83, O_SEQ);
      return true;
    case D_LISTEN:
      g_params[1] = ",1";
      g_params[2] = "," + std::to_string(k.port);
      StartScript(at_cmd, (k.options & 1) ? 70 : 66, (k.options & 1) ? 74 : 70, O_SEQ);
      return true;
    case D_ACCEPT: StartScript(at_cmd, 93, 96, O_SEQ); return true;
    case D_RECV: {
      const u32 want = std::min<u32>({k.announced, MODEM_RX - k.rxCount, 1500});
      g_params[1] = "," + std::to_string(want);
      StartScript(at_cmd, 88, 91, O_SEQ, 1600);
      return true;
    }
    case D_SEND:
      g_params[1] = "," + std::to_string(k.txCount);
      g_sendData.assign(reinterpret_cast<const char*>(k.tx), k.txCount);
      at_status.params[2] = &g_sendData;
      g_sendStart = g_tick();
      StartScript(at_cmd, 98, 102, O_SEQ, 1600);
      return true;
    case D_CLOSE: StartScript(at_cmd, 102, 104, O_SEQ); return true;
    default: return false;
  }
}

void BackOff(ModemSocket& k) {
  k.retryTicks = BackOff_Next(k.retryTicks, kRetryFirstTicks, kRetryMostTicks);
  k.retryAt = g_tick() + k.retryTicks;
}

void DataDone() {
  const bool ok = at_status.result == 1 || at_status.result == 9;
  const char* r = reinterpret_cast<const char*>(at_status.resp);
  if (g_op == D_CSQ) {
    const u32 v = static_cast<u32>(std::strtoul(g_cfg.strings[16].c_str(), nullptr, 10));
    if (ok && !g_cfg.strings[16].empty()) at_status.csq = static_cast<u8>(std::min<u32>(v, 99));
    g_op = D_NONE;
    return;
  }
  if (g_dataOp < 0) return;
  ModemSocket& k = Globalsocket_st[g_dataOp];
  switch (g_op) {
    case D_DIAL:
      if (ok) {
        k.state = 6;
        k.retryTicks = 0;
      } else {
        BackOff(k);
      }
      break;
    case D_LISTEN:
      if (ok && k.state < 2) k.state = 2;
      if (ok) k.retryTicks = 0;
      if (!ok) BackOff(k);
      break;
    case D_ACCEPT:
      if (ok) {
        k.state = 6;
        Log("Socket Accept %d IP %s,Port %s\n", k.conn, k.address, std::to_string(k.port).c_str());
      } else {
        k.state = 2;
      }
      break;
    case D_RECV:
      if (ok) TakeReceived(k, static_cast<u32>(std::strtoul(g_params[1].c_str() + 1, nullptr, 10)));
      else k.announced = 0;
      break;
    case D_SEND:
      if (ok) {
        Log("Data send time %d mS\n", static_cast<int>((g_tick() - g_sendStart) / 10));
        k.txCount = 0;
        k.options &= static_cast<u8>(~0x80);
        g_overflowLogged = false;
      } else if (Contains(r, at_status.count, "ERROR", nullptr)) {
        ConnectionLost(k);
      } else if (k.close) {
        DropUnsent(k, "closing after a send that failed");  // the close is not held for ever
      }
      break;
    case D_CLOSE:
      k.state = 0;
      k.close = 0;
      DropUnsent(k, "closed");
      k.rxCount = k.rxPos = 0;
      k.announced = 0;
      break;
    default: break;
  }
  g_op = D_NONE;
  g_dataOp = -1;
}

// One look at the sockets: starts the first operation one of them needs.
bool DataLoop() {
  const u32 now = g_tick();
  for (u32 n = 0; n < MODEM_SOCKETS; ++n) {
    const u32 s = (g_sock + n) % MODEM_SOCKETS;
    ModemSocket& k = Globalsocket_st[s];
    // A close waits for the bytes taken before it, as a TCP socket's does: they go first.
    if (k.close && k.state >= 2 && !(k.state >= 6 && k.txCount > 0)) {
      g_sock = s + 1;
      return StartData(D_CLOSE, s);
    }
    if (k.close && k.state < 2) {
      k.close = 0;
      k.state = 0;
    }
    if (k.state == 1 && static_cast<i32>(now - k.retryAt) >= 0) {
      g_sock = s + 1;
      return StartData((k.options & 4) ? D_LISTEN : D_DIAL, s);
    }
    if (k.state == 3) {
      g_sock = s + 1;
      return StartData(D_ACCEPT, s);
    }
    if (k.state >= 6 && k.txCount > 0) {
      g_sock = s + 1;
      return StartData(D_SEND, s);
    }
    if (k.state >= 6 && k.announced > 0 && k.rxCount < MODEM_RX) {
      g_sock = s + 1;
      return StartData(D_RECV, s);
    }
  }
  return false;
}

// ---------------------------------------------------------------- sequencer

void StartSegment(Seq s) {
  g_seq = s;
  switch (s) {
    case S_RESET: StartScript(at_cmd, 0, 1, O_SEQ); break;
    case S_INIT: StartScript(at_cmd, 2, 8, O_SEQ); break;
    case S_SIM: StartScript(at_cmd, 8, 16, O_SEQ); break;
    case S_REG:
      g_cfg.strings[14].clear();
      StartScript(at_cmd, 16, 23, O_SEQ);
      break;
    case S_OPER:
      if (g_cfg.strings[4].empty()) StartScript(at_cmd, 23, 24, O_SEQ);
      else StartScript(at_cmd, 24, 28, O_SEQ);
      break;
    case S_DETACH: StartScript(at_cmd, 28, 30, O_SEQ); break;
    case S_SMS: StartScript(at_cmd, g_cfg.strings[3].empty() ? 32 : 30, 34, O_SEQ); break;
    case S_CTX: StartScript(at_cmd, 42, 47, O_SEQ); break;
    case S_SCFG: StartScript(at_cmd, 47, 59, O_SEQ); break;
    case S_FRWL: StartScript(at_cmd, 59, 60, O_SEQ); break;
    case S_ACT: StartScript(at_cmd, 60, 66, O_SEQ); break;
    case S_INFO: StartScript(at_cmd, 108, 118, O_SEQ); break;
    default: break;
  }
}

Seq NextOf(Seq s) {
  switch (s) {
    case S_RESET: return S_INIT;
    case S_INIT: return S_SIM;
    case S_SIM: return S_REG;
    case S_OPER: return S_REG;
    case S_DETACH: return S_SMS;
    case S_SMS: return S_CTX;
    case S_CTX: return S_SCFG;
    case S_SCFG: return S_FRWL;
    case S_FRWL: return S_ACT;
    case S_ACT: return S_INFO;
    default: return S_IDLE;
  }
}

void SegmentDone() {
  const bool ok = at_status.result == 1 || at_status.result == 9;
  const Seq s = g_seq;
  // Answers the modem may refuse without harm: the reset (it restarts), the
  // firewall, the identity.
  const bool optional = s == S_RESET || s == S_FRWL || s == S_INFO || s == S_DETACH;
  if (!ok && !optional) {
    if (++g_tries >= 3) {
      ModemReset();
      return;
    }
    StartSegment(s);
    return;
  }
  g_tries = 0;
  if (s == S_REG) {
    const std::string& st = g_cfg.strings[14];
    if (st == "1" || st == "5") {
      g_regTries = 0;
      StartSegment(S_DETACH);
    } else if (++g_regTries > 30) {
      ModemReset();
    } else {
      StartSegment(S_OPER);
    }
    return;
  }
  if (s == S_ACT) {
    at_status.init |= 1;
    Log("IP:%s %d\n", g_cfg.strings[15].c_str(), at_status.csq);
  }
  const Seq next = NextOf(s);
  if (next == S_IDLE) {
    g_seq = S_IDLE;
    FinishScript();
    g_pollAt = g_tick() - 100000;  // the first signal poll at once
    return;
  }
  StartSegment(next);
}

}  // namespace

// ---------------------------------------------------------------- entry points

u8 AT_Cmd_Handler() {
  if (!g_running) return 3;
  for (int k = 0; k < 16; ++k) {
    switch (at_status.phase) {
      case 0:
        if (IsEnd(g_table[at_status.step])) {
          at_status.phase = 3;
          break;
        }
        SendPhase();
        if (at_status.phase == 0) return 0;  // waiting for its delay
        if (at_status.phase == 1) return 1;
        continue;
      case 1:
        WaitPhase();
        if (at_status.phase == 1) return 1;
        if (at_status.phase == 0 || at_status.phase == 3) return at_status.phase;
        continue;  // straight on to the parse steps
      case 2:
        ApplyParse(g_table[at_status.step]);
        continue;
      default: return 3;
    }
  }
  return at_status.phase;
}

void ModemCycle() {
  if (!g_cfg.telit) return;
  if (g_seq == S_OFF) {
    StartSegment(S_RESET);
  }
  if (g_owner == O_SMS) return;  // an SMS operation runs the engine
  if (g_running) {
    if (AT_Cmd_Handler() != 3) return;
    if (g_seq == S_IDLE) {
      DataDone();
      FinishScript();
    } else {
      SegmentDone();
    }
    return;
  }
  if (g_seq != S_IDLE) return;
  IdleReceive();
  // A line the modem is still sending ("SRING: ...") is read whole before a
  // command goes out.
  if (!g_idleLine.empty() && Port().CheckRx(static_cast<int>(g_cfg.port & 3)) > 0) return;
  if (DataLoop()) return;
  if (g_tick() - g_pollAt >= 100000) {
    g_pollAt = g_tick();
    g_op = D_CSQ;
    g_dataOp = -1;
    StartScript(at_cmd, 104, 106, O_SEQ);
  }
}

u32 CheckInit() { return at_status.init & 1; }
u32 CheckSigSt() { return at_status.csq; }

namespace {
// Runs one SMS script to its end, a step per call.
u32 SmsOp(u32 entryInt, u32 endInt, u32 entryExt, u32 endExt) {
  if (g_owner == O_SMS) {
    AT_Cmd_Handler();
    if (at_status.phase != 3) return 1;
    const u8 r = at_status.result;
    FinishScript();
    g_listOut = nullptr;
    return r == 1 || r == 9 ? 0 : r;
  }
  if (g_running || !(g_cfg.telit || g_cfg.external)) return 3;
  if (!g_cfg.external && (!(at_status.init & 1) || at_status.csq < 1 || at_status.csq > 98)) return 3;
  if (g_cfg.external) StartScript(at_cmd_ext, entryExt, endExt, O_SMS);
  else StartScript(at_cmd, entryInt, endInt, O_SMS);
  AT_Cmd_Handler();
  return 1;
}
}  // namespace

u32 SendSMSTelit(const char* number, const char* text) {
  if (g_owner != O_SMS) {
    g_params[0] = std::string("\"") + number + "\"";
    g_params[1] = text;
  }
  return SmsOp(34, 37, 12, 15);
}

u32 ReceiveSMS(char* buffer, u32* length) {
  if (g_owner != O_SMS) {
    g_listOut = buffer;
    buffer[0] = 0;
  }
  const u32 r = SmsOp(37, 39, 15, 17);
  if (r != 1 && length) *length = static_cast<u32>(std::strlen(buffer));
  return r;
}

u32 DeleteSMS(u32 index) {
  if (g_owner != O_SMS) g_params[0] = std::to_string(index);
  return SmsOp(39, 41, 17, 19);
}

void ModemReset() {
  Log("Modem Reset\n");
  IoCommPwr(static_cast<int>(g_cfg.port), 0);
  IoCommReset(static_cast<int>(g_cfg.port), 1);
  IoCommReset(static_cast<int>(g_cfg.port), 0);
  IoCommPwr(static_cast<int>(g_cfg.port), 1);
  at_status.init = static_cast<u8>(at_status.init & ~1);
  at_status.csq = 99;
  for (ModemSocket& k : Globalsocket_st) {
    if (k.state >= 6) DropUnsent(k, "modem reset");
    if (k.state >= 2) k.state = (k.options & 4) || k.state >= 6 ? 1 : 0;
    k.announced = 0;
  }
  g_running = false;
  g_owner = O_NONE;
  g_tries = g_regTries = 0;
  at_status.step = 0;
  StartSegment(S_RESET);
}

u32 ModemDataConnRequest(const ModemConnRequest* r) {
  if (!r || r->socket >= MODEM_SOCKETS) return 1;
  ModemSocket& k = Globalsocket_st[r->socket];
  if (k.close) return 1;  // still closing the last connection
  if (k.state >= 6) return 0;
  if (k.state == 0) {
    k.conn = static_cast<u8>(r->socket + 1);
    k.options = r->options & 0x07;
    k.port = r->port;
    const char* a = r->address;
    size_t n = strnlen(a, sizeof r->address);
    if (n >= 2 && a[0] == '"' && a[n - 1] == '"') {
      ++a;
      n -= 2;
    }
    n = std::min(n, sizeof k.address - 1);
    std::memcpy(k.address, a, n);
    k.address[n] = 0;
    k.state = 1;
    k.retryAt = g_tick();
    k.retryTicks = 0;
    k.close = 0;
    if (!(at_status.init & 2)) ModemCycle();
  }
  return k.state >= 6 ? 0 : 1;
}

u32 ModemDataDisConnRequest(u32 socket) {
  if (socket >= MODEM_SOCKETS) return 0;
  ModemSocket& k = Globalsocket_st[socket];
  const bool used = k.state != 0;
  k.options &= static_cast<u8>(~4);
  if (used) k.close = 1;
  return used ? 1 : 0;
}

u32 ModemDataSend(u32 socket, const u8* data, u32 n, u32 append) {
  // A closing socket takes no more: its close waits only for what it took before.
  if (socket >= MODEM_SOCKETS || Globalsocket_st[socket].state < 6 || Globalsocket_st[socket].close) return 1;
  ModemSocket& k = Globalsocket_st[socket];
  if (append) {
    if (k.txCount + n < MODEM_TX) {
      std::memcpy(k.tx + k.txCount, data, n);
      k.txCount = static_cast<u16>(k.txCount + n);
      return 0;
    }
    k.options |= 0x80;
    if (!g_overflowLogged) {
      Log("Socket Send ERROR,buffer overflow condition\n");
      g_overflowLogged = true;
    }
    return 1;
  }
  // A block longer than the buffer is refused whole rather than run past it.
  if (k.txCount == 0 && n <= MODEM_TX) {
    std::memcpy(k.tx, data, n);
    k.txCount = static_cast<u16>(n);
    return 0;
  }
  if (k.txCount) k.options |= 0x80;
  return 1;
}

u32 ModemCheckRecv(u32 socket) {
  if (socket >= MODEM_SOCKETS) return 0;
  ModemSocket& k = Globalsocket_st[socket];
  if (k.rxCount > 0) return 1;
  if (socket == 0 && k.rxPos != 0) {
    k.rxPos = 0;
    return 255;
  }
  return 0;
}

u8 ModemDataRecv(u32 socket) {
  if (socket >= MODEM_SOCKETS) return 0;
  ModemSocket& k = Globalsocket_st[socket];
  if (k.rxCount == 0) return 0;
  const u8 b = k.rx[k.rxPos++];
  --k.rxCount;
  return b;
}

u32 IsModemSocketActive(u32 port, u32 socket) {
  if (socket >= MODEM_SOCKETS || !g_cfg.telit || port != g_cfg.port) return 1;
  return Globalsocket_st[socket].state >= 6 ? 0 : 1;
}

void ConnDrafenTelit(u32 port) {
  if (!g_cfg.telit || port != g_cfg.port) return;
  ModemSocket& k = Globalsocket_st[1];
  if (k.state != 0) return;
  ModemConnRequest r{1, 4, 18501, {}};
  ModemDataConnRequest(&r);
}

void AT_Configure(u32 port, bool telit, bool externalModem) {
  g_cfg.port = port;
  at_status.port = port;
  g_cfg.telit = telit;
  g_cfg.external = externalModem;
}
void AT_SetConfigString(u32 index, const std::string& text) {
  if (index < 17) g_cfg.strings[index] = text;
}
std::string AT_ConfigString(u32 index) { return index < 17 ? g_cfg.strings[index] : std::string(); }

void AT_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
void AT_Reset() {
  at_status = AtStatus{};
  at_status.csq = 99;
  for (ModemSocket& k : Globalsocket_st) k = ModemSocket{};
  g_cfg = Config{};
  g_running = false;
  g_owner = O_NONE;
  g_seq = S_OFF;
  g_tries = g_regTries = 0;
  g_nextAt = 0;
  g_op = D_NONE;
  g_dataOp = -1;
  g_debug.clear();
  g_idleLine.clear();
  g_overflowLogged = false;
}
u32 AT_SequencerState() { return g_seq; }
void AT_ParseResponse(const u8* data, size_t n, u16 separator) {
  const u32 k = static_cast<u32>(std::min<size_t>(n, 1600));
  std::memcpy(g_resp, data, k);
  at_status.resp = g_resp;
  at_status.count = k;
  at_status.cap = 1600;
  Unsolicited(reinterpret_cast<const char*>(g_resp), k);
  for (u32 f = 0; f < 4; ++f) Field(reinterpret_cast<const char*>(g_resp), k, 0, f, separator, 64);
  ModemSocket& s = Globalsocket_st[0];
  s.state = 6;
  g_dataOp = 0;
  TakeReceived(s, 1500);
  g_dataOp = -1;
  s = ModemSocket{};
}
std::string AT_DebugLog() { return g_debug; }
