/*
 * Simulates the I/O modules of two slots as devices on a byte-wise bus, together with the
 * registers behind the FPGA. A transfer is a start, one call per byte and a stop; the start finds
 * the slot and device and keeps them in g_t, whose byte index gives each byte its meaning.
 * Quantities come from a text file per slot, looked at as a read begins. Driver writes change
 * latches and memories and mark the module dirty, and the stop writes the outputs file and EEPROM.
 * Until SimIoMod_Reset has set the module ids, no device answers.
 */
#include "sim/iomod.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/devwatch.h"
#include "platform/rootpath.h"
#include "sim/devfiles.h"
#include "sim/sim.h"
#include "tools/tcgen/tcfun.h"

namespace {

// Selects the byte protocol in ReadByte and WriteByte. A kPresence device only acknowledges its
// address: it reads 0xFF and drops what is written.
enum Kind { kNone, kExp16, kExp8, kEeprom, kAdc, kLm92, kTmp275, kDac, kMeter, kPresence, kGeneric, kOutDac, kFieldbus };

// The result of one parse of the inputs file. A key absent from the file has the default given
// here.
struct Inputs {
  u32 pins = 0;
  bool supply = true;
  // Text of the form unit:value, such as "ma:4", converted when the channel is read.
  std::string ch[6];
  double junction = 25.0;
  u32 pulses[4] = {};
  double volts[3] = {}, amps[3] = {}, hz = 0, vpeak = 0, apeak = 0;
  i32 energy[3] = {}, reactive[3] = {};
  u32 din = 0;
  // Field-bus slave module: the master's output bytes and whether it exchanges data.
  std::array<u8, 236> fbIn{};
  bool fbOnline = true;
};

// The state of one slot, replaced as a whole by SimIoMod_Reset. An id of 255 means an empty slot,
// and type is the index of the id in kIds, or -1 if it is not listed.
struct Module {
  u16 id = 255;
  int type = -1;
  Inputs in;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{}, readAt{}, lookedAt{};
  std::array<u8, 256> eeprom{};
  bool eeDirty = false;
  // expanders: port latches written by the driver
  std::map<u8, std::array<u8, 2>> latch;
  // Bit 5 selects the channel and the low four bits the setting.
  u8 adcCfg = 0;
  u16 dac[4] = {};
  std::array<u8, 256> gen{};   // generic module memory (outputs written)
  std::map<u8, u16> meterRegs;
  u8 meterCmd = 0;
  // These outlast a stop or a new start, so a driver can write the address in one transfer and
  // read the data in the next.
  u8 eePtr = 0, genPtr = 0, meterReg = 0;
  bool tmp275 = false;
  bool dirty = true;
  u32 modemStarts = 0;  // a cellular module: times its modem was powered up
  // The text last written, so that an identical one is not written again.
  std::string lastOut;
  // The inputs file's path and its watch, made again only when the root changes.
  std::string inPath, inRoot;
  int inWatch = -1;
  // Field-bus slave module: the controller's outputs as the master receives them,
  // and the memory address the driver set.
  std::array<u8, 236> fbOut{};
  u16 fbPtr = 0;
};

Module g_mod[2];
u32 g_busBytes = 0;
std::array<u32, 0x200> g_fpga{};
u32 g_fpgaWrites = 0;

// The open transfer. idx counts its bytes from 0, and w keeps the first eight written for commands
// that take effect at a later byte. A slot of -1 means that nothing answered.
struct Txn {
  int slot = -1;
  Kind kind = kNone;
  u8 addr = 0;
  bool read = false;
  u32 idx = 0;
  std::array<u8, 8> w{};
} g_t;

// Indexed by module type, like kIds below, so both tables must keep the same order. Zero means no
// calibration device.
constexpr u16 kEe[28] = {0x6100, 0x6500, 0x6600, 0x6400, 0x6700, 0x6200, 0x6200, 0x6300, 0x6200, 0x6200,
                         0x6200, 0x6200, 0,      0,      0,      0,      0x6300, 0x6300, 0x6200, 0x6200,
                         0,      0,      0,      0,      0,      0,      0,      0};
constexpr u16 kIds[28] = {0x0100, 0xA60F, 0xA00F, 0xA40F, 0xA20F, 0x720F, 0x700F, 0x7F0E, 0x7F0F, 0xBF0F,
                          0x3F0F, 0xDF0F, 0x5F0F, 0x9F0F, 0xAE0F, 0xAC0F, 0x500F, 0x520F, 0x8F0F, 0x0F0F,
                          0x1F0F, 0xDF0E, 0xEF0F, 0xEE0F, 0x6F0F, 0x6E0F, 0xAF0F, 0xAE0F};

std::string Path(int slot, const char* ext) {
  return Root_Path("/sim/io/slot" + std::to_string(slot) + ext);
}

void ParseInputs(Module& m, const std::string& text) {
  // Parsing into a fresh object returns keys that were removed from the file to their defaults.
  Inputs in;
  std::istringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    const double d = std::strtod(v.c_str(), nullptr);
    // Matches the prefix and exactly one more character: "ch3" gives 3. A character that is not a
    // digit gives a number outside 0 to 9, which the range checks below reject.
    auto idx = [&](const char* pfx) -> int {
      const size_t n = std::strlen(pfx);
      if (k.compare(0, n, pfx) != 0 || k.size() != n + 1) return -1;
      return k[n] - '0';
    };
    int i;
    // Base 0 lets the file use hex with 0x, and reads a leading 0 as octal.
    if (k == "pins") in.pins = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 0));
    else if (k == "supply") in.supply = d != 0;
    else if (k == "junction") in.junction = d;
    else if (k == "hz") in.hz = d;
    else if (k == "vpeak") in.vpeak = d;
    else if (k == "apeak") in.apeak = d;
    else if (k == "din") in.din = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 0));
    else if (k == "fbonline") in.fbOnline = d != 0;
    else if (k == "fbin") {
      // Two hex digits a byte; a lone last digit and bytes beyond the 236th are dropped.
      for (size_t j = 0; j + 1 < v.size() && j / 2 < in.fbIn.size(); j += 2)
        in.fbIn[j / 2] = static_cast<u8>(std::strtoul(v.substr(j, 2).c_str(), nullptr, 16));
    }
    else if ((i = idx("ch")) >= 0 && i < 6) in.ch[i] = v;
    else if ((i = idx("pulses")) >= 0 && i < 4) in.pulses[i] = static_cast<u32>(std::strtoul(v.c_str(), nullptr, 0));
    else if ((i = idx("volts")) >= 0 && i < 3) in.volts[i] = d;
    else if ((i = idx("amps")) >= 0 && i < 3) in.amps[i] = d;
    else if ((i = idx("energy")) >= 0 && i < 3) in.energy[i] = static_cast<i32>(d);
    else if ((i = idx("reactive")) >= 0 && i < 3) in.reactive[i] = static_cast<i32>(d);
  }
  m.in = in;
}

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The nanosecond part may be negative and still come out right: from 1.9 s to 2.1 s is 1000 - 800
// = 200.
long MsSince(const timespec& now, const timespec& then) {
  return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

// Read again when the file changed; also every 50 ms, since two writes within
// one tick of the file system's clock may leave its times alike. Between those
// looks the device watch tells whether the file (or its absence) changed, so an
// idle pass makes no system call here.
void LoadInputs(int slot, bool force) {
  Module& m = g_mod[slot];
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  // Asked before the early return, so a change reported by the watch gets past the 50 ms limit.
  const bool changed = DevWatch_ChangedAt(m.inWatch);
  if (!force && !changed && MsSince(now, m.lookedAt) < 50) return;
  // The path depends on the root, so a new root needs a new path and a new watch.
  if (m.inWatch < 0 || m.inRoot != Root_Dir()) {
    m.inRoot = Root_Dir();
    m.inPath = Path(slot, ".in");
    m.inWatch = DevWatch_Handle(m.inPath);
    DevWatch_ChangedAt(m.inWatch);  // its first answer: looked at now
  }
  const std::string& path = m.inPath;
  m.lookedAt = now;
  // Once the last parse is 50 ms old, the file is parsed again even if its times, size and inode
  // are unchanged.
  const bool stale = MsSince(now, m.readAt) >= 50;
  struct stat st {};
  // A missing file leaves the inputs last parsed in force.
  if (::stat(path.c_str(), &st) != 0) return;
  if (!force && !stale && st.st_ino == m.ino && st.st_size == m.size && Same(st.st_mtim, m.mtime) &&
      Same(st.st_ctim, m.ctime))
    return;
  // These come from before the file is opened, so a change made during the read shows as a
  // difference at the next look.
  m.ino = st.st_ino;
  m.size = st.st_size;
  m.mtime = st.st_mtim;
  m.ctime = st.st_ctim;
  m.readAt = now;
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  ParseInputs(m, ss.str());
}

// Makes each leading part in turn, "/a" and then "/a/b". Parts that exist make mkdir fail, which
// is ignored.
void MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
}

