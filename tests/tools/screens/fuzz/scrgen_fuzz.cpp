// scrgen's two parsers of outside input. First byte even: the rest is source text;
// when it builds, its dump must build the same items. Odd: the rest is items 7, 8,
// 9, 10, 11 and 29, each behind a u16 length; when they dump, the text must build
// exactly those items.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "tools/screens/scrgen.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text, error;
  if (data[0] & 1) {
    std::map<int, scr::Bytes> items;
    size_t p = 1;
    for (int item : scr::kItems) {
      if (p + 2 > size) break;
      size_t n = data[p] | (data[p + 1] << 8);
      p += 2;
      if (n > size - p) n = size - p;
      items[item] = scr::Bytes(data + p, data + p + n);
      p += n;
    }
    if (!scr::Disassemble(items, &text, &error)) return 0;
    const scr::BuildResult b = scr::Build(text);
    if (!b.ok || b.items != items) {
      std::fprintf(stderr, "items that dump to text that does not build them back:\n%s\n%s\n", text.c_str(),
                   b.error.c_str());
      for (const auto& [n, bytes] : items) {
        const auto it = b.items.find(n);
        if (it == b.items.end() || it->second != bytes)
          std::fprintf(stderr, "item %d differs (%zu bytes, rebuilt %zu)\n", n, bytes.size(),
                       it == b.items.end() ? size_t{0} : it->second.size());
      }
      for (const auto& [n, bytes] : b.items)
        if (!items.count(n)) std::fprintf(stderr, "item %d appeared\n", n);
      std::abort();
    }
    return 0;
  }
  const scr::BuildResult a = scr::Build(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  if (!a.ok) return 0;
  if (!scr::Disassemble(a.items, &text, &error)) {
    std::fprintf(stderr, "built items that do not dump: %s\n", error.c_str());
    std::abort();
  }
  const scr::BuildResult b = scr::Build(text);
  if (!b.ok || b.items != a.items) {
    std::fprintf(stderr, "dump that does not build the same items:\n%s\n%s\n", text.c_str(), b.error.c_str());
    std::abort();
  }
  return 0;
}
