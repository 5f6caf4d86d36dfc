// IEC variables read, written and waited on by name through proglink: the map of the
// application that runs, whichever link loaded it, kept on the host while it is
// unchanged and never taken for another application's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/own_netns.h"
#include "support/wait_until.h"
#include "tools/fake_controller.h"
#include "tools/panel_proc.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/link.h"
#include "tools/proglink_running.h"

namespace proglink_iec_read_test {

using proglink::Bytes;
using proglink_running::CacheIn;
using proglink_running::Running;
#ifdef PANEL_BINARY
using panel_proc::Panel;
#endif

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Item 0 of an application of that name and those variable lines, built by t5img.
Bytes Item0(const std::string& scratch, const char* name, const std::string& vars) {
  const std::string text = scratch + "/" + name + ".t5", dir = scratch + "/" + name;
  std::ofstream(text) << "app " << name << "\ncycle 0\n" << vars << "task Main P\nprogram P\nend\n";
  const ToolResult t = RunTool({T5IMG_BINARY, "asm", text, dir}, scratch);
  EXPECT_EQ(t.code, 0) << t.err;
  return ReadBytes(dir + "/item-0.bin");
}

// B with A's length and CRC-16, by its last two bytes (a binding slot, far from the
// variable map): the CRC is affine in the message, so those 16 bits reach any value.
Bytes WithCrcOf(const Bytes& a, Bytes b) {
  auto crc = [](const Bytes& x) { return LadAsm_Crc16(x.data(), x.size()); };
  if (a.size() != b.size() || b.size() < 2) return {};
  const Bytes zero(b.size(), 0);
  const uint16_t base = crc(zero);
  uint16_t reach[16];
  for (int bit = 0; bit < 16; ++bit) {
    Bytes d = zero;
    d[d.size() - 2 + bit / 8] = static_cast<uint8_t>(1 << (bit % 8));
    reach[bit] = crc(d) ^ base;
  }
  const uint16_t want = crc(a) ^ crc(b);
  for (uint32_t m = 0; m < 65536; ++m) {
    uint16_t v = 0;
    for (int bit = 0; bit < 16; ++bit)
      if (m >> bit & 1) v ^= reach[bit];
    if (v != want) continue;
    b[b.size() - 2] ^= static_cast<uint8_t>(m);
    b[b.size() - 1] ^= static_cast<uint8_t>(m >> 8);
    return b;
  }
  return {};
}

ToolResult FakeGet(const FakeController& fake, const TempRoot& root, const char* ref) {
  return RunTool({PROGLINK_BINARY, "--timeout", "5000", "--port", fake.port(), "get", ref}, root.dir());
}

// An unchanged application is not uploaded again for each read; a changed one (item 0 of
// another length or CRC) is, and the read finds the variable where the new one has it.
TEST(ProglinkIecRead, TheApplicationIsUploadedOnlyWhenItChanged) {
  TempRoot root;
  CacheIn cache(root.dir() + "/cache");
  const Bytes first = Item0(root.dir(), "First", "var Count DINT\n");
  const Bytes second = Item0(root.dir(), "Second", "var Extra DINT\nvar Count DINT\n");
  FakeController fake;
  fake.Load(first, 1);
  for (int read = 0; read < 3; ++read) {
    const ToolResult t = FakeGet(fake, root, "IEC:Count");
    EXPECT_EQ(t.out, "1001\n") << t.err;
  }
  EXPECT_EQ(fake.uploads(), 1);
  fake.Load(second, 2);
  const ToolResult t = FakeGet(fake, root, "IEC:Count");
  EXPECT_EQ(t.out, "2002\n") << "Count is the second variable of the new application: " << t.err;
  EXPECT_EQ(fake.uploads(), 2);
}

// Two applications of equal length and CRC-16 (one crafted so) on two controllers: each
// read answers by the map of the application there, not by the one kept first.
TEST(ProglinkIecRead, ApplicationsOfEqualLengthAndCrcNeverShareAMap) {
  TempRoot root;
  CacheIn cache(root.dir() + "/cache");
  const Bytes one = Item0(root.dir(), "Same", "var Count DINT\nvar Other DINT\n");
  const Bytes two = WithCrcOf(one, Item0(root.dir(), "Same", "var Other DINT\nvar Count DINT\n"));
  ASSERT_EQ(two.size(), one.size());
  ASSERT_NE(two, one);
  ASSERT_EQ(LadAsm_Crc16(two.data(), two.size()), LadAsm_Crc16(one.data(), one.size()));
  FakeController first, second;
  first.Load(one, 1);
  second.Load(two, 2);
  const struct {
    FakeController* at;
    const char* out;
  } kReads[] = {{&first, "1001\n"}, {&second, "2002\n"}, {&first, "1001\n"}, {&second, "2002\n"}};
  for (const auto& r : kReads) {
    const ToolResult t = FakeGet(*r.at, root, "IEC:Count");
    EXPECT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out, r.out) << (r.at == &first ? "first" : "second") << " controller: " << t.err;
  }
  // The first read on each controller kept a map; with one file for the pair, each
  // read after that finds the other's map there and uploads its own again.
  EXPECT_EQ(first.uploads() + second.uploads(), 4);
}

