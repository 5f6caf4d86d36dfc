// Every example of the documentation, run on the controller: each ladder example of
// docs/ladder.md is downloaded with proglink as a user would, run, and driven and read
// back by the steps of the comment that follows it:
//   <!-- check: set REG V; run; expect REG V; moves REG; expect mode 2 -->
// REG is a register or bit name (%R20:32 for a 32-bit pair); `expect` and `moves` wait
// for the value, so a timer's delay needs no sleep.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tool_run.h"
#include "tools/proglink/link.h"
#include "support/own_netns.h"
#include "support/process_group.h"
#include "support/read_text.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace docs_examples_test {

namespace {


struct Example {
  std::string text, check;
  int line = 0;
};

// The fenced blocks of one language in a document, each with the check comment after it.
std::vector<Example> Examples(const std::string& doc, const std::string& lang) {
  std::vector<Example> out;
  const std::string fence = "```" + lang + "\n";
  size_t at = 0;
  while ((at = doc.find(fence, at)) != std::string::npos) {
    const size_t start = at + fence.size(), end = doc.find("```", start);
    if (end == std::string::npos) break;
    Example e;
    e.text = doc.substr(start, end - start);
    e.line = 1 + static_cast<int>(std::count(doc.begin(), doc.begin() + static_cast<long>(at), '\n'));
    const size_t after = doc.find('\n', end) + 1;
    if (doc.compare(after, 15, "<!-- check: ") == 0 || doc.compare(after, 12, "<!-- check: ") == 0) {
      const size_t c = after + 12, ce = doc.find("-->", c);
      e.check = doc.substr(c, ce - c);
    }
    out.push_back(e);
    at = end + 3;
  }
  return out;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) {
    const size_t a = cur.find_first_not_of(" \t\n"), b = cur.find_last_not_of(" \t\n");
    if (a != std::string::npos) out.push_back(cur.substr(a, b - a + 1));
  }
  return out;
}

