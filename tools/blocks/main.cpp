// blockgen: configuration blocks for proglink as readable text and back.
//   blockgen audio TEXT ITEM.bin      text to the item file (item 28)
//   blockgen --text audio ITEM.bin    the item file as text on standard output
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/blocks/audio_block.h"

namespace {
const char kUsage[] =
    "usage: blockgen audio TEXT ITEM.bin      write item 28 (audio configuration) from TEXT\n"
    "       blockgen --text audio ITEM.bin    print the item as text\n";
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool toText = argc == 4 && std::strcmp(argv[1], "--text") == 0;
  if ((!toText && argc != 4) || std::strcmp(argv[toText ? 2 : 1], "audio") != 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string error;
  if (toText) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "blockgen: cannot read %s\n", argv[3]);
      return 1;
    }
    const blocks::Bytes item{std::istreambuf_iterator<char>(in), {}};
    std::string text;
    if (!blocks::AudioToText(item, &text, &error)) {
      std::fprintf(stderr, "blockgen: %s: %s\n", argv[3], error.c_str());
      return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  std::ifstream in(argv[2]);
  if (!in) {
    std::fprintf(stderr, "blockgen: cannot read %s\n", argv[2]);
    return 1;
  }
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  blocks::Bytes item;
  if (!blocks::AudioFromText(text, &item, &error)) {
    std::fprintf(stderr, "blockgen: %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(item.data()), static_cast<std::streamsize>(item.size()));
  if (!out) {
    std::fprintf(stderr, "blockgen: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