// A device not yet written reads as all ones, which the active-low outputs and modem lines take as
// off.
u8 Latch(Module& m, u8 dev, u32 port) {
  auto it = m.latch.find(dev);
  return it == m.latch.end() ? 0xFF : it->second[port];
}

// The cellular modules: the modem runs while its power line is on (the bit clear)
// and its reset (0xBF0F, 0xDF0F) or shutdown line (the others) is off.
bool Cellular(const Module& m) {
  switch (m.id) {
    case 0xBF0F: case 0xDF0F: case 0x6F0F: case 0x6E0F: case 0xEE0F: case 0xEF0F: case 0xAE0F: case 0xAF0F:
      return true;
    default: return false;
  }
}
// Both bits must be clear for the modem to run, so it is off while the latch is still unwritten.
bool ModemRuns(const Module& m, u8 lines) {
  if (m.id == 0xBF0F || m.id == 0xDF0F) return !(lines & 0x08) && !(lines & 0x04);
  return !(lines & 0x02) && !(lines & 0x08);
}

// Writes the outputs file if something was marked dirty and the resulting text differs from the
// last. An empty slot has no file.
void Publish(int slot) {
  Module& m = g_mod[slot];
  if (!m.dirty || m.id == 255) return;
  m.dirty = false;
  char text[512];
  // The outputs are active low: a latch of 0xFE at 0x42 port 0 gives outputs 0x000001. The casts
  // cut the inverted value, which is an int, back to eight bits before the shifts.
  const u32 q = static_cast<u8>(~Latch(m, 0x42, 0)) | static_cast<u8>(~Latch(m, 0x42, 1)) << 8 |
                static_cast<u8>(~Latch(m, 0x44, 0)) << 16;
  int n = std::snprintf(text, sizeof text,
                        "outputs=0x%06X\nwrite_protect=%d\ndac0=%u\ndac1=%u\ndac2=%u\ndac3=%u\nlines=0x%02X\n", q,
                        (Latch(m, 0x40, 1) >> 7) & 1, m.dac[0], m.dac[1], m.dac[2], m.dac[3],
                        Latch(m, m.type == 5 ? 0x72 : (m.type == 6 ? 0x70 : 0x4E), 0));
  if (slot == 0) {
    n += std::snprintf(text + n, sizeof text - n,
                       "fpga_out1=%u\nfpga_out2=%u\nfunc1=0x%02X\nfunc2=0x%02X\npwm1_on=%u\npwm1_period=%u\n"
                       "pwm2_on=%u\npwm2_period=%u\ncounters=%u\n",
                       g_fpga[0x40], g_fpga[0x80], g_fpga[0x41], g_fpga[0x81], g_fpga[0x44], g_fpga[0x48],
                       g_fpga[0x84], g_fpga[0x88], g_fpga[3]);
  }
  if (Cellular(m)) {
    n += std::snprintf(text + n, sizeof text - n, "modem=%s\nmodem_starts=%u\n",
                       ModemRuns(m, Latch(m, 0x4E, 0)) ? "on" : "off", m.modemStarts);
  }
  if (m.type == 13) {
    // The field-bus module: run flag, station, sizes and the outputs the master sees.
    const u32 qBytes = m.eeprom[6] ? std::min<u32>(m.eeprom[6], static_cast<u32>(m.fbOut.size())) : 1;
    n += std::snprintf(text + n, sizeof text - n, "fb_run=%u\nfb_station=%u\nfb_sizes=%u,%u,%u,%u\nfb_out=",
                       m.eeprom[0], m.eeprom[252], m.eeprom[4], m.eeprom[5], m.eeprom[6], m.eeprom[7]);
    // The bound keeps room for two digits, the closing newline and the terminator; a dump that
    // does not fit is cut short.
    for (u32 i = 0; i < qBytes && n + 3 < static_cast<int>(sizeof text); ++i)
      n += std::snprintf(text + n, sizeof text - n, "%02X", m.fbOut[i]);
    n += std::snprintf(text + n, sizeof text - n, "\n");
  }
  if (text == m.lastOut) return;
  m.lastOut = text;
  SimDevFile_Write(Path(slot, ".out"), {text, static_cast<size_t>(n)});
}

