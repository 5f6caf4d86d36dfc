// The Wi-Fi control: one step per Ethernet pass. It works out what the module
// should do from the downloaded settings (or their registers) and the WIFI
// screen's requests, tells the Wi-Fi script through the master script's pipe and
// follows the outcome in the script's files and the wireless statistics.
#include "comm/netcfg/wifi.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/enet.h"
#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/command.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "core/savewatch.h"
#include "platform/devctl.h"
#include "platform/fpga.h"
#include "platform/rootpath.h"

WifiControl wifiCntFlw{};
WifiMenu wifiMenuCntInfo{};
u16 statusRegVal = 0;

extern u8 IpAddr2Change, IpAddr3Change;

namespace {

constexpr const char* kScript = "/opt/varnel/wifi/wifi.sh";
constexpr const char* kApStatus = "/opt/varnel/wifi/wifi_ap.sts";
constexpr const char* kScanList = "/tmp/wifilist.txt";
constexpr const char* kUsbVendor = "/sys/devices/platform/kdr-ehci.0/usb2/2-1/idVendor";
constexpr const char* kUsbProduct = "/sys/devices/platform/kdr-ehci.0/usb2/2-1/idProduct";
constexpr const char* kDefaultWord = "PelvarQZT";
constexpr u32 kDefaultApAddr = 0xC0A8FE80u;  // 192.168.254.128

// The stored settings item.
constexpr u32 CONF_SIZE = 221;
// Byte offsets into State::conf. The C_REG_ entries are four-byte register references read by
// Ref(), where 0 means no register; the texts at 45, 77, 109, 141 and 173 are 32 bytes long and
// need no terminator.
enum : u32 {
  C_FLAGS = 0, C_COUNTRY_APPLIES = 2, C_COUNTRY_ON = 3, C_MODE = 4, C_AP_ENC = 5, C_ST_OPTION = 6, C_AP_CHANNEL = 7,
  C_REG_MODE = 9, C_REG_AP_SSID = 13, C_REG_AP_PASS = 17, C_REG_AP_ENC = 21, C_REG_AP_CHANNEL = 25,
  C_REG_ST_SSID = 29, C_REG_ST_PASS = 33, C_REG_ST_OPTION = 37, C_REG_STATUS = 41, C_AP_SSID = 45, C_AP_PASS = 77,
  C_ST_SSID = 109, C_ST_PASS = 141, C_COUNTRY = 173, C_REG_APPLY = 205,
};
// A set bit means the setting is taken from the register its C_REG_ entry names instead of from
// the stored item. F_ST_FLAG is the exception: it is the setting itself and has no register.
enum : u16 {
  F_MODE = 1u << 0, F_AP_SSID = 1u << 1, F_AP_PASS = 1u << 2, F_AP_ENC = 1u << 3, F_AP_CHANNEL = 1u << 4,
  F_ST_SSID = 1u << 5, F_ST_PASS = 1u << 6, F_ST_OPTION = 1u << 7, F_ST_FLAG = 1u << 8,
};
// Bits of statusRegVal. S_CLASS holds the signal class in bits 8 to 10 and S_FAILS the failure
// count in bits 12 to 15, so three failures read as 0x3000.
enum : u16 {
  S_HW = 1u << 0, S_AP_UP = 1u << 1, S_CONNECTED = 1u << 2, S_SCANNING = 1u << 3, S_BAD_SSID = 1u << 4,
  S_BAD_PASS = 1u << 5, S_DEFAULTS = 1u << 6, S_CLASS = 0x0700, S_FAILS = 0xF000,
};

// Working state beside WifiControl. lastCrc is the checksum of the configuration block when conf
// was last copied, stepStarted tells a step's first call from its waiting calls, and the timers
// are stamps for nonBlkDelay.
struct State {
  u8 conf[CONF_SIZE];
  u8 found;
  u16 lastCrc;
  u32 stepTimer, pollTimer, hwTimer, linkTimer, scanTimer;
  u8 stepStarted;
  u8 failures;
};
State g{};
u32 (*g_tick)() = FPGA_GetFrt;
// Written by watchdogStModeStatus and read through getStModeStatus. Each value is atomic by
// itself, the pair is not.
std::atomic<int> g_link{0}, g_level{0};

// Copies at most `max` characters of `src` into `dst` (`size` bytes, always ended).
void Copy(char* dst, size_t size, const char* src, size_t max = ~size_t{0}) {
  // One byte is kept for the terminator and the whole tail is zeroed. The zeroed tail matters to
  // ApplyBit, which compares the settings with memcmp: leftovers of a longer old text would look
  // like a change.
  size_t n = strnlen(src, size - 1);
  if (n > max) n = max;
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

u16 Flags() { return LE_Get16(g.conf + C_FLAGS); }
u32 Ref(u32 ofs) { return LE_Get32(g.conf + ofs); }

// Gives 0 for a missing reference as well as for a failed read, so callers cannot tell either from
// a register that holds 0.
u32 ReadReg(u32 ref, u32 bits) {
  u8 b[4] = {};
  if (!ref || !PlcReg_Get(b, ref, bits)) return 0;
  return LE_Get32(b);
}
void WriteReg(u32 ref, u32 v, u32 bits) {
  u8 b[4];
  LE_Put32(b, v);
  if (ref) PlcReg_Set(ref, b, bits);
}
// A text register of `n` characters into `out` (`size` bytes, always ended).
void ReadText(u32 ref, char* out, u32 size, u32 n) {
  // The buffer has one byte more than the longest text (32), so a register filled to its last
  // character still ends in a zero. Without a reference the result is an empty text.
  char t[33] = {};
  if (ref) PlcReg_Get(t, ref, 8 * n);
  Copy(out, size, t, n);
}
// All n characters are written, padded with zeros, so a short text leaves nothing of a longer one
// in the register.
void WriteText(u32 ref, const char* text, u32 n) {
  char t[33] = {};
  Copy(t, sizeof t, text, n);
  if (ref) PlcReg_Set(ref, t, 8 * n);
}
void StoredText(u32 ofs, char* out, u32 size) {
  char t[33] = {};
  std::memcpy(t, g.conf + ofs, 32);
  Copy(out, size, t);
}
void StoreText(u32 ofs, const char* text) {
  std::memset(g.conf + ofs, 0, 32);
  std::memcpy(g.conf + ofs, text, strnlen(text, 32));
}

std::string Dotted(u32 a) {
  char t[20];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  return t;
}

// The settings hold a selector, not a channel: 1, 2 and 3 stand for channels 1, 6 and 11, and
// other values give 0. SelectorOf is the inverse and has to change together with this.
u8 ChannelOf(u32 selector) {
  switch (selector) {
    case 1: return 1;
    case 2: return 6;
    case 3: return 11;
    default: return 0;
  }
}
u16 SelectorOf(u8 channel) {
  switch (channel) {
    case 1: return 1;
    case 6: return 2;
    case 11: return 3;
    default: return 0;
  }
}

// The copy is cleared first, so a short item leaves its missing fields at 0 and an absent item
// yields mode 0, which Apply turns into Wi-Fi off. The checksum is noted here so that Monitor
// takes this configuration as seen.
void Locate() {
  std::memset(g.conf, 0, sizeof g.conf);
  u32 len = 0;
  const u8* item = Dpr_FindBlock(WIFI_SETTINGS_ID, 0, &len);
  g.found = item != nullptr;
  if (item) std::memcpy(g.conf, item, len < CONF_SIZE ? len : CONF_SIZE);
  g.lastCrc = Blk_Crc(io_config_bl);
}

// Status changes go through here to keep statusRegVal and the register in step.
void SetStatus(u16 v) {
  statusRegVal = v;
  setWifiStatusReg(0, statusRegVal, 16);
}
void SetFailures(u8 n) {
  g.failures = n;
  SetStatus(static_cast<u16>((statusRegVal & ~S_FAILS) | ((n & 15u) << 12)));
}

bool ModeActive(const WifiControl* w) { return w->appliedMode == 1 || w->appliedMode == 2 || w->appliedMode == 7; }
// A running mode has to be disabled first: request 0 leads to the disable step, whose end
// (Disabled) sees restartWanted and requests 3, which runs Apply. When no mode is active the
// request goes straight to 3.
void Restart(WifiControl* w) {
  w->restartWanted = 1;
  w->s.reqMode = ModeActive(w) ? 0 : 3;
}

// The change bits belong to the screen and are put back after the copy; overwriting them would
// lose a request that has not been taken yet.
void RefreshMenu(const WifiControl* w) {
  const u16 change = wifiMenuCntInfo.change;
  wifiMenuCntInfo.s = w->s;
  wifiMenuCntInfo.change = change;
}

// Step 0: the settings in force, from the stored item or the registers.
void Apply(WifiControl* w) {
  // The item is fetched again only on the first run or after a download. On other restarts g.conf
  // is kept, because it carries the values ScreenRequests stored there.
  if (w->reload || w->firstRun) {
    Locate();
    w->reload = w->firstRun = 0;
  }
  const u16 f = Flags();
  w->confMode = g.conf[C_MODE];
  if (f & F_MODE) {
    w->confMode = ReadReg(Ref(C_REG_MODE), 16);
    g.conf[C_MODE] = static_cast<u8>(w->confMode);
  }
  WifiShared& s = w->s;
  if (w->confMode == 1) {
    if (f & F_AP_SSID) ReadText(Ref(C_REG_AP_SSID), s.apSsid, sizeof s.apSsid, 16);
    else StoredText(C_AP_SSID, s.apSsid, sizeof s.apSsid);
    if (f & F_AP_PASS) ReadText(Ref(C_REG_AP_PASS), s.apPass, sizeof s.apPass, 16);
    else StoredText(C_AP_PASS, s.apPass, sizeof s.apPass);
    const u32 enc = (f & F_AP_ENC) ? ReadReg(Ref(C_REG_AP_ENC), 16) : g.conf[C_AP_ENC];
    s.apEnc = enc == 1 ? 2 : 32;
    u32 addr = Dpr_Configuration[3].IpAddress;
    // The default goes into the configuration as well: Monitor compares the two addresses and
    // would restart the access point if they differed.
    if (addr == 0) Dpr_Configuration[3].IpAddress = addr = kDefaultApAddr;
    s.apAddr = addr;
    s.apChannel = ChannelOf((f & F_AP_CHANNEL) ? ReadReg(Ref(C_REG_AP_CHANNEL), 16) : LE_Get16(g.conf + C_AP_CHANNEL));
    if (g.conf[C_COUNTRY_APPLIES] == 1) {
      s.countryEnabled = g.conf[C_COUNTRY_ON] & 1;
      if (g.conf[C_COUNTRY] && g.conf[C_COUNTRY + 1]) StoredText(C_COUNTRY, s.country, sizeof s.country);
    } else {
      std::snprintf(s.country, sizeof s.country, "US");
      s.countryEnabled = 1;
    }
    // Texts the script could not use never reach it: both become the default word.
    u16 st = static_cast<u16>(statusRegVal & ~(S_BAD_SSID | S_BAD_PASS | S_DEFAULTS));
    const bool ssidOk = Wifi_ApTextOk(s.apSsid, 4), passOk = Wifi_ApTextOk(s.apPass, 8);
    if (!ssidOk) st |= S_BAD_SSID;
    if (!passOk) st |= S_BAD_PASS;
    if (!ssidOk || !passOk) {
      // The word is also written back to where the text came from. With nine letters it meets both
      // minimum lengths (4 and 8), so the next Apply finds valid texts and clears the three status
      // bits.
      std::snprintf(s.apSsid, sizeof s.apSsid, "%s", kDefaultWord);
      std::snprintf(s.apPass, sizeof s.apPass, "%s", kDefaultWord);
      if (f & F_AP_SSID) WriteText(Ref(C_REG_AP_SSID), kDefaultWord, 16);
      else StoreText(C_AP_SSID, kDefaultWord);
      if (f & F_AP_PASS) WriteText(Ref(C_REG_AP_PASS), kDefaultWord, 16);
      else StoreText(C_AP_PASS, kDefaultWord);
      st |= S_DEFAULTS;
    }
    SetStatus(st);
    s.reqMode = 1;
  } else if (w->confMode == 2) {
    if (f & F_ST_SSID) ReadText(Ref(C_REG_ST_SSID), s.stSsid, sizeof s.stSsid, 32);
    else StoredText(C_ST_SSID, s.stSsid, sizeof s.stSsid);
    if (f & F_ST_PASS) ReadText(Ref(C_REG_ST_PASS), s.stPass, sizeof s.stPass, 32);
    else StoredText(C_ST_PASS, s.stPass, sizeof s.stPass);
    s.stOption = static_cast<u8>((f & F_ST_OPTION) ? ReadReg(Ref(C_REG_ST_OPTION), 16) : g.conf[C_ST_OPTION]);
    s.stFlag = (f & F_ST_FLAG) ? 1 : 0;
    s.reqMode = 2;
  } else {
    s.reqMode = 0;
  }
  // Without the module no mode may start, whatever the settings ask for.
  if (!s.hwPresent) s.reqMode = 0;
  w->restartWanted = 0;
  RefreshMenu(w);
  // Step 7 is Monitor, which compares the request with appliedMode and picks the script step.
  w->step = 7;
}

// The shared start of the script steps: 1 when the command went out now.
bool Begin(WifiControl* w, const char* command) {
  // appliedMode takes the new value as soon as the command is handed over, not when the script
  // succeeds. Monitor would otherwise see a difference and start the same step again. Both timers
  // restart even if nothing was sent.
  const bool send = w->appliedMode != w->s.reqMode;
  if (send) {
    sendCmdToMscript(w, command);
    w->appliedMode = w->s.reqMode;
  }
  g.stepStarted = 1;
  nonBlkDelay(&g.stepTimer, 0, 0);
  nonBlkDelay(&g.pollTimer, 0, 0);
  return send;
}
void End(WifiControl* w) {
  g.stepStarted = 0;
  w->step = 7;
}

// Failures 1 to 4 set restartWanted, so the disable step that follows leads back to Apply and a
// new try; the fifth leaves Wi-Fi off. The count stops at 15, the most its four status bits can
// hold.
void ApFailed(WifiControl* w) {
  SetStatus(static_cast<u16>(statusRegVal & ~S_AP_UP));
  w->apUp = 0;
  w->apStarting = 0;
  SetFailures(static_cast<u8>(g.failures < 15 ? g.failures + 1 : 15));
  w->restartWanted = g.failures < 5 ? 1 : 0;
  w->s.reqMode = 0;
}

// The first call sends the command, later calls poll the script's status file about every 2 s
// (20000 ticks of 100 us). With no verdict after 20 s the start counts as failed.
void StepAccessPoint(WifiControl* w) {
  if (!g.stepStarted) {
    {
      const SaveUnderWay storage;  // a storage wait of the pass, watched as a save is
      ::unlink(Root_Path(kApStatus).c_str());
    }
    w->apStarting = 1;
    Begin(w, "apMode");
    return;
  }
  if (!nonBlkDelay(&g.pollTimer, 20000, 1)) return;
  nonBlkDelay(&g.pollTimer, 0, 0);
  // A missing file leaves 0 and an empty one gives the end-of-file value; neither matches a
  // verdict, so the step goes on waiting.
  char c = 0;
  if (FILE* f = std::fopen(Root_Path(kApStatus).c_str(), "r")) {
    c = static_cast<char>(std::fgetc(f));
    std::fclose(f);
  }
  if (c == '0') {
    SetStatus(static_cast<u16>(statusRegVal | S_AP_UP));
    w->apUp = 1;
    w->apStarting = 0;
    SetFailures(0);
    IpAddr3Change = 1;
  } else if (c >= '1' && c <= '4') {
    ApFailed(w);
  } else if (nonBlkDelay(&g.stepTimer, 200000, 1)) {
    ApFailed(w);
  } else {
    return;
  }
  End(w);
}

void StepWait(WifiControl* w, const char* command, u32 ticks, void (*done)(WifiControl*),
              void (*begin)(WifiControl*) = nullptr) {
  // The begin hook runs before the command goes out. The wait is a fixed time, for example 30000
  // ticks or 3 s for disable; the script's outcome is not looked at here.
  if (!g.stepStarted) {
    if (begin) begin(w);
    Begin(w, command);
    return;
  }
  if (!nonBlkDelay(&g.stepTimer, ticks, 1)) return;
  if (done) done(w);
  End(w);
}

// With the address at 0, the first one the interface obtains differs from it, and Station
// publishes it.
void StationStarts(WifiControl* w) {
  w->s.stState = 2;
  w->s.stAddr = 0;
}

void Disabling(WifiControl* w) {
  w->s.stState = 0;
  w->s.level = 0;
  w->s.stAddr = 0;
}

void Disabled(WifiControl* w) {
  w->apUp = 0;
  w->stConnected = 0;
  // Only the listed bits survive; access point, connection, signal class and text errors are
  // cleared. The failure count has to stay, or the limit of five tries would never be reached.
  SetStatus(static_cast<u16>(statusRegVal & (S_HW | S_SCANNING | 0x80 | S_FAILS)));
  // Second half of a restart: request 3 brings Apply back with the new settings.
  if (w->reload || w->restartWanted) w->s.reqMode = 3;
}

// Screen requests: each value goes where its setting lives (register or stored item).
bool ScreenRequests(WifiControl* w) {
  WifiMenu& m = wifiMenuCntInfo;
  const u16 change = m.change;
  // A scan request alone is no change of settings. It is left to Station and Scanning, and the
  // false result lets Monitor look at the apply bit.
  if (!(change & ~WCH_SCAN)) return false;
  const u16 f = Flags();
  WifiShared& s = w->s;
  // A text the screen changed goes to its register when the settings name one, else
  // into the stored settings.
  auto TakeText = [&](u16 bit, char* dst, size_t size, const char* src, u16 flag, u32 reg, u32 conf, u32 regLen) {
    if (!(change & bit)) return;
    Copy(dst, size, src);
    if (f & flag) WriteText(Ref(reg), dst, regLen);
    else StoreText(conf, dst);
  };
  // The mode has to be written back to its source because Apply reads it from there after the
  // restart. Clearing the failures gives the new choice its full number of tries.
  if (change & WCH_MODE) {
    s.reqMode = m.s.reqMode;
    w->confMode = m.s.reqMode;
    if (f & F_MODE) WriteReg(Ref(C_REG_MODE), m.s.reqMode, 16);
    else g.conf[C_MODE] = m.s.reqMode;
    SetFailures(0);
  }
  TakeText(WCH_AP_SSID, s.apSsid, sizeof s.apSsid, m.s.apSsid, F_AP_SSID, C_REG_AP_SSID, C_AP_SSID, 16);
  TakeText(WCH_AP_PASS, s.apPass, sizeof s.apPass, m.s.apPass, F_AP_PASS, C_REG_AP_PASS, C_AP_PASS, 16);
  if (change & WCH_AP_ENC) {
    // Inverse of the mapping in Apply: 2 is stored as 1, anything else as 0, which Apply reads
    // back as 32.
    s.apEnc = m.s.apEnc;
    const u8 stored = s.apEnc == 2 ? 1 : 0;
    if (f & F_AP_ENC) WriteReg(Ref(C_REG_AP_ENC), stored, 16);
    else g.conf[C_AP_ENC] = stored;
  }
  if (change & WCH_AP_ADDR) {
    s.apAddr = m.s.apAddr ? m.s.apAddr : kDefaultApAddr;
    Dpr_Configuration[3].IpAddress = s.apAddr;
  }
  if (change & WCH_AP_CHANNEL) {
    s.apChannel = m.s.apChannel;
    if (f & F_AP_CHANNEL) WriteReg(Ref(C_REG_AP_CHANNEL), SelectorOf(s.apChannel), 16);
    else LE_Put16(g.conf + C_AP_CHANNEL, SelectorOf(s.apChannel));
  }
  TakeText(WCH_ST_SSID, s.stSsid, sizeof s.stSsid, m.s.stSsid, F_ST_SSID, C_REG_ST_SSID, C_ST_SSID, 32);
  TakeText(WCH_ST_PASS, s.stPass, sizeof s.stPass, m.s.stPass, F_ST_PASS, C_REG_ST_PASS, C_ST_PASS, 32);
  if (change & WCH_ST_FLAG) {
    s.stFlag = m.s.stFlag;
    LE_Put16(g.conf + C_FLAGS, static_cast<u16>(s.stFlag ? (f | F_ST_FLAG) : (f & ~F_ST_FLAG)));
  }
  // The requests taken are cleared; the scan bit stays, since it keeps the scan mode running until
  // it is withdrawn.
  m.change = static_cast<u16>(change & WCH_SCAN);
  if (!(change & WCH_SCAN)) {
    Restart(w);
  }
  return true;
}

// The apply bit: every register-sourced setting read again.
void ApplyBit(WifiControl* w) {
  const u32 ref = Ref(C_REG_APPLY);
  if (!ref || ReadReg(ref, 1) != 1) return;
  // The bit is reset before the settings are read, so one setting of it is handled once.
  WriteReg(ref, 0, 1);
  const u16 f = Flags();
  const WifiShared before = w->s;
  const u32 beforeMode = w->confMode;
  WifiShared& s = w->s;
  if (f & F_MODE) w->confMode = ReadReg(Ref(C_REG_MODE), 16);
  if (f & F_AP_SSID) ReadText(Ref(C_REG_AP_SSID), s.apSsid, sizeof s.apSsid, 16);
  if (f & F_AP_PASS) ReadText(Ref(C_REG_AP_PASS), s.apPass, sizeof s.apPass, 16);
  if (f & F_AP_ENC) s.apEnc = ReadReg(Ref(C_REG_AP_ENC), 16) == 1 ? 2 : 32;
  if (f & F_AP_CHANNEL) s.apChannel = ChannelOf(ReadReg(Ref(C_REG_AP_CHANNEL), 16));
  if (f & F_ST_SSID) ReadText(Ref(C_REG_ST_SSID), s.stSsid, sizeof s.stSsid, 32);
  if (f & F_ST_PASS) ReadText(Ref(C_REG_ST_PASS), s.stPass, sizeof s.stPass, 32);
  if (f & F_ST_OPTION) s.stOption = static_cast<u8>(ReadReg(Ref(C_REG_ST_OPTION), 16));
  // A restart interrupts the connection, so it is made only when a value really differs. The texts
  // are not checked here; Apply reads the registers again and does that for the access point.
  if (w->confMode != beforeMode || std::memcmp(&before, &s, sizeof s) != 0) {
    if (w->confMode != beforeMode) SetFailures(0);
    RefreshMenu(w);
    Restart(w);
  }
}

// Sorts the level into four classes, strongest first: -20 gives 0x400, -50 gives 0x300, -70 gives
// 0x200 and -90 gives 0x100.
void SignalClass(int level) {
  u16 cls;
  if (level >= -29) cls = 0x400;
  else if (level >= -66 && level <= -30) cls = 0x300;
  else if (level >= -79 && level <= -68) cls = 0x200;
  else if (level < -80) cls = 0x100;
  else return;  // -67 and -80 keep the class
  SetStatus(static_cast<u16>((statusRegVal & ~S_CLASS) | cls));
}

// Looks at the link about every 5 s. The scan request below is checked on every call, so it does
// not wait for that timer.
void Station(WifiControl* w) {
  WifiShared& s = w->s;
  if (nonBlkDelay(&g.linkTimer, 50000, 1)) {
    nonBlkDelay(&g.linkTimer, 0, 0);
    int link = 0, level = 0;
    getStModeStatus(&link, &level);
    // The link counts as lost when the quality is 0 and the level lies outside -255 to -1. A
    // failed statistics read is stored as 0 and 0 and so ends up here too.
    if (link == 0 && (level < -255 || level > -1)) {
      s.stState = 3;
      s.level = 128;
      w->stConnected = 0;
      SetStatus(static_cast<u16>((statusRegVal & ~(S_CONNECTED | S_CLASS)) | 0x100));
    } else {
      s.stState = 1;
      s.level = static_cast<u8>(static_cast<i8>(level));
      w->stConnected = 1;
      SetStatus(static_cast<u16>(statusRegVal | S_CONNECTED));
      SignalClass(level);
    }
    if (s.stState == 1 && s.renewPending) {
      // After a lost link the lease is renewed first; the address is read at the next look, about
      // 5 s later.
      Enet_MasterWrite("/root/bin/renew_udhcpc.sh\n", false);
      s.renewPending = 0;
    } else if (s.stState == 1) {
      u32 addr = 0, mask = 0;
      _nx_ip_address_get(&Enet_IpInstance[2], &addr, &mask);
      if (addr != s.stAddr) {
        s.stAddr = addr;
        Dpr_Configuration[2].IpAddress = addr;
        IpAddr2Change = 1;
      }
    } else if (s.stAddr) {
      // Runs once per loss, since the address is then 0, and makes the next connection start with
      // a renewal.
      s.stAddr = 0;
      s.renewPending = 1;
    }
    RefreshMenu(w);
  }
  if (wifiMenuCntInfo.change & WCH_SCAN) {
    SetStatus(static_cast<u16>(statusRegVal | S_SCANNING));
    // Request 7 leads through the scan step, which waits over 5 s itself. The timer started here
    // has therefore run out when Scanning is first called, and the list is read at once.
    s.reqMode = 7;
    nonBlkDelay(&g.scanTimer, 0, 0);
  }
}

void Scanning(WifiControl* w) {
  if (wifiMenuCntInfo.change & WCH_SCAN) {
    if (nonBlkDelay(&g.scanTimer, 50000, 1)) {
      nonBlkDelay(&g.scanTimer, 0, 0);
      // The result of the previous scan is collected before the next one is ordered.
      updateScanResult();
      sendCmdToMscript(w, "scan");
    }
  } else {
    SetStatus(static_cast<u16>(statusRegVal & ~S_SCANNING));
    // Withdrawing the scan bit brings the station mode back: 2 differs from the applied 7, so the
    // stMode command is sent again.
    w->s.reqMode = 2;
  }
}

// One idle pass. The order matters: hardware, download, screen and apply bit may all change
// reqMode, and only then is it compared with appliedMode to choose a step.
void Monitor(WifiControl* w) {
  // 1.
  setWifiStatusReg(0, statusRegVal, 16);
  if (nonBlkDelay(&g.hwTimer, 10000, 1)) {
    nonBlkDelay(&g.hwTimer, 0, 0);
    wifiHwStatus(w);
    if (!w->macKnown) getMacAddress(w);
  }
  // 2. A download brings new settings once it is whole.
  if (Blk_Crc(io_config_bl) != g.lastCrc) {
    // lastCrc is left as it is, so the difference is found again on later passes until the
    // download has ended.
    if (Cmd_Downloading) return;
    Locate();
    Restart(w);
    w->reload = 1;
    return;
  }
  // 3, 4.
  if (!ScreenRequests(w)) ApplyBit(w);
  // 5.
  if (w->hwSeen && !w->s.hwPresent) w->s.reqMode = 0;
  if (!w->hwSeen && w->s.hwPresent) getMacAddress(w);
  w->hwSeen = w->s.hwPresent;
  // 6.
  if (w->appliedMode != w->s.reqMode) {
    switch (w->s.reqMode) {
      case 1: w->step = 1; break;
      case 2: w->step = 3; break;
      case 3: w->step = 0; break;
      case 5: w->step = 5; break;
      case 6: w->step = 6; break;
      case 7: w->step = 2; break;
      default: w->step = 4; break;
    }
    // Makes the chosen step begin with its first call, which sends the command.
    g.stepStarted = 0;
    return;
  }
  // The screen sees the state; a request it has not had taken yet stays as written.
  if (!(wifiMenuCntInfo.change & ~WCH_SCAN)) RefreshMenu(w);
  // 7-9.
  if (w->appliedMode == 2) Station(w);
  else if (w->appliedMode == 7) Scanning(w);
  else if (w->appliedMode == 1 && w->s.apAddr != Dpr_Configuration[3].IpAddress) {
    // The address was changed outside this control. It is taken over and the access point is
    // restarted by way of the disable step.
    w->s.apAddr = Dpr_Configuration[3].IpAddress;
    w->restartWanted = 1;
    w->s.reqMode = 0;
  }
}

// The Ethernet step's view: the mode in force, restarting the Wi-Fi instances'
// protocols when it changes.
void PublishMode(WifiControl* w) {
  // The access point counts once the script has reported it up, the station as soon as its command
  // is sent. Scanning counts as station mode, so a scan does not restart the protocols.
  const u8 mode = w->apUp ? 1 : (w->appliedMode == 2 || w->appliedMode == 7) ? 2 : 0;
  if (mode != w->mode) {
    w->mode = mode;
    w->applied = 0;
  }
  w->configured = w->s.hwPresent && w->confMode != 0 ? 1 : 0;
  w->noWiredGateway = w->stConnected;
}

// Zeros stand for no module, XX for a module whose address could not be read. In the second case
// macKnown stays 0 and Monitor tries again about once a second.
void ReadMac(WifiControl* w) {
  WifiShared& s = w->s;
  if (!s.hwPresent) {
    w->macKnown = 0;
    s.macValid = 0;
    std::snprintf(s.mac, sizeof s.mac, "00:00:00:00:00:00");
    return;
  }
  u8 mac[6];
  if (w->sock >= 0 && Dev_HwAddress(w->sock, w->ifName, mac) == 0) {
    std::memcpy(w->hwAddr, mac, 6);
    std::snprintf(s.mac, sizeof s.mac, "%.2X:%.2X:%.2X:%.2X:%.2X:%.2X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    w->macKnown = 1;
    s.macValid = 1;
  } else {
    std::snprintf(s.mac, sizeof s.mac, "XX:XX:XX:XX:XX:XX");
    w->macKnown = 0;
    s.macValid = 0;
  }
}

}  // namespace

bool Wifi_ApTextOk(const char* text, u32 minLen) {
  const size_t n = std::strlen(text);
  if (n < minLen || n > 16) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && !std::strchr("~!@#$%^*_+-=.", c)) return false;
  }
  return true;
}

