// iocfg: writes the I/O configuration block (program item 5) from text.
//   iocfg IN.txt OUT.bin
#include <cstdio>
#include <fstream>
#include <iterator>

#include "tools/iocfg/iocfg_text.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: iocfg IN.txt OUT.bin\n");
    return 1;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "iocfg: cannot read %s\n", argv[1]);
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const iocfg::Result r = iocfg::Build(text);
  if (!r.ok) {
    std::fprintf(stderr, "iocfg: %s: %s\n", argv[1], r.error.c_str());
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
  return out ? 0 : 1;
}