// A kept map that is not whole, was edited, or is not a regular file is not taken: the
// read uploads the application and answers right, and never waits on the file.
TEST(ProglinkIecRead, ADamagedOrStrangeCacheFileIsNotTaken) {
  TempRoot root;
  CacheIn cache(root.dir() + "/cache");
  const Bytes item = Item0(root.dir(), "Kept", "var Extra DINT\nvar Count DINT\nvar Last DINT\n");
  FakeController fake;
  fake.Load(item, 3);
  ASSERT_EQ(FakeGet(fake, root, "IEC:Count").out, "3002\n");
  const std::string dir = root.dir() + "/cache/proglink";
  std::string path;
  for (const auto& e : std::filesystem::directory_iterator(dir)) path = e.path();
  ASSERT_FALSE(path.empty());
  std::ifstream in(path);
  const std::string kept((std::istreambuf_iterator<char>(in)), {});
  const size_t firstLine = kept.find('\n') + 1;
  const size_t count = kept.find(" Count\n");
  ASSERT_NE(count, std::string::npos) << kept;
  std::string edited = kept;
  const size_t index = edited.rfind(' ', edited.rfind(' ', count - 1) - 1) + 1;  // "2 2 0 Count": its index
  edited[index] = '3';
  const struct {
    const char* what;
    std::string text;  // the file's bytes; "" for a FIFO, "dev" for a device
  } kCases[] = {
      {"cut to its first line", kept.substr(0, firstLine)},
      {"cut mid-file", kept.substr(0, count + 3)},
      {"an edited index", edited},
      {"a FIFO", ""},
      {"a device", "dev"},
  };
  int uploads = fake.uploads();
  for (const auto& c : kCases) {
    std::filesystem::remove(path);
    if (c.text.empty()) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else if (c.text == "dev") {
      std::filesystem::create_symlink("/dev/zero", path);
    } else {
      std::ofstream(path) << c.text;
    }
    // Bounded: a read that waits on the file would never end.
    const ToolResult t = RunTool({"/usr/bin/timeout", "120", PROGLINK_BINARY, "--timeout", "5000", "--port",
                                  fake.port(), "get", "IEC:Count"},
                                 root.dir());
    EXPECT_EQ(t.code, 0) << c.what << ": " << t.err;
    EXPECT_EQ(t.out, "3002\n") << c.what << ": " << t.err;
    EXPECT_EQ(fake.uploads(), ++uploads) << c.what << ": the application is uploaded again";
  }
}