// Called at the stop, so a transfer that writes many bytes costs one file write.
void StoreEeprom(int slot) {
  Module& m = g_mod[slot];
  if (!m.eeDirty) return;
  m.eeDirty = false;
  SimDevFile_Write(Path(slot, ".eeprom"), {reinterpret_cast<const char*>(m.eeprom.data()), m.eeprom.size()});
}

// Derives the bus address from the table word. For type 0, 0x6100 ^ 0x600 is 0x6700; shifted right
// by 7 and masked with 14 it leaves 14, so the address is 0xAE.
u8 CalDevice(int type) {
  if (type < 0 || !kEe[type]) return 0;
  const bool x600 = type <= 3 || type == 7 || type == 16 || type == 17;
  const u32 loc = x600 ? (kEe[type] ^ 0x600u) : kEe[type];
  return static_cast<u8>(0xA0 + ((loc >> 7) & 14));
}

// Which device of a fitted module answers at an address.
Kind KindAt(int slot, u8 a) {
  const Module& m = g_mod[slot];
  const int t = m.type;
  if (m.id == 255) return kNone;
  const u8 exid = slot == 0 ? 0x4C : 0x4E;
  const u8 suf = slot == 0 ? 0x0E : 0x0F;
  const u8 hi = static_cast<u8>(m.id >> 8);
  // Some modules show the high byte of their id through an expander at the slot's address, others
  // answer at that byte as an address. Id 0xEE0F goes through the expander at 0x4E in slot 1, but
  // in slot 0, where the suffix differs, it answers at 0xEE.
  const bool viaExid = (m.id & 0xFF) == suf && hi != 0x70 && hi != 0x72 && !(slot == 0 && (hi == 0x50 || hi == 0x52));
  if (a == exid && viaExid) return kExp16;
  if (t < 0) return !viaExid && a == hi ? kPresence : kNone;  // a module this board does not know
  // Communication modules carry no calibration memory.
  const bool calMemory = t <= 4 || t == 7 || (t >= 16 && t <= 19);
  if (calMemory && a == CalDevice(t)) return kEeprom;
  if (t <= 4) {
    if (a == 0x40 || a == 0x42) return kExp16;
    if (a == 0x44) return kExp8;
  }
  if (t == 4) {
    if (a == 0x9C) return kAdc;
    if (a == 0x96 && !m.tmp275) return kLm92;
    if (a == 0x9E && m.tmp275) return kTmp275;
    if (a == 0x98 || a == 0x9A) return kDac;
  }
  // These devices sit at the address that is also the high byte of the id, so they must be tested
  // before the presence check at the end.
  if ((t == 16 && a == 0x50) || (t == 17 && a == 0x52)) return kMeter;
  if (t == 13 && a == (slot == 0 ? 0x1C : 0x1E)) return kFieldbus;
  if ((t == 5 && a == 0x72) || (t == 6 && a == 0x70)) return kExp8;
  if ((t == 18 || t == 19) && (a == 0x20 || a == 0x22)) return kOutDac;
  // The address comes from id bits 9 to 11: 0xAE0F answers at 0x0E and 0xAC0F at 0x0C.
  if ((t == 14 || t == 15) && a == static_cast<u8>(((m.id & 0x0E00) >> 1) >> 7 & 0xFE)) return kGeneric;
  if (!viaExid && a == hi) return kPresence;
  return kNone;
}

