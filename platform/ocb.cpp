// Option communication board on serial slot 2: identification from the fitted
// module, reset and power lines, the Ethernet module's set-up dialogue, the
// modem initialisation and the default programming port.
#include "platform/ocb.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "comm/serial/talk.h"
#include "core/command.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "datalog/at_engine.h"
#include "datalog/gsm.h"
#include "platform/fpga.h"
#include "platform/ioapi.h"
#include "platform/sci.h"
#include "platform/system.h"
#include "platform/timers.h"

u8 Xport_st = 0;
u8 PortIP_ads = 0;

namespace {

constexpr u16 kEnet = 0x720F, kModem = 0x700F;

u8 g_nibble = 0;   // high nibble of the mode byte 5 that slot 2 opens with
u8 g_state = 0;    // update state 0..4
u8 g_timer = TIMER_NONE;
SerialOpenMode g_mode{};
bool g_gsmPowered = false;
u8 g_gsmStep = 0;
u16 g_port = 0;    // a requested Ethernet port number (0: the default 10001)
u8 g_mbTcp = 0;    // Modbus over TCP: 1 asked of the next re-configuration, 2 set up
u32 (*g_clock)() = &FPGA_GetFrt;

u16 Board() { return IoIdentity[1]; }

bool IsGsm(u16 id) {
  return id == 0x6F0F || id == 0x6E0F || id == 0xEE0F || id == 0xEF0F || id == 0xAE0F || id == 0xAF0F;
}
bool IsGsmPower(u16 id) { return id == 0xBF0F || id == 0xDF0F; }

void SetS16(bool on) {
  if (on) plc_reg[65] |= 0x80;
  else plc_reg[65] &= 0x7F;
}

SerialDriver& Slot2() { return Vcomm_Drv[2]; }

void OpenSlot2(const SerialOpenMode& m) {
  if (Slot2().Open) Slot2().Open(2, &m);
}

void Send(const char* text) {
  if (Slot2().PutsTx) Slot2().PutsTx(2, text);
}

void FlushRx() {
  if (Slot2().FlushRx) Slot2().FlushRx(2);
}

// --- the Ethernet module's set-up dialogue --------------------------------------

enum Answer : u8 { kText, kIp, kGateway, kNetmask, kZeroIp, kPort, kDone };

struct Step {
  const char* prompt;
  Answer kind;
  const char* text;
  u32 delay;  // ticks after the prompt before the answer
};

constexpr Step kSteps[] = {
    {"Your choice ?", kText, "0\r", 0},        {"IP Address", kIp, nullptr, 0},
    {"Set Gateway", kText, "y", 0},            {"Gateway IP", kGateway, nullptr, 0},
    {"Netmask", kNetmask, nullptr, 0},         {"Change telnet", kText, "N", 0},
    {"Your choice ?", kText, "1\r", 0},        {"Baudrate", kText, "115200\r", 1000},
    {"I/F Mode", kText, "4C\r", 0},            {"Flow", kText, "00\r", 0},
    {"Port No", kPort, nullptr, 1000},         {"ConnectMode", kText, "C0\r", 0},
    {"Send '+++'", kText, "N", 0},             {"Auto increment", kText, "N", 0},
    {"Remote IP", kZeroIp, nullptr, 0},        {"Remote Port", kText, "00000\r", 0},
    {"DisConnMode", kText, "00\r", 0},         {"FlushMode", kText, "81\r", 0},
    {"DisConnTime", kText, "00\r00\r", 0},     {"SendChar 1", kText, "00\r", 0},
    {"SendChar 2", kText, "00\r", 0},          {"Your choice ?", kText, "9\r", 0},
    {"Parameters stored", kDone, nullptr, 0},
};

struct Dialogue {
  u8 phase = 0;  // 0 enter, 1 confirm, 2 the steps
  u8 step = 0;
  u8 part = 0;   // address part being sent, 0 none yet
  bool seen = false;  // the prompt of this step has arrived
  bool setupSeen = false;
  u32 xSent = 0;
  u32 last = 0;    // last send
  u32 seenAt = 0;  // when the prompt arrived
  std::string rx;
} g_d;

void Collect() {
  SerialDriver& d = Slot2();
  if (!d.CheckRx || !d.GetRx) return;
  for (int n = 0; n < 512 && d.CheckRx(2); ++n) {
    g_d.rx.push_back(static_cast<char>(std::tolower(d.GetRx(2))));
    if (g_d.rx.size() > 1024) g_d.rx.erase(0, 512);
  }
}

bool Seen(const char* prompt) {
  std::string p(prompt);
  for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return g_d.rx.find(p) != std::string::npos;
}

void Answered(u32 now) {
  g_d.rx.clear();
  g_d.last = now;
  g_d.seen = false;
  g_d.part = 0;
  ++g_d.step;
}

u32 Address(Answer kind) {
  switch (kind) {
    case kIp: return SR_Get32(157);
    case kNetmask: return SR_Get32(159);
    case kGateway: return SR_Get32(161);
    default: return 0;
  }
}

// One step; 1 in progress, 4 finished, 0 failed.
int XportSetup(u32 now) {
  Collect();
  if (g_d.phase == 0) {
    if (Seen("Setup Mode")) {
      g_d.setupSeen = true;
      g_d.phase = 1;
    } else if (g_d.xSent < 91) {
      if (g_d.xSent == 0 || now - g_d.last >= 333) {
        Send("x");
        ++g_d.xSent;
        g_d.last = now;
      }
      return 1;
    } else {
      g_d.phase = 1;
    }
  }
  if (g_d.phase == 1) {
    if (g_d.setupSeen || Seen("Setup Mode")) {
      FlushRx();
      Send("\r");
      g_d.rx.clear();
      g_d.last = now;
      g_d.phase = 2;
      return 1;
    }
    return now - g_d.last > 50000 ? 0 : 1;
  }
  if (g_d.step >= sizeof kSteps / sizeof kSteps[0]) return 4;
  const Step& s = kSteps[g_d.step];
  if (!g_d.seen) {
    if (!Seen(s.prompt)) return now - g_d.last > 50000 ? 0 : 1;
    g_d.seen = true;
    g_d.seenAt = now;
    if (s.kind == kDone) return 4;
  }
  if (now - g_d.seenAt < s.delay) return 1;
  char text[24];
  switch (s.kind) {
    case kText:
      FlushRx();
      Send(s.text);
      Answered(now);
      break;
    case kNetmask: {
      const u32 mask = Address(kNetmask);
      int zeros = 0;
      while (zeros < 32 && !(mask & (1u << zeros))) ++zeros;
      std::snprintf(text, sizeof text, "%d\r", zeros);
      FlushRx();
      Send(text);
      Answered(now);
      break;
    }
    case kPort:
      // Modbus over TCP keeps the module on 502 through every later set-up.
      std::snprintf(text, sizeof text, "%u\r", g_port ? g_port : g_mbTcp ? 502u : 10001u);
      g_port = 0;
      FlushRx();
      Send(text);
      Answered(now);
      break;
    case kIp:
    case kGateway:
    case kZeroIp: {
      // Most significant byte first, one part per call, 100 ms apart.
      if (g_d.part > 0 && now - g_d.last < 1000) return 1;
      const u32 a = Address(s.kind);
      const u32 byte = (a >> (24 - 8 * g_d.part)) & 0xFF;
      std::snprintf(text, sizeof text, g_d.part < 3 ? "%u." : "%u\r", byte);
      if (g_d.part == 0) FlushRx();
      Send(text);
      g_d.last = now;
      if (++g_d.part == 4) Answered(now);
      break;
    }
    case kDone: return 4;
  }
  return 1;
}

// The reset pulse of the board: asserted, 500 ticks, released, then 1 tick.
struct ResetPulse {
  u8 step = 0;
  u32 at = 0;
} g_rst;

}  // namespace