class DocsOnController : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempRoot;
    ctl_ = new ControllerProc(*root_);
    ASSERT_TRUE(ctl_->Start());
  }
  static void TearDownTestSuite() {
    delete ctl_;
    delete root_;
    ctl_ = nullptr;
    root_ = nullptr;
  }

  static ToolResult Proglink(std::vector<std::string> args) {
    args.insert(args.begin(), {PROGLINK_BINARY, "--timeout", "30000", "--port", ctl_->Port(), "--quiet"});
    return RunTool(args, root_->dir());
  }

  // A register by name: its bit address and width.
  static bool Reg(std::string name, uint32_t* adr, uint8_t* bits) {
    *bits = 16;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ":32") == 0) {
      *bits = 32;
      name.resize(name.size() - 3);
    }
    const bool bit = name.rfind("%I", 0) == 0 || name.rfind("%Q", 0) == 0 || name.rfind("%M", 0) == 0 ||
                     name.rfind("%T", 0) == 0 || (name.rfind("%S", 0) == 0 && name.rfind("%SR", 0) != 0);
    if (bit && name.rfind("%IG", 0) != 0 && name.rfind("%QG", 0) != 0) *bits = 1;
    if (bit && (name.rfind("%AI", 0) == 0 || name.rfind("%AQ", 0) == 0)) *bits = 16;
    return proglink::ParseRegister(name, adr);
  }
  static long Get(proglink::Link& link, uint32_t adr, uint8_t bits) {
    proglink::Bytes v;
    if (link.ReadRegister(adr, bits, &v) != proglink::Status::Ok) return -1;
    long out = 0;
    for (size_t i = 0; i < v.size(); ++i) out |= static_cast<long>(v[i]) << (8 * i);
    return bits == 1 ? out & 1 : out;
  }
  static bool Set(proglink::Link& link, uint32_t adr, uint8_t bits, long value) {
    proglink::Bytes v;
    const int n = bits == 1 ? 1 : bits / 8;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(static_cast<unsigned long>(value) >> (8 * i)));
    return link.WriteRegister(adr, bits, v) == proglink::Status::Ok;
  }
  // Registers and bits the examples use, as a user finds them before each runs.
  static void Clear(proglink::Link& link) {
    uint32_t a = 0;
    for (const char* r : {"%I1", "%Q1"}) {
      ASSERT_TRUE(proglink::ParseRegister(r, &a));
      ASSERT_TRUE(Set(link, a, 16, 0));
    }
    // %R1.., %R100.., %R200.. and %R300.., 130 registers each, 13 registers a write.
    for (int n : {1, 100, 200, 300}) {
      for (int i = 0; i < 130; i += 13) {
        ASSERT_TRUE(proglink::ParseRegister("%R" + std::to_string(n + i), &a));
        ASSERT_EQ(link.WriteRegister(a, 13 * 16, proglink::Bytes(26, 0)), proglink::Status::Ok) << "%R" << n + i;
      }
    }
    // What the running example leaves in the registers its program writes (they keep
    // their values over a download): an example that reads one starts from it unless
    // its text says to clear it.
    for (const auto& [reg, value] : std::vector<std::pair<const char*, long>>{
             {"%R1", 12345}, {"%R2", 100}, {"%R3", 0xC000}, {"%R10", 0x8000}, {"%R11", 50}, {"%R12", 0x8000},
             {"%R13", 50}, {"%R20", 1}, {"%R30", 0xC000}, {"%R31", 10}, {"%R50", 12000}, {"%R51", 10000}}) {
      ASSERT_TRUE(proglink::ParseRegister(reg, &a));
      ASSERT_TRUE(Set(link, a, 16, value));
    }
  }

  // Runs the steps of a check comment against the example just downloaded.
  static void Check(const std::string& where, const std::string& check) {
    proglink::Link link;
    link.SetTimeoutMs(30000);
    ASSERT_TRUE(ctl_->Connect(link));
    Clear(link);
    for (const std::string& step : Split(check, ';')) {
      const std::vector<std::string> w = Split(step, ' ');
      SCOPED_TRACE(where + ": " + step);
      ASSERT_FALSE(w.empty());
      if (w[0] == "run") {
        const ToolResult r = Proglink({"mode", "run"});
        ASSERT_EQ(r.code, 0) << r.err;
        continue;
      }
      if (w[0] == "expect" && w.size() == 3 && w[1] == "mode") {
        EXPECT_EQ(Proglink({"getmode"}).out, w[2] + " run\n");
        continue;
      }
      uint32_t adr = 0;
      uint8_t bits = 16;
      ASSERT_GE(w.size(), 2u);
      ASSERT_TRUE(Reg(w[1], &adr, &bits)) << w[1];
      if (w[0] == "moves") {
        const long first = Get(link, adr, bits);
        EXPECT_TRUE(WaitUntil([&] { return Get(link, adr, bits) != first; })) << w[1] << " stays " << first;
        continue;
      }
      ASSERT_EQ(w.size(), 3u);
      const long v = std::strtol(w[2].c_str(), nullptr, 0) & (bits == 32 ? 0xFFFFFFFFl : bits == 1 ? 1 : 0xFFFF);
      if (w[0] == "set") {
        ASSERT_TRUE(Set(link, adr, bits, v));
      } else if (w[0] == "expect") {
        long now = -1;
        EXPECT_TRUE(WaitUntil([&] { return (now = Get(link, adr, bits)) == v; }, std::chrono::seconds(30)))
            << w[1] << " = " << now << ", not " << v;
      } else {
        FAIL() << "unknown step";
      }
    }
    // Whatever the steps did, the program is still running: no example stops the scan.
    EXPECT_EQ(Proglink({"getmode"}).out, "2 run\n") << Proglink({"mode", "run"}).err;
  }

  static TempRoot* root_;
  static ControllerProc* ctl_;
};
TempRoot* DocsOnController::root_ = nullptr;
ControllerProc* DocsOnController::ctl_ = nullptr;

