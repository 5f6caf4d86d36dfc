// Fuzz target: a downloaded item's bytes through the checks a download, an on-line
// change and a clone load make before the item replaces the stored one, and, for an
// item the start reads through another, through that pair's check too.
//
// Input: {u8 item, bytes}. For an item read through another, bytes are {u16 n, n bytes
// of the other item, the item's own bytes} when they hold n, else the item's alone
// against an other item of none. The seeds are the example's own items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/itemcheck.h"

namespace {
// A refusal always says why, in a string that ends inside the buffer.
void Said(bool whole, const char* why, size_t size) {
  if (!whole && (std::memchr(why, '\0', size) == nullptr || why[0] == '\0')) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u32 item = data[0] % 40;
  // A copy of exactly the item's length, so a read past it is the sanitizer's.
  std::vector<u8> bytes(data + 1, data + size);
  char why[160];
  std::memset(why, 'x', sizeof why);
  Said(Item_Check(item, bytes.data(), static_cast<u32>(bytes.size()), why, sizeof why), why, sizeof why);
  if (Item_ReadThrough(item) == 0xFFFFFFFFu) return 0;
  std::vector<u8> other;
  if (bytes.size() >= 2) {
    const size_t n = bytes[0] | bytes[1] << 8;
    if (n <= bytes.size() - 2) {
      other.assign(bytes.begin() + 2, bytes.begin() + 2 + static_cast<long>(n));
      bytes.erase(bytes.begin(), bytes.begin() + 2 + static_cast<long>(n));
    }
  }
  std::memset(why, 'x', sizeof why);
  Said(Item_CheckThrough(item, bytes.data(), static_cast<u32>(bytes.size()), other.data(),
                         static_cast<u32>(other.size()), why, sizeof why),
       why, sizeof why);
  return 0;
}
