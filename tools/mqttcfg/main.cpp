// mqttcfg: writes the MQTT configuration (download item 33) from its text form,
// with the add-on libraries and certificates it names, and shows an item as text
// again (with its files beside it).
//   mqttcfg build CONFIG.txt ITEM.bin [--addon LIB.so]
//   mqttcfg show ITEM.bin OUTDIR        (OUTDIR/mqtt.txt and the files it names)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/mqttcfg/mqttcfg.h"

namespace {
// Runs the converter's two directions as a command: build turns a text into an item, show turns an
// item back into text plus the files that text names. Both read the whole input into memory, hand
// it to the library, and write output only once the conversion has succeeded. The library reports
// errors in a string that is printed behind the input path; the exit code separates a refused
// input or a file error (1) from a wrong command line (2).
bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}
bool WriteAll(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // If the open failed, this write does nothing and the stream stays failed, so the returned state
  // covers both cases.
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}
int Usage(FILE* to = stderr) {
  std::fprintf(to,
               "usage: mqttcfg build CONFIG.txt ITEM.bin [--addon LIB.so]\n"
               "       mqttcfg show ITEM.bin OUTDIR\n"
               "build writes the MQTT configuration (download item 33) from its text (docs/mqtt.md);\n"
               "an add-on the text names is read beside it, else from this build's tools/trelk folder\n"
               "exit codes: 0 done, 1 the text or item is refused or a file cannot be read or written\n"
               "(the message says which line and why), 2 usage\n");
  return to == stdout ? 0 : 2;
}
// The build's add-on folder: this program sits in BUILD/tools/mqttcfg, the add-on in BUILD/tools/trelk.
std::string BuildAddonFolder() {
  char self[4096];
  // readlink adds no terminating zero, so the string is built from the returned length. On failure
  // the empty result makes Build skip this fallback folder.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string dir(self, static_cast<size_t>(n));
  // Two cuts: /b/tools/mqttcfg/mqttcfg loses its program name here and its folder below, and
  // becomes /b/tools/trelk.
  dir.resize(dir.rfind('/'));
  const size_t up = dir.rfind('/');
  return up == std::string::npos ? "" : dir.substr(0, up) + "/trelk";
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) return Usage(stdout);
  if (argc < 4) return Usage();
  const std::string cmd = argv[1];
  std::string error;
  if (cmd == "build" && (argc == 4 || (argc == 6 && std::string(argv[4]) == "--addon"))) {
    std::string text;
    if (!ReadAll(argv[2], &text)) {
      std::fprintf(stderr, "mqttcfg: cannot read %s\n", argv[2]);
      return 1;
    }
    // Files named in the text are looked up relative to the text: a/b/c.txt gives a/b, c.txt gives
    // ".", and /c.txt gives an empty folder, which still works since Build adds the slash.
    std::string folder = argv[2];
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    mqttcfg_tool::Bytes item;
    if (!mqttcfg_tool::Build(text, folder, argc == 6 ? argv[5] : "", &item, &error, BuildAddonFolder())) {
      std::fprintf(stderr, "mqttcfg: %s: %s\n", argv[2], error.c_str());
      return 1;
    }
    if (!WriteAll(argv[3], item.data(), item.size())) {
      std::fprintf(stderr, "mqttcfg: cannot write %s\n", argv[3]);
      return 1;
    }
    return 0;
  }
  if (cmd == "show" && argc == 4) {
    std::string raw;
    if (!ReadAll(argv[2], &raw)) {
      std::fprintf(stderr, "mqttcfg: cannot read %s\n", argv[2]);
      return 1;
    }
    std::string text;
    std::map<std::string, mqttcfg_tool::Bytes> files;
    if (!mqttcfg_tool::Show(mqttcfg_tool::Bytes(raw.begin(), raw.end()), &text, &files, &error)) {
      std::fprintf(stderr, "mqttcfg: %s: %s\n", argv[2], error.c_str());
      return 1;
    }
    // The files go into the same folder as mqtt.txt because build resolves relative names against
    // the folder of the text.
    const std::string dir = argv[3];
    ::mkdir(dir.c_str(), 0755);
    for (const auto& [name, bytes] : files)
      if (!WriteAll(dir + "/" + name, bytes.data(), bytes.size())) {
        std::fprintf(stderr, "mqttcfg: cannot write %s/%s\n", dir.c_str(), name.c_str());
        return 1;
      }
    if (!WriteAll(dir + "/mqtt.txt", text.data(), text.size())) return 1;
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  return Usage();
}
