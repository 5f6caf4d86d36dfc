// Fuzzing of the SP5 link's outside input. Byte 0 chooses the path:
//   0 bytes on the line, in pieces whose lengths the bytes give, through the frame layer;
//   1 a file-transfer request to the slave (byte 1 picks the state it finds: none,
//     reading or writing), then a second request from the rest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "iec/runtime/t5sp5.h"
#include "support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = FuzzRoot_Make("t5sp5_fuzz");
  static bool made = [] {
    std::filesystem::create_directories(root + "/mnt/cfg");
    std::ofstream(root + "/mnt/cfg/a.txt") << "some text of a file to read back";
    return true;
  }();
  (void)made;
  if (size < 2) return 0;
  const u8 mode = data[0] % 2;
  if (mode == 0) {
    static T5SP5Frm f;
    static u8 payload[T5SP5_MAXDATA];
    f = T5SP5Frm{};
    for (size_t at = 1; at < size;) {
      const u32 n = static_cast<u32>(std::min<size_t>(size - at, 1 + data[at] % 64));
      u32 used = 0;
      T5SP5Header h;
      if (T5SP5Frm_Feed(&f, data + at, n, &h, payload, &used)) T5SP5Frm_CheckCRC(&f, h, payload);
      at += used ? used : n;
    }
    return 0;
  }
  T5SP5FtlsRec r;
  T5SP5Ftls_SetPassword(&r, "pw");
  r.state = data[1] % 3;
  std::strcpy(r.name, "a.txt");
  u8 answer[T5SP5_MAXDATA];
  const size_t half = std::min<size_t>((size - 2) / 2, T5SP5_MAXDATA);
  T5SP5Ftls_Serve(&r, data + 2, static_cast<u32>(half), answer);
  T5SP5Ftls_Serve(&r, data + 2 + half, static_cast<u32>(std::min<size_t>(size - 2 - half, T5SP5_MAXDATA)), answer);
  return 0;
}
