// SPI masters on the SoC's SSP blocks (SSP1; SSP2 with two pin sets).
#pragma once
#include "core/types.h"

// Channel record, filled by the caller.
struct SpiInit {
  u8 port;   // 1 = SSP1; 2, 3 = SSP2 with two pin sets
  u8 mode;   // bits 0-1: clock polarity and phase
  u8 clock;  // index 1..12 into the clock table
  u8 spare;  // not read by the driver
};
// Chip-select record for a transfer.
struct SpiUsage {
  u8 port;
  u8 cs;
};

// Divider and rate for a clock index (any unknown index: 3, 1).
struct SpiClock {
  u8 divider;
  u8 rate;
};
SpiClock spi_clock_of(u8 index);

int spi_init(const SpiInit* desc);
int spi_enable_cs(const SpiUsage* sel);
int spi_disable_cs(const SpiUsage* sel);
// At most 4 bytes a call; a write first takes the bytes into the transmit copy,
// every transfer sends from that copy, a read stores what came back in buf.
int spi_data_trans(u8 port, u8* buf, int length, int read);
int spi_close(const SpiInit* desc);
int ssp2_pin_ctrl(u8 port);
