// Fuzz target: the EGD consumer. A fixed configuration of consumer exchanges
// with every range kind (data, time stamp, raw stamp, skip, status) takes the
// input as a received datagram.
#include <cstdint>
#include <cstring>

#include "comm/enet/egd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    Dpr_Init();
    LE_Put16(&DprMap[DPR_PARSED_RUN], 1);
    const u32 r = 32768;
    // Block: id/len, length, address, mask, then two consumer records.
    const u32 words[] = {0, 0, 0x7F000001, 0xFF000000,
                         0x80000001, 5, 0x7F000001, 0, 100, r, 16, r + 16 * 20, 0x2000, r, 0xC004, r + 16 * 30, 0x4000,
                         r + 16 * 40, 0x7FF, r + 16 * 99, 0x8001, 0, 0,
                         0x80000001, 6, 0x7F000001, 0, 100, r + 16 * 50, 1400, 0, 0, 0};
    u8 b[sizeof words];
    std::memcpy(b, words, sizeof words);
    LE_Put16(b, 0xEF00);
    LE_Put16(b + 2, static_cast<u16>(sizeof b - 4));
    LE_Put32(b + 4, sizeof b);
    DprParseBlock(b, sizeof b, 0, &Dpr_Configuration[0]);
    return true;
  }();
  (void)init;
  Egd_Consume(0, data, static_cast<u32>(size));
  return 0;
}
