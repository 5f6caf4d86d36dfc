// Ladder programs as text: listings name their registers, the language reference
// covers every instruction the assembler knows, and `proglink download PROGRAM.lad`
// sends exactly what `ladasm asm` writes and tells why `mode run` left it stopped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/progstore/controller_proc.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tool_run.h"
#include "tools/ladasm/ladasm.h"
#include "support/read_text.h"

namespace {


TEST(LadderListing, NamesRegistersAndAssemblesBack) {
  struct Case {
    const char* program;
    const char* line;  // expected in the listing
  } cases[] = {
      {".compact\nLD %R2\nEND", "LD %R2"},
      {".compact\nC %I1\nOUT %Q1\nEND", "C %I1"},
      {".compact\nLD %AI3\nST %AQ4\nEND", "ST %AQ4"},
      {".compact\nLD %R5000\nEND", "LD %R5000"},  // beyond 16 bits: the escape form
      {".compact\nLD %SR4\nEND", "LD %SR4"},
      {".compact\nC %S7\nOUT %Q2\nEND", "C %S7"},
      {".full\nST %SR300\nEND", "ST %SR300"},      // the upper system registers' window
      {".full\nMOVK %T5, 1\nEND", "MOVK %T5, 1"},  // the %T window
      {".full\nOUT %M3\nEND", "OUT %M3"},
      {".compact\nLD @0x8001\nEND", "LD @0x8001"},  // not a register boundary: raw
      {".full\nLD @0xCC400\nEND", "LD @0xCC400"},   // raw %T address outside its window stays raw
  };
  for (const Case& c : cases) {
    const LadAsmResult a = LadAsm_Assemble(c.program);
    ASSERT_TRUE(a.ok) << c.program << ": " << a.error;
    const std::string listing = LadAsm_Disassemble(a.words.data(), a.words.size(), a.compact);
    EXPECT_NE(listing.find(std::string(c.line) + "\n"), std::string::npos) << listing;
    const LadAsmResult b = LadAsm_Assemble(listing);
    ASSERT_TRUE(b.ok) << b.error << "\n" << listing;
    EXPECT_EQ(a.words, b.words) << listing;
  }
}

// Whatever words a program holds, its listing assembles back to them: a format field
// without a terminator stays raw words, a 64-bit constant with its top bit set keeps its bits.
TEST(LadderListing, AnyProgramWordsListAndAssembleBack) {
  std::vector<uint16_t> unterminatedFormat = {187, 0x8000, 0x8010, 0, 0, 5};
  for (int i = 0; i < 10; ++i) unterminatedFormat.push_back(0x4141);  // 20 characters, no NUL
  unterminatedFormat.push_back(9);
  const std::vector<std::vector<uint16_t>> programs = {
      unterminatedFormat,
      {541, 0x9357, 0x2524, 0x1510, 0xA6B4, 9},  // LDKQ 0xA6B4151025249357
      {541, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 9},
  };
  for (const auto& words : programs) {
    for (bool compact : {true, false}) {
      const std::string listing = LadAsm_Disassemble(words.data(), words.size(), compact);
      const LadAsmResult back = LadAsm_Assemble(listing);
      ASSERT_TRUE(back.ok) << back.error << "\n" << listing;
      EXPECT_EQ(back.words, words) << listing;
    }
  }
}

// The reference's instruction tables: rows "| `NAME` | operands | ... |".
std::vector<std::pair<std::string, std::string>> ReferenceRows(const std::string& doc) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::istringstream in(doc);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| `", 0) != 0) continue;
    const size_t nameEnd = line.find('`', 3);
    const size_t opsStart = line.find('|', nameEnd) + 1;
    const size_t opsEnd = line.find('|', opsStart);
    std::string ops = line.substr(opsStart, opsEnd - opsStart);
    ops.erase(0, ops.find_first_not_of(' '));
    ops.erase(ops.find_last_not_of(' ') + 1);
    rows.emplace_back(line.substr(3, nameEnd - 3), ops);
  }
  return rows;
}

TEST(LadderReference, CoversEveryMnemonicOfTheAssembler) {
  const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/ladder.md");
  ASSERT_FALSE(doc.empty()) << "docs/ladder.md is missing";
  const auto rows = ReferenceRows(doc);
  std::set<std::string> documented;
  for (const auto& [name, ops] : rows) documented.insert(name);
  std::set<std::string> known = {"C"};
  for (const LadAsmMnemonic& m : LadAsm_Mnemonics()) {
    known.insert(m.name);
    std::string ops = LadAsm_OperandText(m.sig);
    if (ops.empty()) ops = "-";
    bool found = false;
    for (const auto& [name, docOps] : rows) {
      if (name != m.name) continue;
      found = true;
      EXPECT_EQ(docOps, ops) << "docs/ladder.md: the operands of " << m.name << " differ from the assembler's";
    }
    EXPECT_TRUE(found) << "docs/ladder.md lacks " << m.name << ": add the row | `" << m.name << "` | " << ops
                       << " | what it does |";
  }
  for (const std::string& name : documented)
    EXPECT_TRUE(known.count(name)) << "docs/ladder.md describes " << name << ", which the assembler does not know";
}

TEST(LadderReference, EveryWorkedExampleAssembles) {
  const std::string doc = ReadText(std::string(SOURCE_DIR) + "/docs/ladder.md");
  size_t at = 0, examples = 0;
  while ((at = doc.find("```lad\n", at)) != std::string::npos) {
    const size_t start = at + 7, end = doc.find("```", start);
    ASSERT_NE(end, std::string::npos);
    const std::string text = doc.substr(start, end - start);
    const LadAsmResult r = LadAsm_Assemble(text);
    EXPECT_TRUE(r.ok) << r.error << "\n" << text;
    ++examples;
    at = end + 3;
  }
  EXPECT_GE(examples, 10u);
}

