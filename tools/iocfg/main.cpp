// iocfg: writes the I/O configuration block (program item 5) from text.
//   iocfg IN.txt OUT.bin [--network NETWORK.txt]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tools/enetcfg/enetcfg.h"
#include "tools/iocfg/iocfg_text.h"

namespace {

const char kUsage[] =
    "usage: iocfg IN.txt OUT.bin [--network NETWORK.txt]\n"
    "writes the I/O configuration (program item 5) from its text form (docs/io.md)\n"
    "--network  adds the Ethernet port's blocks from their text (docs/enetcfg.md, as\n"
    "           `enetcfg build` writes them) behind the slots and closes the list: OUT.bin\n"
    "           is then a whole item 5 for `proglink download 5:OUT.bin`\n"
    "exit codes: 0 written, 1 a text is refused or a file cannot be read or written\n"
    "(the message says which file, which line and why), 2 usage\n";

// Binary mode hands the bytes over unchanged. An empty file is no failure: it gives an empty text
// and true, and the builder decides about it.
bool ReadAll(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Whether the network text closes the block list itself (an `end` line).
bool HasEndLine(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Without a '#', find gives npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string first;
    // A blank or comment-only line yields no word. The match is exact, so "End" or "ending" does
    // not count.
    if (words >> first && first == "end") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
  const bool network = argc == 5 && std::strcmp(argv[3], "--network") == 0;
  // An option the tool does not know is a mistake, not a file name.
  for (int i = 1; i < argc; ++i) {
    // "--network" passes here wherever it stands; the argument count and position test below
    // settles whether it was used properly. A lone "-" passes as a file name.
    if (help || std::strcmp(argv[i], "--network") == 0 || argv[i][0] != '-' || argv[i][1] == '\0') continue;
    std::fprintf(stderr, "iocfg: unknown option \"%s\"\n", argv[i]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A lone --help or -h also ends up here, since argc is then 2: it prints to stdout and returns
  // 0, while wrong usage goes to stderr with 2.
  if (argc != 3 && !network) {
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  std::string text;
  if (!ReadAll(argv[1], &text)) {
    std::fprintf(stderr, "iocfg: cannot read %s\n", argv[1]);
    return 1;
  }
  iocfg::Result r = iocfg::Build(text);
  if (!r.ok) {
    std::fprintf(stderr, "iocfg: %s: %s\n", argv[1], r.error.c_str());
    return 1;
  }
  if (network) {
    std::string net;
    if (!ReadAll(argv[4], &net)) {
      std::fprintf(stderr, "iocfg: cannot read %s\n", argv[4]);
      return 1;
    }
    // Both texts are built before OUT.bin is opened, so a refused text leaves an existing output
    // file as it was.
    const enetcfg::Result e = enetcfg::Build(net);
    if (!e.ok) {
      std::fprintf(stderr, "iocfg: %s: %s\n", argv[4], e.error.c_str());
      return 1;
    }
    // Slots (and remote I/O), then the Ethernet blocks, then the end of the list.
    r.bytes.insert(r.bytes.end(), e.bytes.begin(), e.bytes.end());
    // The closing four bytes are added only when the text has no `end` line of its own; otherwise
    // the list would be closed twice.
    if (!HasEndLine(net))
      for (uint8_t b : {0, 0, 0xFF, 0xFF}) r.bytes.push_back(b);
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
  // A failed open is caught here too, because writing to a stream that did not open leaves its
  // error state set.
  if (!out) {
    std::fprintf(stderr, "iocfg: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
