// A backup by upload, restored on a second controller: what `proglink upload` writes
// is what `proglink download` takes back, and `proglink verify` compares the same forms.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "proglink_running.h"
#include "tools/proglink/items.h"

namespace {

using proglink_running::Running;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The item numbers of a folder's item-N.bin files.
std::set<int> FolderItems(const std::string& dir) {
  std::set<int> items;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return items;
  while (dirent* e = ::readdir(d)) {
    int n = -1;
    char tail = 0;
    if (std::sscanf(e->d_name, "item-%d.bi%c", &n, &tail) == 2 && tail == 'n') items.insert(n);
  }
  ::closedir(d);
  return items;
}

// A controller whose board has the example's I/O module fitted in slot 0.
void StartWithTheExampleBoard(Running& r) {
  ::mkdir(r.root.path("/sim").c_str(), 0755);
  std::ofstream(r.root.path("/sim/board.conf"), std::ios::app) << "io_slot0=0xA20F\n";
  ASSERT_TRUE(r.ctl.Start());
}

// Every item of one controller uploaded into a folder, that folder downloaded to a
// second controller: the second holds the same program, item by item. The items
// without a block are told in words, the status record and the first controller's
// own identity are left out of the download with a line each.
TEST(ProglinkBackup, AFolderOfUploadsRestoresASecondControllerItemByItem) {
  Running first, second;
  StartWithTheExampleBoard(first);
  StartWithTheExampleBoard(second);
  const ToolResult example = first.Proglink({"--quiet", "download", EXAMPLE_DIR});
  ASSERT_EQ(example.code, 0) << example.err;

  const std::string backup = first.Scratch("backup");
  for (int item = 0; item <= 34; ++item) {
    const std::string n = std::to_string(item);
    const ToolResult up = first.Proglink({"upload", n, backup + "/item-" + n + ".bin"});
    if (!proglink::ItemKept(item)) {
      EXPECT_EQ(up.code, 2) << item;
      EXPECT_NE(up.err.find("upload: the controller keeps no item " + n + " (it keeps items 0, 2, 4 to 11"),
                std::string::npos)
          << up.err;
      continue;
    }
    EXPECT_EQ(up.code, 0) << "item " << item << ": " << up.err;
  }
  // The bitmaps come back as the example built them: the directory, then every bitmap it names.
  EXPECT_EQ(ReadAll(backup + "/item-9.bin"), ReadAll(std::string(EXAMPLE_DIR) + "/item-9.bin"));
  const std::set<int> uploaded = FolderItems(backup);
  for (int item : FolderItems(EXAMPLE_DIR)) EXPECT_TRUE(uploaded.count(item)) << "item " << item << " not uploaded";

  const ToolResult restore = second.Proglink({"--quiet", "download", backup});
  ASSERT_EQ(restore.code, 0) << restore.err;
  EXPECT_NE(restore.err.find("item-17.bin (item 17, I/O Status) left out: the controller builds it from the I/O "
                             "configuration (item 5): it is only uploaded"),
            std::string::npos)
      << restore.err;
  EXPECT_NE(restore.err.find("item-19.bin (item 19, Factory Identity) left out: it is the identity (MAC address) of "
                             "the controller it was read from"),
            std::string::npos)
      << restore.err;

  // The second controller against the backup, and against the example it came from.
  const ToolResult same = second.Proglink({"verify", backup});
  EXPECT_EQ(same.code, 0) << same.out << same.err;
  for (int item : uploaded) {
    if (item == 17 || item == 19) continue;
    const std::string line = "item " + std::to_string(item) + " (" + proglink::ItemName(item) + "): same\n";
    EXPECT_NE(same.out.find(line), std::string::npos) << line << same.out;
  }
  // A leading part of a stored item is not the item.
  for (const int item : {0, 7, 8}) {
    const std::string whole = ReadAll(backup + "/item-" + std::to_string(item) + ".bin");
    for (const size_t n : {size_t{64}, whole.size() / 2, whole.size() - 1}) {
      const std::string part = backup + "/part.bin";
      std::ofstream(part, std::ios::binary) << whole.substr(0, n);
      const ToolResult t = second.Proglink({"verify", std::to_string(item), part});
      EXPECT_EQ(t.code, 4) << item << ", " << n << " of " << whole.size() << " bytes: " << t.err;
      EXPECT_EQ(t.out, "differs\n") << item << ", " << n << " of " << whole.size() << " bytes";
      ::unlink(part.c_str());
    }
  }
  const ToolResult fromExample = second.Proglink({"verify", EXAMPLE_DIR});
  EXPECT_EQ(fromExample.code, 0) << fromExample.out << fromExample.err;
  EXPECT_EQ(fromExample.out.find("differs"), std::string::npos) << fromExample.out;
  // A changed item is told as such, item by item.
  const ToolResult other = first.Proglink({"download", std::string(SOURCE_DIR) + "/tools/example/latch.lad"});
  ASSERT_EQ(other.code, 0) << other.err;
  const ToolResult differs = first.Proglink({"verify", backup});
  EXPECT_EQ(differs.code, 4) << differs.out << differs.err;
  EXPECT_NE(differs.out.find("item 0 (Master Logic): differs\n"), std::string::npos) << differs.out;
  EXPECT_NE(differs.out.find("item 5 (I/O Config): same\n"), std::string::npos) << differs.out;
}

// `verify` takes the ladder text `download` takes: the program that runs is the same.
TEST(ProglinkBackup, VerifyTakesLadderTextAsDownloadDoes) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  const std::string latch = std::string(SOURCE_DIR) + "/tools/example/latch.lad";
  ASSERT_EQ(r.Proglink({"--quiet", "download", latch}).code, 0);
  for (const std::vector<std::string>& form : {std::vector<std::string>{"verify", "0", latch}, {"verify", latch}}) {
    const ToolResult t = r.Proglink(form);
    EXPECT_EQ(t.code, 0) << t.out << t.err;
  }
  const ToolResult other = r.Proglink({"verify", "0", std::string(SOURCE_DIR) + "/tools/example/my.lad"});
  EXPECT_EQ(other.code, 4) << other.out << other.err;
  EXPECT_EQ(other.out, "differs\n");
}

// The example folders, the ladder one and the IEC one, fit the example board (the
// module tools/start.sh fits in slot 0): downloaded whole, the I/O check passes, so
// the next start passes its self-test.
TEST(ExampleFolders, FitTheExampleBoard) {
  for (const char* folder : {EXAMPLE_DIR, IEC_EXAMPLE_DIR}) {
    SCOPED_TRACE(folder);
    Running r;
    StartWithTheExampleBoard(r);
    const ToolResult t = r.Proglink({"--quiet", "download", folder});
    ASSERT_EQ(t.code, 0) << t.err;
    const long sr4 = r.Get("%SR4");
    ASSERT_GE(sr4, 0);
    EXPECT_EQ(sr4 & 0x40, 0) << "%SR4 = " << sr4 << ": the I/O configuration does not fit the board";
  }
}

}  // namespace