bool Wifi_StationTextOk(const char* text) {
  // Bytes above 0x7F pass, so names in UTF-8 are accepted.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p <= 0x20 || *p == 0x7F || std::strchr("\"'`\\$;&|<>", *p)) return false;
  return true;
}

// With run 0 the stamp is restarted. Otherwise the result is 1 once more than `ticks` have passed,
// and the stamp restarts by itself. The unsigned difference survives a counter wrap: from
// 0xFFFFFFF0 to 0x10 is 32 ticks.
int nonBlkDelay(u32* timer, u32 ticks, int run) {
  const u32 now = g_tick();
  if (!run) {
    *timer = now;
    return 0;
  }
  if (now - *timer > ticks) {
    *timer = now;
    return 1;
  }
  return 0;
}

void Wifi_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }

void setWifiStatusReg(u32 bitOffset, u32 value, u32 width) {
  const u32 ref = Ref(C_REG_STATUS);
  if (!ref || (width != 1 && width != 8 && width != 16 && width != 32)) return;
  WriteReg(ref + bitOffset, value, width);
}

bool sendCmdToMscript(WifiControl* w, const char* command) {
  const WifiShared& s = w->s;
  char line[320];
  // The arguments follow reqMode, not the command word, so the request must be set before the
  // call. The script receives them by position.
  switch (s.reqMode) {
    case 1:
      std::snprintf(line, sizeof line, "%s %s %s %s %s %d %d %d %s\n", kScript, command, s.apSsid, s.apPass,
                    Dotted(s.apAddr).c_str(), s.apEnc, s.apChannel, static_cast<int>(s.countryEnabled), s.country);
      break;
    case 2:
      // The script splits its line at blanks: a text with a blank, a control or a
      // quoting character would add arguments or lines of its own.
      if (!Wifi_StationTextOk(s.stSsid) || !Wifi_StationTextOk(s.stPass)) {
        std::fprintf(stderr, "Wi-Fi: network name or passphrase refused (blank, control or quoting character)\n");
        return false;
      }
      std::snprintf(line, sizeof line, "%s %s %s %s\n", kScript, command, s.stSsid, s.stPass);
      break;
    default:
      std::snprintf(line, sizeof line, "%s %s\n", kScript, command);
      break;
  }
  Enet_MasterWrite(line, false);
  return true;
}