void OCB_SetClock(u32 (*clock)()) { g_clock = clock ? clock : &FPGA_GetFrt; }

int XportTimer(int restart, u32 ticks) {
  static u32 start = 0;
  const u32 now = g_clock();
  if (restart) start = now;
  return now - start >= ticks ? 1 : 0;
}

int XportRst() {
  TickleWatchdogReal();
  const u32 now = g_clock();
  switch (g_rst.step) {
    case 0:
      IoCommReset(0, 1);
      PortIP_ads |= 0x01;
      g_rst = {1, now};
      return 0;
    case 1:
      if (now - g_rst.at < 500) return 0;
      IoCommReset(0, 0);
      g_rst = {2, now};
      return 0;
    default:
      if (now - g_rst.at < 1) return 0;
      g_rst = {};
      PortIP_ads &= static_cast<u8>(~0x01);
      return 1;
  }
}

int Xport_Step() { return XportSetup(g_clock()); }

void Xport_Begin() {
  g_d = Dialogue{};
  g_d.last = g_clock();
}

namespace {

// Busy-waits on the tick with the watchdog kicked (start-up only).
void WaitTicks(u32 ticks) {
  const u32 start = g_clock();
  while (g_clock() - start < ticks) {
    TickleWatchdogReal();
    Delay(1);
  }
}

// The whole dialogue with up to two attempts, the module reset after a failure.
bool XportConfigure() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) {
      while (!XportRst()) Delay(1);
    }
    OpenSlot2(rism_mode);
    FlushRx();
    Xport_Begin();
    for (;;) {
      const int r = Xport_Step();
      if (r == 4) return true;
      if (r == 0) break;
      TickleWatchdogReal();
      Delay(1);
    }
  }
  return false;
}