u16 Be16(const u8* b) { return static_cast<u16>(b[0] << 8 | b[1]); }

// The converter's count for the quantity on a channel at a converter setting.
i32 AdcValue(const Module& m, u32 ch, u32 setting) {
  // Text without a colon or with an unknown unit gives 0. For "ma:4" the count is 4 * 1600 * 8192
  // / 32783, rounded to 1599.
  const std::string& q = m.in.ch[ch];
  const size_t c = q.find(':');
  if (c == std::string::npos) return 0;
  const std::string unit = q.substr(0, c);
  const double v = std::strtod(q.c_str() + c + 1, nullptr);
  double y = 0;
  if (unit == "ma") y = v * 1600.0 * 8192.0 / 32783.0;
  else if (unit == "v") y = v * 3200.0 * 8192.0 / 39226.0;
  else if (unit == "mv") y = v * (setting == 12 ? 256.0 : 512.0) * 32768.0 / 31426.0;
  else if (unit == "ohm") {
    // The resistance is placed linearly between the Pt100 values at the two ends of the range, so
    // the lower end gives 0.
    const double rlo = tcgen::Pt100(-206.2), rhi = tcgen::Pt100(856.85);
    y = (v - rlo) / (rhi - rlo) * 16384.0 * 65536.0 / 30695.0;
  }
  return static_cast<i32>(std::lround(y));
}

