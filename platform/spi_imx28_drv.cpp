/*
 * Drives the SPI blocks by polling their registers, with the chip selects worked as plain GPIO
 * lines. A caller opens a port with spi_init, wraps an exchange in spi_enable_cs and
 * spi_disable_cs, moves the bytes with spi_data_trans and ends with spi_close. A transfer on a
 * port that is not open returns 0, while the select calls do not look at the open state. Ports 2
 * and 3 are one block on different pins, so they share one open flag and cannot both be open.
 */
#include "platform/spi_imx28_drv.h"

#include <unistd.h>

#include <array>

#include "platform/imx28.h"
#include "platform/regio.h"

using namespace imx;

namespace {

// The limits count register reads, not time; a block that never answers ends the wait instead of
// hanging the caller.
constexpr u32 kClockPolls = 10000;
constexpr u32 kXferPolls = 9999;

struct SspState {
  bool open = false;
  u8 verMajor = 0;
};
SspState g_ssp1, g_ssp2;
// Shared by both blocks and kept between calls: a read puts into the data register what the last
// write, on whichever port, left here.
u8 g_txCopy[4] = {0, 0, 0, 0};

// Entries are {divider, rate} for indexes 1 to 12: index 1 is {3, 7}, index 12 is {2, 0}.
constexpr std::array<SpiClock, 12> kClockTable = {{
    {3, 7}, {3, 3}, {3, 1}, {3, 1}, {3, 1}, {2, 1}, {3, 1}, {3, 0}, {3, 1}, {3, 1}, {3, 1}, {2, 0},
}};

SspState* StateOf(u8 port) {
  if (port == 1) return &g_ssp1;
  if (port == 2 || port == 3) return &g_ssp2;
  return nullptr;
}
RegBlock BlockOf(u8 port) { return port == 1 ? RegBlock::Ssp1 : RegBlock::Ssp2; }

void Gpio(u32 bank, u32 pin, bool high) {
  RegIO_Write(RegBlock::Pinctrl, Dout(bank) + (high ? SET : CLR), 1u << pin);
}
// The level is written before the output driver is turned on, so the pin comes up at `high`
// without first driving an old level.
void GpioOutput(u32 bank, u32 pin, bool high) {
  RegIO_Write(RegBlock::Pinctrl, MuxSel(bank, pin) + SET, MUX_GPIO << MuxShift(pin));
  Gpio(bank, pin, high);
  RegIO_Write(RegBlock::Pinctrl, Doe(bank) + SET, 1u << pin);
}
void PinFunction(u32 bank, u32 pin, u32 fn) {
  // The two-bit field is cleared first because a SET write can only raise bits; function 0 then
  // needs no second write.
  RegIO_Write(RegBlock::Pinctrl, MuxSel(bank, pin) + CLR, 3u << MuxShift(pin));
  if (fn) RegIO_Write(RegBlock::Pinctrl, MuxSel(bank, pin) + SET, fn << MuxShift(pin));
}
void PullUp(u32 bank, u32 pin) { RegIO_Write(RegBlock::Pinctrl, Pull(bank) + SET, 1u << pin); }
void DriveStrength(u32 bank, u32 pin) {
  // Four bits per pin, eight pins to a register: pin 13 gets bit 4 * 5 = 20.
  RegIO_Write(RegBlock::Pinctrl, Drive(bank, pin) + SET, 1u << (4 * (pin % 8)));  // 8 mA
}

bool WaitClock(u32 reg, bool busy) {
  for (u32 i = 0; i < kClockPolls; ++i) {
    if (((RegIO_Read(RegBlock::Clkctrl, reg) & CLK_BUSY) != 0) == busy) return true;
  }
  return false;
}

template <typename Pred>
bool Poll(u32 limit, Pred done) {
  for (u32 i = 0; i < limit; ++i) {
    if (done()) return true;
  }
  return false;
}

// The select line of a {port, select} pair, with its active level.
struct CsLine {
  u32 bank, pin;
  bool activeHigh;
};
// Returns false and leaves `out` alone for an unknown pair. Port 3 has one select whatever cs
// says, on the same pin as cs 2 of port 1.
bool CsOf(const SpiUsage* sel, CsLine* out) {
  if (sel->port == 1) {
    if (sel->cs == 1) *out = {2, 15, false};
    else if (sel->cs == 2) *out = {2, 5, false};
    else return false;
    return true;
  }
  if (sel->port == 2) {
    switch (sel->cs) {
      case 1: *out = {2, 11, false}; return true;
      case 3: *out = {2, 13, false}; return true;
      case 4: *out = {4, 5, true}; return true;
      default: return false;
    }
  }
  if (sel->port == 3) {
    *out = {2, 5, false};
    return true;
  }
  return false;
}

// The block must be running when the soft reset is set: the hardware then gates its clock by
// itself, which the poll waits for, and both bits are released again.
void ResetBlock(RegBlock b) {
  RegIO_Write(b, SSP_CTRL0 + CLR, SSP_SFTRST);
  RegIO_Write(b, SSP_CTRL0 + CLR, SSP_CLKGATE);
  RegIO_Write(b, SSP_CTRL0 + SET, SSP_SFTRST);
  Poll(kClockPolls, [&] { return (RegIO_Read(b, SSP_CTRL0) & SSP_CLKGATE) != 0; });
  ::usleep(100);
  RegIO_Write(b, SSP_CTRL0 + CLR, SSP_SFTRST);
  RegIO_Write(b, SSP_CTRL0 + CLR, SSP_CLKGATE);
  ::usleep(10);
}

}  // namespace

