// scrgen: writes a screen program's download items from its source text, and the
// source text back from the items.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tools/ladasm/ladasm.h"
#include "tools/screens/scrgen.h"

namespace {

const char kUsage[] =
    "usage: scrgen build [--screen WxH] SOURCE.scr OUTDIR\n"
    "       scrgen dump DIR [OUT.scr]\n"
    "\n"
    "build  reads the screen program's source text and writes its download items into\n"
    "       OUTDIR (created when missing): item-7.bin (screens), item-8.bin (strings),\n"
    "       item-9.bin (bitmaps), item-10.bin (text tables), item-11.bin (fonts) and\n"
    "       item-29.bin (login configuration), each only when the source has it.\n"
    "       `proglink download OUTDIR` sends them. Objects must lie on the screen\n"
    "       (800 x 480, or --screen WxH) and `home` must name a page.\n"
    "dump   reads the item-N.bin files of DIR and writes their source text to OUT.scr\n"
    "       (standard output without it); building that text gives the same items.\n"
    "\n"
    "The source text is described in docs/scrgen.md.\n"
    "\n"
    "exit codes: 0 ok, 1 a file or folder cannot be read or written, 2 usage,\n"
    "  3 the source text has an error (its line is named), 4 the items are not a\n"
    "  screen program scrgen can read\n";

// These values are the exit codes promised at the end of kUsage, so both change together.
constexpr int kFileError = 1, kUsageError = 2, kSourceError = 3, kItemError = 4;

int Usage(const std::string& what) {
  std::fprintf(stderr, "scrgen: %s (scrgen --help)\n", what.c_str());
  return kUsageError;
}

// The whole source is built in memory before the folder is touched, so a source error creates no
// folder and no file. Warnings go to stderr and don't change the exit code.
int Build(const std::string& source, const std::string& dir, int width, int height) {
  std::string text, error;
  if (!LadAsm_ReadFile(source, &text, &error)) {
    std::fprintf(stderr, "scrgen: cannot read %s\n", error.c_str());
    return kFileError;
  }
  // The folder of the source goes to scr::Build: x/a.scr gives x, a.scr gives a dot for the
  // current folder, and /a.scr keeps its slash, since an empty string would not name the root.
  const size_t slash = source.rfind('/');
  const scr::BuildResult r = scr::Build(text, slash == std::string::npos ? "." : source.substr(0, slash == 0 ? 1 : slash),
                                        width, height);
  if (!r.ok) {
    std::fprintf(stderr, "scrgen: %s: %s\n", source.c_str(), r.error.c_str());
    return kSourceError;
  }
  for (const std::string& w : r.warnings) std::fprintf(stderr, "scrgen: %s: warning: %s\n", source.c_str(), w.c_str());
  struct stat st {};
  // mkdir makes one level, so the parent of OUTDIR must exist already.
  if (::stat(dir.c_str(), &st) != 0) {
    if (::mkdir(dir.c_str(), 0755) != 0) {
      std::fprintf(stderr, "scrgen: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
      return kFileError;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "scrgen: %s is not a folder\n", dir.c_str());
    return kFileError;
  }
  // Files are written one by one, and a failure stops here with the earlier ones already in place.
  for (const auto& [item, bytes] : r.items) {
    if (!LadAsm_WriteFile(dir + "/item-" + std::to_string(item) + ".bin", bytes, &error)) {
      std::fprintf(stderr, "scrgen: cannot write %s\n", error.c_str());
      return kFileError;
    }
  }
  return 0;
}

// Collects the items that are present, turns them into text as a whole, and only then opens the
// output, so items that can't be read leave an existing OUT.scr as it was.
int Dump(const std::string& dir, const std::string& out) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "scrgen: %s is not a folder of item-N.bin files\n", dir.c_str());
    return kFileError;
  }
  std::map<int, scr::Bytes> items;
  std::string error;
  for (int item : scr::kItems) {
    const std::string path = dir + "/item-" + std::to_string(item) + ".bin";
    // A missing item is normal, as build writes just those the source has; only a folder with none
    // of them is an error, caught below.
    if (::stat(path.c_str(), &st) != 0) continue;
    std::string bytes;
    if (!LadAsm_ReadFile(path, &bytes, &error)) {
      std::fprintf(stderr, "scrgen: cannot read %s\n", error.c_str());
      return kFileError;
    }
    items[item] = scr::Bytes(bytes.begin(), bytes.end());
  }
  if (items.empty()) {
    std::fprintf(stderr, "scrgen: %s holds none of item-7/8/9/10/11/29.bin\n", dir.c_str());
    return kFileError;
  }
  std::string text;
  if (!scr::Disassemble(items, &text, &error)) {
    std::fprintf(stderr, "scrgen: %s: %s\n", dir.c_str(), error.c_str());
    return kItemError;
  }
  if (out.empty()) {
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  if (!LadAsm_WriteFile(out, std::vector<uint8_t>(text.begin(), text.end()), &error)) {
    std::fprintf(stderr, "scrgen: cannot write %s\n", error.c_str());
    return kFileError;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  int width = 800, height = 480;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Help wins over mistakes further along the command line, as later words are not looked at
    // yet.
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--screen") {
      char x = 0, rest = 0;
      // The fourth conversion catches trailing characters: 800x480 fills three fields, 800x480a
      // fills four and 800x fills two, so exactly 3 means a whole size. The test of argc has to
      // come first, or argv[i + 1] would be read past the last word.
      if (i + 1 >= argc || std::sscanf(argv[i + 1], "%d%c%d%c", &width, &x, &height, &rest) != 3 || x != 'x' ||
          width < 1 || height < 1 || width > 4096 || height > 4096)
        return Usage("--screen needs the display's size as WxH, e.g. 800x480");
      ++i;
      continue;
    }
    // A lone dash counts as a plain word here, not as an option.
    if (a.size() > 1 && a[0] == '-') return Usage("unknown option \"" + a + "\"");
    args.push_back(a);
  }
  if (args.empty()) return Usage("a command is needed: build or dump");
  const std::string& cmd = args[0];
  if (cmd == "build") {
    // The count includes the command itself; options and their values were already taken out, so
    // they may stand anywhere on the line.
    if (args.size() != 3) return Usage("build takes SOURCE.scr OUTDIR");
    return Build(args[1], args[2], width, height);
  }
  if (cmd == "dump") {
    if (args.size() != 2 && args.size() != 3) return Usage("dump takes DIR [OUT.scr]");
    return Dump(args[1], args.size() == 3 ? args[2] : "");
  }
  return Usage("unknown command \"" + cmd + "\" (build or dump)");
}