TEST_F(DocsOnController, EveryLadderExampleRunsAndDoesWhatItSays) {
  const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/ladder.md");
  const std::vector<Example> examples = Examples(doc, "lad");
  ASSERT_GE(examples.size(), 20u);
  for (const Example& e : examples) {
    const std::string where = "docs/ladder.md:" + std::to_string(e.line);
    SCOPED_TRACE(where);
    EXPECT_FALSE(e.check.empty()) << "no <!-- check: ... --> after the example";
    const std::string file = root_->dir() + "/example.lad";
    std::ofstream(file) << e.text;
    const ToolResult r = Proglink({"download", file});
    ASSERT_EQ(r.code, 0) << r.err;
    Check(where, e.check);
  }
  // With a ladder program, not an IEC application, an IEC variable names nothing.
  const ToolResult r = Proglink({"get", "IEC:DINT:1"});
  EXPECT_EQ(r.code, 10) << r.out << r.err;
  EXPECT_NE(r.err.find("get IEC:DINT:1: no IEC application is loaded (item 0 holds a ladder program)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

// Every example of docs/iec.md: built with t5img (into a folder it makes), downloaded
// with proglink and checked like the ladder examples.
TEST_F(DocsOnController, EveryIecExampleRunsAndDoesWhatItSays) {
  const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/iec.md");
  const std::vector<Example> examples = Examples(doc, "t5");
  ASSERT_GE(examples.size(), 1u);
  for (const Example& e : examples) {
    const std::string where = "docs/iec.md:" + std::to_string(e.line);
    SCOPED_TRACE(where);
    EXPECT_FALSE(e.check.empty()) << "no <!-- check: ... --> after the example";
    const std::string file = root_->dir() + "/example.t5", dir = root_->dir() + "/iec/app";
    std::ofstream(file) << e.text;
    ToolResult r = RunTool({T5IMG_BINARY, "asm", file, dir}, root_->dir());
    ASSERT_EQ(r.code, 0) << r.err;
    // The text t5img gives back builds the same image.
    r = RunTool({T5IMG_BINARY, "dis", dir + "/item-0.bin"}, root_->dir());
    ASSERT_EQ(r.code, 0) << r.err;
    std::ofstream(root_->dir() + "/back.t5") << r.out;
    ASSERT_EQ(RunTool({T5IMG_BINARY, "asm", root_->dir() + "/back.t5", root_->dir() + "/iec/back"}, root_->dir()).code, 0);
    EXPECT_EQ(ReadText(dir + "/t5.cod"), ReadText(root_->dir() + "/iec/back/t5.cod"));
    r = Proglink({"download", dir});
    ASSERT_EQ(r.code, 0) << r.err;
    Check(where, e.check);
  }
}

// The lines of the shell examples of docs/modbus.md and docs/io.md, run against the
// example as tools/start.sh runs it (its program, the analog and pulse module in slot
// 0): `proglink ...`, `mbpoll ...` and `board ...`; the text after `# =>` must be in
// what the line prints. The test moves into a network namespace of its own (root), so
// the controller's Modbus server binds port 502 on a private loopback.
void RunShellExamples(const TempRoot& root, const ControllerProc& ctl, const std::string& docName) {
  const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/" + docName);
  const std::vector<Example> blocks = Examples(doc, "sh");
  ASSERT_FALSE(blocks.empty()) << docName << " has no sh example";
  int lines = 0;
  for (const Example& b : blocks) {
    // The IEC application's block: tests/iec/iec_enet_e2e_test.cpp runs it.
    if (b.text.find("iec-program") != std::string::npos) continue;
    std::istringstream in(b.text);
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
      const std::string where = docName + ":" + std::to_string(b.line + 1 + n) + ": " + line;
      SCOPED_TRACE(where);
      std::string expect;
      const size_t arrow = line.find("# =>");
      if (arrow != std::string::npos) {
        expect = line.substr(arrow + 4);
        expect.erase(0, expect.find_first_not_of(' '));
        line.resize(arrow);
      }
      std::vector<std::string> argv = Split(line, ' ');
      if (argv.empty()) continue;
      ++lines;
      // The test is in the controller's network already; the tools by their names.
      if (argv[0] == "tools/inside") argv.erase(argv.begin());
      if (argv[0].rfind("build/tools/", 0) == 0) argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
      if (argv[0] == "proglink") {
        argv.erase(argv.begin());
        argv.insert(argv.begin(), {PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port()});
      } else if (argv[0] == "board") {
        argv[0] = BOARD_BINARY;
      } else if (argv[0] == "mbpoll") {
        argv[0] = "/usr/bin/mbpoll";
        // As proglink's above: a loaded machine may answer after mbpoll's default second.
        argv.insert(argv.begin() + 1, {"-o", "10"});
      } else {
        FAIL() << "a line the test does not know how to run";
      }
      // Reads wait for the scan that brings the value (an input is taken at the next scan).
      ToolResult r;
      const bool read = argv[0] == PROGLINK_BINARY && std::find(argv.begin(), argv.end(), "get") != argv.end();
      WaitUntil([&] {
        r = RunTool(argv, root.dir());
        return !read || (r.out + r.err).find(expect) != std::string::npos;
      }, std::chrono::seconds(read ? 30 : 0));
      EXPECT_NE((r.out + r.err).find(expect), std::string::npos) << "printed: " << r.out << r.err;
    }
  }
  EXPECT_GE(lines, 5);
}

TEST(DocsWithTheExample, ModbusAndIoExamplesRunAsShown) {
  if (::access("/usr/bin/mbpoll", X_OK) != 0) GTEST_SKIP() << "mbpoll is not installed (bash tools/deps.sh)";
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (run as root)";
  TempRoot root;
  ::mkdir((root.dir() + "/sim").c_str(), 0755);
  std::ofstream(root.dir() + "/sim/board.conf") << "io_slot0=0xA20F\n";
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const std::string P = PROGLINK_BINARY;
  ToolResult r = RunTool({P, "--timeout", "30000", "--port", ctl.Port(), "--quiet", "download", EXAMPLE_DIR}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(RunTool({P, "--timeout", "30000", "--port", ctl.Port(), "mode", "run"}, root.dir()).code, 0);
  // The server comes up with the downloaded configuration.
  WaitUntil([&] {
    return RunTool({"/usr/bin/mbpoll", "-m", "tcp", "-a", "1", "-t", "4", "-r", "3001", "-c", "1", "-1", "127.0.0.1"},
                   root.dir()).code == 0;
  });
  RunShellExamples(root, ctl, "modbus.md");
  RunShellExamples(root, ctl, "io.md");
}


// Every ```sh block of every document, run as written from the repository's folder
// against the example as tools/example/run.sh starts it (its own root, any free panel
// port), one block after the other on the one controller, each document's blocks in a
// shell of its own that takes their lines one by one, as a user who copies the blocks
// into a terminal runs them. A line's effect is the text after `# =>`, waited for in what the line
// prints; a line without one must succeed. A line ending in `&` runs in the background
// of the block's shell, and the block must end it itself: nothing it started may run on
// after its last line. The
// comment after a block may say `<!-- run last: WHY -->` (run after every other
// block, in the order met) or `<!-- not run: WHY -->` (said here, with the reason).
// The lines name the default root `run/root`, the build `build/` and their own files
// under run/ (or /tmp/): the test puts its own in their place.
// The documents below wait in their own text (`proglink wait`) for what a later line
// reads: each of their lines runs once, as a user who types it in runs it.
const char* const kDocsThatWait[] = {"egd.md", "email.md", "fieldbus.md", "io.md"};

struct ShellBlock {
  std::string doc, text, mark;
  int line = 0;
};

std::vector<ShellBlock> ShellBlocks() {
  std::vector<std::string> docs;
  for (const auto& e : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/docs"))
    if (e.path().extension() == ".md") docs.push_back(e.path().filename().string());
  std::sort(docs.begin(), docs.end());
  std::vector<ShellBlock> out;
  for (const std::string& name : docs) {
    const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/" + name);
    const std::string fence = "```sh\n";
    for (size_t at = doc.find(fence); at != std::string::npos; at = doc.find(fence, at + 1)) {
      if (at > 0 && doc[at - 1] != '\n') continue;
      ShellBlock b;
      b.doc = name;
      const size_t start = at + fence.size(), end = doc.find("\n```", start - 1);
      b.text = doc.substr(start, end + 1 - start);
      b.line = 1 + static_cast<int>(std::count(doc.begin(), doc.begin() + static_cast<long>(at), '\n'));
      const size_t after = doc.find('\n', end + 1) + 1;
      // A block that does not run here says so in text the reader sees.
      const std::string notRun = "*Not run here: ";
      if (doc.compare(after, notRun.size(), notRun) == 0) {
        const size_t stop = doc.find(".*\n", after);
        b.mark = "not run: " + doc.substr(after + notRun.size(), stop - after - notRun.size());
      } else if (doc.compare(after, 5, "<!-- ") == 0) {
        b.mark = doc.substr(after + 5, doc.find("-->", after) - after - 5);
        b.mark.erase(b.mark.find_last_not_of(' ') + 1);
      }
      out.push_back(b);
    }
  }
  return out;
}

// A path of the line in the test's own place: `build/`, `run/root` and the other
// names under run/ where a word starts, and /tmp/.
std::string OwnPaths(std::string line, const std::string& root, const std::string& scratch) {
  auto word = [&](const std::string& from, const std::string& to) {
    for (size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + 1)) {
      if (at > 0 && std::string(" '\"=:").find(line[at - 1]) == std::string::npos) continue;
      line.replace(at, from.size(), to);
      at += to.size() - 1;
    }
  };
  // /tmp/ first: the test's own root lies under /tmp too.
  word("/tmp/", scratch + "/");
  word("build/", std::string(BUILD_DIR) + "/");
  word("run/root", root);
  // The user's own files, in the repository's run/ folder beside the root.
  word("run/", scratch + "/");
  return line;
}

pid_t Spawn(const std::string& command, const std::string& out) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    if (::chdir(SOURCE_DIR) != 0) ::_exit(127);
    ::execl("/bin/bash", "/bin/bash", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A shell in a group of its own that runs the lines written to `*in`, as a terminal's.
pid_t SpawnShell(int* in) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    if (::chdir(SOURCE_DIR) != 0) ::_exit(127);
    ::execl("/bin/bash", "/bin/bash", "--norc", "--noprofile", "-s", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[0]);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  *in = fds[1];
  return pid;
}

void EndGroup(pid_t pid, std::chrono::seconds grace) {
  ::kill(-pid, SIGTERM);
  if (!WaitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, grace)) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A block pasted into a root shell changes nothing of the host: the commands that change
// links, routes or the kernel, or listen on its interfaces, run inside a network namespace
// (`tools/inside`, `ip netns exec`). A block that does not run here says so in visible
// text, not in a comment the rendered page hides.
// Files the user makes have names of the user's own (the repository's run/, mktemp -d):
// a fixed name under /tmp is another user's file on a shared machine.
TEST(DocsWithTheExample, NoDocumentOrTheBannerNamesAFixedFileUnderTmp) {
  for (const auto& e : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/docs")) {
    std::istringstream lines(ReadText(e.path().string()));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ((++n, line.find("/tmp/")), std::string::npos) << e.path().filename().string() << ":" << n << ": " << line;
  }
  std::istringstream banner(ReadText(std::string(SOURCE_DIR) + "/tools/example/run.sh"));
  for (std::string line; std::getline(banner, line);)
    EXPECT_EQ(line.find("/tmp/"), std::string::npos) << "tools/example/run.sh: " << line;
}

TEST(DocsWithTheExample, NoBlockTouchesTheHostOutsideTheControllersNamespace) {
  static const char* const kHostCommands[] = {"ip",      "iptables", "ip6tables", "nft",    "sysctl", "tc",   "route",
                                              "ifconfig", "modprobe", "tshark",    "tcpdump", "ethtool", "brctl"};
  for (const ShellBlock& b : ShellBlocks()) {
    std::string text;
    std::istringstream lines(b.text);
    for (std::string line; std::getline(lines, line);) {
      const size_t comment = line.rfind('#', 0) == 0 ? 0 : line.find(" #");
      text += line.substr(0, comment) + "\n";
    }
    for (const char* sep : {"&&", "||", ";", "|", "&", "$(", "("})
      for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, at + 1)) text.replace(at, std::strlen(sep), "\n");
    std::istringstream commands(text);
    for (std::string command; std::getline(commands, command);) {
      std::istringstream words(command);
      std::string first;
      words >> first;
      while (first.find('=') != std::string::npos || first == "sudo" || first == "exec") words >> first;  // VAR=VALUE
      std::string second;
      words >> second;
      if (first == "ip" && second == "netns") continue;  // ip netns exec NS ...: inside that namespace
      for (const char* host : kHostCommands)
        EXPECT_NE(first, host) << "docs/" << b.doc << ":" << b.line << ": \"" << command
                               << "\" runs on the host: tools/inside or ip netns exec";
    }
  }
  for (const auto& e : std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/docs"))
    EXPECT_EQ(ReadText(e.path().string()).find("<!-- not run"), std::string::npos) << e.path();
}

TEST(DocsWithTheExample, EveryShellBlockRunsAsWritten) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs root: the example runs in a network namespace of its own";
  for (const char* peer : {"/usr/bin/mbpoll", "/usr/bin/curl", "/usr/bin/node", "/usr/sbin/mosquitto", "/usr/bin/mosquitto_sub"})
    if (::access(peer, X_OK) != 0) GTEST_SKIP() << peer << " is not installed (bash tools/deps.sh)";
  if (std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0) GTEST_SKIP() << "python3-aiosmtpd is missing";
  const std::vector<ShellBlock> blocks = ShellBlocks();
  TempRoot temp;
  const std::string root = temp.dir() + "/root", scratch = temp.dir() + "/tmp", out = temp.dir() + "/run.out";
  ::mkdir(scratch.c_str(), 0755);
  ::setenv("CONTROLLER_ROOT", root.c_str(), 1);
  ::setenv("PANEL_PORT", "0", 1);
  ::setenv("BUILD", BUILD_DIR, 1);
  // The blocks' python3 and node are the system's, as in a root shell of a fresh Debian
  // machine: the interpreters whose packages tools/deps.sh installs, whatever python3 or
  // node comes first on the PATH this test was started with.
  struct SystemPath {
    const std::string was = std::getenv("PATH") ? std::getenv("PATH") : "";
    SystemPath() { ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1); }
    ~SystemPath() { ::setenv("PATH", was.c_str(), 1); }
  } systemPath;
  const pid_t runner = Spawn("exec bash tools/example/run.sh", out);
  struct Stop {
    pid_t pid;
    ~Stop() { EndGroup(pid, std::chrono::seconds(30)); }
  } stop{runner};
  // Ready once the banner's own reads of the programming port are over.
  ASSERT_TRUE(WaitUntil([&] {
    const std::string t = ReadText(out);
    size_t n = 0;
    for (size_t at = t.find("\n scans %R1"); at != std::string::npos; at = t.find("\n scans %R1", at + 1)) ++n;
    return n >= 4 || ::waitpid(runner, nullptr, WNOHANG) == runner;
  }, std::chrono::minutes(10))) << ReadText(out);
  ASSERT_NE(ReadText(out).find("controller ready"), std::string::npos) << ReadText(out);

  std::vector<const ShellBlock*> order, last;
  int notRun = 0;
  for (const ShellBlock& b : blocks) {
    if (b.mark.rfind("not run: ", 0) == 0) {
      std::printf("docs/%s:%d not run: %s\n", b.doc.c_str(), b.line, b.mark.substr(9).c_str());
      ++notRun;
    } else if (b.mark.rfind("run last: ", 0) == 0) {
      last.push_back(&b);
    } else {
      EXPECT_TRUE(b.mark.empty() || b.mark.rfind("check", 0) == 0) << "docs/" << b.doc << ":" << b.line << ": " << b.mark;
      order.push_back(&b);
    }
  }
  order.insert(order.end(), last.begin(), last.end());
  int lines = 0, runs = 0;
  // The blocks of one document go into one shell, one after the other, as into the
  // terminal of a user who reads it from the top.
  struct Shell {
    pid_t pid = -1;
    int in = -1;
    std::string doc;
    void End() {
      if (pid <= 0) return;
      ::close(in);
      EndGroup(pid, std::chrono::seconds(10));
      pid = -1;
    }
    ~Shell() { End(); }
  } sh;
  for (const ShellBlock* b : order) {
    const std::string where = "docs/" + b->doc + ":" + std::to_string(b->line);
    if (sh.doc != b->doc) {
      sh.End();
      sh.pid = SpawnShell(&sh.in);
      sh.doc = b->doc;
      ASSERT_GT(sh.pid, 0);
    }
    const pid_t shell = sh.pid;
    const int in = sh.in;
    // One line in the block's shell: what it printed, and its exit code (-1: it never ended).
    // The bound only ends a line that hangs: on a loaded machine the backup loop of
    // docs/proglink.md, whose MQTT item alone is some 4,700 frames each answered, takes minutes.
    auto runLine = [&](const std::string& line, ToolResult* r) {
      const std::string base = scratch + "/line." + std::to_string(++runs);
      const std::string text = "{ " + line + "\n} </dev/null >" + base + ".out 2>&1; echo $? >" + base + ".rc\n";
      if (::write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
      std::string rc;
      if (!WaitUntil([&] { return !(rc = ReadText(base + ".rc")).empty() && rc.back() == '\n'; }, std::chrono::minutes(15)))
        return false;
      r->code = std::atoi(rc.c_str());
      r->out = ReadText(base + ".out");
      r->err.clear();
      return true;
    };
    std::istringstream text(b->text);
    std::string line;
    bool ended = true;
    for (int n = 1; ended && std::getline(text, line); ++n) {
      SCOPED_TRACE("docs/" + b->doc + ":" + std::to_string(b->line + n) + ": " + line);
      std::string expect;
      if (const size_t arrow = line.find("# =>"); arrow != std::string::npos) {
        expect = line.substr(arrow + 4);
        expect.erase(0, expect.find_first_not_of(' '));
        line.resize(arrow);
      }
      line.erase(0, line.find_first_not_of(" \t"));
      if (line.empty() || line[0] == '#') continue;
      ++lines;
      line = OwnPaths(line, root, scratch);
      ToolResult r;
      // A line that starts something in the background: its job is the block's.
      const size_t hash = line.find(" # ");
      const std::string command = line.substr(0, hash == std::string::npos ? line.size() : hash);
      const size_t end = command.find_last_not_of(" \t");
      if (end != std::string::npos && command[end] == '&' && (end == 0 || command[end - 1] != '&')) {
        ended = runLine(command, &r);
        EXPECT_TRUE(ended) << "the shell took no more lines";
        continue;
      }
      if (expect.empty()) {
        // A link busy with the front panel's exchanges (exit 6) is asked again, as
        // its message tells the user; on a loaded machine those exchanges are slow.
        WaitUntil([&] {
          ended = runLine(line, &r);
          return !ended || r.code != 6 || line.find("proglink") == std::string::npos;
        }, std::chrono::seconds(60));
        EXPECT_TRUE(ended) << "the line never ended";
        EXPECT_EQ(r.code, 0) << "printed: " << r.out;
        continue;
      }
      // The effect may come a scan, a poll or a boot later: the line again until it shows,
      // unless the document waits for it itself.
      const bool once = std::find(std::begin(kDocsThatWait), std::end(kDocsThatWait), b->doc) != std::end(kDocsThatWait);
      const bool shows = WaitUntil([&] {
        ended = runLine(line, &r);
        return !ended || once || r.out.find(expect) != std::string::npos;
      }, std::chrono::seconds(60)) && r.out.find(expect) != std::string::npos;
      EXPECT_TRUE(ended) << "the line never ended";
      EXPECT_TRUE(shows) << "wanted \"" << expect << "\", printed: " << r.out;
    }
    // What the block started, it ends: only its shell is left (a sanitizer build's
    // programs take their time to exit on a loaded machine).
    const std::string self = std::to_string(shell) + " bash; ";
    std::string left;
    EXPECT_TRUE(WaitUntil([&] { return (left = Joined(GroupMembers(shell))) == self; }, std::chrono::minutes(2)))
        << where << ": the block leaves running: " << left;
  }
  EXPECT_GE(lines, 60);
  EXPECT_LE(notRun, 5) << "keep the blocks that cannot run here few";
}

}  // namespace

}  // namespace docs_examples_test