SpiClock spi_clock_of(u8 index) {
  if (index >= 1 && index <= 12) return kClockTable[index - 1];
  return {3, 1};
}

int ssp2_pin_ctrl(u8 port) {
  if (port == 2) {
    for (u32 pin : {16u, 17u, 18u}) {
      PinFunction(2, pin, 0);
      DriveStrength(2, pin);
      PullUp(2, pin);
    }
    GpioOutput(2, 19, true);
    GpioOutput(2, 21, true);
    GpioOutput(2, 11, true);
    GpioOutput(2, 13, true);
    GpioOutput(4, 5, true);
  } else if (port == 3) {
    for (u32 pin : {4u, 6u, 7u}) {
      PinFunction(2, pin, 0);
      PullUp(2, pin);
    }
    GpioOutput(2, 5, true);
  }
  return 1;
}

int spi_init(const SpiInit* desc) {
  SspState* st = desc ? StateOf(desc->port) : nullptr;
  if (!st || st->open) return 0;
  const RegBlock b = BlockOf(desc->port);
  const u32 clkReg = desc->port == 1 ? CLK_SSP1 : CLK_SSP2;

  // SSP clock from the 24 MHz crystal, divider 1.
  WaitClock(clkReg, false);
  // The gate is cleared before the divider is read and rewritten, so the write below does not
  // carry a set gate bit back.
  RegIO_Write(RegBlock::Clkctrl, clkReg + CLR, CLK_GATE);
  RegIO_Write(RegBlock::Clkctrl, clkReg, (RegIO_Read(RegBlock::Clkctrl, clkReg) & ~CLK_DIV_MASK) | 1);
  WaitClock(clkReg, false);
  RegIO_Write(RegBlock::Clkctrl, CLK_SEQ + SET, desc->port == 1 ? CLKSEQ_BYPASS_SSP1 : CLKSEQ_BYPASS_SSP2);

  st->verMajor = static_cast<u8>(RegIO_Read(b, SSP_VERSION) >> 24);
  // The reset puts the block's registers back to their defaults, so it has to come before the
  // settings below.
  ResetBlock(b);

  const SpiClock clk = spi_clock_of(desc->clock);
  RegIO_Write(b, SSP_CTRL0 + CLR, SSP_BUS_WIDTH_MASK | SSP_WAIT_FOR_IRQ | SSP_WAIT_FOR_CMD);
  // Rate in the low byte, divider in the next: index 12 gives 0 | 2 << 8 = 0x200, which is 24 MHz
  // / (2 * (1 + 0)) = 12 MHz.
  RegIO_Write(b, SSP_TIMING, static_cast<u32>(clk.rate) | static_cast<u32>(clk.divider) << 8);
  RegIO_Write(b, SSP_CTRL1 + CLR, SSP1_WORD_LENGTH_MASK);
  RegIO_Write(b, SSP_CTRL1 + SET, SSP1_WORD_LENGTH_8);
  RegIO_Write(b, SSP_CTRL1 + CLR, SSP1_DMA_ENABLE);
  RegIO_Write(b, SSP_CTRL1 + SET, SSP1_BIT11);
  RegIO_Write(b, SSP_CTRL0 + CLR, SSP_IGNORE_CRC);
  RegIO_Write(b, SSP_CTRL0 + SET, SSP_LOCK_CS);
  RegIO_Write(b, SSP_CTRL1 + CLR, SSP1_POLARITY | SSP1_PHASE);
  // Mode 2 raises polarity alone, mode 1 phase alone. Both were cleared just before, as mode 0
  // writes nothing here.
  RegIO_Write(b, SSP_CTRL1 + SET, ((desc->mode & 2) ? SSP1_POLARITY : 0) | ((desc->mode & 1) ? SSP1_PHASE : 0));
  RegIO_Write(b, SSP_CTRL1 + CLR, SSP1_MODE_MASK | SSP1_SLAVE_MODE);

  if (desc->port == 1) {
    for (u32 pin : {12u, 13u, 14u}) PinFunction(2, pin, 0);
    for (u32 pin : {12u, 13u, 14u, 15u}) {
      DriveStrength(2, pin);
      PullUp(2, pin);
    }
    // Pin 15 is left out of the function loop above because software drives it as a select; both
    // selects start high, their inactive level.
    GpioOutput(2, 15, true);
    GpioOutput(2, 5, true);
  } else {
    ssp2_pin_ctrl(desc->port);
  }
  st->open = true;
  return 1;
}