// On the controller: a read gives the variable's value, and the next read after another
// application was downloaded gives the new application's.
TEST(ProglinkIecRead, AReadFollowsTheApplicationDownloaded) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  const struct {
    const char* vars;
    const char* count;
  } kApps[] = {{"var Count DINT = 3\n", "3\n"}, {"var Extra DINT = 9\nvar Count DINT = 5\n", "5\n"}};
  for (const auto& app : kApps) {
    const std::string text = std::string("app A\ncycle 0\n") + app.vars + "task Main P\nprogram P\nend\n";
    ToolResult t = r.DownloadAndRunIec("app", text);
    ASSERT_EQ(t.code, 0) << t.err;
    for (int read = 0; read < 2; ++read) {
      t = r.Proglink({"get", "IEC:Count"});
      EXPECT_EQ(t.out, app.count) << app.vars << t.err;
    }
  }
}

// A stopped application's variables are bound to nothing: a read or a write of one says
// the application is not running and how to start it, with the exit code of no
// application, not "bad frame or bad register address".
TEST(ProglinkIecRead, AStoppedApplicationIsSaidToBeStopped) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ToolResult t = r.DownloadAndRunIec("hours", "app H\ncycle 0\nvar Hours DINT = 7\ntask Main P\nprogram P\nend\n");
  ASSERT_EQ(t.code, 0) << t.err;
  ASSERT_EQ(r.Proglink({"get", "IEC:Hours"}).out, "7\n");
  auto ieclink = [&](const std::vector<std::string>& steps) {
    ToolResult sw;
    ASSERT_TRUE(WaitUntil([&] {
      return (sw = RunTool({IECLINK_BINARY, "--timeout", "30000", "switch", "--tcp", "127.0.0.1"}, r.root.dir()))
                 .code == 0;
    })) << sw.err;
    const ToolResult s = RunTool({IECLINK_BINARY, "--timeout", "30000", steps[0]}, r.root.dir());
    EXPECT_EQ(s.code, 0) << s.out << s.err;
    const ToolResult rel = RunTool({IECLINK_BINARY, "--timeout", "30000", "release"}, r.root.dir());
    ASSERT_EQ(rel.code, 0) << rel.err;
  };
  ASSERT_NO_FATAL_FAILURE(ieclink({"stop"}));
  const std::vector<std::string> kStopped[] = {
      {"get", "IEC:Hours"}, {"get", "IEC:DINT:1"}, {"set", "IEC:Hours", "8"}, {"wait", "IEC:Hours", "=", "8"}};
  for (const auto& args : kStopped) {
    t = r.Proglink(args);
    EXPECT_EQ(t.code, 10) << args[0] << " " << args[1] << ": " << t.err;
    EXPECT_NE(t.err.find(args[0] + " " + args[1] + ": the IEC application is not running, it stopped (ieclink stop): "
                         "its variables are read and written while it runs (ieclink start --retain"),
              std::string::npos)
        << t.err;
  }
  // A register the map does not name keeps the controller's own answer.
  EXPECT_EQ(r.Proglink({"get", "IEC:DINT:40"}).code, 5);
  ASSERT_NO_FATAL_FAILURE(ieclink({"hot"}));
  EXPECT_TRUE(WaitUntil([&] { return r.Proglink({"get", "IEC:Hours"}).out == "7\n"; }));
}

