// libFuzzer target: JPEG pictures from cards and downloads must decode or fail
// without reading past the data or writing past the caller's picture size.
#include <cstddef>
#include <vector>

#include "graphics/jpegdec.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 2) return 0;
  const u16 w0 = static_cast<u16>(1 + data[0] % 64), h0 = static_cast<u16>(1 + data[1] % 64);
  std::vector<u8> in(data + 2, data + size);  // exact size, so overreads are caught
  std::vector<u16> out(static_cast<size_t>(w0) * h0);
  u16 w = w0, h = h0;
  JpegDecompress(out.data(), in.data(), static_cast<u32>(in.size()), &w, &h, 0);
  return 0;
}
