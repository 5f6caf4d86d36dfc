// The board FPGA: a slave-SPI configuration port (chip select 1 of SSP1) with a
// flash that keeps its configuration over power cycles, and the register port
// (chip select 2) of the configured design.

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "platform/rootpath.h"
#include "sim/devfiles.h"
#include "sim/iomod.h"
#include "sim/sim.h"

namespace {

constexpr u32 kFrames = 64, kFrameBytes = 64;

// The state shared by both ports. Flash contents and flashDone outlast a reset through the flash
// file; the rest is set afresh by SimFpga_Reset.
struct Fpga {
  u32 jtag = 0x809409C2;
  std::array<std::array<u8, kFrameBytes>, kFrames> flash{};
  bool flashDone = false;
  bool configured = false;
  bool enabled = false;
  // Status reads still to be answered as busy after an erase.
  u32 busyPolls = 0;
  // The next flash frame to read or write. It may run past the last frame, so each use checks it
  // against kFrames.
  u32 address = 0;
  int selected = 0;  // 0 none, 1 configuration port, 2 register port
  u32 transactions = 0;
  std::vector<u8> frame;  // bytes of the open transaction
} g;

std::string FlashPath() { return Root_Path("/sim/fpga.flash"); }

// Starts from the erased state and replaces it only if the file has exactly 4097 bytes: 64 frames
// of 64 bytes and one done byte. A missing or odd-sized file therefore leaves an erased,
// unconfigured flash.
void LoadFlash() {
  g.flashDone = false;
  for (auto& f : g.flash) f.fill(0xFF);
  std::string raw;
  if (!SimDevFile_Read(FlashPath(), &raw, kFrames * kFrameBytes + 1) || raw.size() != kFrames * kFrameBytes + 1) return;
  for (u32 k = 0; k < kFrames; ++k)
    for (u32 i = 0; i < kFrameBytes; ++i) g.flash[k][i] = static_cast<u8>(raw[k * kFrameBytes + i]);
  g.flashDone = raw.back() == 1;
}

void StoreFlash() {
  std::string raw(kFrames * kFrameBytes + 1, '\0');
  for (u32 k = 0; k < kFrames; ++k)
    for (u32 i = 0; i < kFrameBytes; ++i) raw[k * kFrameBytes + i] = static_cast<char>(g.flash[k][i]);
  raw.back() = g.flashDone ? 1 : 0;
  SimDevFile_Write(FlashPath(), raw);
}

// Reading the status has a side effect: each busy answer uses up one poll. After an erase, two
// reads show bit 0 set and the third shows it clear.
u8 Status() {
  u8 s = 0;
  if (g.busyPolls) {
    s |= 0x01;
    --g.busyPolls;
  }
  if (g.configured) s |= 0x02;
  if (g.enabled) s |= 0x04;
  return s;
}

// Gives one byte of a register, low byte first. Registers 2 and 5 return the version and mode that
// DesignFrame puts at the start of frame 0; a part without a configuration reads as 0.
u8 RegisterValue(u16 reg, u32 byte) {
  if (!g.configured) return 0;
  switch (reg) {
    case 1: return byte == 0 ? 1 : 0;
    case 2: return byte == 0 ? g.flash[0][0] : 0;
    case 5: return byte == 0 ? g.flash[0][1] : 0;
    default: return static_cast<u8>(SimIoFpga_Read(reg) >> (8 * (byte & 3)));
  }
}

// A register write of the configured design (direction 2) ends with the select.
void RegisterEnd() {
  // Four header bytes and at least one data byte are needed. The frame 02 02 00 40 34 12 writes
  // 0x1234 to register 0x40 with a count of 2; counts above 4 are cut to 4.
  if (!g.configured || g.frame.size() < 5 || g.frame[0] != 2) return;
  const u32 count = std::min<u32>(g.frame[1], 4);
  u32 v = 0;
  for (u32 i = 0; i < count && 4 + i < g.frame.size(); ++i) v |= static_cast<u32>(g.frame[4 + i]) << (8 * i);
  SimIoFpga_Write(static_cast<u16>(g.frame[2] << 8 | g.frame[3]), v, count);
}

// The configuration port's answer to the byte at position pos of a transaction.
u8 ConfigAnswer(u32 pos) {
  // The command and three more bytes are clocked in first, so answers start at position 4. The
  // identification goes out low byte first, beginning with 0xC2 for the default.
  if (pos < 4 || g.frame.empty()) return 0xFF;
  const u32 i = pos - 4;
  switch (g.frame[0]) {
    case 0x98: return i < 4 ? static_cast<u8>(g.jtag >> (8 * i)) : 0xFF;
    case 0x3C: return i == 0 ? Status() : 0;
    case 0x73: return (g.address < kFrames && i < kFrameBytes) ? g.flash[g.address][i] : 0xFF;
    default: return 0xFF;
  }
}

// Commands act when the select is released, because only then are all bytes of a frame present.
void ConfigEnd() {
  if (g.frame.empty()) return;
  switch (g.frame[0]) {
    case 0x74:
      g.enabled = true;
      g.configured = false;
      break;
    // This erases the copy in memory; the file keeps the old contents until command 0x26 stores
    // them.
    case 0x0E:
      if (!g.enabled) break;
      for (auto& f : g.flash) f.fill(0xFF);
      g.flashDone = false;
      g.busyPolls = 2;
      break;
    case 0x46: g.address = 0; break;
    case 0x70:
      if (g.enabled && g.address < kFrames) {
        for (u32 i = 0; i < kFrameBytes && 4 + i < g.frame.size(); ++i) g.flash[g.address][i] = g.frame[4 + i];
      }
      // The address advances even when the write was refused, as it does after a read.
      ++g.address;
      break;
    case 0x73: ++g.address; break;
    case 0x5E:
      if (g.enabled) g.flashDone = true;
      break;
    case 0x26:
      // Without a preceding enable (0x74) nothing is refreshed or stored. Otherwise the part comes
      // back configured only if the done flag was set.
      if (!g.enabled) break;
      g.enabled = false;
      g.configured = g.flashDone;  // refresh from flash
      StoreFlash();
      break;
    default: break;
  }
}

// Seven bits a byte, low group first, with the top bit meaning that more follow: 24 becomes 18 and
// 300 becomes AC 02 in hex.
void VarLen(std::vector<u8>& out, u32 n) {
  do {
    u8 b = n & 0x7F;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
}

}  // namespace

void SimFpga_Reset() {
  g.jtag = static_cast<u32>(Sim_ConfigInt("fpga_jtag", 0x809409C2));
  // The flash must be loaded before the next line, which takes the configured state from its done
  // flag.
  LoadFlash();
  g.configured = g.flashDone;  // self-configuration from flash at power-up
  g.enabled = false;
  g.busyPolls = 0;
  g.address = 0;
  g.selected = 0;
  g.frame.clear();
  g.transactions = 0;
}

bool SimFpga_Configured() { return g.configured; }
u32 SimFpga_Transactions() { return g.transactions; }

void SimFpga_Select(int port, bool active) {
  if (active) {
    g.selected = port;
    g.frame.clear();
    return;
  }
  // Releasing a port that is not the selected one does nothing, so an open transaction on the
  // other port goes on.
  if (g.selected != port) return;
  if (port == 1) {
    if (!g.frame.empty()) ++g.transactions;
    ConfigEnd();
  } else {
    RegisterEnd();
  }
  g.selected = 0;
  g.frame.clear();
}

u8 SimFpga_Exchange(u8 mosi) {
  if (g.selected == 0) return 0xFF;
  const u32 pos = static_cast<u32>(g.frame.size());
  // The byte is stored before the answer is formed, since both ports look up the command in
  // frame[0].
  g.frame.push_back(mosi);
  if (g.selected == 1) return ConfigAnswer(pos);
  // Register frame: direction, count, address high, address low, data.
  if (pos < 4 || g.frame[0] != 1) return 0;
  const u16 reg = static_cast<u16>(g.frame[2] << 8 | g.frame[3]);
  return RegisterValue(reg, pos - 4);
}

// Frame k of the design with the given version and mode, as the flash holds it.
std::array<u8, kFrameBytes> DesignFrame(u32 k, u8 version, u8 mode) {
  std::array<u8, kFrameBytes> f{};
  // The last 24 bytes of a frame are 0xFF, which gives the image compression a run in each frame.
  for (u32 i = 0; i < kFrameBytes; ++i) f[i] = i >= 40 ? 0xFF : static_cast<u8>((k * 7 + i * 13) & 0xFF);
  if (k == 0) {
    f[0] = version;
    f[1] = mode;
  }
  return f;
}

// Changes the flash only. The running design stays as it is until SimFpga_Reset or command 0x26
// loads from flash.
void SimFpga_ProgramFlash(u8 version, u8 mode) {
  for (u32 k = 0; k < kFrames; ++k) g.flash[k] = DesignFrame(k, version, mode);
  g.flashDone = true;
  StoreFlash();
}

std::vector<u8> SimFpga_MakeImage(u8 version, u8 mode) {
  char head[256];
  const int n = std::snprintf(head, sizeof head,
                              "Board FPGA configuration\r\nDevice: XP2\r\nVersion: %03u\r\nFrames: %u\r\n"
                              "Frame bits: %u\r\nCompression: 1\r\nEnd of header\r\n",
                              version, kFrames, kFrameBytes * 8);
  std::vector<u8> out(head, head + n);
  out.push_back(1);  // frames are compressed
  for (u32 k = 0; k < kFrames; ++k) {
    const std::array<u8, kFrameBytes> f = DesignFrame(k, version, mode);
    out.push_back(1);  // runs of 0xFF are compressed
    for (u32 i = 0; i < kFrameBytes;) {
      if (f[i] != 0xFF) {
        out.push_back(f[i++]);
        continue;
      }
      u32 run = 0;
      while (i < kFrameBytes && f[i] == 0xFF) {
        ++run;
        ++i;
      }
      // A run is the byte 0xFF and its length, so even a single 0xFF takes this form. The 24 bytes
      // at the end of a frame become FF 18, and runs do not cross frames.
      out.push_back(0xFF);
      VarLen(out, run);
    }
  }
  return out;
}