// The same channel text on a 12-bit scale: "ma:4" gives 496, while "ma:40" would give about 4960
// and is held at 4095.
u32 LradcCounts(const Module& m, u32 ch) {
  const std::string& q = m.in.ch[ch];
  const size_t c = q.find(':');
  if (c == std::string::npos) return 0;
  const double v = std::strtod(q.c_str() + c + 1, nullptr);
  double counts = 0;
  if (q.compare(0, c, "ma") == 0) counts = v * 1600.0 * 16384.0 / 13213.0 / 16.0;
  else if (q.compare(0, c, "v") == 0) counts = v * 3200.0 * 16384.0 / 8771.0 / 16.0;
  const long n = std::lround(counts);
  return static_cast<u32>(n < 0 ? 0 : (n > 4095 ? 4095 : n));
}

// The field-bus module's memory (layout in platform/io_fieldbus.cpp): control
// bytes kept with the EEPROM, the process data apart in each direction.
constexpr u16 kFbData = 16, kFbDataEnd = 252;
constexpr u8 kFbWord[2] = {0x05, 0x01};  // the module word: firmware 1.05

u8 FieldbusRead(const Module& m, u16 a) {
  // The ready value needs both the run byte at address 0 set to 1 and a master online.
  if (a == 1) return (m.eeprom[0] == 1 && m.in.fbOnline) ? 0xE0 : 0x00;
  if (a == 2 || a == 3) return kFbWord[a - 2];
  if (a == 253) return m.in.fbOnline ? 0 : 1;  // diagnostic: no master
  // Reads here return the master's bytes, not what the driver wrote to the same addresses; those
  // go to fbOut.
  if (a >= kFbData && a < kFbDataEnd) return m.in.fbIn[a - kFbData];
  return a < m.eeprom.size() ? m.eeprom[a] : 0xFF;
}

void FieldbusWrite(Module& m, u16 a, u8 b) {
  // The driver writes its outputs on every pass: the outputs file is made again
  // only when a byte changed.
  if (a >= kFbData && a < kFbDataEnd) {
    if (m.fbOut[a - kFbData] != b) m.dirty = true;
    m.fbOut[a - kFbData] = b;
  } else if (a < m.eeprom.size()) {
    if (m.eeprom[a] != b) m.dirty = true;
    m.eeprom[a] = b;
    m.eeDirty = true;
  }
}

// Marks the module dirty only on a change, so repeating a value does not cause a new outputs file.
void SetDac(Module& m, u32 ch, u16 v) {
  if (m.dac[ch] != v) m.dirty = true;
  m.dac[ch] = v;
}

