// Bytes from outside the I/O driver: a calibration request as the programming
// link hands it over (first input byte even), or the memory of a generic
// module with its self-describing header (first input byte odd).
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "platform/i2c_io.h"
#include "platform/ioapi.h"
#include "platform/iocfg.h"
#include "platform/iodriver.h"
#include "platform/rootpath.h"
#include "sim/iomod.h"
#include "sim/sim.h"

#include "support/fuzz_root.h"

namespace {

std::string g_root;

// A board with the analog module in slot 0 and a generic module in slot 1.
void Setup() {
  g_root = FuzzRoot_Make("iofuzz");
  Board_Init();
  std::ofstream(g_root + "/sim/board.conf", std::ios::app) << "io_slot0=0xA20F\nio_slot1=0xAE0F\n";
  Sim_ResetModels();
  I2C_ResetForTest();
  Io_ResetState();
  u16 ids[3];
  get_io_info(ids);
  IoInit(ids, 3);
  static u8 block[176] = {2, 0, 25};
  IoMsg m{};
  m.code = 4;
  m.slot = 0;
  m.data = block;
  m.blockLen = sizeof block;
  io_driver(&m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    // The request as cal_module builds it: length byte, then the frame's data.
    u8 buf[68] = {};
    const size_t n = std::min<size_t>(size - 1, sizeof buf);
    std::memcpy(buf, data + 1, n);
    // The EEPROM writes (4, 5, 6) take a millisecond a byte on the bus; their
    // paths are covered by the tests.
    if (n > 3 && buf[3] >= 4 && buf[3] <= 6) buf[3] = 14;
    IoCal(buf, static_cast<u32>(std::min<size_t>(n + (size & 3), sizeof buf)));
    io_tbl[0].flags &= static_cast<u16>(~IOF_CALIBRATING);
    return 0;
  }
  // Generic module memory; its outputs are written a byte a millisecond, so
  // the harness keeps them to a few.
  u8 mem[256] = {};
  const size_t n = std::min<size_t>(size - 1, sizeof mem);
  std::memcpy(mem, data + 1, n);
  mem[6] = static_cast<u8>(mem[6] & 1);
  mem[7] = static_cast<u8>(mem[7] & 3);
  SimIoMod_SetMemory(1, mem, sizeof mem);
  io_tbl[1].type = 14;
  Gen_CheckHeader(mem);
  io_get_gen_cfg(1);
  IoMsg q{};
  q.code = 2;
  q.slot = 1;
  io_driver(&q);
  io_gen2xfer(1);
  return 0;
}
