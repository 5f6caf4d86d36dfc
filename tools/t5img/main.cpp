// t5img asm APP.t5 OUT_DIR   writes OUT_DIR/t5.cod and OUT_DIR/item-0.bin
// t5img dis FILE             prints the text of a t5.cod or an item-0.bin
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "t5img/t5img.h"

namespace {

bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  std::string text;
  if (cmd == "asm" && argc == 4) {
    if (!ReadAll(argv[2], &text)) return std::fprintf(stderr, "%s: cannot read\n", argv[2]), 1;
    const T5ImgResult r = T5Img_Assemble(text);
    if (!r.error.empty()) return std::fprintf(stderr, "%s: %s\n", argv[2], r.error.c_str()), 1;
    const std::string dir = argv[3];
    if (!WriteAll(dir + "/t5.cod", r.image) || !WriteAll(dir + "/item-0.bin", T5Img_Item0(r)))
      return std::fprintf(stderr, "%s: cannot write\n", dir.c_str()), 1;
    return 0;
  }
  if (cmd == "dis" && argc == 3) {
    if (!ReadAll(argv[2], &text)) return std::fprintf(stderr, "%s: cannot read\n", argv[2]), 1;
    std::vector<uint8_t> bytes(text.begin(), text.end()), image;
    std::vector<uint32_t> slots;
    if (!T5Img_SplitItem0(bytes, &image, &slots)) image = bytes;
    std::string error;
    const std::string out = T5Img_Disassemble(image, slots, &error);
    if (!error.empty()) return std::fprintf(stderr, "%s: %s\n", argv[2], error.c_str()), 1;
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  std::fprintf(stderr, "usage: t5img asm APP.t5 OUT_DIR | t5img dis FILE\n");
  return 2;
}