u8 ReadByte(int slot, Kind k, u32 idx) {
  Module& m = g_mod[slot];
  // Inputs are looked at when a read begins; writes never need them.
  if (idx == 0 && k != kEeprom && k != kGeneric && k != kDac && k != kOutDac) LoadInputs(slot, false);
  switch (k) {
    case kExp16:
    case kExp8: {
      const u8 a = g_t.addr;
      // On the slot's own identification expander the odd bytes are the second port, which carries
      // the high byte of the id.
      if ((a == 0x4C || a == 0x4E) && a == (slot == 0 ? 0x4C : 0x4E) && idx % 2 == 1) return static_cast<u8>(m.id >> 8);
      if (a == 0x4C) return static_cast<u8>(0xF0 | (m.in.pins & 0x0F));
      if (a == 0x4E || a == 0x70 || a == 0x72) {
        // The carrier-detect line reads 0 while a carrier is present (din bit 0).
        const u8 dcd = a == 0x70 ? 0x04 : (a == 0x4E ? 0x20 : 0);
        const u8 v = Latch(m, a, 0);
        return static_cast<u8>((v & ~dcd) | ((m.in.din & 1) ? 0 : dcd));
      }
      if (a == 0x40) {
        if (idx % 2 == 0) return static_cast<u8>(m.in.pins);
        // Bit 7 repeats the write-protect latch, bit 1 shows the supply and the others read 1.
        // With protection on, the byte is 0xFF with supply and 0xFD without.
        return static_cast<u8>((Latch(m, a, 1) & 0x80) | 0x7D | (m.in.supply ? 0x02 : 0));
      }
      // For this type the expander carries input pins 12 to 19 instead of outputs.
      if (a == 0x44 && m.type == 3) return static_cast<u8>(m.in.pins >> 12);
      return Latch(m, a, idx % 2);
    }
    // The cast wraps the address from 255 to 0.
    case kEeprom: return m.eeprom[static_cast<u8>(m.eePtr + idx)];
    case kAdc: {
      const u32 ch = (m.adcCfg & 0x20) ? 1 : 0;
      const u16 v = static_cast<u16>(AdcValue(m, ch, m.adcCfg & 0x0F));
      // The count goes out high byte first, followed by a zero byte.
      const u8 b[3] = {static_cast<u8>(v >> 8), static_cast<u8>(v), 0x00};
      return idx < 3 ? b[idx] : 0;
    }
    case kLm92:
    case kTmp275: {
      // 25 degrees are 400 sixteenths. Shifted by 3 for kLm92 that is 0x0C80, and by 4 for kTmp275
      // 0x1900; the high byte is sent first.
      const i32 sixteenths = static_cast<i32>(std::lround(m.in.junction * 16));
      const u16 raw = static_cast<u16>(sixteenths << (k == kLm92 ? 3 : 4));
      return idx == 0 ? static_cast<u8>(raw >> 8) : static_cast<u8>(raw);
    }
    case kMeter: {
      const u8 r = m.meterReg;
      // Sends the n bytes of a value high byte first, and 0 after them.
      auto be = [&](u32 v, u32 n) -> u8 { return idx < n ? static_cast<u8>(v >> (8 * (n - 1 - idx))) : 0; };
      if (r >= 10 && r <= 12) return be(static_cast<u32>(std::lround(m.in.amps[r - 10] / 3.077192e-06)), 4);
      if (r >= 13 && r <= 15) return be(static_cast<u32>(std::lround(m.in.volts[r - 13] / 0.000419504)), 4);
      // 50 Hz is 800 steps of 0.0625, sent as 00 03 20.
      if (r == 0x10) return be(static_cast<u32>(std::lround(m.in.hz / 0.0625)) & 0xFFF, 3);
      if (r >= 1 && r <= 3) return idx < 2 ? be(static_cast<u16>(m.in.energy[r - 1]), 2) : 0;
      if (r >= 5 && r <= 7) return idx < 2 ? be(static_cast<u16>(m.in.reactive[r - 5]), 2) : 0;
      if (r == 0x21) return be(static_cast<u32>(std::lround(m.in.vpeak)), 2);
      if (r == 0x22) return be(static_cast<u32>(std::lround(m.in.apeak)), 2);
      if (r == 0x19) return be(m.in.din, 4);
      return 0;
    }
    case kGeneric: return m.gen[static_cast<u8>(m.genPtr + idx)];
    case kFieldbus: return FieldbusRead(m, static_cast<u16>(m.fbPtr + idx));
    default: return 0xFF;
  }
}

