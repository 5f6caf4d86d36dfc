// port2cfg: writes the second CAN port's configuration as a program folder's items.
//   port2cfg IN.txt OUTDIR      writes OUTDIR/item-27.bin and OUTDIR/item-6.bin
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/port2cfg/port2cfg.h"

// Turns one text file into two binary files by passing the whole text to port2cfg::Build and
// saving the two byte buffers it returns. Arguments are checked first, then the input is read and
// built, and the output directory is touched only once Build reports ok, so refused text leaves
// existing output as it was.
int main(int argc, char** argv) {
  const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
  // An option the tool does not know is a mistake, not a file name.
  for (int i = 1; i < argc && !help; ++i) {
    // A lone "-" passes as an ordinary file name; it does not mean standard input.
    if (argv[i][0] != '-' || argv[i][1] == '\0') continue;
    std::fprintf(stderr, "port2cfg: unknown option \"%s\" (port2cfg --help)\n", argv[i]);
    return 2;
  }
  // Help implies argc == 2, so it always enters here and ends with 0 instead of 2.
  if (argc != 3) {
    std::fprintf(help ? stdout : stderr,
                 "usage: port2cfg IN.txt OUTDIR\n"
                 "writes OUTDIR/item-27.bin (the port-2 configuration) and OUTDIR/item-6.bin (the CAN\n"
                 "network configuration naming the port's protocol) for `proglink download OUTDIR`\n"
                 "exit codes: 0 written, 1 the text is refused or a file cannot be read or written\n"
                 "(the message says which line and why), 2 usage\n");
    return help ? 0 : 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "port2cfg: cannot read %s\n", argv[1]);
    return 1;
  }
  // Stream-buffer iterators keep whitespace and line breaks, which formatted extraction would
  // skip.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const port2cfg::Result r = port2cfg::Build(text);
  if (!r.ok) {
    std::fprintf(stderr, "port2cfg: %s: %s\n", argv[1], r.error.c_str());
    return 1;
  }
  // The mkdir result is ignored because the directory may already exist.
  const std::string dir = argv[2];
  ::mkdir(dir.c_str(), 0755);
  for (const auto& [name, bytes] : {std::pair{"/item-27.bin", &r.item27}, std::pair{"/item-6.bin", &r.item6}}) {
    std::ofstream out(dir + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    if (!out) {
      std::fprintf(stderr, "port2cfg: cannot write %s%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}
