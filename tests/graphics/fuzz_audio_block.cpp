// libFuzzer target: an audio configuration block (item 28) from outside must be
// read back as text or refused, never read past its bytes.
#include <cstddef>
#include <string>

#include "tools/blocks/audio_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const blocks::Bytes item(data, data + size);  // exact size, so overreads are caught
  std::string text, error;
  if (blocks::AudioToText(item, &text, &error)) {
    blocks::Bytes again;
    if (!blocks::AudioFromText(text, &again, &error)) return 0;
  }
  return 0;
}
