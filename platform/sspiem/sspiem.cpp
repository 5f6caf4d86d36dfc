// Entry points of the programming engine and the built-in programming algorithm
// of the board FPGA.
#include "platform/sspiem/sspiem.h"

#include <array>

namespace {

// Slave-SPI commands of the board FPGA's configuration port (32-bit commands).
constexpr u8 kIdCode = 0x98, kStatus = 0x3C, kEnable = 0x74, kErase = 0x0E, kResetAddr = 0x46;
constexpr u8 kProgFrame = 0x70, kReadFrame = 0x73, kProgDone = 0x5E, kDisable = 0x26;
// Status bits: 0x01 busy, 0x02 configuration done.

// Geometry: 64 frames of 512 bits.
#define FRAME_BITS 0x80, 0x04
#define FRAMES 0x40
#define CMD(c, a, b, d) 0x10, 0x12, 0x20, 0x22, c, a, b, d

// The algorithm body: identify, erase, program every frame from the image, verify
// every frame against the image, set DONE, leave programming and check DONE.
// (Loop bodies must not hold the bytes 0x41..0x44 as data.)
constexpr u8 kBody[] = {
    // The device must be the board's FPGA.
    CMD(kIdCode, 0, 0, 0), 0x13, 0x20, 0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0x22, 0xC2, 0x09, 0x94, 0x80, 0x1F,
    0x14,
    CMD(kEnable, 0x08, 0, 0), 0x1F,
    0x40, 0x01,
    CMD(kErase, 0, 0, 0), 0x1F,
    // Wait for the erase: busy clear, at most 100 polls of 1 ms.
    0x43, 0x64,
      CMD(kStatus, 0, 0, 0), 0x13, 0x20, 0x21, 0x01, 0x00, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x1F,
      0x40, 0x01,
    0x44,
    CMD(kResetAddr, 0, 0, 0), 0x1F,
    0x41, FRAMES,
      CMD(kProgFrame, 0, 0, 1), 0x12, FRAME_BITS, 0x25, 0x1F,
    0x42,
    CMD(kResetAddr, 0, 0, 0), 0x1F,
    0x26,
    0x41, FRAMES,
      CMD(kReadFrame, 0, 0, 1), 0x13, FRAME_BITS, 0x25, 0x1F,
    0x42,
    CMD(kProgDone, 0, 0, 0), 0x1F,
    CMD(kDisable, 0, 0, 0), 0x1F,
    0x40, 0x02,
    CMD(kStatus, 0, 0, 0), 0x13, 0x20, 0x21, 0x02, 0x00, 0x00, 0x00, 0x22, 0x02, 0x00, 0x00, 0x00, 0x1F,
    0x14,
    0x61,
};

constexpr u8 kHeaderHead[] = {
    0xA0, 'B', 'o', 'a', 'r', 'd', ' ', 'F', 'P', 'G', 'A', ' ', 's', 'S', 'P', 'I', 0xA1,
    0xA2, 0x10, 0x29, 0x38, 0x47,  // algorithm identifier
    0xA3, 0x01, 0x00, 0x00,        // engine version needed
    0xA4, 23,                      // loop buffer
    0xA5, 1,                       // nesting depth
    0xA6, 4,                       // mask size
    0xA7, 0,                       // channel
    0xA9, 1,                       // image frames are compressed
};

constexpr std::array<u8, SSPIEM_ALGO_SIZE> Build() {
  std::array<u8, SSPIEM_ALGO_SIZE> a{};
  u32 k = 0, sum = 0;
  for (u8 b : kHeaderHead) {
    a[k++] = b;
    sum += b;
  }
  a[k++] = 0xA8;
  a[k++] = static_cast<u8>(sum >> 8);
  a[k++] = static_cast<u8>(sum);
  a[k++] = 0x60;
  for (u8 b : kBody) a[k++] = b;
  return a;
}

static_assert(sizeof kHeaderHead + 4 + sizeof kBody <= SSPIEM_ALGO_SIZE);

}  // namespace

constinit const std::array<u8, SSPIEM_ALGO_SIZE> g_pucAlgoArray = Build();

int SSPIEm(u32 algoId) {
  if (!SPI_init()) return 0;
  if (!SSPIEm_init(algoId)) {
    SPI_close();
    return 0;
  }
  const int r = SSPIEm_process(nullptr, 0);
  if (r != 2) {
    // A failed run leaves the channel closed, so that the register channel can open again.
    SPI_close();
    return 0;
  }
  return 2;
}

namespace {
u32 ReadWord(u8 command) {
  if (!SPI_init()) return 0;
  SPI_start();
  const u8 cmd[4] = {command, 0, 0, 0};
  u8 got[4] = {0, 0, 0, 0};
  SPI_send(cmd, 4);
  SPI_receive(got, 4);
  SPI_end();
  SPI_close();
  return LE_Get32(got);
}
}  // namespace

u32 FPGA_Get_JTAG_ID() { return ReadWord(kIdCode); }

bool SSPIEm_Configured() { return (ReadWord(kStatus) & 0x02) != 0; }