void WriteByte(int slot, Kind k, u32 idx, u8 b) {
  Module& m = g_mod[slot];
  if (idx < g_t.w.size()) g_t.w[idx] = b;
  switch (k) {
    case kExp16:
    case kExp8:
      // Only the first two bytes of a transfer reach the latches, one for each port.
      if (idx < 2) {
        // Must be taken before the latch changes, or the start of the modem could not be told from
        // its running on.
        const bool wasRunning = Cellular(m) && ModemRuns(m, Latch(m, 0x4E, 0));
        // The outputs file changes only with a latch (a new device's latch reads
        // 0 on its other port, no longer 0xFF).
        const auto [it, added] = m.latch.try_emplace(g_t.addr);
        auto& l = it->second;
        if (added || l[idx] != b) m.dirty = true;
        l[idx] = b;
        // A power-up or the end of a reset starts the modem afresh.
        if (Cellular(m) && g_t.addr == 0x4E && idx == 0 && !wasRunning && ModemRuns(m, b)) ++m.modemStarts;
      }
      break;
    case kEeprom:
      if (idx == 0) {
        m.eePtr = b;
      } else {
        // For these types, bit 7 of the latch at 0x40 port 1 blocks data writes. An unwritten
        // latch reads 0xFF, so the memory is protected until the driver clears that bit.
        const bool protectedNow = m.type <= 4 && (Latch(m, 0x40, 1) & 0x80);
        if (!protectedNow) {
          m.eeprom[static_cast<u8>(m.eePtr + idx - 1)] = b;
          m.eeDirty = true;
        }
      }
      break;
    case kAdc: m.adcCfg = b; break;
    case kLm92:
    case kTmp275: break;
    case kDac:
      // Twelve bits in two bytes: 0A BC sets 0xABC, and the top four bits are dropped.
      if (idx == 1) SetDac(m, g_t.addr == 0x98 ? 0 : 1, static_cast<u16>((g_t.w[0] << 8 | b) & 0xFFF));
      break;
    case kOutDac:
      if (idx == 2) {
        // Bit 0 of the first byte picks one of the two channels at this address. The value is
        // left-aligned in the next two, so AB C0 sets 0xABC.
        const u32 ch = (g_t.addr == 0x20 ? 0 : 2) + (g_t.w[0] & 1);
        SetDac(m, ch, static_cast<u16>((g_t.w[1] << 4) | (b >> 4)));
      }
      break;
    case kMeter:
      // Byte 1 selects the register that later reads return. With byte 3 both halves of a data
      // word are in w, since this byte was stored at the top of the function.
      if (idx == 1) {
        m.meterReg = b;
        if (b == 26) m.meterCmd = 26;
      } else if (idx == 3) {
        m.meterRegs[g_t.w[1]] = Be16(&g_t.w[2]);
      }
      break;
    case kGeneric:
      // The first byte sets the pointer and the rest are data from there on, wrapping at 256.
      if (idx == 0) m.genPtr = b;
      else m.gen[static_cast<u8>(m.genPtr + idx - 1)] = b;
      break;
    case kFieldbus:
      // Two address bytes, high first, then data.
      if (idx == 0) m.fbPtr = static_cast<u16>(b << 8);
      else if (idx == 1) m.fbPtr = static_cast<u16>(m.fbPtr | b);
      else FieldbusWrite(m, static_cast<u16>(m.fbPtr + idx - 2), b);
      break;
    default: break;
  }
}

}  // namespace

void SimIoMod_Reset() {
  g_busBytes = 0;
  g_fpga.fill(0);
  g_fpgaWrites = 0;
  g_t = Txn{};
  for (int slot = 0; slot < 2; ++slot) {
    Module& m = g_mod[slot];
    // This also sets dirty, so the Publish at the end of the loop writes a first outputs file for
    // a fitted module.
    m = Module{};
    const std::string key = "io_slot" + std::to_string(slot);
    const long id = Sim_ConfigInt(key.c_str(), 255);
    m.id = static_cast<u16>(id);
    for (int t = 0; t < 28 && m.type < 0; ++t)
      if (kIds[t] == m.id) m.type = t;
    if (slot == 1 && m.id == 0xAE0F) m.type = 14;
    m.tmp275 = Sim_Config((key + "_sensor").c_str(), "lm92") == "tmp275";
    m.eeprom.fill(m.type == 13 ? 0 : 0xFF);  // a new field-bus module: stopped, no station
    if (m.id == 255) continue;
    MakeDirs(Root_Path("/sim/io"));
    std::string kept;
    // A stored memory wins over the configured calibration file, which is used only while there is
    // none. Its 66 bytes cover the start of the memory; the rest keeps the fill value.
    if (SimDevFile_Read(Path(slot, ".eeprom"), &kept, m.eeprom.size())) {
      std::memcpy(m.eeprom.data(), kept.data(), kept.size());
    } else {
      const std::string cal = Sim_Config((key + "_cal").c_str(), "none");
      if (cal != "none") {
        std::ifstream f(cal, std::ios::binary);
        f.read(reinterpret_cast<char*>(m.eeprom.data()), 66);
      }
    }
    // A generic module answers with its header at the base.
    if (m.type == 14 || m.type == 15) {
      // Hex digit pairs, one per byte from address 0; a lone last digit is ignored.
      const std::string hdr = Sim_Config((key + "_header").c_str(), "");
      for (size_t i = 0; i + 1 < hdr.size() && i / 2 < m.gen.size(); i += 2)
        m.gen[i / 2] = static_cast<u8>(std::strtoul(hdr.substr(i, 2).c_str(), nullptr, 16));
    }
    LoadInputs(slot, true);
    Publish(slot);
  }
}

