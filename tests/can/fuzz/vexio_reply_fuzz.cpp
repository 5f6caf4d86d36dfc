// Fuzz target: frames of VEXIO bases as the network's receive handler routes
// them (base rings, auto-population, single-base and collection rings, random-ID
// UUID pieces), then the replies parsed and processed as the main loop does.
//
// Input: byte 0 flags (bit 0 auto-population, bit 1 random IDs, bit 2 single-base
// scan, bit 3 UUID collection, bit 4 one base instead of two), then frames of
// 11 bytes: u16 identifier (low first), u8 length 0..15, 8 data bytes.
#include <cstdint>
#include <cstring>

#include "can/scan.h"
#include "can/vexio.h"
#include "can/zelan.h"
#include "core/nvram.h"
#include "core/plc_regs.h"

namespace {
u32 g_now = 1000;
u32 Tick() { return g_now += 131; }

void Config(bool one) {
  std::memset(io_config_bl, 0, BLK_HDR + 4 + 4 + 2 * 708);
  u8* b = io_config_bl + BLK_HDR;
  const u16 count = one ? 1 : 2;
  LE_Put16(b, 0xCF03);
  LE_Put16(b + 2, static_cast<u16>(4 + count * 708));
  LE_Put16(b + 4, 2);
  LE_Put16(b + 6, count);
  for (u16 i = 0; i < count; ++i) {
    u8* r = b + 8 + i * 708;
    r[0] = static_cast<u8>(0x10 + i);
    LE_Put16(r + 12, static_cast<u16>(10 + i));
    LE_Put16(r + 14, 8);
    LE_Put32(r + 16, 32768);
    LE_Put32(r + 60, 1000);
    r[64] = 1;
    for (int s = 0; s < 8; ++s) r[68 + 80 * s + 28] = static_cast<u8>(s * 2 + 1);
  }
  LE_Put32(io_config_bl + 4, 8 + count * 708);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Vexio_ResetForTest();
  Vexio_SetTickSource(Tick);
  Config(data[0] & 16);
  Vexio_ZelanInit(io_config_bl + BLK_HDR);
  VexioAutoPopInProgress = data[0] & 1;
  VexioAutoPopRandomIdEnab = (data[0] >> 1) & 1;
  VexioSingleScanInProgress = (data[0] >> 2) & 1;
  VexioCollectUuidInProgress = (data[0] >> 3) & 1;
  Auto_Populate_NetId = 10;
  for (size_t off = 1; off + 11 <= size; off += 11) {
    const u16 id = static_cast<u16>(data[off] | data[off + 1] << 8);
    const u8 len = data[off + 2] & 15;
    Vexio_RouteFrame(id, static_cast<u8>((id >> 3) & 0xFF), data + off + 3, len);
    if ((off / 11) % 7 == 6) Vexio_Rsp_Check();
  }
  VexioCollectUuidInProgress = 0;
  Vexio_Rsp_Check();
  Vexio_ResetForTest();
  Vexio_SetTickSource(nullptr);
  return 0;
}
