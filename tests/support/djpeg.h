// JPEG pictures as djpeg decodes them: the reference the controller's own
// decoder is held against (each channel within one step of it).
#pragma once
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// djpeg's RGB output of the picture, truncated to RGB565; its size in *w and
// *h when asked. Empty when djpeg fails.
inline std::vector<uint16_t> Djpeg_Rgb565(const std::vector<uint8_t>& jpg, int* w = nullptr, int* h = nullptr) {
  char dir[] = "/tmp/djpeg-XXXXXX";
  if (!::mkdtemp(dir)) return {};
  const std::string in = std::string(dir) + "/a.jpg", out = std::string(dir) + "/a.ppm";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpg.data()), static_cast<std::streamsize>(jpg.size()));
  std::vector<uint16_t> px;
  if (std::system(("djpeg -pnm -outfile " + out + " " + in).c_str()) == 0) {
    std::ifstream f(out, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    f >> magic >> width >> height >> maxval;
    f.get();
    if (w) *w = width;
    if (h) *h = height;
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    f.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    for (size_t i = 0; i < rgb.size(); i += 3)
      px.push_back(static_cast<uint16_t>((rgb[i] >> 3) << 11 | (rgb[i + 1] >> 2) << 5 | (rgb[i + 2] >> 3)));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return px;
}

// Each channel of two RGB565 pixels at most one step apart.
inline bool Rgb565_OneStep(uint16_t a, uint16_t b) {
  auto d = [](int x, int y) { return x > y ? x - y : y - x; };
  return d(a >> 11, b >> 11) <= 1 && d((a >> 5) & 63, (b >> 5) & 63) <= 1 && d(a & 31, b & 31) <= 1;
}
