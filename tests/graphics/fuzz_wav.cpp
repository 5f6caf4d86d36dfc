// libFuzzer target: WAV headers from the removable volumes must parse or be
// refused without reading past the bytes read from the file.
#include <cstddef>
#include <vector>

#include "graphics/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  std::vector<u8> in(data, data + size);  // exact size, so overreads are caught
  WavInfo w{};
  if (ParseWavHeader(in.data(), static_cast<u32>(in.size()), &w) && w.dataOffset > in.size()) __builtin_trap();
  return 0;
}
