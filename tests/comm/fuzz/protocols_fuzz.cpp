// libFuzzer target: a Protocols block as a download brings it, through the text
// tool's reader, the device table and the static scan list of driver 0 (the
// records' offsets, lengths, counts and register addresses), then a few scans of
// the entry and device steps and the handlers against a driver whose answers are
// the input's last bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "comm/serial/pmgr.h"
#include "core/plc_regs.h"
#include "tools/blocks/protocols_block.h"

namespace {

const uint8_t* g_answers;
size_t g_left;
int Answer() {
  if (!g_left) return 0;
  --g_left;
  return *g_answers++;
}
int Read(uint8_t*, uint8_t*) { return Answer(); }
int Write(uint8_t*, uintptr_t) { return Answer(); }
int TypeOf(uint8_t code, uint16_t) { return code % 5; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 48) return 0;
  blocks::Bytes item(data, data + size);
  std::string text, error;
  blocks::ProtocolsToText(item, &text, &error);
  // The block as the manager reads it: its own size word bounds it.
  std::vector<uint8_t> block(data, data + size);
  LE_Put32(block.data(), static_cast<uint32_t>(size));
  promgr_table = block.data();
  const u32 n = LE_Get32(block.data() + 8);
  static PmgrPort p;
  p = PmgrPort{};
  if (n >= 1 && n <= 10 && 16 + 32 * n <= size) {
    const u32 cfg = LE_Get32(block.data() + 16 + 4);
    if (static_cast<u64>(cfg) + 46 <= size) {
      p.cfg = block.data() + cfg;
      p.TypeOf = TypeOf;
      p.Read = Read;
      p.Write = Write;
      p.state = 1;
      g_answers = data + size / 2;
      g_left = size - size / 2;
      if (!PMGR_LoadDevices(p, 0) && !LoadScanList(p, 0, 1)) {
        for (int scan = 0; scan < 8; ++scan) {
          for (u32 k = 0; k < p.devCount; ++k) PMGR_DeviceStep(p, p.dev[k]);
          for (u32 k = 0; k < p.staticCount; ++k) {
            ScanEntry& e = p.list[k];
            PMGR_EntryStep(p, e);
            if (e.state == 0) ReadBlk(p, e);
            else if (e.state == 3) WriteSub(p, e);
            else if (e.state == 5) WriteBlk(p, e);
          }
          p.state = scan % 2 ? 1 : 2;
        }
      }
    }
  }
  promgr_table = nullptr;
  return 0;
}