void wifiHwStatus(WifiControl* w) {
  unsigned short vendor = 0, product = 0;
  if (FILE* f = std::fopen(Root_Path(kUsbVendor).c_str(), "r")) {
    if (std::fscanf(f, "%hx", &vendor) != 1) vendor = 0;
    std::fclose(f);
  }
  if (FILE* f = std::fopen(Root_Path(kUsbProduct).c_str(), "r")) {
    if (std::fscanf(f, "%hx", &product) != 1) product = 0;
    std::fclose(f);
  }
  // An unreadable file leaves its number at 0, which matches nothing and counts as no module.
  const bool present = vendor == 0x1286 && (product == 0x2049 || product == 0x204A);
  w->s.hwPresent = present ? 1 : 0;
  SetStatus(static_cast<u16>(present ? (statusRegVal | S_HW) : (statusRegVal & ~S_HW)));
  if (!present) {
    w->s.reqMode = 0;
    std::snprintf(w->s.mac, sizeof w->s.mac, "00:00:00:00:00:00");
    w->macKnown = 0;
  }
}

void getMacAddress(WifiControl* w) {
  ReadMac(w);
  std::snprintf(wifiMenuCntInfo.s.mac, sizeof wifiMenuCntInfo.s.mac, "%s", w->s.mac);
  wifiMenuCntInfo.s.macValid = w->s.macValid;
}

