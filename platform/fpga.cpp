/*
 * Keeps the 100-microsecond tick, talks to the FPGA's registers over SPI and feeds its image file
 * to the programming engine. Fpga_Init must find the expected JTAG id and open the channel before
 * register reads return anything but 0. For programming, FPGA_param finds where the image starts,
 * FPGA_program loads the file into the shared buffer, and fpgaImage_size and fpgaImage_read hand
 * it out from there.
 */
#include "platform/fpga.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/plc_regs.h"
#include "platform/rootpath.h"
#include "platform/spi_imx28_drv.h"
#include "platform/sspiem/sspiem.h"

u32 fpga_port = 0;
u32 FPGA_JTAG_Id = 0;
u8 FPGAMode = 0;
u32 fpga_ver_file = 0;
u32 headersize = 0;
u32 FPGA_filesize = 0;

namespace {

// Whole seconds of the clock at the first reading; -1 means no reading has been taken yet.
std::atomic<i64> g_baseSeconds{-1};
std::atomic<void (*)(timespec*)> g_clock{nullptr};

SpiInit spi_init_s{};
SpiUsage spi_usage_s{};
bool g_channelOpen = false;
std::vector<u8> buffer;  // image memory, FPGA_IMAGE_MAX bytes while programming

const char kImagePath[] = "/mnt/USB/brisaef.hex";

// A descriptor of 0 is never used: the file is opened a second time.
int OpenImage() {
  const std::string p = Root_Path(kImagePath);
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd == 0) fd = ::open(p.c_str(), O_RDONLY);
  return fd;
}

}  // namespace

void FPGA_SetClockSource(void (*read)(timespec*)) { g_clock.store(read); }
void FPGA_ResetTickBase() { g_baseSeconds.store(-1); }

void (*FPGA_SlicePoint)() = nullptr;

u32 FPGA_GetFrt() {
  if (auto point = FPGA_SlicePoint) point();
  const u32 v = FPGA_ReadTick();
  fpga_port = v;
  return v;
}

// The base is a whole second, so a first reading at 12.345 s gives 3450, not 0, and one at 15.25 s
// gives 32500. The count wraps after about 4.97 days, so compare ticks by unsigned difference.
u32 FPGA_ReadTick() {
  timespec ts{};
  if (auto fn = g_clock.load(std::memory_order_relaxed)) fn(&ts);
  else clock_gettime(CLOCK_MONOTONIC, &ts);
  i64 base = g_baseSeconds.load(std::memory_order_relaxed);
  if (base < 0) {
    i64 expected = -1;
    // Threads may race to the first reading; one exchange wins and both then load the same base.
    g_baseSeconds.compare_exchange_strong(expected, ts.tv_sec);
    base = g_baseSeconds.load(std::memory_order_relaxed);
  }
  return static_cast<u32>(10000u * static_cast<u32>(ts.tv_sec - base)) + static_cast<u32>(ts.tv_nsec / 100000);
}

u32 spi_data_RD_nWR(u32 value, u16 address, u8 count, int read) {
  // A closed channel answers 0, which a caller cannot tell from a register holding 0.
  if (!g_channelOpen || count > 4) return 0;
  u8 word[4];
  LE_Put32(word, value);
  // The header is direction (1 read, 2 write), byte count, then the address with its high byte
  // first.
  u8 header[4] = {static_cast<u8>(read ? 1 : 2), count, static_cast<u8>(address >> 8), static_cast<u8>(address)};
  spi_enable_cs(&spi_usage_s);
  spi_data_trans(spi_init_s.port, header, 4, 0);
  spi_data_trans(spi_init_s.port, word, count, read);
  spi_disable_cs(&spi_usage_s);
  // A count of 2 keeps the low 16 bits. Four bytes need their own case because shifting a 32-bit
  // value by 32 is undefined.
  return LE_Get32(word) & (count >= 4 ? 0xFFFFFFFFu : ((1u << (8 * count)) - 1));
}

