/*
 * Masters the I2C0 bus by one of two paths, which i2c0_init picks from the kernel build number:
 * newer builds get each transfer as a command through Dev_I2cKernel, older ones have the i.MX28
 * registers driven here by polling. A direct transfer opens with the address byte sent by
 * DirectQuery, moves its data while the clock is held, and ends in CleanUp. Until i2c0_init has
 * run, neither path flag is set and queries, reads and writes return 0.
 */
#include "platform/i2c_imx28_drv.h"

#include <unistd.h>

#include "core/plc_regs.h"
#include "platform/devctl.h"
#include "platform/imx28.h"
#include "platform/regio.h"

using namespace imx;

u32 KernelBuild = 0;
u8 i2c_version = 0;

namespace {

// Limits each wait by a count of register reads, not by time, so a stuck bus cannot hang the
// caller.
constexpr u32 kPolls = 0xFFFFF;
bool g_kernelPath = false;
bool g_mapped = false;
u32 g_speed = 1;

void W(u32 reg, u32 v) { RegIO_Write(RegBlock::I2c0, reg, v); }
u32 R(u32 reg) { return RegIO_Read(RegBlock::I2c0, reg); }

// Waits for the data engine and a free bus. A block that never completes counts
// as no acknowledge: a silent bus must not look like a device that answered.
bool WaitComplete() {
  bool done = false;
  for (u32 i = 0; i < kPolls && !done; ++i) done = (R(I2C_CTRL1) & I2C_DATA_ENGINE_CMPLT) != 0;
  // This wait may run out unnoticed: only the completion flag decides the result.
  for (u32 i = 0; i < kPolls && (R(I2C_STAT) & I2C_STAT_BUS_BUSY); ++i) {
  }
  // Cleared here, or the next transfer would take this completion for its own.
  W(I2C_CTRL1 + CLR, I2C_DATA_ENGINE_CMPLT);
  return done;
}

// Reading the refusal also clears both flags, since one left set would fail the next transfer.
bool TakeNak() {
  if ((R(I2C_STAT) & I2C_STAT_GOT_A_NAK) || (R(I2C_CTRL1) & I2C_NO_SLAVE_ACK)) {
    W(I2C_STAT + CLR, I2C_STAT_GOT_A_NAK);
    W(I2C_CTRL1 + CLR, I2C_NO_SLAVE_ACK);
    return true;
  }
  return false;
}

// Leaves the engine forced idle; DirectQuery lifts that before it sends again.
void CleanUp() {
  for (u32 i = 0; i < kPolls && (R(I2C_STAT) & I2C_STAT_BUS_BUSY); ++i) {
  }
  W(I2C_CTRL1 + CLR, I2C_CTRL1_IRQ_MASK);
  W(I2C_CTRL0 + CLR, I2C_XFER_COUNT_MASK | I2C_RETAIN_CLOCK | I2C_POST_SEND_STOP | I2C_PRE_SEND_START |
                         I2C_DIRECTION_TX | I2C_SEND_NAK_ON_LAST | I2C_ACKNOWLEDGE);
  W(I2C_DEBUG0 + SET, I2C_DEBUG0_FORCE_IDLE);
}

void SetTiming(int code) {
  if (code == 2) {
    W(I2C_TIMING0, 0x000F0007);
    W(I2C_TIMING1, 0x001F000F);
    W(I2C_TIMING2, 0x0015000D);
  } else {
    W(I2C_TIMING0, 0x00780030);
    W(I2C_TIMING1, 0x00800030);
    W(I2C_TIMING2, 0x0032001E);
  }
}

bool DirectQuery(u32 address, bool stop) {
  W(I2C_DEBUG0 + CLR, I2C_DEBUG0_FORCE_IDLE);
  W(I2C_CTRL0 + CLR, I2C_XFER_COUNT_MASK | I2C_POST_SEND_STOP | I2C_RETAIN_CLOCK);
  // Without a stop the clock is held, so the data phase can follow in the same transaction.
  W(I2C_CTRL0 + SET, 1 | I2C_DIRECTION_TX | I2C_PRE_SEND_START | (stop ? I2C_POST_SEND_STOP : I2C_RETAIN_CLOCK));
  W(I2C_DATA, address & 0xFF);
  W(I2C_CTRL0 + SET, I2C_RUN);
  const bool done = WaitComplete();
  // TakeNak comes first so that its flags are cleared even after a timeout.
  return !TakeNak() && done;
}

u32 KernelCall(u32 address, u8* buf, u32 length, u32 direction) {
  I2cCmd cmd{address, buf, length, g_speed, direction, 0};
  return Dev_I2cKernel(&cmd);
}

}  // namespace