void OptionLimit(std::initializer_list<u16> keep) {
  const u16 v = SR_Get(163);
  for (u16 k : keep)
    if (k == v) return;
  SR_Put(163, 0);
}

void SetProgrammingPort() {
  ProgrammingPort = g_nibble == 0xA0 ? 3 : (g_nibble ? 2 : 0);
  g_mode = zelan_mode;
  g_mode.proto = static_cast<u8>((g_mode.proto & 0x0F) | g_nibble);
}

// --- programming over an external GSM/GPRS modem (other boards, nibble 0x70) ----

// The modem sits on the board's slot 2, the programming port, and the resource
// manager knows the programming link as owner 2.
constexpr u32 kLinkOwner = 2, kModemSlot = 2;
constexpr u8 kModemBaud = 9;  // 115200, the rate the modem's initialisation sets
bool g_viaModem = false;      // the link asked for the modem: given back when the mode changes
bool g_cmdClaim = false;      // the command override is the link's

// The command processor keeps off the port while AT commands run on it.
void CmdClaim() {
  if (!Cmd_Override) {
    Cmd_Override = 1;
    g_cmdClaim = true;
  }
}
void CmdFree() {
  if (g_cmdClaim) Cmd_Override = 0;
  g_cmdClaim = false;
}

// The port back to the command processor at the default rate (reopened only when
// the rate or, `reopen`, the mode changed).
void LinkOff(bool reopen = false) {
  CmdFree();
  if (g_mode.baud == zelan_mode.baud && !reopen) return;
  g_mode.baud = zelan_mode.baud;
  OpenSlot2(g_mode);
}

// False while another user owns the modem or waits for it first.
bool TakeModem() {
  if (!GSMGPRSRsrcMngr(kLinkOwner, 3)) return false;
  if (g_mode.baud != kModemBaud) {
    g_mode.baud = kModemBaud;
    OpenSlot2(g_mode);
  }
  return true;
}

// The hold check of the owner, once the modem is up (its power wait alone is longer
// than the hold time): an idle line goes back to the other users after the hold
// time, and a running download is no idle line. 1 when the modem was given up.
int HoldCheck() {
  const GsmInfo& g = GSMGPRSInfo_St;
  if (g.owner != kLinkOwner) return 0;
  const bool up = g.state >= 26 && g.state <= 34;
  if (!GSM_Disconnecting() && (!up || Cmd_Downloading)) return 0;
  return GSMGPRSRsrcMngr(kLinkOwner, 4) == 1 ? 1 : 0;
}

// One pass of the link over the modem in states 2 and 4; the connection flag of the
// status record (0x20) tells a link that is up.
int ModemLinkStep() {
  if (HoldCheck()) {
    LinkOff();
    g_state = 0;
    return 0;
  }
  if (GSM_Disconnecting()) return 1;
  if (!TakeModem()) {
    // Waits in state 2 while SMS or e-mail has the modem; a modem lost once up is
    // asked for again.
    LinkOff();
    if (g_state == 4) g_state = 0;
    return 0;
  }
  GSMModemInit(kModemSlot);
  GSM_Publish();
  const bool connected = GSMGPRSInfo_St.flagsA & 0x20;
  if (g_state == 2) {
    CmdClaim();
    if (connected) {
      FlushRx();
      g_state = 4;
    }
  } else if (connected) {
    CmdFree();
  } else {
    CmdClaim();
  }
  return 1;
}

}  // namespace

