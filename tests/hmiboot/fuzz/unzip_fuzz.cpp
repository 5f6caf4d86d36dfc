// libFuzzer target: the simulated board's unzip over any archive: it never
// writes outside its folder (the folder is emptied after each input).
//   input: the archive's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/unzip.h"
#include "support/fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = FuzzRoot_Make("unzip_fuzz");
  const std::string archive = root + "/in.zip", folder = root + "/box/out";
  std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                     static_cast<std::streamsize>(size));
  std::filesystem::create_directories(root + "/box");
  std::string error;
  SimUnzip(archive, folder, &error);
  // Everything written lies below the folder.
  for (const auto& e : std::filesystem::directory_iterator(root + "/box"))
    if (e.path().filename() != "out") std::abort();
  for (const auto& e : std::filesystem::directory_iterator(root))
    if (e.path().filename() != "in.zip" && e.path().filename() != "box") std::abort();
  std::filesystem::remove_all(root + "/box");
  return 0;
}