int spi_enable_cs(const SpiUsage* sel) {
  CsLine l{};
  if (!sel || !CsOf(sel, &l)) return 0;
  Gpio(l.bank, l.pin, l.activeHigh);
  return 1;
}

int spi_disable_cs(const SpiUsage* sel) {
  CsLine l{};
  if (!sel || !CsOf(sel, &l)) return 0;
  Gpio(l.bank, l.pin, !l.activeHigh);
  return 1;
}

int spi_data_trans(u8 port, u8* buf, int length, int read) {
  SspState* st = StateOf(port);
  if (!st || !st->open) return 0;
  // A longer request is cut to 4 bytes and still returns 1, so the caller has to split it. A
  // length of 0 or less moves nothing and also returns 1.
  if (length > 4) length = 4;
  if (length > 0 && !read) {
    for (int i = 0; i < length; ++i) g_txCopy[i] = buf[i];
  }
  const RegBlock b = BlockOf(port);
  for (int i = 0; i < length; ++i) {
    RegIO_Write(b, SSP_XFER_SIZE, 1);
    RegIO_Write(b, SSP_CTRL0 + (read ? SET : CLR), SSP_READ);
    RegIO_Write(b, SSP_CTRL0 + SET, SSP_RUN);
    // Each step needs the one before: RUN must read back as set before the byte is written and
    // DATA_XFER starts it. A timeout returns 0 at once, with earlier bytes of a read already in
    // `buf`.
    if (!Poll(kXferPolls, [&] { return (RegIO_Read(b, SSP_CTRL0) & SSP_RUN) != 0; })) return 0;
    RegIO_Write(b, SSP_DATA, g_txCopy[i]);
    RegIO_Write(b, SSP_CTRL0 + SET, SSP_DATA_XFER);
    if (read) {
      if (!Poll(kXferPolls, [&] { return (RegIO_Read(b, SSP_STATUS) & SSP_STATUS_FIFO_EMPTY) == 0; })) return 0;
      buf[i] = static_cast<u8>(RegIO_Read(b, SSP_DATA));
    }
    // The block drops RUN when the one-byte transfer is through; only then is DATA_XFER cleared
    // for the next byte.
    if (!Poll(kXferPolls, [&] { return (RegIO_Read(b, SSP_CTRL0) & SSP_RUN) == 0; })) return 0;
    RegIO_Write(b, SSP_CTRL0 + CLR, SSP_DATA_XFER);
  }
  return 1;
}

int spi_close(const SpiInit* desc) {
  SspState* st = desc ? StateOf(desc->port) : nullptr;
  if (!st) return 0;
  const RegBlock b = BlockOf(desc->port);
  RegIO_Write(b, SSP_CTRL0 + CLR, SSP_IGNORE_CRC | SSP_LOCK_CS);
  // The clock stays gated until ResetBlock releases it in the next spi_init.
  RegIO_Write(b, SSP_CTRL0 + SET, SSP_CLKGATE);
  Poll(kClockPolls, [&] { return (RegIO_Read(b, SSP_CTRL0) & SSP_CLKGATE) != 0; });
  st->open = false;
  return 1;
}
