// iocfg: writes the I/O configuration block (program item 5) from text.
//   iocfg IN.txt OUT.bin
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/iocfg/iocfg_text.h"

int main(int argc, char** argv) {
  const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
  if (argc != 3) {
    std::fprintf(help ? stdout : stderr,
                 "usage: iocfg IN.txt OUT.bin\n"
                 "writes the I/O configuration (program item 5) from its text form (docs/io.md)\n"
                 "exit codes: 0 written, 1 the text is refused or a file cannot be read or written\n"
                 "(the message says which line and why), 2 usage\n");
    return help ? 0 : 2;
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
  if (!out) {
    std::fprintf(stderr, "iocfg: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
