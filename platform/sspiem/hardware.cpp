// SPI primitives of the programming engine over the SSP1 driver.
#include <unistd.h>

#include "platform/spi_imx28_drv.h"
#include "platform/sspiem/sspiem.h"

namespace {
// Port 1 in mode 0 with clock index 12, the last table entry.
const SpiInit kChannel = {1, 0, 12, 1};
const SpiUsage kSelect = {1, 1};

// 1,000 empty iterations the compiler may not remove.
void BusyDelay() {
  for (int i = 0; i < 1000; ++i) asm volatile("" ::: "memory");
}
}  // namespace

int SPI_init() { return spi_init(&kChannel); }

int SPI_close() {
  spi_disable_cs(&kSelect);
  return spi_close(&kChannel);
}

void SPI_start() {
  spi_enable_cs(&kSelect);
  BusyDelay();
}

// The delay holds the select a little past the last clock, as SPI_start delays the first clock
// after it.
void SPI_end() {
  BusyDelay();
  spi_disable_cs(&kSelect);
}

void SPI_csToggle() {
  spi_enable_cs(&kSelect);
  BusyDelay();
  spi_disable_cs(&kSelect);
}

// One byte a call keeps clear of the driver's 4-byte limit; `b` is there because the driver takes
// a non-const pointer.
int SPI_send(const u8* buf, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    u8 b = buf[i];
    if (!spi_data_trans(kChannel.port, &b, 1, 0)) return 0;
  }
  return 1;
}

int SPI_receive(u8* buf, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (!spi_data_trans(kChannel.port, &buf[i], 1, 1)) return 0;
  }
  return 1;
}

// Gives eight clocks with the select inactive.
void SPI_clockRun() {
  spi_disable_cs(&kSelect);
  const u8 ff = 0xFF;
  SPI_send(&ff, 1);
  BusyDelay();
}

void SPI_wait(u32 ms) { ::usleep(ms * 1000); }
