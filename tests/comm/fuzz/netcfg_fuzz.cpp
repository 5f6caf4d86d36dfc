// libFuzzer target: one network-configuration block through the parser.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/enet/dpr.h"
#include "platform/rootpath.h"
#include "support/fuzz_reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    char tmpl[] = "/tmp/netcfgfuzz.XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    ::setenv("CONTROLLER_ROOT", dir ? dir : "/tmp", 1);
    Root_Reset();
    Dpr_Init();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  // An exact-size copy, so that any read past the block is seen by the sanitizer.
  std::vector<u8> block(data + 1, data + size);
  static PortConfig c;
  // An exchange's status register may be a system register whose write restarts the board.
  if (!Fuzz_UntilReset([&] { DprParseBlock(block.data(), static_cast<u32>(block.size()), data[0] & 3, &c); })) return 0;
  for (const TextEntry& e : c.FtpUser) {
    for (const char* t : e.text) {
      if (std::strlen(t) > TEXT_MAX) __builtin_trap();
    }
  }
  return 0;
}
