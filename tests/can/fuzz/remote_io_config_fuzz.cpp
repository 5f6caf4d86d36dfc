// Fuzz target: the downloaded I/O configuration as the remote I/O scanners
// read it: block walks (Quib 0xCF00 and SR 0xCF02 on both ports, VEXIO 0xCF03), their
// records, then a few scans with the ports' rings standing for the bus.
//
// Input: the block list as stored after the 8-byte header.
#include <cstdint>
#include <cstring>

#include "can/net2.h"
#include "can/quib.h"
#include "can/scan.h"
#include "can/sr.h"
#include "can/vexio.h"
#include "can/zelan.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/candrv.h"

namespace {
u32 g_now = 1000;
u32 Tick() { return g_now += 997; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::memset(io_config_bl, 0, BLK_HDR + 16384 + 16);
  std::memcpy(io_config_bl + BLK_HDR, data, size);
  LE_Put32(io_config_bl + 4, static_cast<u32>(size));
  Net_ResetForTest();
  Net2_ResetForTest();
  Vexio_ResetForTest();
  Net_SetTickSource(Tick);
  Net2_SetTickSource(Tick);
  Quib_SetTickSource(Tick);
  Vexio_SetTickSource(Tick);
  Sr_SetTickSource(Tick);
  Can_SetTickSource(Tick);
  for (int p = 0; p < 2; ++p) {
    CanInfo& c = can_info[p];
    c.linkStep = 0;
    c.socketOpen = 1;  // link up without a bus: frames stay in the rings
    c.socket = 0;
  }
  SR_Put(5, 2);
  InitQuibScanner();
  InitQuibScanner2();
  Vexio_ZelanInit(io_config_bl + BLK_HDR);
  Sr_ZelanInit();
  Sr2_ZelanInit();
  for (int scan = 0; scan < 4; ++scan) {
    QuibScanner();
    QuibScanner2();
    Vexio_ZelanIo();
    Sr_ZelanIo();
    Sr2_ZelanIo();
    _Can_FlushTx(0);
    _Can_FlushTx(1);
  }
  Vexio_ResetForTest();
  Net_SetTickSource(nullptr);
  Net2_SetTickSource(nullptr);
  Quib_SetTickSource(nullptr);
  Vexio_SetTickSource(nullptr);
  Sr_SetTickSource(nullptr);
  Can_SetTickSource(nullptr);
  std::memset(&can_info, 0, sizeof can_info);
  return 0;
}
