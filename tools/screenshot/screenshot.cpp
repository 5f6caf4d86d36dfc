// board-screenshot ROOT OUT.png
// Writes the visible page of the simulated display under ROOT as a PNG: the
// frame-buffer device file "<ROOT>/dev/fb0" holds the shown frame at its start
// in RGB565, with the screen size of "<ROOT>/sim/board.conf" (fb_width,
// fb_height; 800 x 480 when absent).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/screenshot/pngio.h"

namespace {

unsigned ConfigNumber(const std::string& root, const std::string& key, unsigned fallback) {
  std::ifstream in(root + "/sim/board.conf");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(line.c_str() + key.size() + 1, &end, 10);
    if (end != line.c_str() + key.size() + 1 && v > 0 && v <= 4096) return static_cast<unsigned>(v);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: board-screenshot ROOT OUT.png\n");
    return 2;
  }
  const std::string root = argv[1];
  Rgb565Image img;
  img.width = ConfigNumber(root, "fb_width", 800);
  img.height = ConfigNumber(root, "fb_height", 480);
  img.px.assign(static_cast<size_t>(img.width) * img.height, 0);
  std::ifstream fb(root + "/dev/fb0", std::ios::binary);
  if (!fb) {
    std::fprintf(stderr, "board-screenshot: no display at %s/dev/fb0 (is the controller started?)\n", root.c_str());
    return 1;
  }
  std::string bytes(img.px.size() * 2, '\0');
  fb.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<size_t>(fb.gcount()) != bytes.size()) {
    std::fprintf(stderr, "board-screenshot: %s/dev/fb0 is shorter than one %ux%u frame\n", root.c_str(), img.width,
                 img.height);
    return 1;
  }
  for (size_t i = 0; i < img.px.size(); ++i)
    img.px[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  std::string err;
  if (!Png_Write565(argv[2], img, &err)) {
    std::fprintf(stderr, "board-screenshot: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