u8 OCB_Nibble() { return g_nibble; }
u8 OCB_State() { return g_state; }

void OCB_Reset() {
  g_nibble = 0;
  g_state = 0;
  g_gsmPowered = false;
  g_gsmStep = 0;
  g_rst = {};
  g_d = Dialogue{};
  Xport_st = 0;
  PortIP_ads = 0;
  g_mbTcp = 0;
  g_port = 0;
  g_viaModem = false;
  CmdFree();
  if (g_timer != TIMER_NONE) Timer_Release(g_timer);
  g_timer = TIMER_NONE;
}

int OCB_Open() {
  SetS16(false);
  if (g_timer == TIMER_NONE) g_timer = Timer_Allocate(1);
  const u16 b = Board();
  g_nibble = 0;
  if (b == kEnet) {
    SystemMsg(pDC, "ENET (Comm Board)", "Initializing");
    while (!XportRst()) Delay(1);
    const bool ok = XportConfigure();
    SetS16(ok);
    Xport_st = ok ? 4 : 0;
    if (SR_Get(163) == 3) g_nibble = 0x30;
  } else if (b == kModem) {
    IoCommReset(0, 1);
    IoCommReset(0, 0);
    WaitTicks(25000);
    IoPutDTR(0, 0);
    if (SR_Get(163) == 2) g_nibble = 0x20;
    OptionLimit({0, 1, 2, 10});
  } else if (IsGsm(b) || IsGsmPower(b)) {
    if (IsGsmPower(b)) {
      IoCommPwr(0, 0);
      IoCommReset(0, 1);
      WaitTicks(600);
      IoCommReset(0, 0);
      IoCommPwr(0, 1);
    }
    IoPutDTR(0, 1);
    GSMGPRSParmInit();
    const u16 option = SR_Get(163);
    if ((GSMGPRSInfo_St.enabled & 1) && option >= 6 && option != 6 && option != 10) g_nibble = 0x70;
  } else if (b == 0x7F0F || b == 0x3F0F) {
    IoCommReset(0, 1);
    IoCommReset(0, 0);
    OptionLimit({0, 1, 10});
  } else {
    OptionLimit({0, 1, 10});
  }
  SetProgrammingPort();
  OpenSlot2(g_mode);
  OCB_DfltPortChange(SR_Get(163));
  return b;
}

void OCB_DfltPortChange(u16 option) {
  const u16 b = Board();
  if (option == 2 && b == kModem) g_nibble = 0x20;
  else if (option == 3 && b == kEnet) g_nibble = 0x30;
  else if (option == 7 || option == 11 || option == 13) g_nibble = 0x70;
  else if (option == 0 || option == 1) g_nibble = static_cast<u8>(option << 4);  // the option is the nibble
  SetProgrammingPort();
  // The chosen port in the controller's own protocol is asked of the user serial
  // I/O: free, it is handed back at once (as the link request does), since an
  // override kept here would shut the link request, the protocol manager and the
  // logic out of the programming port for good; held (a driver runs it), it stays
  // with its holder.
  const u32 port = ProgrammingPort;
  const SerialDriver& d = Vcomm_Drv[port < 4 ? port : 0];
  if (port < 4 && d.mode && (d.mode->proto & 15) <= 1 && Talk_Override(port)) Talk_Release(port);
}

void OCB_Init() {
  if (g_nibble == 0x20) {
    g_state = 2;
    while (OCB_Update() != 0) {
      TickleWatchdogReal();
      Delay(1);
    }
  } else {
    g_state = 0;
  }
}

void OCB_RequestModbusTcp() {
  g_mbTcp = 1;
}
int OCB_ModbusTcp() { return g_mbTcp == 2 ? 1 : 0; }

