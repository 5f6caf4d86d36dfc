// proglink's file service on the flash volume (Z:) against a running controller, over
// the USB port and over TCP: every file the controller or its IEC runtime keeps is
// refused for put, rm and mv, in the words the IEC link's tool uses, and stays as it
// was; a user's own file beside them goes whole over both transports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/folder_contents.h"
#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tools/common/kept_file.h"
#include "tools/proglink_running.h"

namespace proglink_kept_files_test {

using proglink_running::Running;

std::string Bytes(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(ProglinkKeptFiles, TheFileServiceLeavesEveryKeptFileAloneOverUsbAndTcp) {
  const bool tcp = OwnNetworkNamespace();  // before the controller starts: it serves TCP there
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  Running r;
  ASSERT_TRUE(r.ctl.Start()) << r.ctl.Why();
  ASSERT_EQ(r.DownloadAndRun(EXAMPLE_DIR).code, 0);
  const std::string cfg = r.root.dir() + "/mnt/cfg";
  // The IEC runtime's files as an application and its download leave them.
  for (const char* n : {"t5.cod", "t5.hot", "t5.cod.load", "t5.upd.load", "t5.log"})
    std::ofstream(cfg + "/" + n) << "kept " << n;
  struct Kept {
    const char* name;
    uint32_t why;  // the IEC link's status for it
  } kept[] = {{"config.pgm", 13}, {"ladder.pgm", 13},  {"bbram.dta", 13},    {"autoreg.dta", 13},
              {"t5.cod", 11},     {"t5.cod.load", 11}, {"t5.hot", 12},      {"t5.upd.load", 12},
              {"t5.log", 12},     {"config.pgm.new", 13}, {"program.commit", 13}, {"CONFIG.PGM", 13}};
  for (const Kept& k : kept) ASSERT_NE(KeptFileText(k.why), nullptr);
  const std::string junk = r.File("junk.bin", std::string(700, 'J'));
  ASSERT_EQ(r.Proglink({"file", "put", junk, "Z:\\mine.bin"}).code, 0);
  const auto before = FolderContents(cfg);
  ASSERT_TRUE(before.contains("config.pgm") && before.contains("autoreg.dta"));

  std::vector<std::pair<const char*, std::vector<std::string>>> transports = {{"USB", {"--port", r.ctl.Port()}}};
  if (tcp) transports.push_back({"TCP", {"--tcp", "127.0.0.1"}});
  auto run = [&](const std::vector<std::string>& via, std::vector<std::string> args) {
    args.insert(args.begin(), via.begin(), via.end());
    args.insert(args.begin(), {PROGLINK_BINARY, "--timeout", "20000"});
    return RunTool(args, r.root.dir());
  };
  if (tcp) {
    ToolResult up;
    ASSERT_TRUE(WaitUntil([&] { return (up = run(transports[1].second, {"getmode"})).code == 0; })) << up.err;
  }
  for (const auto& [via, args] : transports) {
    for (const Kept& k : kept) {
      const std::string z = std::string("Z:\\") + k.name;
      const std::vector<std::vector<std::string>> ops = {
          {"file", "put", junk, z}, {"file", "rm", z}, {"file", "mv", z, "Z:\\moved.bin"}, {"file", "mv", "Z:\\mine.bin", z}};
      for (const auto& op : ops) {
        const ToolResult t = run(args, op);
        EXPECT_EQ(t.code, 4) << via << " " << op[1] << " " << z << ": " << t.err;
        EXPECT_NE(t.err.find(std::string("refused (0x09) (result 553): ") + KeptFileText(k.why)), std::string::npos)
            << via << " " << op[1] << " " << z << ": " << t.err;
      }
    }
    // A folder in a kept file's place would keep the controller from writing it (the
    // operator's register backup, the runtime's stopped values).
    for (const char* absent : {"Z:\\bkpreg.dta", "Z:\\t5.hot.load"}) {
      const ToolResult t = run(args, {"file", "mkdir", absent});
      EXPECT_EQ(t.code, 4) << via << " mkdir " << absent << ": " << t.err;
      EXPECT_NE(t.err.find("refused (0x09) (result 553): " + std::string(KeptFileText(absent[3] == 'b' ? 13 : 12))),
                std::string::npos)
          << t.err;
    }
    EXPECT_EQ(FolderContents(cfg), before) << via;
    // A user's file of several frames goes whole, comes back, and is removed.
    for (const size_t size : {6u, 700u, 5000u}) {
      const std::string bytes = Bytes(size), local = r.File("notes.bin", bytes);
      const ToolResult put = run(args, {"file", "put", local, "Z:\\notes.bin"});
      EXPECT_EQ(put.code, 0) << via << " " << size << ": " << put.err;
      EXPECT_EQ(put.out, "sent " + std::to_string(size) + " bytes\n");
      EXPECT_EQ(ReadFileBytes(cfg + "/NOTES.BIN"), proglink::Bytes(bytes.begin(), bytes.end())) << via << " " << size;
      const std::string back = r.root.dir() + "/back.bin";
      EXPECT_EQ(run(args, {"file", "get", "Z:\\notes.bin", back}).code, 0) << via;
      EXPECT_EQ(ReadFileBytes(back), ReadFileBytes(local)) << via << " " << size;
      EXPECT_EQ(run(args, {"file", "rm", "Z:\\notes.bin"}).code, 0) << via;
    }
    EXPECT_EQ(FolderContents(cfg), before) << via;
  }
  if (tcp) {
    // A command whose names one TCP message cannot carry whole is not sent: told at once.
    const std::string name = "Z:\\" + std::string(60, 'N') + ".BIN";
    const ToolResult t = run(transports[1].second, {"file", "put", junk, name});
    EXPECT_EQ(t.code, 2) << t.err;
    EXPECT_NE(t.err.find("the names are too long for one message over TCP"), std::string::npos) << t.err;
    EXPECT_EQ(run(transports[0].second, {"file", "put", junk, name}).code, 0) << "the USB port takes them";
  }
  if (!tcp) GTEST_SKIP() << "TCP not tried: needs a network namespace of its own (run as root)";
}

}  // namespace proglink_kept_files_test