u8 FPGA_present() { return static_cast<u8>(spi_data_RD_nWR(0, 1, 1, 1)); }
u8 FPGA_GetVer() { return static_cast<u8>(spi_data_RD_nWR(0, 2, 1, 1)); }
u8 FPGA_GetMod() { return static_cast<u8>(spi_data_RD_nWR(0, 5, 1, 1)); }

bool FPGA_Check() { return FPGA_JTAG_Id == FPGA_JTAG_EXPECTED; }

int Fpga_Init() {
  FPGA_JTAG_Id = FPGA_Get_JTAG_ID();
  if (FPGA_JTAG_Id != FPGA_JTAG_EXPECTED) return 0;
  // A blank FPGA is not loaded here: it answers mode and version 0, which the
  // start-up publishes (%SR208, %SR40); only the update screen programs it.
  spi_init_s = {1, 0, 12, 2};
  spi_usage_s = {1, 2};
  const int ok = spi_init(&spi_init_s);
  g_channelOpen = ok != 0;
  std::printf("+FPGADEBUG: Initialize SPI...%s\n", ok ? "SUCCESS" : "FAILED");
  // If the channel did not open this reads 0, and that 0 is published.
  FPGAMode = FPGA_GetMod();
  std::printf("+FPGADEBUG: FPGA Mode = %d\n", FPGAMode);
  std::fflush(stdout);
  SR_Put(208, FPGAMode);
  return ok ? 1 : 0;
}

int Fpga_Close() {
  if (!g_channelOpen) return 0;
  spi_disable_cs(&spi_usage_s);
  const int ok = spi_close(&spi_init_s);
  spi_init_s = {};
  spi_usage_s = {};
  g_channelOpen = false;
  return ok ? 1 : 0;
}

int FPGA_param() {
  const int fd = OpenImage();
  if (fd < 1) return 0;
  u8 head[512];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  if (n <= 0) return 0;
  u32 lines = 0;
  for (u32 pos = 1; pos < static_cast<u32>(n); ++pos) {
    if (head[pos - 1] != '\r' || head[pos] != '\n') continue;
    ++lines;
    // pos is at the line feed, so the three characters before the carriage return are the version:
    // "107" gives 107, and a non-digit counts as 0.
    if (lines == 3 && pos >= 4) {
      u32 v = 0;
      for (u32 i = pos - 4; i < pos - 1; ++i) v = v * 10 + static_cast<u32>(head[i] >= '0' && head[i] <= '9' ? head[i] - '0' : 0);
      fpga_ver_file = v;
    }
    // The image begins right after the seventh line end, which must lie within the first 512
    // bytes.
    if (lines == 7) {
      headersize = pos + 1;
      return 1;
    }
  }
  return 0;
}

int FPGA_program() {
  // This runs first because the image size below is the file's size less headersize.
  if (!FPGA_param()) return 0;
  const int fd = OpenImage();
  if (fd < 1) return 0;
  buffer.assign(FPGA_IMAGE_MAX, 0);
  u32 got = 0;
  while (got < FPGA_IMAGE_MAX) {
    const ssize_t n = ::read(fd, buffer.data() + got, FPGA_IMAGE_MAX - got);
    if (n <= 0) break;
    got += static_cast<u32>(n);
  }
  FPGA_filesize = got > headersize ? got - headersize : 0;
  std::printf("+FPGADEBUG: FPGA Programming..... %ld bytes\n", static_cast<long>(FPGA_filesize));
  const int r = SSPIEm(SSPIEM_ALGO_ID);
  ::close(fd);
  buffer.clear();
  buffer.shrink_to_fit();
  return r == 2 ? 1 : 0;
}

void FPGA_SetImage(const u8* data, u32 size) {
  buffer.assign(data, data + size);
  headersize = 0;
  FPGA_filesize = size;
}

int fpgaImage_size(u32* size) {
  *size = FPGA_filesize;
  return 1;
}

int fpgaImage_read(u8* byte, u32 index) {
  // The sum is taken in 64 bits so that a large index cannot wrap back into the buffer; past its
  // end the answer is 0xFF.
  const u64 at = static_cast<u64>(headersize) + index;
  *byte = at < buffer.size() ? buffer[at] : 0xFF;
  return 1;
}