// Names are taken wherever registers are: `set IEC:NAME VALUE` writes the variable in
// its own type, `wait IEC:NAME = VALUE` waits for it; what does not fit is refused.
TEST(ProglinkIecRead, SetAndWaitTakeAVariableByName) {
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  const std::string text =
      "app Named\ncycle 0\nvar Step DINT\nvar Total DINT\nvar Gain REAL\nvar Twice REAL\nvar Label STRING cap 8\n"
      "var High BOOL\nvar Seen BOOL\n"
      "task Main P\nprogram P\n  COPY Total Step\n  ADDR Twice Gain Gain\n  COPY8 Seen High\nend\n";
  ToolResult t = r.DownloadAndRunIec("named", text);
  ASSERT_EQ(t.code, 0) << t.err;

  t = r.Proglink({"set", "IEC:Step", "-5"});
  ASSERT_EQ(t.code, 0) << t.err;
  t = r.Proglink({"wait", "IEC:Total", "=", "-5", "--seconds", "600"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "-5\n");
  t = r.Proglink({"set", "iec:gain", "1.25"});
  ASSERT_EQ(t.code, 0) << t.err;
  t = r.Proglink({"wait", "IEC:Twice", "=", "2.5", "--seconds", "600"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "2.5\n");
  EXPECT_EQ(r.Proglink({"get", "IEC:Total"}).out, "-5\n");
  // A BOOL takes TRUE and FALSE, as ieclink prints it, beside 1 and 0.
  const struct {
    const char* set;
    const char* wait;
    const char* get;
  } kBool[] = {{"TRUE", "TRUE", "1\n"}, {"FALSE", "FALSE", "0\n"}, {"1", "TRUE", "1\n"}, {"FALSE", "0", "0\n"}};
  for (const auto& b : kBool) {
    t = r.Proglink({"set", "IEC:High", b.set});
    ASSERT_EQ(t.code, 0) << b.set << ": " << t.err;
    t = r.Proglink({"wait", "IEC:Seen", "=", b.wait, "--seconds", "600"});
    EXPECT_EQ(t.code, 0) << b.wait << ": " << t.err;
    EXPECT_EQ(r.Proglink({"get", "IEC:Seen"}).out, b.get) << b.set;
  }

  const struct {
    std::vector<std::string> args;
    int code;
    const char* says;
  } kRefused[] = {
      {{"set", "IEC:Nothing", "1"}, 2, "the application has no variable Nothing; its variables: Step DINT"},
      {{"wait", "IEC:Nothing", "=", "1"}, 2, "wait IEC:Nothing: the application has no variable Nothing"},
      {{"set", "IEC:Step", "1", "16"}, 2, "a variable by name is written at its own width (no BITS)"},
      {{"wait", "IEC:Step", "=", "1", "16"}, 2, "a variable by name is read at its own width (no BITS)"},
      {{"set", "IEC:Step", "2147483648"}, 2, "is not a whole number -2147483648..2147483647"},
      {{"set", "IEC:Gain", "fast"}, 2, "\"fast\" is not a number"},
      {{"set", "IEC:Label", "1"}, 2, "a STRING takes no number"},
      {{"set", "IEC:High", "true"}, 2, "\"true\" is not TRUE, FALSE, 1 or 0"},
      {{"wait", "IEC:High", "=", "2"}, 2, "\"2\" is not TRUE, FALSE, 1 or 0"},
  };
  for (const auto& c : kRefused) {
    t = r.Proglink(c.args);
    EXPECT_EQ(t.code, c.code) << c.args[1] << ": " << t.err;
    EXPECT_NE(t.err.find(c.says), std::string::npos) << t.err;
  }
  EXPECT_EQ(r.Proglink({"get", "IEC:Step"}).out, "-5\n") << "a refused set writes nothing";
}

// The example IEC application, then another one downloaded and changed on line through
// the IEC link as docs/iec.md does it: proglink's reads follow the application that
// runs (names it lacks are refused), item 0 is that application, and it is the one a
// restart runs.
TEST(ProglinkIecRead, ReadsFollowTheApplicationTheIecLinkLoadedAndItIsStored) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  ::unsetenv("CONTROLLER_PORT_OFFSET");
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  ToolResult t = r.DownloadAndRun(IEC_EXAMPLE_DIR);
  ASSERT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(r.Proglink({"get", "IEC:Label"}).out, "example\n");
  auto ieclink = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {IECLINK_BINARY, "--timeout", "30000"});
    return RunTool(args, r.root.dir());
  };
  auto over = [&](std::vector<std::vector<std::string>> steps) {
    ToolResult sw;
    EXPECT_TRUE(WaitUntil([&] { return (sw = ieclink({"switch", "--tcp", "127.0.0.1"})).code == 0; })) << sw.err;
    for (const auto& step : steps) {
      const ToolResult s = ieclink(step);
      EXPECT_EQ(s.code, 0) << step[0] << ": " << s.out << s.err;
    }
    const ToolResult rel = ieclink({"release"});
    EXPECT_EQ(rel.code, 0) << rel.err;
  };
  const std::string iec = std::string(SOURCE_DIR) + "/tools/example/iec/";
  auto codeOf = [&](const char* name) {
    const std::string dir = r.root.dir() + "/" + name;
    EXPECT_EQ(RunTool({T5IMG_BINARY, "asm", iec + name + ".t5", dir}, r.root.dir()).code, 0);
    return ReadBytes(dir + "/t5.cod");
  };
  // Item 0 as the controller holds it: the code image the application runs.
  auto storedCode = [&] {
    const std::string file = r.root.dir() + "/item0.bin";
    const ToolResult up = r.Proglink({"upload", "0", file});
    EXPECT_EQ(up.code, 0) << up.err;
    const Bytes item = ReadBytes(file);
    const uint32_t len = item.size() >= 16 ? item[8] | item[9] << 8 | item[10] << 16 | static_cast<uint32_t>(item[11]) << 24 : 0;
    return len <= item.size() - 16 ? Bytes(item.begin() + 16, item.begin() + 16 + len) : Bytes();
  };
  auto refused = [&](const char* ref, const char* lists) {
    const ToolResult g = r.Proglink({"get", ref});
    EXPECT_NE(g.code, 0) << ref << " is a variable of the application before: " << g.out;
    EXPECT_NE(g.err.find(lists), std::string::npos) << g.err;
  };

  over({{"stop"}, {"download", iec + "second.t5"}});
  t = r.Proglink({"get", "IEC:Count"});
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_GT(std::atol(t.out.c_str()), 0) << "the counter counts: " << t.out;
  EXPECT_EQ(r.Proglink({"get", "IEC:Name"}).out, "two\n");
  refused("IEC:Scans", "its variables: Spare DINT");
  EXPECT_EQ(storedCode(), codeOf("second"));

  over({{"change", iec + "second-v2.t5"}});
  // A change over the IEC link is finished when it is done: the controller is not left
  // in on-line programming mode waiting for a programming link's block.
  EXPECT_EQ(r.Proglink({"getmode"}).out, "2 run\n");
  EXPECT_EQ(r.Proglink({"get", "%SR193"}).out, "0\n");
