/*
 * Brings up the example program without the rest of the application, so that a benchmark can run
 * screen cycles on its widgets page. Three item files are read: pictures go straight into the
 * bitmap tables, while screens and strings are stored as blocks behind a checksum header. The
 * program manager is then created and stepped until the wanted screen is current. The blocks have
 * to be filled before PGM_Create.
 */
#include "bench/hmi/widgets_page.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/crc16.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "graphics/vidmgr.h"
#include "hmi/objm.h"
#include "tests/support/temp_root.h"

namespace {

// A file that cannot be opened gives an empty vector, which the caller treats as a missing
// example.
std::vector<u8> Item(int n) {
  std::ifstream in(std::string(EXAMPLE_DIR) + "/item-" + std::to_string(n) + ".bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Does not check the size: the caller must pass a payload that fits the block after its header.
void Block(u8* block, const std::vector<u8>& payload) {
  std::memcpy(block + BLK_HDR, payload.data(), payload.size());
  Blk_SetHeader(block, crc16(payload.data(), static_cast<u32>(payload.size())), static_cast<u32>(payload.size()));
}

// The bitmap item: the 520-byte directory, then each listed slot's bytes in slot order.
bool Bitmaps(const std::vector<u8>& item) {
  if (item.size() < BMP_MAP_SIZE) return false;
  std::memcpy(ram_map_tbl, item.data(), BMP_MAP_SIZE);
  std::memcpy(rom_map_tbl, item.data(), BMP_MAP_SIZE);
  size_t at = BMP_MAP_SIZE;
  for (u32 k = 0; k < BMP_SLOTS; ++k) {
    // Directory entries are 8 bytes, with the length in the second four. A zero length marks an
    // empty slot, which takes no bytes from the item.
    const u32 len = LE_Get32(item.data() + 8 * k + 4);
    if (len == 0) continue;
    // Tested before the copy, so a bad length can neither spill into the next slot nor read past
    // the item's end.
    if (len > BMP_SLOT_SIZE || at + len > item.size()) return false;
    std::memcpy(bmp_table + k * BMP_SLOT_SIZE, item.data() + at, len);
    at += len;
  }
  return true;
}

}  // namespace

bool WidgetsPage_Open() {
  static const bool ok = [] {
    static TempRoot root;
    std::filesystem::create_directories(root.path("/sim"));
    if (GDI_Init() != 1) return false;
    pDC = GDI_GetDisplayDC();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    const std::vector<u8> screens = Item(7), strings = Item(8), bitmaps = Item(9);
    if (screens.empty() || strings.empty() || !Bitmaps(bitmaps)) return false;
    Block(vex_pgm_bl, screens);
    Block(string_table_bl, strings);
    PGM_Create(1);
    PGM_TheLoop();
    SR_Put(1, 4);
    // The page change asked for through %SR1 takes effect in a later pass. Ten passes bound the
    // wait, so a page that does not open gives false instead of a hang.
    for (int i = 0; i < 10 && PAGE_current != 4; ++i) PGM_TheLoop();
    return PAGE_current == 4;
  }();
  return ok;
}
