// libFuzzer target: an update package's "path.info" as the boot installer reads
// it: its lines, then each line as an argument vector with its wildcards expanded
// over a small folder of the fuzz root.
//   input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "hmi/boot_cmds.h"
#include "support/fuzz_root.h"

namespace {
void MakeFolder() {
  static bool made = false;
  if (made) return;
  made = true;
  const std::string& root = FuzzRoot_Make("pathinfo_fuzz");
  std::filesystem::create_directories(root + "/mnt/cfg");
  for (const char* f : {"a.pgm", "b.pgm", ".h", "c.dta", "x[1]"}) std::ofstream(root + "/mnt/cfg/" + f) << "x";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MakeFolder();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& line : Boot_PathInfoLines(text)) {
    for (const char c : line)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();  // dropped before
    CmdArgs argv;
    std::vector<std::string> unmatched;
    std::string error;
    const bool ok = Boot_CommandLine(line, &argv, &unmatched, &error);
    if (ok == !error.empty() || (!ok && !argv.empty()) || argv.size() > BOOT_ARGS_MAX) std::abort();
    for (const std::string& a : argv)
      for (const char c : a)
        if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  return 0;
}
