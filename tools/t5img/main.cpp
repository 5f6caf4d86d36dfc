// t5img asm APP.t5 OUT_DIR   writes OUT_DIR/t5.cod and OUT_DIR/item-0.bin
// t5img dis FILE             prints the text of a t5.cod or an item-0.bin
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "iec/library/t5pfb.h"
#include "iec/library/t5vmstfb.h"
#include "t5img/t5img.h"

namespace {

const char kUsage[] =
    "usage: t5img asm [--addon NAME]... APP.t5 OUT_DIR\n"
    "       t5img dis FILE\n"
    "       t5img blocks\n"
    "\n"
    "asm     builds the IEC application's code image from its text (docs/iec.md) and\n"
    "        writes OUT_DIR/t5.cod and OUT_DIR/item-0.bin (OUT_DIR is made when missing);\n"
    "        `proglink download OUT_DIR` sends it. A `class` line must name a block the\n"
    "        controller has (`t5img blocks` lists them); --addon NAME accepts a block of\n"
    "        an add-on library (libt5blocks.so).\n"
    "dis     prints the text of a t5.cod or an item-0.bin; `t5img asm` of that text\n"
    "        builds the same image: each instruction as the builder takes it (a mnemonic\n"
    "        or op N, operands by name, jumps to labels L<word>, \"text\" literals).\n"
    "\n"
    "exit codes: 0 ok, 1 a file cannot be read or written or is not an IEC image,\n"
    "  2 usage, 3 the text has an error (its line is named)\n";

// Exit codes; 0 means success.
constexpr int kFile = 1, kUsageError = 2, kText = 3;

int Usage(const std::string& what) {
  std::fprintf(stderr, "t5img: %s (t5img --help)\n", what.c_str());
  return kUsageError;
}

// Reads a whole file. The stat comes first because opening a folder as a stream can succeed and
// then yield nothing; this way a folder gets its own message.
bool ReadAll(const std::string& path, std::string* out, std::string* why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *why = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = "is a folder, not a file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = std::strerror(errno);
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A failed open also ends up here as false: the stream stays in its failed state through write and
// flush.
bool WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

// Joins the built-in blocks with the entries of the PFB table, which ends at its count or at the
// first entry without a name. The set removes duplicates and gives the sorted order that the
// blocks command prints.
std::set<std::string> KnownBlocks() {
  std::set<std::string> names;
  for (const T5BlockEntry& b : T5stfb_BuiltIns()) names.insert(b.name);
  for (u32 i = 0; i < T5PFB_COUNT && PFB[i].name; ++i) names.insert(PFB[i].name);
  return names;
}

// The first `class NAME` line naming a block the controller does not have: "line N: ...".
std::string UnknownClass(const std::string& text, const std::set<std::string>& addons) {
  const std::set<std::string> known = KnownBlocks();
  std::istringstream in(text);
  std::string line;
  // Lines are counted from 1, as the assembler counts them, so both kinds of message point to the
  // same place.
  for (int n = 1; std::getline(in, line); ++n) {
    // The comment is cut off first, so "class # X" names no class and is passed over.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string w, name;
    if (!(words >> w) || w != "class" || !(words >> name)) continue;
    if (known.count(name) || addons.count(name)) continue;
    return "line " + std::to_string(n) + ": class " + name +
           " is no block the controller has (t5img blocks lists them; --addon " + name +
           " for a block of an add-on library)";
  }
  return "";
}

}  // namespace

// Options are accepted at whatever place they stand; the other arguments are collected in order,
// the first being the command. The number of arguments is then checked by each command.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::set<std::string> addons;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--addon") {
      if (i + 1 >= argc) return Usage("--addon needs a block name");
      // The next argument is taken as it is, even if it begins with a dash.
      addons.insert(argv[++i]);
      continue;
    }
    if (a.size() > 1 && a[0] == '-') return Usage("unknown option \"" + a + "\"");
    args.push_back(a);
  }
  const std::string cmd = args.empty() ? "" : args[0];
  std::string text, why;
  if (cmd == "asm") {
    if (args.size() != 3) return Usage("asm takes APP.t5 OUT_DIR");
    // The comma operator prints the message and then returns the exit code.
    if (!ReadAll(args[1], &text, &why)) return std::fprintf(stderr, "t5img: cannot read %s: %s\n", args[1].c_str(), why.c_str()), kFile;
    // Assembling comes before the class check, so an error in the grammar is reported first. The
    // class check reads the raw text again, since the result carries no class lines.
    const T5ImgResult r = T5Img_Assemble(text);
    if (!r.error.empty()) return std::fprintf(stderr, "t5img: %s: %s\n", args[1].c_str(), r.error.c_str()), kText;
    const std::string unknown = UnknownClass(text, addons);
    if (!unknown.empty()) return std::fprintf(stderr, "t5img: %s: %s\n", args[1].c_str(), unknown.c_str()), kText;
    const std::string& dir = args[2];
    struct stat st {};
    std::error_code ec;
    // Parent folders are created too. An existing path skips this step, whatever it is.
    if (::stat(dir.c_str(), &st) != 0 && !std::filesystem::create_directories(dir, ec))
      return std::fprintf(stderr, "t5img: cannot make %s: %s\n", dir.c_str(), ec.message().c_str()), kFile;
    // The path is looked at again, because it may have existed before as something other than a
    // folder.
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return std::fprintf(stderr, "t5img: %s is not a folder\n", dir.c_str()), kFile;
    // The image goes first; if that fails, item-0.bin is not written.
    if (!WriteAll(dir + "/t5.cod", r.image) || !WriteAll(dir + "/item-0.bin", T5Img_Item0(r)))
      return std::fprintf(stderr, "t5img: cannot write into %s: %s\n", dir.c_str(), std::strerror(errno)), kFile;
    return 0;
  }
  if (cmd == "dis") {
    if (args.size() != 2) return Usage("dis takes FILE");
    if (!ReadAll(args[1], &text, &why)) return std::fprintf(stderr, "t5img: cannot read %s: %s\n", args[1].c_str(), why.c_str()), kFile;
    std::vector<uint8_t> bytes(text.begin(), text.end()), image;
    std::vector<uint32_t> slots;
    // A file that is not an item-0 is taken as a bare image. slots is then empty, and the printed
    // text has no bind lines.
    if (!T5Img_SplitItem0(bytes, &image, &slots)) image = bytes;
    std::string error;
    const std::string out = T5Img_Disassemble(image, slots, &error);
    if (!error.empty())
      return std::fprintf(stderr, "t5img: %s: %s (a t5.cod or item-0.bin is needed)\n", args[1].c_str(), error.c_str()), kFile;
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  if (cmd == "blocks") {
    if (args.size() != 1) return Usage("blocks takes no arguments");
    // Prints built-in and table blocks only; names given with --addon are not part of this set.
    for (const std::string& n : KnownBlocks()) std::printf("%s\n", n.c_str());
    return 0;
  }
  return Usage(cmd.empty() ? "a command is needed: asm, dis or blocks" : "unknown command \"" + cmd + "\"");
}
