// blockgen: configuration blocks for proglink as readable text and back.
//   blockgen audio TEXT ITEM.bin      text to the item file (item 28)
//   blockgen --text audio ITEM.bin    the item file as text on standard output
//   blockgen datalog|recipe ...       the same for item 22 (data logs) and item 25 (recipes)
//   blockgen protocols ...            the same for item 20 (protocol drivers and scan lists)
//   blockgen email ...                the same for item 21 (e-mail settings)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/blocks/audio_block.h"
#include "tools/blocks/datalog_block.h"
#include "tools/blocks/protocols_block.h"
#include "tools/blocks/email_block.h"

namespace {
// Goes to standard output when help is asked for and to standard error, with exit code 2, when the
// arguments do not fit.
const char kUsage[] =
    "usage: blockgen audio TEXT ITEM.bin      write item 28 (audio configuration) from TEXT\n"
    "       blockgen --text audio ITEM.bin    print the item as text\n"
    "       blockgen datalog|recipe TEXT ITEM.bin, blockgen --text datalog|recipe ITEM.bin\n"
    "                                         item 22 (data logs), item 25 (recipe table)\n"
    "       blockgen protocols TEXT ITEM.bin, blockgen --text protocols ITEM.bin\n"
    "                                         item 20 (protocol drivers: file= relative to TEXT)\n"
    "       blockgen email TEXT ITEM.bin, blockgen --text email ITEM.bin\n"
    "                                         item 21 (SMS part and e-mail settings, docs/email.md)\n"
    "exit codes: 0 written, 1 the text or item is refused or a file cannot be read or written\n"
    "(the message says why), 2 usage\n";

using FromText = bool (*)(const std::string&, blocks::Bytes*, std::string*);
using ToText = bool (*)(const blocks::Bytes&, std::string*, std::string*);
// One kind of block: its name on the command line and its two directions. A new kind needs a row
// in kKinds, and main stays as it is.
struct Kind {
  const char* name;
  FromText from;
  ToText to;
};
// main must set this before it calls a from function; ProtocolsFrom is its one reader.
std::string g_folder;  // the text's folder: driver files are named relative to it
// Supplies the folder, an argument that the common FromText signature has no room for.
bool ProtocolsFrom(const std::string& t, blocks::Bytes* b, std::string* e) {
  return blocks::ProtocolsFromText(t, g_folder, b, e);
}
// Needed because ProtocolsToText has one more parameter, and a function pointer does not carry
// default arguments.
bool ProtocolsTo(const blocks::Bytes& b, std::string* t, std::string* e) { return blocks::ProtocolsToText(b, t, e); }
const Kind kKinds[] = {{"protocols", ProtocolsFrom, ProtocolsTo},{"audio", blocks::AudioFromText, blocks::AudioToText},
                       {"datalog", blocks::DatalogFromText, blocks::DatalogToText},
                       {"recipe", blocks::RecipeFromText, blocks::RecipeToText},
                       {"email", blocks::EmailFromText, blocks::EmailToText}};
// Compares whole names exactly and returns nullptr for an unknown one, which main answers with the
// usage text.
const Kind* KindOf(const char* name) {
  for (const Kind& k : kKinds)
    if (std::strcmp(k.name, name) == 0) return &k;
  return nullptr;
}
}

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Both forms have four arguments, so the word --text tells them apart and also shifts the kind's
  // name from argv[1] to argv[2].
  const bool toText = argc == 4 && std::strcmp(argv[1], "--text") == 0;
  const Kind* kind = argc == 4 ? KindOf(argv[toText ? 2 : 1]) : nullptr;
  if ((!toText && argc != 4) || !kind) {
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
    // The text is printed after the whole item has been accepted, so a refused item writes nothing
    // to standard output.
    if (!kind->to(item, &text, &error)) {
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
  const std::string source = argv[2];
  // a/b/x.txt gives a/b, and a name without a slash gives ".", the current folder.
  g_folder = source.find('/') == std::string::npos ? "." : source.substr(0, source.rfind('/'));
  blocks::Bytes item;
  // Converted before the output file is opened, so a refused text does not empty an existing item
  // file.
  if (!kind->from(text, &item, &error)) {
    std::fprintf(stderr, "blockgen: %s: %s\n", argv[2], error.c_str());
    return 1;
  }
  std::ofstream out(argv[3], std::ios::binary);
  out.write(reinterpret_cast<const char*>(item.data()), static_cast<std::streamsize>(item.size()));
  // This one test covers a failed open as well, since a write on a stream that did not open leaves
  // it in the failed state.
  if (!out) {
    std::fprintf(stderr, "blockgen: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