// Forces a parse of both inputs files without waiting for the watch or the 50 ms interval.
void SimIoMod_Reload() {
  for (int slot = 0; slot < 2; ++slot) LoadInputs(slot, true);
}

// Bit 0 of the address is the direction and the rest names the device; slot 0 wins if both slots
// would answer. A start without a stop before it is allowed: changes of the earlier transfer stay
// marked on their module until a stop there.
bool SimIoMod_Start(u8 address) {
  g_t = Txn{};
  for (int slot = 0; slot < 2; ++slot) {
    const Kind k = KindAt(slot, address & 0xFE);
    if (k == kNone) continue;
    g_t.slot = slot;
    g_t.kind = k;
    g_t.addr = address & 0xFE;
    g_t.read = address & 1;
    ++g_busBytes;
    return true;
  }
  return false;
}

bool SimIoMod_Write(u8 b) {
  if (g_t.slot < 0) return false;
  ++g_busBytes;
  WriteByte(g_t.slot, g_t.kind, g_t.idx++, b);
  return true;
}

u8 SimIoMod_Read() {
  // With no device answering, the bus reads as all ones.
  if (g_t.slot < 0) return 0xFF;
  ++g_busBytes;
  return ReadByte(g_t.slot, g_t.kind, g_t.idx++);
}

// Stores what the transfer changed, then closes it, so bytes after a stop reach no device.
void SimIoMod_Stop() {
  if (g_t.slot >= 0) {
    Module& m = g_mod[g_t.slot];
    StoreEeprom(g_t.slot);
    if (m.dirty) Publish(g_t.slot);
  }
  g_t = Txn{};
}

u32 SimIoMod_BusBytes() { return g_busBytes; }

void SimIoMod_SetMemory(int slot, const u8* data, u32 n) {
  if (slot < 0 || slot > 1) return;
  // Bytes beyond the 256 of the memory are dropped, and a shorter block leaves the rest as it was.
  for (u32 i = 0; i < n && i < g_mod[slot].gen.size(); ++i) g_mod[slot].gen[i] = data[i];
}

u32 SimIoMod_Lradc(u32 bank3) {
  Module& m = g_mod[0];
  if (m.type < 0) return 0;
  LoadInputs(0, false);
  // Bit 5 is the low bit of the channel number and bit 4 the high one: 0x20 selects channel 1 and
  // 0x10 channel 2.
  u32 ch = ((bank3 >> 5) & 1) | (((bank3 >> 4) & 1) << 1);
  if (m.type == 7 && !(Latch(m, 0x4C, 1) & 0x02)) ch = 4;  // the fifth channel's select is active low
  return LradcCounts(m, ch);
}

u32 SimIoFpga_Read(u16 reg) {
  Module& m = g_mod[0];
  // Only the high-speed inputs and the counts come from the inputs file, so only
  // they look at it (the driver reads several registers a byte at a time each pass).
  if (reg == 203) {
    LoadInputs(0, false);
    return (m.in.pins >> 8) & 0x0F;
  }
  if (reg >= 0xC0 && reg < 0x140) {
    // Four blocks of 0x20 registers start at 0xC0. Register 0x118 is block 2, offset 0x18, and
    // returns pulses[2].
    const u32 i = (reg - 0xC0) / 0x20, r = (reg - 0xC0) % 0x20;
    if (r == 0x18) {
      LoadInputs(0, false);
      return m.in.pulses[i];
    }
    if (r == 0x0A) return 0;
  }
  return reg < g_fpga.size() ? g_fpga[reg] : 0;
}

void SimIoFpga_Write(u16 reg, u32 value, u32) {
  ++g_fpgaWrites;
  if (reg >= g_fpga.size()) return;
  // The counters' presets are written on every pass, mostly unchanged.
  if (g_fpga[reg] != value) g_mod[0].dirty = true;
  g_fpga[reg] = value;
  // Register writes do not pass through SimIoMod_Stop, so the outputs file is brought up to date
  // here; Publish returns at once if nothing is dirty.
  Publish(0);
}

u32 SimIoFpga_Writes() { return g_fpgaWrites; }
// Gives the value last written, without the inputs that SimIoFpga_Read puts in for some registers.
u32 SimIoFpga_Reg(u16 reg) { return reg < g_fpga.size() ? g_fpga[reg] : 0; }
