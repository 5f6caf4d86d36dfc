// The simulated board's unzip: python3-written archives unpack into the folder;
// names leaving it, links, damaged data and paths outside the root never write
// outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim/unzip.h"
#include "support/temp_root.h"
#include "tests/hmiboot/boot_fixture.h"

namespace {

// Entries: name, then contents; a name ending in "@link" is written as a symbolic
// link to the contents, "@dir" as a folder entry.
void WriteArchive(const std::string& out, const std::vector<std::pair<std::string, std::string>>& entries) {
  // The script receives the archive's path, then name and contents in turn. Contents travel as
  // program arguments, so they cannot hold zero bytes.
  std::vector<std::string> args = {out};
  for (const auto& [n, b] : entries) {
    args.push_back(n);
    args.push_back(b);
  }
  // System 3 is Unix, which makes the upper 16 bits of the attributes a file mode: 0o120777 is a
  // link, 0o40755 a folder. The slices cut off the 5 characters of "@link" and the 4 of "@dir". A
  // link's target is stored as its data.
  const char* script =
      "import sys, zipfile\n"
      "a = sys.argv[1:]\n"
      "with zipfile.ZipFile(a[0], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for i in range(1, len(a), 2):\n"
      "        n, b = a[i], a[i + 1].encode()\n"
      "        if n.endswith('@link'):\n"
      "            info = zipfile.ZipInfo(n[:-5]); info.create_system = 3\n"
      "            info.external_attr = 0o120777 << 16; z.writestr(info, b)\n"
      "        elif n.endswith('@dir'):\n"
      "            info = zipfile.ZipInfo(n[:-4] + '/'); info.create_system = 3\n"
      "            info.external_attr = 0o40755 << 16; z.writestr(info, b'')\n"
      "        else: z.writestr(n, b)\n";
  ASSERT_EQ(RunPython(script, args), 0);
}

// A missing file reads as empty, so comparing it with expected contents fails. Bytes are taken
// unchanged, CR included.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Neither /out nor lib/deep has an entry or exists beforehand, so the unpacking has to create
// both.
TEST(SimUnzip, UnpacksFilesAndFolders) {
  TempRoot root;
  WriteArchive(root.path("/a.zip"), {{"path.info", "x\r\n"}, {"lib@dir", ""}, {"lib/deep/b.so", std::string(5000, 'b')}});
  std::string error;
  ASSERT_TRUE(SimUnzip(root.path("/a.zip"), root.path("/out"), &error)) << error;
  EXPECT_EQ(ReadFile(root.path("/out/path.info")), "x\r\n");
  EXPECT_EQ(ReadFile(root.path("/out/lib/deep/b.so")), std::string(5000, 'b'));
}

// Names that leave the folder and links are skipped; a link already in the folder
// is never followed.
TEST(SimUnzip, NothingLandsOutsideTheFolder) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/out"));
  std::filesystem::create_directories(root.path("/outside"));
  // Made before unpacking: if the link were followed, old/through.txt would land in /outside.
  std::filesystem::create_directory_symlink(root.path("/outside"), root.path("/out/old"));
  // The order matters: the link "evil" comes before the file that would pass through it, and
  // ok.txt comes last to show that skipped entries do not end the unpacking.
  // "sub/../../escape2.txt" starts inside the folder and ends one level above it.
  WriteArchive(root.path("/a.zip"), {{"../escape.txt", "e"},
                                     {"/abs.txt", "a"},
                                     {"sub/../../escape2.txt", "e"},
                                     {"evil@link", root.path("/outside")},
                                     {"evil/through.txt", "t"},
                                     {"old/through.txt", "t"},
                                     {"ok.txt", "ok"}});
  std::string error;
  // Skipping an entry is not an error: the call still succeeds.
  ASSERT_TRUE(SimUnzip(root.path("/a.zip"), root.path("/out"), &error)) << error;
  EXPECT_EQ(ReadFile(root.path("/out/ok.txt")), "ok");
  EXPECT_FALSE(std::filesystem::exists(root.path("/escape.txt")));
  EXPECT_FALSE(std::filesystem::exists(root.path("/escape2.txt")));
  EXPECT_FALSE(std::filesystem::exists(root.path("/abs.txt")));
  EXPECT_FALSE(std::filesystem::is_symlink(root.path("/out/evil")));
  // Covers both ways through a link, the archive's own and the one already there.
  EXPECT_TRUE(std::filesystem::is_empty(root.path("/outside")));
}

// Each damaged copy must be refused with a reason given.
TEST(SimUnzip, DamagedArchivesAreRefused) {
  TempRoot root;
  WriteArchive(root.path("/a.zip"), {{"f.txt", std::string(3000, 'f')}});
  std::string good = ReadFile(root.path("/a.zip"));
  // The end record is 22 bytes when there is no comment. The "cut" case keeps the directory (46
  // bytes plus the 5 of the name) and the end record within its last 80 bytes, so only the file's
  // data is incomplete.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no end record", good.substr(0, good.size() - 22)},
      {"cut", good.substr(0, 40) + good.substr(good.size() - 80)},
      {"flipped data", good},
  };
  // The local header takes 30 bytes and the name 5, so data starts at byte 35 and byte 45 lies
  // inside it. The index 3 is the "flipped data" case and must follow it if cases are added before
  // it.
  cases[3].bytes[45] = static_cast<char>(cases[3].bytes[45] ^ 0x55);
  for (const Case& c : cases) {
    std::ofstream(root.path("/d.zip"), std::ios::binary | std::ios::trunc) << c.bytes;
    std::string error;
    EXPECT_FALSE(SimUnzip(root.path("/d.zip"), root.path("/d"), &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

// The command form: both paths inside the root; others are left to the runner's log.
TEST(SimUnzip, CommandForms) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/USB"));
  WriteArchive(root.path("/mnt/USB/update.init"), {{"path.info", "p"}});
  // Starts at -1 so that the 0 below must have been written by the call.
  int status = -1;
  EXPECT_TRUE(SimUnzip_Command({"unzip", "-o", "/mnt/USB/update.init", "-d", "/dev/shm/update"}, &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(root.path("/dev/shm/update/path.info")), "p");
  // A missing archive is still a command this function handles: it returns true and reports the
  // failure through the status.
  EXPECT_TRUE(SimUnzip_Command({"unzip", "-o", "/mnt/USB/none", "-d", "/dev/shm/update"}, &status));
  EXPECT_EQ(status, 9);
  // Here the result is false: the folder climbs out of the root, and the next two do not have the
  // expected form, one lacking -d and one carrying an extra option.
  EXPECT_FALSE(SimUnzip_Command({"unzip", "-o", "/mnt/USB/update.init", "-d", "/../../tmp"}, &status));
  EXPECT_FALSE(SimUnzip_Command({"unzip", "/mnt/USB/update.init"}, &status));
  EXPECT_FALSE(SimUnzip_Command({"unzip", "-P", "pw", "/mnt/USB/update.init", "-d", "/x"}, &status));
}

}  // namespace