// The running controller: the example program from its text, a faulting program's
// refusal, and the item the controller keeps equal to what ladasm writes.
TEST(ProglinkWithController, DownloadsTextRunsItAndExplainsAFault) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const std::string P = PROGLINK_BINARY, port = ctl.Port();
  const std::string example = std::string(SOURCE_DIR) + "/tools/example/example.lad";
  ToolResult r = RunTool({P, "--timeout", "30000", "--port", port, "--quiet", "download", example}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunTool({P, "--timeout", "30000", "--port", port, "mode", "run"}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunTool({P, "--timeout", "30000", "--port", port, "getmode"}, root.dir());
  EXPECT_EQ(r.out, "2 run\n");
  const long first = std::stol(RunTool({P, "--timeout", "30000", "--port", port, "get", "%R1"}, root.dir()).out);
  long later = first;
  WaitUntil([&] {
    return (later = std::stol(RunTool({P, "--timeout", "30000", "--port", port, "get", "%R1"}, root.dir()).out)) != first;
  });
  // A 16-bit count of scans: fast scans take it round 65536 many times between two
  // reads, so only its moving says that it counts.
  EXPECT_NE(later, first) << "the example counts its scans in %R1";

  // What the controller keeps as item 0 is what ladasm writes.
  ASSERT_EQ(RunTool({LADASM_BINARY, "asm", example, root.dir() + "/asm.bin"}, root.dir()).code, 0);
  r = RunTool({P, "--timeout", "30000", "--port", port, "upload", "0", root.dir() + "/up.bin"}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(root.dir() + "/up.bin"), ReadText(root.dir() + "/asm.bin"));

  // A word that is no instruction: run stops at once, and proglink says where.
  std::ofstream(root.dir() + "/fault.lad") << ".compact\nLD %R1\n.word 600\nEND\n";
  r = RunTool({P, "--timeout", "30000", "--port", port, "--quiet", "download", root.dir() + "/fault.lad"}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunTool({P, "--timeout", "30000", "--port", port, "mode", "run"}, root.dir());
  EXPECT_EQ(r.code, 9) << r.err;
  EXPECT_NE(r.err.find("stays in mode 0 (stop)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0x0100 ladder fault"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the faulty word is word 2 of the program"), std::string::npos) << r.err;
  // Asked again, the refusal is told, and the console records both with their reason.
  r = RunTool({P, "--timeout", "30000", "--port", port, "mode", "run"}, root.dir());
  EXPECT_EQ(r.code, 9) << r.err;
  EXPECT_EQ(RunTool({P, "--timeout", "30000", "--port", port, "getmode"}, root.dir()).out, "0 stop\n");
  const std::string console = root.read("/sim/console.log");
  EXPECT_NE(console.find("mode 2 -> 0: %SR4 bits 0x0100 ladder fault (%SR53..54 = 3)"), std::string::npos) << console;
  EXPECT_NE(console.find("mode 2 refused, stays in stop: %SR4 bits 0x0100 ladder fault"), std::string::npos)
      << console;
  EXPECT_NE(r.err.find("word 2 (600, 0x0258) is not a valid instruction"), std::string::npos) << r.err;

  // A first compare without a contact: the scan stops on the empty condition stack, and
  // proglink says so, naming the instruction, not an invalid word.
  std::ofstream(root.dir() + "/compare.lad") << ".compact\nLD %R20\nLDK 3\nGE\nOUT %Q1\nEND\n";
  r = RunTool({P, "--timeout", "30000", "--port", port, "--quiet", "download", root.dir() + "/compare.lad"}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunTool({P, "--timeout", "30000", "--port", port, "mode", "run"}, root.dir());
  EXPECT_EQ(r.code, 9) << r.err;
  EXPECT_NE(r.err.find("word 4 is `GE`, which needs a condition on the condition stack (it replaces the top one): "
                       "the condition stack was empty there"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("not a valid instruction"), std::string::npos) << r.err;

  // The screen after the download is the idle screen with the mode, not the loading message.
  const size_t loading = console.rfind("LOADING PROGRAM");
  ASSERT_NE(loading, std::string::npos);
  EXPECT_NE(console.find("No User Screens to Display", loading), std::string::npos) << console;
}

// The progress bar of a download is for a person at a terminal: a pipe or a log gets
// the result line alone, not a line of carriage returns and bars.
TEST(ProglinkWithController, AProgressBarIsDrawnOnlyOnATerminal) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const std::vector<std::string> download = {PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port(), "download",
                                             std::string(SOURCE_DIR) + "/tools/example/example.lad"};
  const ToolResult piped = RunTool(download, root.dir());
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_NE(piped.out.find("downloaded"), std::string::npos) << piped.out;
  EXPECT_EQ(piped.err, "") << "a bar in a file";

  // Standard error on a terminal: the bar is drawn there.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string slave = ::ptsname(master);
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int tty = ::open(slave.c_str(), O_RDWR | O_NOCTTY), null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(tty, 2);
    std::vector<char*> args;
    for (const auto& a : download) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  std::string seen;
  int status = 0;
  auto drain = [&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<size_t>(n));
  };
  const bool ended = WaitUntil([&] {
    drain();
    return ::waitpid(pid, &status, WNOHANG) == pid;
  }, std::chrono::minutes(2));
  drain();
  ::close(master);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("100%"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[===="), std::string::npos) << seen;
}

}  // namespace
