/*
 * Loads the simulated display's current frame into memory as RGB565 pixels. The size is looked up
 * in the board configuration first, because it decides how many bytes are then read from the start
 * of the device file.
 */
#include "tools/screenshot/frame.h"

#include <cstdlib>
#include <fstream>

namespace {

unsigned ConfigNumber(const std::string& root, const std::string& key, unsigned fallback) {
  std::ifstream in(root + "/sim/board.conf");
  std::string line;
  unsigned found = fallback;
  while (std::getline(in, line)) {  // the last line naming the key wins
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    char* end = nullptr;
    const unsigned long v = std::strtoul(line.c_str() + key.size() + 1, &end, 10);
    // A value outside 1 to 4096, or one without digits, leaves the previous result standing:
    // "fb_width=0" after "fb_width=640" still gives 640.
    if (end != line.c_str() + key.size() + 1 && v > 0 && v <= 4096) found = static_cast<unsigned>(v);
  }
  return found;
}

}  // namespace

bool Frame_Read(const std::string& root, Rgb565Image* img, std::string* error) {
  img->width = ConfigNumber(root, "fb_width", 800);
  img->height = ConfigNumber(root, "fb_height", 480);
  img->px.assign(static_cast<size_t>(img->width) * img->height, 0);
  std::ifstream fb(root + "/dev/fb0", std::ios::binary);
  if (!fb) {
    *error = "no display at " + root + "/dev/fb0 (is the controller started?)";
    return false;
  }
  std::string bytes(img->px.size() * 2, '\0');
  fb.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A longer file is fine, as only the first frame is read.
  if (static_cast<size_t>(fb.gcount()) != bytes.size()) {
    *error = root + "/dev/fb0 is shorter than one " + std::to_string(img->width) + "x" + std::to_string(img->height) +
             " frame";
    return false;
  }
  for (size_t i = 0; i < img->px.size(); ++i)
    img->px[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return true;
}