#ifdef PANEL_BINARY
  {
    // The front panel's rows by name: the changed application's Added, and no Scans.
    Panel panel;
    ASSERT_TRUE(panel.Start(r.root.dir()));
    for (const char* ref : {"IEC:Added", "IEC:Scans"})
      EXPECT_EQ(RunTool({"/usr/bin/curl", "-s", "-d", "", panel.url() + "watch/add?ref=" + ref}, r.root.dir()).out, "ok");
    std::string status;
    EXPECT_TRUE(WaitUntil([&] {
      status = RunTool({"/usr/bin/curl", "-s", panel.url() + "status"}, r.root.dir()).out;
      return status.find("{\"name\":\"IEC:Added\",\"value\":\"7\"") != std::string::npos &&
             status.find("{\"name\":\"IEC:Scans\",\"value\":\"no IEC application has a variable Scans\"") !=
                 std::string::npos;
    })) << status;
  }
#endif
  EXPECT_EQ(r.Proglink({"get", "IEC:Added"}).out, "7\n");
  refused("IEC:Scans", "Added DINT");
  EXPECT_EQ(storedCode(), codeOf("second-v2"));

  // A restart runs what was stored: the changed application.
  r.ctl.Stop(SIGTERM);
  ASSERT_TRUE(r.ctl.Start());
  ASSERT_TRUE(WaitUntil([&] { return r.Proglink({"getmode"}).out == "2 run\n"; }));
  EXPECT_EQ(r.Proglink({"get", "IEC:Added"}).out, "7\n");
  EXPECT_EQ(storedCode(), codeOf("second-v2"));
}

}  // namespace proglink_iec_read_test