int OCBReConfigENET() {
  if (!(PortIP_ads & 0x08)) {
    PortIP_ads |= 0x08;
    PortIP_ads &= static_cast<u8>(~0x60);
    while (!XportRst()) Delay(1);
    OpenSlot2(rism_mode);
    Xport_Begin();
    return 0;
  }
  const int r = Xport_Step();
  if (r == 1) return 0;
  if (r == 4) {
    PortIP_ads &= static_cast<u8>(~0x08);
    SetS16(true);
    if (g_mbTcp == 1) g_mbTcp = 2;
    return 1;
  }
  const u8 attempts = static_cast<u8>(((PortIP_ads >> 5) & 3) + 1);
  PortIP_ads = static_cast<u8>((PortIP_ads & ~0x60) | (attempts << 5));
  if (attempts >= 2) {
    PortIP_ads &= static_cast<u8>(~0x68);
    SetS16(false);
    if (g_mbTcp == 1) g_mbTcp = 0;
    return 1;
  }
  while (!XportRst()) Delay(1);
  OpenSlot2(rism_mode);
  Xport_Begin();
  return 0;
}

int OCB_Update() {
  const u16 b = Board();
  if (PortIP_ads & 0x10) {
    if (OCBReConfigENET()) {
      PortIP_ads &= static_cast<u8>(~0x10);
      OpenSlot2(g_mode);
    }
    return 1;
  }
  GSMGPRSParmInit();
  if (GSMGPRSInfo_St.signature == GSM_SIGNATURE) GSM_Publish();
  const u32 now = g_clock();
  if (IsGsm(b) || IsGsmPower(b)) {
    if (IsGsm(b) && !g_gsmPowered) {
      // Power-on: each step waits out the one before it.
      static u32 since = 0;
      static const u32 kWait[4] = {100000, 40000, 100000, 200000};
      if (g_gsmStep > 0 && now - since < kWait[g_gsmStep - 1]) return 0;
      switch (g_gsmStep) {
        case 0: IoCommOnOf(0, 1); IoCommShdn(0, 1); IoCommPwr(0, 0); break;
        case 1: IoCommOnOf(0, 0); IoCommShdn(0, 0); IoCommPwr(0, 1); break;
        case 2: IoCommOnOf(0, 1); break;
        case 3: IoCommOnOf(0, 0); break;
        default: g_gsmPowered = true; return 0;
      }
      since = now;
      ++g_gsmStep;
      return 0;
    }
    // The programming link over the modem: its listening socket kept up.
    if (g_nibble == 0x70 && GSMGPRSInfo_St.signature == GSM_SIGNATURE) ConnDrafenTelit(GSMGPRSInfo_St.port & 0x0F);
    return 0;
  }
  if (g_viaModem && g_nibble != 0x70) {
    // Programming over the modem was switched off: the modem goes back (hung up
    // first) and the port to the command processor.
    if (!GSMGPRSRsrcMngr(kLinkOwner, 6)) return 1;
    g_viaModem = false;
    LinkOff(true);
    g_state = 0;
    return 0;
  }
  switch (g_state) {
    case 0:
      if (g_nibble != 0x70 || GSMGPRSInfo_St.signature != GSM_SIGNATURE || !GSMGPRSInfo_St.enabled) return 0;
      if (!GSMGPRSRsrcMngr(kLinkOwner, 2)) return 0;  // another user waits for it first
      g_viaModem = true;
      g_state = (GSMGPRSInfo_St.flagsA & 0x20) ? 4 : 1;
      return 1;
    case 1:
      if (g_nibble != 0x70) {
        g_state = 0;
        return 0;
      }
      if (GSMGPRSRsrcMngr(kLinkOwner, 3)) {
        g_mode.baud = kModemBaud;
        CmdClaim();
      } else {
        g_mode.baud = zelan_mode.baud;
        CmdFree();
      }
      OpenSlot2(g_mode);
      g_state = 2;
      return 1;
    case 2:
      if (g_nibble == 0x70) return ModemLinkStep();
      if (b != kModem) {
        g_state = 0;
        return 0;
      }
      OpenSlot2(g_mode);
      IoPutDTR(0, 1);
      Send("ATE0Q1&C1&D2&K0S0=1\r");
      Xport_st = 0;
      g_d.rx.clear();
      g_d.last = now;
      g_state = 3;
      return 1;
    case 3:
      if (g_d.rx.size() < 80) Collect();
      if (now - g_d.last < 25000) return 1;
      g_state = 4;
      return 1;
    case 4: return g_nibble == 0x70 ? ModemLinkStep() : 0;
    default:
      g_state = 0;
      return 0;
  }
}
