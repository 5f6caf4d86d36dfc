// enetcfg: the Ethernet blocks of the I/O configuration (program item 5) as text.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/enetcfg/enetcfg.h"

namespace {

// Runs one conversion per call and turns its outcome into an exit code. main checks the verb
// together with its argument count, loads the whole input through ReadAll, then hands it to
// enetcfg::Build or enetcfg::Dis and looks at the ok flag of the Result before using anything else
// in it. Build output goes to a file and Dis output to stdout, while errors go to stderr with the
// input's path in front.
const char kUsage[] =
    "usage: enetcfg build IN.txt OUT.bin\n"
    "       enetcfg dis IN.bin\n"
    "\n"
    "build   writes the blocks the text describes: Ethernet port blocks (general\n"
    "        settings, Modbus server, EtherNet/IP assemblies, EGD exchanges, ping,\n"
    "        ASCII over TCP) and Ethernet I/O blocks (docs/enetcfg.md gives the lines).\n"
    "        The blocks go into item 5 behind the module slots; `end` closes the list.\n"
    "dis     prints the text of such blocks; `enetcfg build` of that text writes the\n"
    "        same bytes (a file it cannot say so is refused).\n"
    "\n"
    "exit codes: 0 ok, 1 a file cannot be read or written or is not blocks the text\n"
    "  can give back, 2 usage, 3 the text has an error (its line is named)\n";

// A failed Build gives kText, but a failed Dis gives kFile, since there the input is a block file
// and not text.
constexpr int kFile = 1, kUsageError = 2, kText = 3;

bool ReadAll(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // With no arguments the verb is empty, matches neither form below and ends as a usage error.
  const std::string verb = argc > 1 ? argv[1] : "";
  if (!((verb == "build" && argc == 4) || (verb == "dis" && argc == 3))) {
    std::fprintf(stderr, "enetcfg: wrong arguments (enetcfg --help)\n");
    return kUsageError;
  }
  std::string in;
  if (!ReadAll(argv[2], &in)) {
    std::fprintf(stderr, "enetcfg: cannot read %s\n", argv[2]);
    return kFile;
  }
  if (verb == "build") {
    const enetcfg::Result r = enetcfg::Build(in);
    if (!r.ok) {
      std::fprintf(stderr, "enetcfg: %s: %s\n", argv[2], r.error.c_str());
      return kText;
    }
    // Opened only after Build has succeeded, so a text with an error leaves an existing output
    // file as it was.
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
    // Closing flushes the buffered bytes, so the test after it also catches a write that fails
    // only at that point, such as on a full disk.
    out.close();
    if (!out) {
      std::fprintf(stderr, "enetcfg: cannot write %s\n", argv[3]);
      return kFile;
    }
    return 0;
  }
  const enetcfg::Result r = enetcfg::Dis(std::vector<uint8_t>(in.begin(), in.end()));
  if (!r.ok) {
    std::fprintf(stderr, "enetcfg: %s: %s\n", argv[2], r.error.c_str());
    return kFile;
  }
  std::fputs(r.text.c_str(), stdout);
  return 0;
}
