// Fuzz target: enetcfg's two readers. The input as blocks: a text Dis gives must
// build the same bytes. The input as text: blocks Build writes must come back
// through Dis and build again the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/enetcfg/enetcfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  const enetcfg::Result d = enetcfg::Dis(bytes);
  if (d.ok && enetcfg::Build(d.text).bytes != bytes) std::abort();
  const enetcfg::Result b = enetcfg::Build(std::string(data, data + size));
  if (b.ok) {
    const enetcfg::Result back = enetcfg::Dis(b.bytes);
    if (!back.ok || enetcfg::Build(back.text).bytes != b.bytes) std::abort();
  }
  return 0;
}
