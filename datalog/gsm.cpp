// The GSM/GPRS modem driver: reply lines, the initialisation and call state
// machine, the resource manager, the configuration and the status publication.
#include "datalog/gsm.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/at_engine.h"
#include "iec/library/gravlin_bind.h"
#include "platform/fpga.h"
#include "platform/ioapi.h"
#include "platform/sci.h"

// Brings a modem up with AT commands and keeps its call going, one small step per call of
// GSMModemInit. A step usually sends a command and goes to state 25, which polls the reply line;
// Replied then moves on to the state kept in G.next, or back to 0 on failure. GSMSMSDisconnect
// uses the same timer, reply line and port, so it must not be polled alternately with the state
// machine. GSMGPRSRsrcMngr decides who owns the modem, and the owner changes some values
// GSMGPRSParm writes. GSMGPRSParmInit loads the configuration, and a changed one restarts the
// sequence from state 0.
GsmInfo GSMGPRSInfo_St;

namespace {

// Ticks are 100 us, so 10000 of them make one second in the durations below.
u32 (*g_tick)() = FPGA_GetFrt;
GsmInfo& G = GSMGPRSInfo_St;
GsmConfig g_cfg{};
// The signature and record exactly as they stood in the block, kept apart from g_cfg because the
// load forces string ends into g_cfg; comparing against g_cfg could then see a change where there
// is none.
u8 g_cfgImage[sizeof(GsmConfig) + 4] = {};

// The reply line: at most 510 bytes kept, the rest of a longer line dropped.
char g_line[511];
u32 g_lineLen = 0;
bool g_lineCut = false;

// There is one timer for the state machine and the disconnect: starting it anew discards the wait
// that was running. A duration of 0 means it never expires.
u32 g_timerStart = 0, g_timerDur = 0;
u32 g_power = 0;        // sub-step of the power state
u32 g_opRetries = 0;    // operator states' retries
bool g_lost = false;    // "NO CARRIER" came while connected
u32 g_discStep = 0;     // of a disconnect
u32 g_holdStart = 0;
u32 g_netipTries = 0;

SerialDriver& Port(u32 port) { return Vcomm_Drv[port & 3]; }
int Slot(u32 port) { return static_cast<int>(port & 3); }

bool Has(const char* line, const char* text) { return std::strstr(line, text) != nullptr; }

bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A result text inside a line counts only as a word of its own: an operator named
// "TOKYO" in a +COPS answer is no OK (it would end the query before the modem's own
// OK and leave that OK to answer the next command).
bool HasWord(const char* line, const char* text) {
  // Only letters join a word, so "CONNECT 9600" still counts as CONNECT. In "TOKYO" the "OK" is
  // refused because of the T in front of it. Reading at[n] stays inside the string, as it is at
  // worst the terminator.
  const size_t n = std::strlen(text);
  for (const char* at = std::strstr(line, text); at; at = std::strstr(at + 1, text)) {
    if ((at == line || !Letter(at[-1])) && !Letter(at[n])) return true;
  }
  return false;
}

// A whole line's code: the first of the result texts the line contains as a word.
// The model line of an Enfora answers as OK, and names the Enabler-III when
// "Enabler-II" is followed by an "I".
u16 Classify(const char* line) {
  // A signal report is stored as a side effect and then normally yields GSM_BUSY, so the command
  // stays open until its own OK arrives. "+CSQ: 17,99" sets csq to 17; a value that cannot be
  // read, or lies outside 0..99, leaves the old one.
  if (Has(line, "+CSQ:")) {
    int v = 99;
    if (std::sscanf(std::strstr(line, "+CSQ:") + 5, "%d", &v) == 1 && v >= 0 && v <= 99) G.csq = static_cast<u8>(v);
  }
  if (HasWord(line, "OK")) return GSM_OK;
  if (HasWord(line, "ERROR")) return GSM_ERROR;
  if (HasWord(line, "CONNECT")) return GSM_CONNECT;
  if (HasWord(line, "NO CARRIER")) return GSM_NO_CARRIER;
  if (HasWord(line, "RING")) return GSM_RING;
  if (HasWord(line, "LISTEN")) return GSM_LISTEN;
  if (Has(line, "AT-Command")) return GSM_ERROR;
  if (const char* e = std::strstr(line, "Enabler-II")) {
    if (e[10] == 'I') G.flagsC |= 0x40;
    return GSM_OK;
  }
  // A line without a known code, such as an echo or an information line, counts as nothing yet and
  // the caller goes on reading.
  return GSM_BUSY;
}

void Timer(u32 ticks) { GSMTimer(ticks); }
bool Expired() { return GSMTimer(0) == 1; }

// Sends a command and parks the machine in state 25 until its reply. The wait is given in tenths
// of a second: 10 becomes 10000 ticks, 1 s, and 120 becomes 12 s. Received bytes and a
// half-gathered line are dropped before sending, or a late reply to the previous command would be
// taken as the answer to this one.
void Command(u32 port, const char* text, u32 seconds10, u8 next) {
  Port(port).FlushRx(Slot(port));
  GsmLine_Reset();
  ATCommand(text);
  Timer(seconds10 * 1000);
  G.next = next;
  G.state = 25;
}

bool EmailOwns() { return G.owner == 4; }
bool InitBefore() { return G.flagsA & 0x08; }
bool Manual() { return G.flagsB & 0x80; }
bool CsdOnly() { return G.flagsB & 0x01; }
// The connection mode, from the top two bits: 1 dials out, 2 answers calls, and 0 stays ready in
// state 26 once initialised.
u8 Mode() { return static_cast<u8>(G.flagsA >> 6); }

bool Numeric(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// Carrier: gone once the modem said "NO CARRIER", or the port's detect line,
// where the port has one (it was seen on since the connect), dropped.
bool g_dcdSeen = false;
bool Carrier(u32 port) {
  const bool dcd = Port(port).GetDCD(Slot(port)) != 0;
  if (dcd) g_dcdSeen = true;
  return !g_lost && (dcd || !g_dcdSeen);
}

// After a reply: the next state, or state 0 with the result.
void Replied(u16 r) {
  // A time-out counts as success only when next is 0xFF, the mark state 0 sets after its reset or
  // escape. That mark resolves to state 2 for a modem initialised earlier, else to state 1, where
  // the full sequence begins.
  if (r == GSM_OK || (r == GSM_TIMEOUT && G.next == 0xFF)) {
    u8 n = G.next == 0xFF ? static_cast<u8>(InitBefore() ? 2 : 1) : G.next;
    g_opRetries = 0;
    // Reaching 26 completes the initialisation: bit 3 is set, which shortens later runs, and the
    // in-progress bit 4 is cleared. The mode may then redirect to answering (29) or dialling (28),
    // and the status stays busy in those cases.
    if (n == 26) {
      G.flagsA = static_cast<u8>((G.flagsA | 0x08) & ~0x10);
      if (CsdOnly() || Mode() == 2) n = 29;
      else if (Mode() == 1) n = 28;
    }
    G.state = n;
    G.status = n == 26 ? GSM_OK : GSM_BUSY;
    return;
  }
  // The first and second refusal lead to another attempt and the third gives up. A time-out is not
  // repeated here, and an accepted command sets the count back to 0.
  if ((G.next == 8 || G.next == 9) && r != GSM_TIMEOUT && ++g_opRetries < 3) {
    // The operator commands: tried again before giving up.
    G.state = G.next == 8 ? 9 : 7;
    return;
  }
  // Failure keeps the result in the status and restarts from state 0, whose sub-step must be 0 as
  // well so that the port is switched off and on again.
  G.status = r;
  G.state = 0;
  g_power = 0;
}

}  // namespace

// ---------------------------------------------------------------- lines

void GsmLine_Reset() {
  g_lineLen = 0;
  g_lineCut = false;
  g_line[0] = 0;
}

// Takes one byte and returns a code when a line end closes a non-empty line. The text stays in
// g_line until the next byte overwrites it, so GsmLine_Text can still show the finished line;
// state 24 depends on that. The LF after a CR finds length 0 and is ignored.
u16 GsmLine_Feed(u8 c) {
  if (c == '\r' || c == '\n') {
    if (g_lineLen == 0) return GSM_BUSY;  // leading line ends
    g_line[g_lineLen] = 0;
    const u16 r = Classify(g_line);
    g_lineLen = 0;
    g_lineCut = false;
    return r;
  }
  // The last byte is stored at index 509 and its terminator at 510, the end of the buffer.
  if (g_lineLen < sizeof g_line - 1) {
    g_line[g_lineLen++] = static_cast<char>(c);
    g_line[g_lineLen] = 0;
  } else {
    g_lineCut = true;
  }
  // A "> " prompt ends no line: it is the modem waiting for text.
  return GSM_BUSY;
}

const char* GsmLine_Text() { return g_line; }

u16 GetResponseX(u32 port) {
  // At most 600 bytes are taken per call, so a stream of data cannot hold up the caller. Reading
  // stops at the first line with a code, and the bytes behind it stay in the port for the next
  // call.
  for (int n = 0; n < 600 && Port(port).CheckRx(Slot(port)) > 0; ++n) {
    const u16 r = GsmLine_Feed(Port(port).GetRx(Slot(port)));
    if (r != GSM_BUSY) return r;
  }
  return GSM_BUSY;
}

// The reply is looked at before the timer, so an answer that arrived just as the time ran out
// still counts.
u16 GSMGetResult(u32 port) {
  const u16 r = GetResponseX(port);
  if (r != GSM_BUSY) return r;
  return Expired() ? GSM_TIMEOUT : GSM_BUSY;
}

// A duration other than 0 starts the timer, and 0 asks whether it has run out. The unsigned
// difference survives a wrap of the tick counter: started at 0xFFFFFF00 and read at 0x00000100, it
// gives 512 elapsed ticks. Once expired it keeps answering 1 until it is started again.
u32 GSMTimer(u32 duration) {
  if (duration) {
    g_timerStart = g_tick();
    g_timerDur = duration;
    G.timerStart = g_timerStart;
    return 0;
  }
  if (g_timerDur < 1) return 0;
  return g_tick() - g_timerStart >= g_timerDur ? 1 : 0;
}

void ATCommand(const char* text) {
  // The port comes from G.port, not from an argument, so G.port must already name the modem's
  // slot; GSMModemInit sets it first on each call.
  const int s = Slot(G.port);
  Port(G.port).FlushTx(s);
  std::string line = std::string("AT") + text + "\r\n";
  Port(G.port).PutnTx(s, reinterpret_cast<const u8*>(line.data()), static_cast<u32>(line.size()));
  Port(G.port).RtuTx(s);
}

void SendSMS(const char* text) {
  const int s = Slot(G.port);
  // The byte 0x1A (Ctrl-Z) ends the message text and makes the modem send it; without it the modem
  // keeps waiting at its prompt.
  std::string t = std::string(text) + '\x1a';
  Port(G.port).PutnTx(s, reinterpret_cast<const u8*>(t.data()), static_cast<u32>(t.size()));
  Port(G.port).RtuTx(s);
}

// ---------------------------------------------------------------- the state machine

void GSMModemInit(u32 port) {
  // Only the low nibble follows the caller; the high nibble keeps the configured slot.
  G.port = static_cast<u8>((G.port & 0xF0) | (port & 0x0F));
  const int s = Slot(port);
  char b[160];
  // A first run goes 0, 1, 2, 4, 35, 3, 5, 6, then through the operator states to 8, 10, 11, 12
  // and 22 to 21. When bit 3 says the modem was initialised before, it goes 2, 6, 8, 22 and skips
  // the model query, the operator choice and the context setup. With circuit-switched calls only,
  // the packet states from 11 on are left out.
  switch (G.state) {
    case 0:
      // The port is switched off on the first pass and on again once the timer expires: 15 s the
      // first time, 1.1 s when flagsB bit 4 says it was powered before. A new configuration clears
      // that bit, so the long wait applies again.
      if (g_power == 0) {
        Port(port).Enable(s, 0);
        Timer((G.flagsB & 0x10) ? 11000 : 150000);
        G.flagsA |= 0x10;
        g_power = 1;
        return;
      }
      if (!Expired()) return;
      G.flagsB |= 0x10;
      Port(port).Enable(s, 1);
      g_power = 0;
      Port(port).FlushRx(s);
      GsmLine_Reset();
      if ((G.flagsC & 0x60) == 0x60) {
        IoCommPwr(static_cast<int>(port), 0);
        IoCommPwr(static_cast<int>(port), 1);
        Timer(150000);
        G.next = static_cast<u8>(InitBefore() ? 2 : 1);
        G.state = 25;
        return;
      }
      if (G.flagsC & 0x20) {
        ATCommand("$RESET");
        Timer(150000);
      } else {
        const char esc[] = "+++";
        Port(port).PutnTx(s, reinterpret_cast<const u8*>(esc), 3);
        Timer(45000);
      }
      // A modem already in command mode says nothing to "+++": the time-out is fine.
      G.next = 0xFF;
      G.state = 25;
      return;
    case 1: Command(port, "+IPR=115200", 10, 2); return;
    // A manually chosen operator may come from a register and change at run time. The name is read
    // again here, and a different one clears the initialised bit, so the next-state choice below
    // takes the full sequence and registers with the new operator.
    case 2:
      if (Manual()) {
        char before[23];
        std::memcpy(before, G.operatorName, sizeof before);
        GSMGPRSOprtor();
        if (std::strcmp(before, G.operatorName) != 0) G.flagsA &= static_cast<u8>(~0x08);
      }
      Command(port, "E0HS0=0Q0V1&C1&D1", 10, static_cast<u8>(InitBefore() ? 6 : 4));
      return;
    case 4:
      // Cleared before the model is asked, because Classify sets it when the reply names an
      // Enabler-III. State 35 then reads the fresh answer.
      G.flagsC &= static_cast<u8>(~0x40);
      Command(port, "+GMM", 10, 35);
      return;
    case 35:
      if (G.flagsC & 0x40) Command(port, "$NETMON=5,2,2,3", 10, 3);
      else G.state = 3;
      return;
    case 3: Command(port, "+CFUN=1", 10, 5); return;
    case 5: Command(port, "+FCLASS=0", 10, 6); return;
    case 6: Command(port, "$AREG=0", 10, static_cast<u8>(InitBefore() ? 8 : Manual() ? 7 : 9)); return;
    case 7:
      if (Numeric(G.operatorName)) G.state = 9;
      else Command(port, "+COPS=?", 120, 9);
      return;
    case 9:
      if (Manual()) {
        std::snprintf(b, sizeof b, "+COPS=1,2,\"%s\"", G.operatorName);
        Command(port, b, 120, 8);
      } else {
        Command(port, "+COPS=0", 120, 8);
      }
      return;
    // Classify stores the signal value while state 25 waits for the OK.
    case 8: Command(port, "+CSQ", 10, static_cast<u8>(InitBefore() ? (CsdOnly() ? 26 : 22) : 10)); return;
    case 10: Command(port, "+CBST=7,0,1", 10, static_cast<u8>(CsdOnly() ? 26 : 11)); return;
    case 11:
      std::strcpy(b, "+CGDCONT=1,\"IP\",");
      GSMGPRSParm(b + std::strlen(b), 0, 4);
      Command(port, b, 10, 12);
      return;
    case 12:
      std::strcpy(b, "%CGPCO=1,");
      GSMGPRSParm(b + std::strlen(b), 0, 5);
      Command(port, b, 10, 22);
      return;
    case 22: Command(port, CsdOnly() ? "$HOSTIF= 1" : "$HOSTIF= 2", 10, 13); return;
    case 13:
      std::strcpy(b, "$PADBLK=");
      GSMGPRSParm(b + std::strlen(b), 0, 2);
      Command(port, b, 10, 14);
      return;
    case 14:
      std::strcpy(b, "$PADTO=");
      GSMGPRSParm(b + std::strlen(b), 0, 3);
      Command(port, b, 10, 15);
      return;
    case 15:
      std::strcpy(b, "$PADCMD=");
      GSMGPRSParm(b + std::strlen(b), 0, 1);
      Command(port, b, 10, 16);
      return;
    case 16:
      // A value of 0 means the setting is not used, so the command is left out altogether.
      if (g_cfg.padFwd == 0) {
        G.state = 17;
        return;
      }
      std::snprintf(b, sizeof b, "$PADFWD=%u", g_cfg.padFwd);
      Command(port, b, 10, 17);
      return;
    case 17: Command(port, "$UDPAPI=,1", 10, 18); return;
    case 18:
      std::strcpy(b, "$PADSRC=");
      GSMGPRSParm(b + std::strlen(b), 0, 6);
      Command(port, b, 10, 19);
      return;
    case 19:
      if (Mode() == 0 && !(G.flagsA & 0x02)) {
        Command(port, "$PADDST=\"0.0.0.0\"", 10, 20);
      } else {
        std::strcpy(b, "$PADDST=\"");
        GSMGPRSParm(b + std::strlen(b), 0, 7);
        std::strcat(b, "\",1");
        Command(port, b, 10, 20);
      }
      return;
    case 20: Command(port, ((G.flagsA >> 1) & 3) == 1 ? "$ACTIVE=1" : "$ACTIVE=0", 10, 21); return;
    case 21: {
      // Bits 2..1 of flagsA choose what follows: 0 is ready at once, 1 asks for the modem's
      // address in state 24, and 2 or 3 first pause and send "+++" in state 23.
      const u8 sel = static_cast<u8>((G.flagsA >> 1) & 3);
      Command(port, "$AREG=2", 10, static_cast<u8>(sel == 0 ? 26 : sel == 1 ? 24 : 23));
      return;
    }
    case 23:
      // g_power serves here as the sub-step of this state too, so it must be back at 0 on leaving,
      // or state 0 would skip switching the port off.
      if (g_power == 0) {
        Timer((G.flagsB & 0x10) ? 11000 : 150000);
        g_power = 1;
        return;
      }
      if (!Expired()) return;
      g_power = 0;
      Port(port).PutnTx(s, reinterpret_cast<const u8*>("+++"), 3);
      Timer(15000);
      G.next = 24;
      G.state = 25;
      return;
    case 24: {
      // Asked again until the modem reports its address.
      if (g_netipTries == 0 || Expired()) {
        Port(port).FlushRx(s);
        GsmLine_Reset();
        ATCommand("$NETIP?");
        Timer(50000);
        ++g_netipTries;
      }
      const u16 r = GetResponseX(port);
      if (r == GSM_BUSY && std::strncmp(GsmLine_Text(), "$NETIP:", 7) != 0) return;
      if (r == GSM_ERROR || g_netipTries > 20) {
        g_netipTries = 0;
        Replied(r == GSM_ERROR ? GSM_ERROR : GSM_TIMEOUT);
        return;
      }
      if (r == GSM_OK) {
        g_netipTries = 0;
        // Replied reads its target from G.next, which this state has to set itself because it does
        // not wait in state 25.
        G.next = 26;
        Replied(GSM_OK);
      }
      return;
    }
    case 25: {
      const u16 r = GSMGetResult(port);
      if (r == GSM_BUSY) return;
      Replied(r);
      return;
    }
    // The machine rests here until something else sets the state, as a finished disconnect or a
    // new configuration does.
    case 26:
    case 33:
    case 34: return;
    case 27:
      Port(port).PutsTx(s, G.destination);
      Timer(10000);
      G.next = 30;
      G.state = 25;
      return;
    case 28:
      if (G.flagsA & 0x20 && Carrier(port)) {
        G.state = 0;  // already connected
        return;
      }
      // Bit 1 of flagsA selects tone dialling to the destination, otherwise pulse dialling to the
      // phone number. Command is not used because the result belongs to state 31, which
      // understands CONNECT, and not to state 25, which would treat it as a failure. The wait is
      // 120 s.
      if (G.flagsA & 0x02) std::snprintf(b, sizeof b, "DT%s", G.destination);
      else std::snprintf(b, sizeof b, "DP%s", G.phone);
      Port(port).FlushRx(s);
      GsmLine_Reset();
      ATCommand(b);
      Timer(1200000);
      G.status = GSM_BUSY;
      G.state = 31;
      return;
    case 29: Command(port, "S0=1", 10, 30); return;
    case 30:
      // Answer mode waits for a call without a time-out.
      if (Mode() == 2 || CsdOnly()) {
        // With duration 0 the timer never expires, so GSMGetResult in state 31 cannot report a
        // time-out while no call comes.
        g_timerDur = 0;
        G.status = GSM_LISTEN;
        G.state = 31;
      } else {
        G.state = 26;
      }
      return;
    case 31: {
      const u16 r = GSMGetResult(port);
      if (r == GSM_BUSY) return;
      if (r == GSM_CONNECT) {
        // Signs of a lost carrier from the previous call are forgotten first, or the new call
        // would look dropped at once in state 32.
        g_lost = false;
        g_dcdSeen = false;
        G.flagsA |= 0x20;
        G.status = 1;
        G.state = 32;
      } else if (r == GSM_LISTEN && Mode() == 2) {
        g_timerDur = 0;
        G.status = GSM_LISTEN;
      } else if (r == GSM_RING) {
        // A ring only announces the call; the wait goes on for CONNECT.
        return;
      } else {
        G.status = GSM_ERROR;
        G.state = 0;
        g_power = 0;
      }
      return;
    }
    case 32: {
      // The message comes once, so it is remembered in g_lost for the later checks.
      if (GetResponseX(port) == GSM_NO_CARRIER) g_lost = true;
      if (Carrier(port)) {
        G.status = 1;
        return;
      }
      G.status = 3;
      G.flagsA &= static_cast<u8>(~0x20);
      // After a lost carrier, mode 2 waits for the next call, mode 1 dials again, and the others
      // send the destination in state 27.
      G.state = Mode() == 2 ? 31 : Mode() == 1 ? 28 : 27;
      return;
    }
    default: G.state = 0; return;
  }
}

// ---------------------------------------------------------------- resources

u32 GSMSMSDisconnect(u32 port) {
  const int s = Slot(port);
  // Polled until it returns 1. It sends "+++", then hangs up and turns automatic answering off,
  // and for an SMS session also sends $AREG=0. Any reply or a 10 s time-out leads to the next
  // step, so a silent modem cannot block the release: it takes about 30 s at most, 20 s without an
  // SMS session, if polled steadily.
  switch (g_discStep) {
    case 0:
      Port(port).FlushRx(s);
      GsmLine_Reset();
      Port(port).PutnTx(s, reinterpret_cast<const u8*>("+++"), 3);
      Timer(100000);
      g_discStep = 1;
      return 0;
    case 1:
    case 3:
    case 5: {
      const u16 r = GSMGetResult(port);
      if (r == GSM_BUSY) return 0;
      if (g_discStep == 1) {
        GsmLine_Reset();
        ATCommand("HS0=0");
        Timer(100000);
        g_discStep = 3;
        return 0;
      }
      if (g_discStep == 3 && (G.flagsC & 0x01)) {
        GsmLine_Reset();
        ATCommand("$AREG=0");
        Timer(100000);
        g_discStep = 5;
        return 0;
      }
      g_discStep = 0;
      // The flags are cleared only now, because the SMS session bit still decides about the $AREG
      // step. State 0 makes the modem start up again for its next user.
      G.flagsA &= static_cast<u8>(~0x20);
      G.flagsC &= static_cast<u8>(~0x01);
      G.state = 0;
      return 1;
    }
    default: g_discStep = 0; return 1;
  }
}

bool GSM_Disconnecting() { return g_discStep != 0; }

u32 GSMGPRSRsrcMngr(u32 owner, u32 op) {
  // Operation 0 asks whether the owner may use the modem, 1 names the current owner (3 shown as 5,
  // 4 as 7), 2 reserves, 3 takes, 4 releases after the hold time, 5 disconnects while keeping
  // ownership, and 6 gives up reservation and ownership. A 0 from 3 to 6 can mean "not finished",
  // so the caller repeats the call.
  switch (op) {
    case 0: return G.owner == 0 || G.owner == owner ? 1 : 0;
    case 1: return G.owner == 3 ? 5 : G.owner == 4 ? 7 : G.owner;
    case 2:
      if (G.pending == 0 || G.pending == owner) {
        G.pending = static_cast<u8>(owner);
        return 1;
      }
      // E-mail may replace a reservation made by SMS, but only while SMS is also the present
      // owner.
      if (owner == 4 && G.pending == 3 && G.owner == 3) {
        G.pending = 4;
        return 1;
      }
      return 0;
    case 3:
      if (G.owner == owner) return 2;
      if ((G.pending && G.pending != owner) || (G.owner && G.owner != owner)) return 0;
      // An SMS session left open has to be ended before the dialler or the programming link can
      // take the modem; the call returns 0 until that disconnect is through.
      if ((G.flagsC & 0x01) && (owner == 1 || owner == 2)) {
        if (!GSMSMSDisconnect(G.port & 0x0F)) return 0;
      }
      G.owner = static_cast<u8>(owner);
      G.pending = 0;
      // The new owner's hold time runs from its own first check, not from a
      // timing the one before left behind.
      G.flagsC &= static_cast<u8>(~0x10);
      return 1;
    case 4: {
      if (G.owner != owner) return 0;
      // SMS and e-mail let go at once, without hanging up. The other owners pass through the hold
      // time below.
      if (owner == 3 || owner == 4) {
        G.owner = 0;
        return 1;
      }
      u8 hold = 0;
      if (G.holdReg) GSMPlcReg_Get(&hold, G.holdReg, 1);
      if (hold & 1) {
        G.holdTime = 1;
        G.flagsB |= 0x08;
        G.flagsC &= static_cast<u8>(~0x10);
        return 0;
      }
      G.holdTime = 10;
      // The first call with the hold bit off only starts the timing. With holdTime 10 the modem is
      // held for 100000 ticks, 10 s, and the disconnect begins after that. Bit 4 stays set during
      // the disconnect, so later polls come straight back to it.
      if (!(G.flagsC & 0x10)) {
        G.flagsC |= 0x10;
        g_holdStart = g_tick();
        return 0;
      }
      if (g_tick() - g_holdStart < static_cast<u32>(G.holdTime) * 10000) return 0;
      if (!GSMSMSDisconnect(G.port & 0x0F)) return 0;
      G.flagsC &= static_cast<u8>(~0x10);
      G.owner = 0;
      return 1;
    }
    case 5:
      if (G.owner != owner) return 0;
      return GSMSMSDisconnect(G.port & 0x0F);
    case 6:
      if (G.pending == owner) G.pending = 0;
      if (G.owner != owner) return 1;
      if ((owner == 1 || owner == 2) && !GSMSMSDisconnect(G.port & 0x0F)) return 0;
      G.owner = 0;
      return 1;
    default: return 0;
  }
}

// ---------------------------------------------------------------- configuration

void GSMGPRSParm(char* out, u32 value, u32 item) {
  (void)value;
  // Writes one command argument, already quoted where the command needs it. While e-mail owns the
  // modem, items 1 to 3 use its own PAD values instead of the configured ones. The buffer must
  // hold the longest item, about 70 bytes.
  switch (item) {
    case 1:  // PAD command
      if (EmailOwns()) std::sprintf(out, "%s", g_cfg.padCmd ? "03" : "01");
      else std::sprintf(out, "00");
      return;
    case 2: std::sprintf(out, "%u", EmailOwns() ? 512u : g_cfg.padBlk); return;
    case 3: std::sprintf(out, "%u", EmailOwns() ? 1u : g_cfg.padTo); return;
    case 4: std::sprintf(out, "\"%.47s\"", g_cfg.apn); return;
    case 5: std::sprintf(out, "\"%.31s,%.31s\",1", g_cfg.user, g_cfg.password); return;
    case 6: std::sprintf(out, "%u", g_cfg.padSrc); return;
    case 7:
      if (G.owner == 2) {
        // The programming link's port on the far side.
        std::string d = G.destination;
        // Any port in the destination is replaced: "host/99" becomes "host/18501".
        const size_t slash = d.find('/');
        if (slash != std::string::npos) d.erase(slash);
        std::sprintf(out, "%.63s/18501", d.c_str());
      } else {
        std::sprintf(out, "%.63s", G.destination);
      }
      return;
    default: out[0] = 0; return;
  }
}

void GSMGPRSOprtor() {
  char name[23] = {};
  u32 n = 0;
  if (g_cfg.operatorReg) {
    // Register addresses count bits, so character 3 is read at the base plus 24. A zero byte or a
    // failed read ends the name, which holds at most 22 characters and its terminator.
    for (u32 i = 0; i < 22; ++i) {
      u8 c = 0;
      if (!GSMPlcReg_Get(&c, g_cfg.operatorReg + 8 * i, 8) || c == 0) break;
      name[n++] = static_cast<char>(c);
    }
  } else {
    for (u32 i = 0; i < 22 && g_cfg.operatorName[i]; ++i) name[n++] = g_cfg.operatorName[i];
  }
  name[n] = 0;
  // A space followed by a non-printing character ends the name.
  for (u32 i = 0; i + 1 < n; ++i)
    if (name[i] == ' ' && !std::isprint(static_cast<unsigned char>(name[i + 1]))) {
      name[i] = 0;
      break;
    }
  for (char* p = name; *p; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  std::memcpy(G.operatorName, name, sizeof G.operatorName);
}

void GSMGPRSParmInit() {
  const u8* sms = sms_table_bl + BLK_HDR;
  const u32 smsLen = LE_Get32(sms);
  // The block is accepted only if the SMS part holds at least 312 bytes (8 plus the record of
  // 304), fits the payload, the payload fits its memory and the signature matches. Otherwise the
  // driver is disabled, and the AT engine is told once, when the configuration disappears.
  const u32 payload = Blk_Len(sms_table_bl);
  const bool present = smsLen >= GSM_CONFIG_AT + sizeof(GsmConfig) && smsLen <= payload &&
                       payload <= SMS_BL_SIZE - BLK_HDR && LE_Get32(sms + 4) == GSM_SIGNATURE;
  if (!present) {
    if (G.signature == GSM_SIGNATURE) AT_Configure(0, false);
    G.signature = 0;
    G.enabled = 0;
    return;
  }
  // An unchanged block leaves a running modem and its call alone. The signature is checked too,
  // because a block that went away and came back the same must be loaded again.
  if (G.signature == GSM_SIGNATURE && std::memcmp(g_cfgImage, sms + 4, sizeof g_cfgImage) == 0) return;
  std::memcpy(g_cfgImage, sms + 4, sizeof g_cfgImage);
  std::memcpy(&g_cfg, sms + GSM_CONFIG_AT, sizeof g_cfg);
  // The strings come from the block and may lack an end; the last byte of each is forced to 0
  // before anything reads them as text.
  g_cfg.phone[sizeof g_cfg.phone - 1] = 0;
  g_cfg.destination[sizeof g_cfg.destination - 1] = 0;
  g_cfg.apn[sizeof g_cfg.apn - 1] = 0;
  g_cfg.user[sizeof g_cfg.user - 1] = 0;
  g_cfg.password[sizeof g_cfg.password - 1] = 0;
  g_cfg.operatorName[sizeof g_cfg.operatorName - 1] = 0;
  g_cfg.simPin[sizeof g_cfg.simPin - 1] = 0;
  g_cfg.simPuk[sizeof g_cfg.simPuk - 1] = 0;
  g_cfg.smsCentre[sizeof g_cfg.smsCentre - 1] = 0;
  G.signature = GSM_SIGNATURE;
  G.enabled = g_cfg.enable & 1;
  // The masks keep the configured bits and clear the run-time ones: initialised, in progress and
  // connected here, powered once in flagsB. The next start therefore runs the full sequence.
  G.flagsA = static_cast<u8>(g_cfg.flagsA & 0xC6);
  G.flagsB = static_cast<u8>(g_cfg.flagsB & 0x83);
  // Slot 2 gives 0x22: the configured slot above, the slot in use below.
  G.port = static_cast<u8>((g_cfg.port & 0x0F) << 4 | (g_cfg.port & 0x0F));
  G.holdReg = g_cfg.holdReg;
  G.holdTimeReg = g_cfg.holdTimeReg;
  G.smsReleaseReg = g_cfg.smsReleaseReg;
  std::memcpy(G.phone, g_cfg.phone, sizeof G.phone);
  std::memcpy(G.destination, g_cfg.destination, sizeof G.destination);
  GSMGPRSOprtor();
  // A new configuration starts the modem again.
  G.state = 0;
  g_power = 0;
  G.status = GSM_BUSY;
  if (g_cfg.enable & 2) {
    AT_Configure(g_cfg.port, (g_cfg.enable & 1) != 0, (g_cfg.enable & 4) != 0);
    AT_SetConfigString(1, g_cfg.simPin);
    AT_SetConfigString(2, g_cfg.simPuk);
    AT_SetConfigString(3, g_cfg.smsCentre);
    // A name that is not all digits is passed as an empty string.
    AT_SetConfigString(4, Numeric(G.operatorName) ? G.operatorName : "");
    AT_SetConfigString(5, g_cfg.apn);
    AT_SetConfigString(7, g_cfg.user);
    AT_SetConfigString(8, g_cfg.password);
  }
}

void GSM_Publish() {
  if (G.signature != GSM_SIGNATURE || !g_cfg.statusReg) return;
  const bool telit = g_cfg.enable & 2;
  // Four general words, then state, received and sent counts for each socket. Registers are
  // addressed in bits, so word i goes to statusReg + 16 * i: the state of socket 1 is word 7, 112
  // bits on.
  u16 words[4 + 3 * MODEM_SOCKETS] = {};
  words[0] = telit ? static_cast<u16>(at_status.step) : G.status;
  words[1] = telit ? at_status.csq : G.csq;
  words[2] = telit ? static_cast<u16>(CheckInit()) : G.state;
  words[3] = telit ? static_cast<u16>(std::strtoul(AT_ConfigString(14).c_str(), nullptr, 10)) : G.owner;
  for (u32 k = 0; k < MODEM_SOCKETS; ++k) {
    words[4 + 3 * k] = Globalsocket_st[k].state;
    words[5 + 3 * k] = Globalsocket_st[k].rxCount;
    words[6 + 3 * k] = Globalsocket_st[k].txCount;
  }
  for (u32 i = 0; i < sizeof words / 2; ++i) {
    u8 b[2];
    LE_Put16(b, words[i]);
    GSMPlcReg_Set(g_cfg.statusReg + 16 * i, b, 16);
  }
}

// ---------------------------------------------------------------- registers

namespace {
bool Reachable(u32 address) {
  // Addresses with both top bits set belong to runtime variables and are refused until the runtime
  // exists and has listed them. The caller sees 0, the same as a failed access.
  if ((address & 0xC0000000u) == 0xC0000000u) return GravlinRuntime && gravlin_variables_enumerateded;
  return true;
}
}  // namespace

int GSMPlcReg_Get(void* d, u32 a, u32 bits) { return Reachable(a) ? PlcReg_Get(d, a, bits) : 0; }
int GSMPlcReg_Set(u32 a, const void* s, u32 bits) { return Reachable(a) ? PlcReg_Set(a, s, bits) : 0; }
int SMSPlcReg_Get(void* d, u32 a, u32 bits) { return GSMPlcReg_Get(d, a, bits); }
int SMSPlcReg_Set(u32 a, const void* s, u32 bits) { return GSMPlcReg_Set(a, s, bits); }

const GsmConfig& GSM_Config() { return g_cfg; }

// A null pointer brings back the hardware tick.
void GSM_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
// The tick source is left as set, so a test can reset the driver and keep its own clock.
void GSM_Reset() {
  G = GsmInfo{};
  G.status = GSM_BUSY;
  g_cfg = GsmConfig{};
  std::memset(g_cfgImage, 0, sizeof g_cfgImage);
  GsmLine_Reset();
  g_timerStart = g_timerDur = 0;
  g_power = g_opRetries = g_discStep = g_netipTries = 0;
  g_lost = false;
}