// For the line "Cafe:5G:-52" the last colon is taken, giving the name "Cafe:5G" and the signal
// -52. Lines without a colon are skipped, names are cut to 16 bytes and signals limited to the
// 16-bit range.
u32 Wifi_ParseScanList(const char* text, size_t n, WifiNetwork* list, u32 max) {
  u32 count = 0;
  size_t at = 0;
  while (count < max && at < n) {
    size_t end = at;
    while (end < n && text[end] != '\n') ++end;
    size_t stop = end;
    if (stop > at && text[stop - 1] == '\r') --stop;
    // The last colon of the line separates the name from the signal value.
    size_t colon = stop;
    for (size_t k = at; k < stop; ++k)
      if (text[k] == ':') colon = k;
    if (colon < stop) {
      WifiNetwork& e = list[count++];
      const size_t len = std::min<size_t>(colon - at, 16);
      std::memset(e.ssid, 0, sizeof e.ssid);
      std::memcpy(e.ssid, text + at, len);
      char num[12] = {};
      std::memcpy(num, text + colon + 1, std::min<size_t>(stop - colon - 1, sizeof num - 1));
      const long v = std::strtol(num, nullptr, 10);
      e.signal = static_cast<i16>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
    }
    at = end + 1;
  }
  return count;
}

void updateScanResult() {
  const std::string path = Root_Path(kScanList);
  FILE* f = std::fopen(path.c_str(), "r");
  // Without a new file the previous list stays on the screen.
  if (!f) return;
  static char text[16384];
  const size_t n = std::fread(text, 1, sizeof text, f);
  std::fclose(f);
  WifiMenu& m = wifiMenuCntInfo;
  // The index of the last entry, not the count: three networks give 2, an empty list gives -1.
  m.lastIndex = static_cast<i8>(static_cast<int>(Wifi_ParseScanList(text, n, m.list, WIFI_LIST_MAX)) - 1);
  // A scratch list: nothing of it needs to reach the storage, but its removal still waits on it.
  const SaveUnderWay storage;
  ::unlink(path.c_str());
}

