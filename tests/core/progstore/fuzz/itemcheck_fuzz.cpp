// Fuzz target: a downloaded item's bytes through the checks a download, an on-line
// change and a clone load make before the item replaces the stored one.
//
// Input: {u8 item, bytes}. The seeds are the example's own items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/itemcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u32 item = data[0] % 40;
  // A copy of exactly the item's length, so a read past it is the sanitizer's.
  std::vector<u8> bytes(data + 1, data + size);
  char why[160];
  std::memset(why, 'x', sizeof why);
  const bool whole = Item_Check(item, bytes.data(), static_cast<u32>(bytes.size()), why, sizeof why);
  // A refusal always says why, in a string that ends inside the buffer.
  if (!whole && (std::memchr(why, '\0', sizeof why) == nullptr || why[0] == '\0')) std::abort();
  return 0;
}
