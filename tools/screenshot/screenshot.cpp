// board-screenshot [--last] ROOT OUT.png
// Writes the visible page of the simulated display under ROOT as a PNG. When no
// controller runs on ROOT the display file holds only the last frame it showed:
// the tool says so and writes nothing, unless --last asks for that frame.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/common/running_root.h"
#include "tools/screenshot/frame.h"

namespace {
const char kUsage[] =
    "usage: board-screenshot [--last] ROOT OUT.png\n"
    "  --last   write the last frame even when no controller runs on ROOT\n"
    "exit codes: 0 ok, 1 no display or cannot write, 2 usage, 3 no controller runs on ROOT\n";
}  // namespace

int main(int argc, char** argv) {
  bool last = false;
  int at = 1;
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--last") == 0) {
    last = true;
    ++at;
  }
  if (argc - at != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string root = argv[at];
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!last && RootController(root) == 0) {
    std::fprintf(stderr,
                 "board-screenshot: no controller runs on %s: its display holds only the last frame it showed "
                 "(--last writes that frame)\n",
                 root.c_str());
    return 3;
  }
  Rgb565Image img;
  std::string err;
  if (!Frame_Read(root, &img, &err) || !Png_Write565(argv[at + 1], img, &err)) {
    std::fprintf(stderr, "board-screenshot: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
