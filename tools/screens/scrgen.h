// scrgen: the screen program's readable source text <-> the download items the
// controller stores (7 screens, 8 strings, 9 bitmaps, 10 text tables, 11 fonts,
// 29 login configuration). The text form is described in docs/scrgen.md.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace scr {

using Bytes = std::vector<uint8_t>;

struct BuildResult {
  bool ok = false;
  std::string error;            // "line N: what" when !ok
  std::map<int, Bytes> items;   // item number -> payload as `proglink download` sends it
  std::vector<std::string> warnings;  // "line N: what": built, but likely not what was meant
};

// Picture files named in the source are read relative to `baseDir` (the source
// file's folder); without one the source may name none.
// With a screen size (as `scrgen build` gives it), objects must lie on a screen of
// screenWidth x screenHeight pixels and `home` must name a page; without one (0) any
// layout builds, as items read back from elsewhere need.
BuildResult Build(std::string_view source, const std::string& baseDir = "", int screenWidth = 0,
                  int screenHeight = 0);

// Source text of the items (builds to the same bytes). False with *error when the
// items are not a screen program this tool can read.
bool Disassemble(const std::map<int, Bytes>& items, std::string* text, std::string* error);

// Items of a screen program, in the order they are written.
constexpr int kItems[] = {7, 8, 9, 10, 11, 29};

}  // namespace scr