int i2c0_init() {
  const u16 hi = SR_Get(204), lo = SR_Get(205);
  // With 0x0300 in register 204 and 530 in 205 this gives 2 + 30 = 32, the first build on the
  // kernel path. The signed test below sends a negative result to the direct path.
  KernelBuild = static_cast<u32>(static_cast<i32>(lo) - 528 + static_cast<i32>(hi >> 8) * 10);
  if (static_cast<i32>(KernelBuild) > 31) {
    g_kernelPath = true;
    return 1;
  }
  g_kernelPath = false;
  // I2C0 function on bank 3 pins 24 (clock) and 25 (data), 8 mA, pull-ups.
  for (u32 pin : {24u, 25u}) {
    // The two-bit field is cleared first because the SET register can only add bits.
    RegIO_Write(RegBlock::Pinctrl, MuxSel(3, pin) + CLR, 3u << MuxShift(pin));
    RegIO_Write(RegBlock::Pinctrl, MuxSel(3, pin) + SET, 1u << MuxShift(pin));
    RegIO_Write(RegBlock::Pinctrl, Drive(3, pin) + SET, 1u << (4 * (pin % 8)));
    RegIO_Write(RegBlock::Pinctrl, Pull(3) + SET, 1u << pin);
  }
  i2c_version = static_cast<u8>(R(I2C_VERSION) >> 24);
  W(I2C_CTRL0 + CLR, I2C_SFTRST);
  W(I2C_CTRL0 + CLR, I2C_CLKGATE);
  W(I2C_CTRL0 + SET, I2C_SFTRST);
  // The clock gate bit shows that the reset has taken hold; only then are both released.
  for (u32 i = 0; i < 10000 && !(R(I2C_CTRL0) & I2C_CLKGATE); ++i) {
  }
  W(I2C_CTRL0 + CLR, I2C_SFTRST);
  W(I2C_CTRL0 + CLR, I2C_CLKGATE);
  SetTiming(1);
  W(I2C_CTRL0 + SET, I2C_MASTER_MODE);
  W(I2C_CTRL1 + SET, I2C_CTRL1_ACK_MODE);
  W(I2C_CTRL1 + CLR, I2C_CTRL1_IRQ_MASK);
  W(I2C_QUEUECTRL + CLR, 0x3);
  g_mapped = true;
  return 1;
}

int i2c0_close() {
  g_mapped = false;
  return 1;
}

int i2c_timing(int code) {
  g_speed = code == 2 ? 2 : 1;
  if (g_kernelPath) {
    // The speed travels in g_speed, so it must be set before this call.
    KernelCall(0, nullptr, 0, I2C_DIR_TIMING);
    return 1;
  }
  if (g_mapped) SetTiming(code);
  return 1;
}

int i2c0_query(u32 address, int stop) {
  if (g_kernelPath) return KernelCall(address & 0xFE, nullptr, 0, I2C_DIR_WRITE) ? 1 : 0;
  if (!g_mapped) return 0;
  return DirectQuery(address, stop != 0) ? 1 : 0;
}

int i2c_data_read(u32 address, u8* buf, u32 length) {
  if (g_kernelPath) return KernelCall(address | 1, buf, length, I2C_DIR_READ) ? 1 : 0;
  if (!g_mapped) return 0;
  if (!DirectQuery(address | 1, false)) {
    CleanUp();
    return 0;
  }
  // No new start: the address is already out, and only the direction turns to receive.
  W(I2C_CTRL0 + CLR, I2C_XFER_COUNT_MASK | I2C_DIRECTION_TX | I2C_RETAIN_CLOCK | I2C_PRE_SEND_START);
  W(I2C_CTRL0 + SET, (length & I2C_XFER_COUNT_MASK) | I2C_ACKNOWLEDGE | I2C_SEND_NAK_ON_LAST | I2C_POST_SEND_STOP);
  W(I2C_CTRL0 + SET, I2C_RUN);
  if (!WaitComplete()) {
    CleanUp();
    return 0;
  }
  // Words hold the lowest byte first. For length 6 the second word fills buf[4] and buf[5], and
  // its upper half is dropped.
  for (u32 i = 0; i < length; i += 4) {
    const u32 word = R(I2C_DATA);
    for (u32 k = 0; k < 4 && i + k < length; ++k) buf[i + k] = static_cast<u8>(word >> (8 * k));
  }
  CleanUp();
  return 1;
}

int i2c_data_write(u32 address, const u8* buf, u32 length) {
  if (g_kernelPath) return KernelCall(address & 0xFE, const_cast<u8*>(buf), length, I2C_DIR_WRITE) ? 1 : 0;
  if (!g_mapped) return 0;
  // An empty write sends its stop with the address and skips the loop.
  if (!DirectQuery(address & 0xFE, length == 0)) {
    CleanUp();
    return 0;
  }
  for (u32 i = 0; i < length; ++i) {
    const bool last = i + 1 == length;
    W(I2C_CTRL0 + CLR, I2C_XFER_COUNT_MASK | I2C_PRE_SEND_START | I2C_RETAIN_CLOCK | I2C_POST_SEND_STOP);
    W(I2C_CTRL0 + SET, 1 | I2C_MASTER_MODE | I2C_DIRECTION_TX | (last ? I2C_POST_SEND_STOP : I2C_RETAIN_CLOCK));
    W(I2C_DATA, buf[i]);
    W(I2C_CTRL0 + SET, I2C_RUN);
    const bool done = WaitComplete();
    if (TakeNak() || !done) {
      CleanUp();
      return 0;
    }
  }
  CleanUp();
  return 1;
}
