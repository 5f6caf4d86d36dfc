// Models of the SoC blocks the board drivers program: register memory with the
// SET/CLR/TOG aliases, and the behaviour the drivers wait for.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <unordered_map>

#include "platform/fpga.h"
#include "platform/imx28.h"
#include "platform/regio.h"
#include "platform/rootpath.h"
#include "sim/canbus.h"
#include "sim/devfiles.h"
#include "sim/iomod.h"
#include "sim/pxp.h"
#include "sim/serial.h"
#include "sim/sim.h"

using namespace imx;

namespace {

constexpr size_t kBlocks = static_cast<size_t>(RegBlock::Count);
// A block's registers: those on the 16-byte steps of its first 8 KB in an array
// (the drivers' SPI and I2C polls touch them thousands of times a second), any
// other offset in a map. A register never written reads 0.
constexpr u32 kFlatEnd = 0x2000;
struct Block {
  std::array<u32, kFlatEnd / 16> flat{};
  std::unordered_map<u32, u32> rest;
};
std::array<Block, kBlocks> g_regs;

struct Config {
  bool ssp1Dead = false;
  bool i2cDead = false;
  u32 batteryMv = 3300;
  u32 supply = 450;
} g_cfg;

// SSP receive FIFOs.
std::deque<u8> g_rx[2];
// I2C read FIFO (bytes taken four at a time from the data register).
std::deque<u8> g_i2cRx;
bool g_i2cInTransfer = false;
bool g_persistentLoaded = false;

bool Flat(u32 off) { return off < kFlatEnd && (off & 0xF) == 0; }
[[gnu::noinline]] u32& RestReg(Block& k, u32 off) { return k.rest[off]; }
[[gnu::noinline]] u32 RestGet(const Block& k, u32 off) {
  auto it = k.rest.find(off);
  return it == k.rest.end() ? 0 : it->second;
}
u32& Reg(RegBlock b, u32 off) {
  Block& k = g_regs[static_cast<size_t>(b)];
  return Flat(off) ? k.flat[off / 16] : RestReg(k, off);
}
u32 Get(RegBlock b, u32 off) {
  const Block& k = g_regs[static_cast<size_t>(b)];
  return Flat(off) ? k.flat[off / 16] : RestGet(k, off);
}

// Persistent registers of the clock block survive a power cycle (a file here).
std::string PersistentPath() { return Root_Path("/sim/persistent.bin"); }
[[gnu::noinline]] void LoadPersistent() {
  g_persistentLoaded = true;
  std::string raw;
  if (!SimDevFile_Read(PersistentPath(), &raw, 24) || raw.size() != 24) return;
  for (u32 n = 0; n < 6; ++n) Reg(RegBlock::Rtc, RtcPersistent(n)) = LE_Get32(raw.data() + 4 * n);
}
[[gnu::noinline]] void StorePersistent() {
  u8 raw[24];
  for (u32 n = 0; n < 6; ++n) LE_Put32(raw + 4 * n, Get(RegBlock::Rtc, RtcPersistent(n)));
  SimDevFile_Write(PersistentPath(), {reinterpret_cast<const char*>(raw), sizeof raw});
}

// --- the beeper on GPIO bank 0 bit 21 ----------------------------------------
// Each beep is logged with its length when it ends: "<ROOT>/sim/beeper.log" gets
// "beep at T ms for L ms" (free-running clock, from the controller's start).
constexpr u32 kBuzzerBit = 1u << 21;
u32 g_beepStart = 0;  // free-running ticks (100 us) when the buzzer went on

void BuzzerChanged(bool on) {
  const u32 now = FPGA_GetFrt();
  if (on) {
    g_beepStart = now;
    return;
  }
  char line[80];
  const int n = std::snprintf(line, sizeof line, "beep at %u ms for %u ms\n", g_beepStart / 10,
                              (now - g_beepStart + 5) / 10);
  const int fd = ::open(Root_Path("/sim/beeper.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t w = ::write(fd, line, static_cast<size_t>(n));
  ::close(fd);
}

// --- pin control: chip selects and the key shift register -------------------
[[gnu::noinline]] void PinsChanged(u32 bank, u32 before, u32 after) {
  const u32 diff = before ^ after;
  if (!diff) return;
  if (bank == 0 && (diff & kBuzzerBit)) BuzzerChanged((after & kBuzzerBit) != 0);
  if (bank == 2) {
    if (diff & (1u << 15)) SimFpga_Select(1, !(after & (1u << 15)));
    if (diff & (1u << 5)) SimFpga_Select(2, !(after & (1u << 5)));
    if (diff & (1u << 19)) SimKeys_Latch(1, !(after & (1u << 19)));
    if (diff & (1u << 21)) SimKeys_Latch(2, !(after & (1u << 21)));
    if ((diff & (1u << 16)) && (after & (1u << 16))) SimKeys_Clock((after >> 17) & 1);
  } else if (bank == 4 && (diff & (1u << 5))) {
    SimKeys_Latch(0, (after >> 5) & 1);
  }
}

[[gnu::noinline]] u32 PinRead(u32 off) {
  if (off == Din(2)) {
    const u32 v = Get(RegBlock::Pinctrl, Dout(2)) & ~(1u << 18);
    return v | (SimKeys_DataIn() ? 1u << 18 : 0);
  }
  return Get(RegBlock::Pinctrl, off);
}

// --- SSP: one byte each time the data transfer bit is set ------------------
[[gnu::noinline]] void SspCtrl0(RegBlock b, u32 before, u32 after) {
  const int idx = b == RegBlock::Ssp1 ? 0 : 1;
  if ((after & SSP_SFTRST) && !(before & SSP_SFTRST)) Reg(b, SSP_CTRL0) |= SSP_CLKGATE;
  if (idx == 0 && g_cfg.ssp1Dead) {
    Reg(b, SSP_CTRL0) &= ~SSP_RUN;  // a block that never runs
    return;
  }
  if ((after & SSP_DATA_XFER) && !(before & SSP_DATA_XFER) && (after & SSP_RUN)) {
    const u8 mosi = static_cast<u8>(Get(b, SSP_DATA));
    const u8 miso = idx == 0 ? SimFpga_Exchange(mosi) : 0xFF;
    if (after & SSP_READ) g_rx[idx].push_back(miso);
    Reg(b, SSP_CTRL0) &= ~SSP_RUN;
  }
}

[[gnu::noinline]] u32 SspRead(RegBlock b, u32 off) {
  const int idx = b == RegBlock::Ssp1 ? 0 : 1;
  if (off == SSP_VERSION) return 0x04010000;
  if (off == SSP_STATUS) return g_rx[idx].empty() ? SSP_STATUS_FIFO_EMPTY : 0;
  if (off == SSP_DATA && !g_rx[idx].empty()) {
    const u8 v = g_rx[idx].front();
    g_rx[idx].pop_front();
    return v;
  }
  return Get(b, off);
}

// --- I2C0: one command each time RUN is set -----------------------------------
[[gnu::noinline]] void I2cRun() {
  u32& ctrl0 = Reg(RegBlock::I2c0, I2C_CTRL0);
  if (g_cfg.i2cDead) {
    ctrl0 &= ~I2C_RUN;
    return;  // no completion ever: the driver's polls run out
  }
  const u32 count = ctrl0 & I2C_XFER_COUNT_MASK;
  bool nak = false;
  if (ctrl0 & I2C_DIRECTION_TX) {
    u32 data = Get(RegBlock::I2c0, I2C_DATA);
    for (u32 i = 0; i < count && i < 4 && !nak; ++i, data >>= 8) {
      const u8 b = static_cast<u8>(data);
      if (i == 0 && (ctrl0 & I2C_PRE_SEND_START)) {
        nak = !SimI2c_Start(b);
        g_i2cInTransfer = !nak;
      } else {
        nak = !SimI2c_WriteByte(b);
      }
    }
  } else {
    for (u32 i = 0; i < count; ++i) g_i2cRx.push_back(SimI2c_ReadByte());
  }
  if (nak || (ctrl0 & I2C_POST_SEND_STOP)) {
    SimI2c_Stop();
    g_i2cInTransfer = false;
  }
  if (nak) {
    Reg(RegBlock::I2c0, I2C_STAT) |= I2C_STAT_GOT_A_NAK;
    Reg(RegBlock::I2c0, I2C_CTRL1) |= I2C_NO_SLAVE_ACK;
  }
  Reg(RegBlock::I2c0, I2C_CTRL1) |= I2C_DATA_ENGINE_CMPLT;
  ctrl0 &= ~I2C_RUN;
}

[[gnu::noinline]] u32 I2cRead(u32 off) {
  if (off == I2C_VERSION) return 0x01020000;
  if (off == I2C_DATA) {
    u32 v = 0;
    for (u32 k = 0; k < 4 && !g_i2cRx.empty(); ++k) {
      v |= static_cast<u32>(g_i2cRx.front()) << (8 * k);
      g_i2cRx.pop_front();
    }
    return v;
  }
  if (off == I2C_STAT) return Get(RegBlock::I2c0, off) & ~I2C_STAT_BUS_BUSY;
  return Get(RegBlock::I2c0, off);
}

}  // namespace

void Sim_ResetModels() {
  for (Block& k : g_regs) {
    k.flat.fill(0);
    k.rest.clear();
  }
  g_rx[0].clear();
  g_rx[1].clear();
  g_i2cRx.clear();
  g_i2cInTransfer = false;
  g_persistentLoaded = false;
  g_cfg.ssp1Dead = Sim_ConfigInt("ssp1_dead", 0) != 0;
  g_cfg.i2cDead = Sim_ConfigInt("i2c_dead", 0) != 0;
  g_cfg.batteryMv = static_cast<u32>(Sim_ConfigInt("battery_mv", 3300));
  g_cfg.supply = static_cast<u32>(Sim_ConfigInt("supply", 450));
  // Pins come out of reset high (selects inactive, latches released).
  Reg(RegBlock::Pinctrl, Dout(2)) = (1u << 15) | (1u << 5) | (1u << 19) | (1u << 21) | (1u << 11) | (1u << 13);
  SimFpga_Reset();
  SimI2c_Reset();
  SimKeys_Reset();
  SimWdt_Reset();
  SimIoMod_Reset();
  SimPxp_Reset();
}

namespace {

[[gnu::noinline]] u32 ReadAny(RegBlock b, u32 offset) {
  switch (b) {
    case RegBlock::Pinctrl: return PinRead(offset);
    case RegBlock::Ssp1:
    case RegBlock::Ssp2: return SspRead(b, offset);
    case RegBlock::I2c0: return I2cRead(offset);
    case RegBlock::Clkctrl: return Get(b, offset) & ~CLK_BUSY;
    case RegBlock::Rtc:
      if (!g_persistentLoaded) LoadPersistent();
      return Get(b, offset);
    case RegBlock::Power:
      if (offset == POWER_STS || offset == 0x110) return g_cfg.supply & 0x3FF;
      return Get(b, offset);
    case RegBlock::Lradc:
      // Channel 7 carries the battery voltage in millivolts.
      if (offset == Lradc_Ch(7)) return g_cfg.batteryMv & LRADC_VALUE_MASK;
      if (offset == Lradc_Ch(0)) return SimIoMod_Lradc(Get(RegBlock::Pinctrl, Dout(3)));
      if (offset == 0x000) return Get(b, offset) & ~0xFFu;  // conversions end at once
      return Get(b, offset);
    case RegBlock::Uart:
      // Status of the UART behind "/dev/ttySP0": the pty takes every byte at
      // once, so its transmit FIFO always reads empty (bit 27).
      if (offset == 0xA070) return Get(b, offset) | (1u << 27);
      return Get(b, offset);
    default: return Get(b, offset);
  }
}

// The SPI driver's polls of the control register are a plain load.
[[gnu::always_inline]] inline u32 ReadFast(u8 block, u32 offset) {
  const RegBlock b = static_cast<RegBlock>(block);
  if ((b == RegBlock::Ssp1 || b == RegBlock::Ssp2) && offset == SSP_CTRL0) return g_regs[block].flat[0];
  return ReadAny(b, offset);
}

}  // namespace

u32 SimSoc_Read(u8 block, u32 offset) { return ReadFast(block, offset); }

namespace {

u32 Aliased(u32 before, u32 alias, u32 value) {
  switch (alias) {
    case SET: return before | value;
    case CLR: return before & ~value;
    case TOG: return before ^ value;
    default: return value;
  }
}

[[gnu::noinline]] void I2cCtrl0(u32 before, u32 after) {
  if ((after & I2C_SFTRST) && !(before & I2C_SFTRST)) Reg(RegBlock::I2c0, I2C_CTRL0) |= I2C_CLKGATE;
  if (after & I2C_RUN) I2cRun();
}

// Any register: the clock block's persistent ones, the power block's reset, and
// offsets outside the arrays.
[[gnu::noinline]] void WriteAny(RegBlock b, u32 offset, u32 value) {
  const u32 base = offset & ~0xFu;
  if (b == RegBlock::Rtc && !g_persistentLoaded) LoadPersistent();
  u32& r = Reg(b, base);
  const u32 before = r;
  r = Aliased(before, offset & 0xF, value);
  const u32 after = r;
  switch (b) {
    case RegBlock::Pinctrl:
      // The output registers of banks 0..4; a write that changes no pin does nothing.
      if (base >= Dout(0) && base <= Dout(4) && before != after) PinsChanged((base - Dout(0)) / 0x10, before, after);
      break;
    case RegBlock::Ssp1:
    case RegBlock::Ssp2:
      if (base == SSP_CTRL0) SspCtrl0(b, before, after);
      break;
    case RegBlock::I2c0:
      if (base == I2C_CTRL0) I2cCtrl0(before, after);
      break;
    case RegBlock::Rtc:
      if (base >= RTC_PERSISTENT0 && base < RtcPersistent(6)) StorePersistent();
      break;
    case RegBlock::Power:
      // Power-down with the unlock key: the board switches itself off, taking the links
      // to its ports' terminals and its bus sockets with it (the exit handlers are skipped).
      if (base == POWER_RESET && after == 0x0C084293) {
        SimDevFile_Settle(5000);  // the registers that survive it, the clock
        Sim_SerialRemoveLinks();
        SimCan_LeaveAll();
        ::_exit(0);
      }
      break;
    default: break;
  }
}

// The drivers' SPI and I2C transfers write these registers hundreds of times a
// scan: a store to the pins, SSP or I2C blocks is done here and only the models
// that react are called, out of line.
[[gnu::always_inline]] inline void WriteFast(u8 block, u32 offset, u32 value) {
  const RegBlock b = static_cast<RegBlock>(block);
  const u32 base = offset & ~0xFu;
  if (!Flat(base) || (b != RegBlock::Pinctrl && b != RegBlock::Ssp1 && b != RegBlock::Ssp2 && b != RegBlock::I2c0))
    return WriteAny(b, offset, value);
  u32& r = g_regs[block].flat[base / 16];
  const u32 before = r;
  const u32 after = Aliased(before, offset & 0xF, value);
  r = after;
  if (b == RegBlock::Pinctrl) {
    if (base >= Dout(0) && base <= Dout(4) && before != after) PinsChanged((base - Dout(0)) / 0x10, before, after);
  } else if (b == RegBlock::I2c0) {
    if (base == I2C_CTRL0) I2cCtrl0(before, after);
  } else if (base == SSP_CTRL0) {
    // Only a reset, a transfer's start or a dead block has the model act.
    if (((after & ~before) & (SSP_SFTRST | SSP_DATA_XFER)) || (b == RegBlock::Ssp1 && g_cfg.ssp1Dead))
      SspCtrl0(b, before, after);
  }
}

}  // namespace

void SimSoc_Write(u8 block, u32 offset, u32 value) { WriteFast(block, offset, value); }

// The SoC's register windows on the simulated board: each block is a model. Here,
// beside the models, so that the drivers' stores and polls reach them in one call.
u32 RegIO_Read(RegBlock block, u32 offset) {
  if (block == RegBlock::Pxp) return SimPxp_Read(offset);
  return ReadFast(static_cast<u8>(block), offset);
}
void RegIO_Write(RegBlock block, u32 offset, u32 value) {
  if (block == RegBlock::Pxp) return SimPxp_Write(offset, value);
  WriteFast(static_cast<u8>(block), offset, value);
}