void watchdogStModeStatus() {
  static int sock = -2;
  // -2 means not tried yet. A failed attempt leaves -1, so the message appears once and no further
  // attempt is made.
  if (sock == -2) {
    sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) std::fprintf(stderr, "Could not create simple datagram socket\n");
  }
  if (sock < 0) return;
  int quality = 0, level = 0;
  if (Dev_WirelessStats(sock, "mlan0", &quality, &level) != 0) quality = level = 0;
  g_link.store(quality);
  g_level.store(level);
}

void getStModeStatus(int* link, int* level) {
  *link = g_link.load();
  *level = g_level.load();
}

void WiFi_Init(WifiControl* w) {
  // The old socket must be closed before the structure is overwritten, or its descriptor would be
  // lost.
  if (w->sock > 0) ::close(w->sock);
  *w = WifiControl{};
  g = State{};
  statusRegVal = 0;
  wifiMenuCntInfo = WifiMenu{};
  wifiMenuCntInfo.lastIndex = -1;
  g_link.store(0);
  g_level.store(0);
  w->sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (w->sock < 0) std::fprintf(stderr, "Could not create simple datagram socket\n");
  std::snprintf(w->ifName, sizeof w->ifName, "mlan0");
  std::snprintf(w->s.country, sizeof w->s.country, "US");
  w->s.apEnc = 32;
  wifiHwStatus(w);
  getMacAddress(w);
  w->hwSeen = w->s.hwPresent;
  w->step = 0;
  // Apply requests 0, 1 or 2, so 4 differs from each of them and the first pass of Monitor sends a
  // command, even if that is only disable.
  w->appliedMode = 4;
  w->firstRun = 1;
  Locate();
  SetStatus(0);
  // Repeated because SetStatus(0) has just cleared the module bit.
  wifiHwStatus(w);
  nonBlkDelay(&g.hwTimer, 0, 0);
  nonBlkDelay(&g.linkTimer, 0, 0);
  RefreshMenu(w);
  PublishMode(w);
}

// Runs one step per call without waiting. Steps 1 to 6 stay selected until End returns to 7, and
// the mode is published after each of them.
int WiFi_Scan(WifiControl* w) {
  switch (w->step) {
    case 0: Apply(w); break;
    case 1: StepAccessPoint(w); break;
    case 2: StepWait(w, "scan", 50000, nullptr); break;
    case 3: StepWait(w, "stMode", 100000, nullptr, StationStarts); break;
    case 4: StepWait(w, "disable", 30000, Disabled, Disabling); break;
    // After the 20 s wait the address is read again and the configured mode is requested.
    case 5: StepWait(w, "load", 200000, [](WifiControl* c) {
      getMacAddress(c);
      c->s.reqMode = static_cast<u8>(c->confMode);
    }); break;
    case 6: StepWait(w, "unLoad", 20000, getMacAddress); break;
    default: Monitor(w); break;
  }
  PublishMode(w);
  return 1;
}
