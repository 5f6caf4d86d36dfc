// Card contents from outside, through the readers that take them in. Byte 0 picks
// the reader (0 CSV by row, 1 CSV by column, 2 file-transfer command text, 3 clone
// file), bytes 1..3 its options, the rest is the file or text.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cf_api.h"
#include "core/cf_datafile.h"
#include "core/clone.h"
#include "core/fxphost.h"
#include "platform/board.h"
#include "platform/fx_api.h"
#include "platform/rootpath.h"
#include "sim/volumes.h"

#include "support/fuzz_root.h"

namespace {

std::string g_root;

void Setup() {
  g_root = FuzzRoot_Make("ctlfuzz");
  Board_Init();
  std::string err;
  SimVolume_Insert(0, true, &err);
  Cf_Check(0);
}

std::array<u8, 8192> g_regs;

void Csv(const uint8_t* opt, const uint8_t* data, size_t size, bool column) {
  {
    std::ofstream out(g_root + "/sim/cards/sd/F.CSV", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  u32 got = 0;
  CfDataFileRecord r;
  r.format = 1;
  r.path = "A:\\F.CSV";
  r.data = g_regs.data();
  r.capacity = static_cast<u32>(g_regs.size());
  r.type = opt[0] % 10;
  r.outCount = &got;
  if (column) {
    r.count = (opt[1] % 4) | (static_cast<u32>(opt[2]) << 16);
    r.selector = static_cast<i32>(0x80000000u | (static_cast<u32>(opt[2]) << 17) | (opt[1] & 3));
  } else {
    r.count = 1 + opt[1] % 130;
    r.selector = opt[2] % 8 - 1;
  }
  // Read by a variable list (records of a text, bits, words and bytes) too.
  static const char kNames[] = "abcd";
  u8 table[4 * 8] = {};
  if (!column && (opt[0] & 0x40)) {
    for (u32 i = 0; i < 4; ++i) {
      LE_Put32(table + 8 * i, i);
      LE_Put16(table + 8 * i + 4, static_cast<u16>(1 + (opt[1] >> (2 * i)) % 9));
      table[8 * i + 6] = 1;
      table[8 * i + 7] = static_cast<u8>((opt[0] + 3 * i) % 11);
    }
    r.listMode = 'L';
    r.format = (opt[0] & 0x80) ? 0 : 1;  // binary: records' bytes at an offset the selector gives
    r.listTable = table;
    r.listCount = 4;
    r.listBase = reinterpret_cast<const u8*>(kNames);
    r.listBaseSize = 4;
    r.count = 1 + opt[1] % 4;
  }
  CF_ReadFile(0, &r);
  if (got > r.count + 1 && r.selector >= 0 && r.type != 0 && !r.listMode) std::abort();
  if (r.listMode && got > r.count * 4 * 9) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    Setup();
    ready = true;
  }
  if (size < 4) return 0;
  switch (data[0] % 4) {
    case 3: {
      // A clone file as read from the card.
      std::vector<u16> items;
      u8 security[80];
      CloneParse(data + 4, size - 4, &items, security);
      if (items.size() > 80) std::abort();
      break;
    }
    case 0: Csv(data + 1, data + 4, size - 4, false); break;
    case 1: Csv(data + 1, data + 4, size - 4, true); break;
    case 2: {
      // A command text as command 28 carries it, then the host's passes.
      u32 v = 0;
      Fxp_DoParseCommand(reinterpret_cast<const char*>(data + 4), static_cast<u32>(size - 4), &v);
      for (int i = 0; i < 4; ++i) {
        FxpMain(1);
        u8 buf[256];
        Fxp_DoReadData(buf, sizeof buf);
        Fxp_DoParseCommand(nullptr, 0, &v);
      }
      Fxp_DoWriteData(data + 1, 3);
      Fxp_DoWriteData(nullptr, 0);
      FxpMain(1);
      break;
    }
    default: break;
  }
  return 0;
}
