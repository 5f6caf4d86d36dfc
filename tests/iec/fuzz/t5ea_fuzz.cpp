// Fuzzing of the variable exchange's outside input. Byte 0 chooses the path:
//   0 the bytes are an event frame arriving on a consumer's paired links;
//   1 the bytes replace the image's exchange tables (static events, link and bound
//     variable definitions): the application is built, its links bound, its
//     published variables registered and one publisher pass run.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "iec/runtime/t5ea.h"
#include "iec/runtime/t5vm.h"
#include "t5img/t5img.h"

namespace {

const char kApp[] =
    "app F\nvar A DINT\nvar B REAL\nvar C INT\nvar L LREAL\nvar S STRING cap 8 = \"ab\"\nvar T TIME\nvar K USINT\n"
    "task Main P\nprogram P\nend\n"
    "publish A 1 5 5\npublish S 2\npublish L 3 0.5 0.25\n"
    "exchange 127.0.0.1 9 pairnext\nimport A 1\nimport S 2\nlinkstatus C code\nremotetime T\n"
    "exchange 127.0.0.1 10 pairprev\nimport B 1\nlinkstatus K bit 3\nlinkstatus A number\n";

const std::vector<u8>& Image() {
  static const std::vector<u8> img = T5Img_Assemble(kApp).image;
  return img;
}

struct Db {
  std::vector<u8> bytes;
  bool ok = false;
  explicit Db(const T5CodeImage& code) {
    u8 sizing[T5DB_TABLE];
    if (T5VM_GetDBSize(code, sizing) != 0) return;
    bytes.assign(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(bytes.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(bytes.data());
    ok = T5VM_Build(code, bytes.data()) == 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || Image().empty()) return 0;
  const u8 mode = data[0] % 2;
  ++data, --size;
  std::vector<u8> img = Image();
  if (mode == 1) {
    // Slots 4, 5 and 6 of the extension table name the three tables: overwrite from the first.
    const u32 ext = T5_Get32(img.data() + 40);
    u32 first = 0xFFFFFFFFu;
    for (u32 s = 4; s <= 6; ++s) first = std::min(first, T5_Get32(img.data() + ext + 4 * s));
    if (first >= img.size()) return 0;
    img.resize(first);
    img.insert(img.end(), data, data + std::min<size_t>(size, 2048));
    img.resize(img.size() + 16, 0);
  }
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  Db db(code);
  if (!db.ok) return 0;
  u8* p = db.bytes.data();
  if (mode == 0) {
    std::vector<u8> frame(data, data + std::min<size_t>(size, 1024));
    T5EAX_OnFrame(p, 0, frame.data(), static_cast<u32>(frame.size()));
    T5EAX_OnFrame(p, 1, frame.data(), static_cast<u32>(frame.size()));
  } else {
    T5EA_Open(code, p, nullptr);
    T5EA_ManageChangeEvents(p, nullptr);
    T5EA_ForceGeneralUpdate(p);
    T5EA_ManageChangeEvents(p, nullptr);
    std::vector<u8> f = {'T', '5', 0, 2, 18, 0};
    T5EAX_OnFrame(p, 0, f.data(), static_cast<u32>(f.size()));
  }
  T5VM_ShutDown(p, nullptr);
  return 0;
}
