// Register offsets and bits of the i.MX28 blocks the board drivers program.
// Every block register has SET (+4), CLR (+8) and TOG (+12) aliases.
#pragma once
#include "core/types.h"

namespace imx {

constexpr u32 SET = 4, CLR = 8, TOG = 12;

// Pin control and GPIO (banks 0..4).
constexpr u32 PINCTRL_CTRL = 0x000;
constexpr u32 MuxSel(u32 bank, u32 pin) { return 0x100 + 0x20 * bank + (pin >= 16 ? 0x10 : 0); }
constexpr u32 MuxShift(u32 pin) { return 2 * (pin & 15); }
constexpr u32 Drive(u32 bank, u32 pin) { return 0x300 + 0x40 * bank + 0x10 * (pin / 8); }
constexpr u32 Pull(u32 bank) { return 0x600 + 0x10 * bank; }
constexpr u32 Dout(u32 bank) { return 0x700 + 0x10 * bank; }
constexpr u32 Din(u32 bank) { return 0x900 + 0x10 * bank; }
constexpr u32 Doe(u32 bank) { return 0xB00 + 0x10 * bank; }
constexpr u32 MUX_GPIO = 3;  // function 3 of every pin is plain GPIO

// Clock control.
constexpr u32 CLK_SSP1 = 0x0A0, CLK_SSP2 = 0x0B0;
constexpr u32 CLK_GATE = 1u << 31, CLK_BUSY = 1u << 29, CLK_DIV_MASK = 0x1FF;
constexpr u32 CLK_SEQ = 0x1B0;
constexpr u32 CLKSEQ_BYPASS_SSP1 = 1u << 4, CLKSEQ_BYPASS_SSP2 = 1u << 5;

// SSP (SPI master).
constexpr u32 SSP_CTRL0 = 0x000, SSP_CMD0 = 0x010, SSP_XFER_SIZE = 0x030, SSP_TIMING = 0x070;
constexpr u32 SSP_CTRL1 = 0x080, SSP_DATA = 0x090, SSP_STATUS = 0x100, SSP_VERSION = 0x130;
constexpr u32 SSP_SFTRST = 1u << 31, SSP_CLKGATE = 1u << 30, SSP_RUN = 1u << 29, SSP_LOCK_CS = 1u << 27;
constexpr u32 SSP_IGNORE_CRC = 1u << 26, SSP_READ = 1u << 25, SSP_DATA_XFER = 1u << 24;
constexpr u32 SSP_BUS_WIDTH_MASK = 3u << 22, SSP_WAIT_FOR_IRQ = 1u << 21, SSP_WAIT_FOR_CMD = 1u << 20;
constexpr u32 SSP1_DMA_ENABLE = 1u << 13, SSP1_BIT11 = 1u << 11, SSP1_PHASE = 1u << 10, SSP1_POLARITY = 1u << 9;
constexpr u32 SSP1_SLAVE_MODE = 1u << 8, SSP1_WORD_LENGTH_MASK = 0xFu << 4, SSP1_WORD_LENGTH_8 = 7u << 4;
constexpr u32 SSP1_MODE_MASK = 0xF;
constexpr u32 SSP_STATUS_FIFO_EMPTY = 1u << 5;

// I2C0.
constexpr u32 I2C_CTRL0 = 0x000, I2C_TIMING0 = 0x010, I2C_TIMING1 = 0x020, I2C_TIMING2 = 0x030;
constexpr u32 I2C_CTRL1 = 0x040, I2C_STAT = 0x050, I2C_QUEUECTRL = 0x060, I2C_DATA = 0x0A0;
constexpr u32 I2C_DEBUG0 = 0x0B0, I2C_VERSION = 0x0D0;
constexpr u32 I2C_SFTRST = 1u << 31, I2C_CLKGATE = 1u << 30, I2C_RUN = 1u << 29, I2C_ACKNOWLEDGE = 1u << 26;
constexpr u32 I2C_SEND_NAK_ON_LAST = 1u << 25, I2C_RETAIN_CLOCK = 1u << 21, I2C_POST_SEND_STOP = 1u << 20;
constexpr u32 I2C_PRE_SEND_START = 1u << 19, I2C_MASTER_MODE = 1u << 17, I2C_DIRECTION_TX = 1u << 16;
constexpr u32 I2C_XFER_COUNT_MASK = 0xFFFF;
// CTRL1: interrupt flags (low byte) and their enables (bits 8..15).
constexpr u32 I2C_DATA_ENGINE_CMPLT = 1u << 6, I2C_NO_SLAVE_ACK = 1u << 5, I2C_CTRL1_ACK_MODE = 1u << 27;
constexpr u32 I2C_CTRL1_IRQ_MASK = 0xFFFF;
constexpr u32 I2C_STAT_BUS_BUSY = 1u << 2, I2C_STAT_GOT_A_NAK = 1u << 28;
constexpr u32 I2C_DEBUG0_FORCE_IDLE = 3u << 24;

// Clock block persistent registers (survive a reset without a file).
constexpr u32 RTC_PERSISTENT0 = 0x060;
constexpr u32 RtcPersistent(u32 n) { return RTC_PERSISTENT0 + 0x10 * n; }

// Power block.
constexpr u32 POWER_RESET = 0x100, POWER_STS = 0x0C0;

// Low-resolution ADC.
constexpr u32 Lradc_Ch(u32 n) { return 0x050 + 0x10 * n; }
constexpr u32 LRADC_VALUE_MASK = 0x3FFFF;

}  // namespace imx
