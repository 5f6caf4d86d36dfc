// tools/example/run.sh (what tools/start.sh runs) as a user in a terminal meets it:
// Ctrl-C, which the terminal sends to the whole process group, ends every helper and
// the last line says why the controller stopped; a program that does not run leaves
// the controller up in stop, saying why.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_signals.h"
#include "support/exec_args.h"
#include "support/own_netns.h"
#include "support/process_group.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tool_run.h"
#include "tools/common/running_root.h"
#include "items/registry.h"
#include "tools/proglink/items.h"
#include "tools/proglink/link.h"

namespace start_script_test {

std::string Text(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path).rdbuf();
  return ss.str();
}

struct Script {
  TempRoot temp;
  std::string root = temp.dir() + "/root", out = temp.dir() + "/run.out";
  pid_t pid = -1;

  // Starts the script in a session of its own, as a terminal runs it in its own group.
  void Start(const std::vector<std::pair<std::string, std::string>>& env = {}, const std::vector<std::string>& args = {},
             const std::string& script = "tools/example/run.sh") {
    std::vector<std::string> argv = {"/bin/bash", script};
    std::vector<std::pair<std::string, std::string>> vars = {
        {"CONTROLLER_ROOT", root}, {"PANEL_PORT", "0"}, {"BUILD", BUILD_DIR}};
    // Traced: every command the script runs, a line each, to the file `trace` (its fd 9).
    if (!trace.empty()) {
      argv.insert(argv.begin() + 1, "-x");
      vars.push_back({"BASH_XTRACEFD", "9"});
    }
    argv.insert(argv.end(), args.begin(), args.end());
    vars.insert(vars.end(), env.begin(), env.end());
    const ExecArgs exec(argv, vars);
    std::fflush(nullptr);
    pid = ::fork();
    if (pid == 0) {
      DefaultSignalsInChild();
      if (ignoreInt) ::signal(SIGINT, SIG_IGN);
      ::setsid();
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      if (!trace.empty()) ::dup2(::open(trace.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644), 9);
      if (::chdir(SOURCE_DIR) != 0) ::_exit(127);
      exec.Exec();
    }
  }
  // The example's status lines the banner printed.
  size_t ScansLines() const {
    const std::string t = Text(out);
    size_t n = 0;
    for (size_t at = t.find("\n scans %R1"); at != std::string::npos; at = t.find("\n scans %R1", at + 1)) ++n;
    return n;
  }
  // Once the banner's own reads of the registers are over (or the script ended): the
  // example's four status lines, or another program's one.
  bool Ready() {
    return WaitUntil([&] {
      return ScansLines() >= 4 || Text(out).find("\n status      mode ") != std::string::npos ||
             ::waitpid(pid, &status, WNOHANG) == pid;
    }, std::chrono::minutes(10)) && Text(out).find("controller ready") != std::string::npos;
  }
  // Waits for the script's end; false when it did not end.
  bool Ended() {
    return WaitUntil([&] { return ended || (ended = ::waitpid(pid, &status, WNOHANG) == pid); },
                     std::chrono::minutes(2));
  }
  std::string LastLine() {
    std::string t = Text(out);
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') + 1);
  }
  ~Script() {
    if (pid > 0 && !ended && ::waitpid(pid, &status, WNOHANG) != pid) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (pid > 0) ::kill(-pid, SIGKILL);  // anything of the group left behind
  }
  // proglink on the controller's USB port.
  ToolResult Link(std::vector<std::string> args) const {
    args.insert(args.begin(), {PROGLINK_BINARY, "--timeout", "20000", "--port", root + "/sim/serial/ttyGS0", "--quiet"});
    return RunTool(args, temp.dir());
  }
  // The board tool on this root (keys, power, ...).
  ToolResult Board(std::vector<std::string> args) const {
    args.insert(args.begin(), BOARD_BINARY);
    ::setenv("CONTROLLER_ROOT", root.c_str(), 1);
    const ToolResult r = RunTool(args, temp.dir());
    ::unsetenv("CONTROLLER_ROOT");
    return r;
  }
  // Ctrl-C to the group: the script ends with 0 and no controller runs on.
  void CtrlC() {
    ASSERT_EQ(::kill(-pid, SIGINT), 0);
    ASSERT_TRUE(Ended()) << Text(out);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Text(out);
    ASSERT_TRUE(WaitUntil([&] { return RootController(root) == 0; }));
  }
  // A fresh output for the next start on the same root.
  void Restart(const std::vector<std::string>& args = {},
               const std::vector<std::pair<std::string, std::string>>& env = {}) {
    pid = -1;
    ended = false;
    std::ofstream(out, std::ios::trunc).flush();
    Start(env, args);
  }
  int status = 0;
  bool ended = false;
  // Started as a background job of a non-interactive shell starts it: SIGINT ignored.
  bool ignoreInt = false;
  std::string trace;
};

constexpr const char* kNeedsRoot = "needs root: the example runs in a network namespace of its own";

// Ctrl-C once the banner is up, and while the example is being downloaded (the network
// configuration then has the controller write to its master script, which the same
// Ctrl-C ended).
TEST(StartScript, CtrlCToTheProcessGroupEndsEveryHelperAndSaysWhyTheControllerStopped) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  for (const bool banner : {true, false}) {
    SCOPED_TRACE(banner ? "after the banner" : "during the download");
    Script s;
    s.Start();
    if (banner) {
      ASSERT_TRUE(s.Ready()) << Text(s.out);
      const std::string before = Joined(GroupMembers(s.pid));
      // The helpers that are installed run in the script's group beside the controller.
      EXPECT_NE(before.find(" controller"), std::string::npos) << before;
      if (std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") == 0) {
        EXPECT_NE(before.find(" python3"), std::string::npos) << before;
      }
    } else {
      ASSERT_TRUE(WaitUntil([&] { return Text(s.out).find("== downloading") != std::string::npos; },
                            std::chrono::minutes(10)))
          << Text(s.out);
    }
    ASSERT_EQ(::kill(-s.pid, SIGINT), 0);
    ASSERT_TRUE(s.Ended()) << Text(s.out);
    ASSERT_TRUE(WIFEXITED(s.status)) << Text(s.out);
    EXPECT_EQ(WEXITSTATUS(s.status), 0) << Text(s.out);
    EXPECT_EQ(s.LastLine(), "controller stopped: Ctrl-C, it powered down cleanly") << Text(s.out);
    if (!banner) {
      EXPECT_EQ(Text(s.out).find("controller ready"), std::string::npos) << "the start goes no further";
    }
    // Every helper ends (the controller's free-space publisher within its second).
    EXPECT_TRUE(WaitUntil([&] { return GroupMembers(s.pid).empty(); })) << "left: " << Joined(GroupMembers(s.pid));
    // A clean stop takes the ports' links and the bus sockets with it.
    std::vector<std::string> left;
    for (const char* dir : {"/sim/serial", "/sim/canbus/can0", "/sim/canbus/can1"}) {
      DIR* d = ::opendir((s.root + dir).c_str());
      while (dirent* e = d ? ::readdir(d) : nullptr)
        if (e->d_name[0] != '.') left.push_back(std::string(dir) + "/" + e->d_name);
      if (d) ::closedir(d);
    }
    EXPECT_TRUE(left.empty()) << Joined(left);
    EXPECT_EQ(RootController(s.root), 0);
  }
}

// Whatever ends the script ends the controller and every helper: Ctrl-C when it was
// started with SIGINT ignored (bash traps no signal ignored at its entry, so the script
// starts again with SIGINT's default action and the last line says so), and SIGKILL,
// which no script can trap, to the script alone (the controller powers down on the
// SIGTERM its parent's end sends it).
TEST(StartScript, WhateverEndsTheScriptEndsTheControllerAndEveryHelper) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  struct Case {
    const char* how;
    bool ignoreInt;
    pid_t (*target)(pid_t);  // whom the signal goes to
    int sig;
  };
  for (const Case& c : {Case{"Ctrl-C, started with SIGINT ignored", true, [](pid_t p) { return -p; }, SIGINT},
                        Case{"SIGKILL to the script alone", false, [](pid_t p) { return p; }, SIGKILL}}) {
    SCOPED_TRACE(c.how);
    Script s;
    s.ignoreInt = c.ignoreInt;
    s.Start();
    ASSERT_TRUE(s.Ready()) << Text(s.out);
    const std::string before = Joined(GroupMembers(s.pid));
    ASSERT_NE(before.find(" front-panel"), std::string::npos) << before;
    ASSERT_EQ(::kill(c.target(s.pid), c.sig), 0);
    ASSERT_TRUE(s.Ended()) << Text(s.out);
    EXPECT_TRUE(WaitUntil([&] { return GroupMembers(s.pid).empty(); }))
        << "left: " << Joined(GroupMembers(s.pid)) << "\n" << Text(s.out);
    EXPECT_TRUE(WaitUntil([&] { return RootController(s.root) == 0; }));
    // It powered down cleanly, and said so in the console.
    EXPECT_NE(Text(s.root + "/sim/console.log").find("] stop: signal"), std::string::npos)
        << Text(s.root + "/sim/console.log");
    if (c.sig == SIGINT) {
      // It ends as a clean stop does, or (now and then, when bash itself is ended by the
      // Ctrl-C after its last line) by SIGINT, as a job ended by Ctrl-C does.
      EXPECT_TRUE((WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) || (WIFSIGNALED(s.status) && WTERMSIG(s.status) == SIGINT))
          << "wait status " << s.status << "\n" << Text(s.out);
      EXPECT_EQ(s.LastLine(), "controller stopped: Ctrl-C, it powered down cleanly") << Text(s.out);
    }
  }
}

// A front panel whose output file is not there yet when the script first reads it (its
// start came late on a loaded machine) is waited for, and the banner names its address.
// The stand-in takes the file away and makes it again when it starts the real panel.
TEST(StartScript, AFrontPanelWhoseOutputComesLateIsWaitedFor) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  s.trace = s.temp.dir() + "/trace";
  const std::string late = s.temp.dir() + "/late-panel", released = s.temp.dir() + "/released";
  ASSERT_EQ(::mkfifo(released.c_str(), 0644), 0);
  std::ofstream(late) << "#!/bin/sh\nrm -f \"$1/sim/front-panel.out\"\ntouch \"$1/../held\"\nread _ < " << released
                      << "\nexec " << BUILD_DIR << "/tools/panel/front-panel \"$@\" >\"$1/sim/front-panel.out\" 2>&1\n";
  ASSERT_EQ(::chmod(late.c_str(), 0755), 0);
  s.Start({{"FRONT_PANEL", late}});
  ASSERT_TRUE(WaitUntil([&] { return ::access((s.temp.dir() + "/held").c_str(), F_OK) == 0; }, std::chrono::minutes(10)))
      << Text(s.out);
  ASSERT_TRUE(WaitUntil([&] { return ::access((s.root + "/sim/front-panel.out").c_str(), F_OK) != 0; }));
  // The script's reads of the panel's output, as its trace shows them: one begun after
  // the file was gone read the missing file, and the script went on to the next.
  const std::string panelOut = s.root + "/sim/front-panel.out";
  auto reads = [&] {
    size_t n = 0;
    std::istringstream lines(Text(s.trace));
    for (std::string line; std::getline(lines, line);)
      if (line.find("sed -n") != std::string::npos && line.find(panelOut) != std::string::npos) ++n;
    return n;
  };
  const size_t before = reads();
  ASSERT_TRUE(WaitUntil([&] { return reads() >= before + 2 || ::waitpid(s.pid, &s.status, WNOHANG) == s.pid; },
                        std::chrono::minutes(5)))
      << Text(s.out);
  ASSERT_GE(reads(), before + 2) << "the script ended on the missing file:\n" << Text(s.out);
  std::ofstream(released) << "go\n";
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  EXPECT_NE(Text(s.out).find("live view   http://127.0.0.1:"), std::string::npos) << Text(s.out);
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  ASSERT_TRUE(s.Ended()) << Text(s.out);
  EXPECT_EQ(s.LastLine(), "controller stopped: SIGTERM, it powered down cleanly") << Text(s.out);
}

// A program that faults at run: `mode run` leaves the controller in stop. The script
// says why and stays, with the controller up for the user to mend the program.
TEST(StartScript, AProgramThatDoesNotRunLeavesTheControllerUpInStop) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  const std::string fault = s.temp.dir() + "/fault.lad";
  std::ofstream(fault) << ".compact\nLD %R1\n.word 600\nEND\n";
  s.Start({{"EXAMPLE_PROGRAM", fault}});
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  const std::string out = Text(s.out);
  EXPECT_NE(out.find("stays in mode 0 (stop)"), std::string::npos) << out;
  EXPECT_NE(out.find("0x0100 ladder fault"), std::string::npos) << out;
  EXPECT_NE(out.find("the controller stays up, in stop"), std::string::npos) << out;
  ASSERT_NE(RootController(s.root), 0) << out;
  const ToolResult mode =
      RunTool({PROGLINK_BINARY, "--timeout", "20000", "--port", s.root + "/sim/serial/ttyGS0", "getmode"}, s.temp.dir());
  EXPECT_EQ(mode.out, "0 stop\n") << mode.err;

  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  ASSERT_TRUE(s.Ended()) << Text(s.out);
  EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << Text(s.out);
  EXPECT_EQ(s.LastLine(), "controller stopped: SIGTERM, it powered down cleanly") << Text(s.out);
}

// A program of the user's, downloaded after the first start, is what the next start
// runs; the example goes in at the first start and when asked for, and the banner says
// which program runs.
TEST(StartScript, ARestartKeepsTheStoredProgramAndTheExampleGoesInWhenAsked) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  const std::string example = std::string(EXAMPLE_DIR) + "/item-0.bin", mine = s.temp.dir() + "/mine.bin";
  auto link = [&](const std::vector<std::string>& args) { return s.Link(args); };
  auto stop = [&] { ASSERT_NO_FATAL_FAILURE(s.CtrlC()); };
  const std::string exampleRuns = "running     the ladder example (tools/example/example.lad)";
  // The panel as the script starts it, its arguments kept: the register row it shows.
  const std::string panel = s.temp.dir() + "/panel", panelArgs = s.temp.dir() + "/panel-args";
  std::ofstream(panel) << "#!/bin/sh\necho \"$*\" > " << panelArgs << "\nexec " << BUILD_DIR
                       << "/tools/panel/front-panel \"$@\"\n";
  ASSERT_EQ(::chmod(panel.c_str(), 0755), 0);
  const std::vector<std::pair<std::string, std::string>> env = {{"FRONT_PANEL", panel}};
  // The example's status lines and register row go with the example alone; another
  // program's start says its mode and how to read its registers.
  auto examplesStatus = [&](bool example) {
    const std::string out = Text(s.out), args = Text(panelArgs);
    EXPECT_EQ(s.ScansLines(), example ? 4u : 0u) << out;
    EXPECT_EQ(out.find(" status      mode 2 run; the stored program is not the example: ") != std::string::npos, !example)
        << out;
    EXPECT_EQ(args.find("--reg") != std::string::npos, example) << args;
    if (example) {
      EXPECT_NE(args.find("--reg %R1 --reg %R2"), std::string::npos) << args;
    }
  };

  // The first start: nothing stored, the example goes in.
  s.Start(env);
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  EXPECT_NE(Text(s.out).find("== downloading the example program"), std::string::npos) << Text(s.out);
  EXPECT_NE(Text(s.out).find(exampleRuns), std::string::npos) << Text(s.out);
  examplesStatus(true);
  // The user's own program.
  ToolResult r = link({"download", std::string(SOURCE_DIR) + "/tools/example/my.lad"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(link({"mode", "run"}).code, 0);
  ASSERT_EQ(link({"upload", "0", mine}).code, 0);
  ASSERT_NE(Text(mine), Text(example));
  stop();

  // The next start keeps it and runs it.
  s.Restart({}, env);
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  examplesStatus(false);
  std::string out = Text(s.out);
  EXPECT_EQ(out.find("== downloading"), std::string::npos) << out;
  EXPECT_NE(out.find("running     the stored ladder program (your download or on-line change)"), std::string::npos) << out;
  // The program's bytes are looked at without a word from the shell about them.
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  r = link({"upload", "0", s.temp.dir() + "/after.bin"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Text(s.temp.dir() + "/after.bin"), Text(mine));
  EXPECT_EQ(link({"getmode"}).out, "2 run\n");
  // An IEC application is named as one, by its name.
  ASSERT_EQ(link({"download", IEC_EXAMPLE_DIR}).code, 0);
  ASSERT_EQ(link({"mode", "run"}).code, 0);
  stop();
  s.Restart({}, env);
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  examplesStatus(false);
  out = Text(s.out);
  EXPECT_NE(out.find("running     the stored IEC application Example;"), std::string::npos) << out;
  stop();

  // Asked for, the example replaces it.
  s.Restart({"--example"});
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  out = Text(s.out);
  EXPECT_NE(out.find("== downloading the example program"), std::string::npos) << out;
  EXPECT_NE(out.find(exampleRuns), std::string::npos) << out;
  ASSERT_EQ(link({"upload", "0", s.temp.dir() + "/asked.bin"}).code, 0);
  EXPECT_EQ(Text(s.temp.dir() + "/asked.bin"), Text(example));
  stop();

  // The example stored by an earlier start is named as the example.
  s.Restart({}, env);
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  examplesStatus(true);
  out = Text(s.out);
  EXPECT_EQ(out.find("== downloading"), std::string::npos) << out;
  EXPECT_NE(out.find(exampleRuns + ": %R1 counts the scans, %R50 the tank level (stored by an earlier start)"),
            std::string::npos) << out;
  stop();
}

// A stored program found damaged is kept and told: a damaged ladder.pgm reads back as
// the empty program, which the start does not take for "nothing stored"; the example
// does not go over the user's whole blocks, the record stays, and the banner names the
// damage and how to restore the program. Asked for, the example goes in and ends it.
TEST(StartScript, ADamagedStoredProgramIsKeptAndToldNotReplacedByTheExample) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  auto link = [&](const std::vector<std::string>& args) { return s.Link(args); };
  auto stop = [&] { ASSERT_NO_FATAL_FAILURE(s.CtrlC()); };
  s.Start();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  // The user's program: a ladder of their own beside the example's other blocks.
  ASSERT_EQ(link({"download", std::string(SOURCE_DIR) + "/tools/example/my.lad"}).code, 0);
  stop();
  const std::string ladder = s.root + "/mnt/cfg/ladder.pgm", config = s.root + "/mnt/cfg/config.pgm";
  const std::string blocks = Text(config);
  std::string file = Text(ladder);
  ASSERT_GT(file.size(), 12u);
  file[10] = static_cast<char>(file[10] ^ 0x40);
  std::ofstream(ladder, std::ios::trunc | std::ios::binary) << file;

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    s.Restart();
    ASSERT_TRUE(s.Ready()) << Text(s.out);
    const std::string out = Text(s.out);
    EXPECT_EQ(out.find("== downloading"), std::string::npos) << out;
    EXPECT_NE(out.find("the stored program has damaged blocks, each its default until its item is downloaded "
                       "again: ladder"), std::string::npos) << out;
    EXPECT_NE(out.find("it is kept, the example was not downloaded over it"), std::string::npos) << out;
    EXPECT_NE(out.find("restore your program with"), std::string::npos) << out;
    EXPECT_NE(out.find("bash tools/start.sh --example puts the example in its place"), std::string::npos) << out;
    EXPECT_EQ(link({"get", "%SR218", "32"}).out, "1\n");
    EXPECT_EQ(link({"getmode"}).out, "0 stop\n");
    const std::string up = s.temp.dir() + "/item-0.bin";
    ASSERT_EQ(link({"upload", "0", up}).code, 0);
    EXPECT_EQ(Text(up).size(), 2u) << "the empty program stands for the damaged ladder";
    EXPECT_EQ(Text(config), blocks) << "the whole blocks are the user's";
    EXPECT_EQ(Text(s.root + "/mnt/cfg/damaged.lst"), "ladder\n");
    stop();
  }

  s.Restart({"--example"});
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  EXPECT_NE(Text(s.out).find("== downloading the example program"), std::string::npos) << Text(s.out);
  EXPECT_TRUE(WaitUntil([&] { return link({"get", "%SR218", "32"}).out == "0\n"; }));
  EXPECT_EQ(link({"getmode"}).out, "2 run\n");
  stop();
}

// Forces outlive a restart, so a start where any stand says so, in the banner and on
// the controller's console, with how to list and release them; a start with none is silent.
TEST(StartScript, StandingForcesAreSaidAtEveryStart) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  auto link = [&](const std::vector<std::string>& args) { return s.Link(args); };
  auto stop = [&] { ASSERT_NO_FATAL_FAILURE(s.CtrlC()); };
  // This start's own console lines.
  auto console = [&] {
    const std::string t = Text(s.root + "/sim/console.log");
    return t.substr(t.rfind("controller start, pid"));
  };
  s.Start();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  EXPECT_EQ(Text(s.out).find(" forces "), std::string::npos) << Text(s.out);
  EXPECT_EQ(console().find("forced"), std::string::npos) << console();
  // A bit, a word forced at both places of the scan, and a 32-bit value (two words).
  for (const std::vector<std::string>& f :
       {std::vector<std::string>{"%I8", "1"}, {"%R50", "12000"}, {"%R60", "70000", "32"}}) {
    std::vector<std::string> args = {"force", "set"};
    args.insert(args.end(), f.begin(), f.end());
    ASSERT_EQ(link(args).code, 0) << link(args).err;
  }
  const ToolResult listed = link({"force", "list"});
  ASSERT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 4) << listed.out;
  stop();

  struct Case {
    const char* s12;
    std::string said;
  } const cases[] = {{"1", "4 values are forced (%S12 = 1): the scan holds them"},
                     {"0", "4 values are in the force table, suspended (%S12 = 0)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s12);
    s.Restart();
    ASSERT_TRUE(s.Ready()) << Text(s.out);
    const std::string out = Text(s.out);
    EXPECT_NE(out.find(" forces      " + c.said + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/proglink force list "), std::string::npos) << out;
    EXPECT_NE(out.find("/proglink force release all "), std::string::npos) << out;
    const std::string told = c.said + "; proglink force list lists them, proglink force release all releases them";
    EXPECT_NE(console().find(told), std::string::npos) << console();
    EXPECT_NE(Text(s.root + "/sim/controller.out").find(told), std::string::npos);
    ASSERT_EQ(link({"set", "%S12", "0"}).code, 0);
    stop();
  }
}

// A used controller's items cleared to the controller's own default, as a user whose own
// project lacks them clears them: stored as any download is, said item by item, kept over a
// restart, and the example's mail no longer goes when its trigger is set. The items that
// have no default are refused in words.
TEST(StartScript, ItemsClearedToTheControllersDefaultStayClearedAndTheExamplesMailNoLongerGoes) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  if (std::system("/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null") != 0) GTEST_SKIP() << "python3-aiosmtpd is missing";
  Script s;
  auto link = [&](const std::vector<std::string>& args) { return s.Link(args); };
  auto get = [&](const char* reg) { return std::strtol(link({"get", reg}).out.c_str(), nullptr, 10); };
  const std::string mail = s.root + "/sim/mail";
  auto mails = [&] {
    size_t n = 0;
    if (DIR* d = ::opendir(mail.c_str())) {
      while (dirent* e = ::readdir(d)) n += std::string(e->d_name).find(".eml.rcpt") != std::string::npos;
      ::closedir(d);
    }
    return n;
  };
  s.Start();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  // The example's mail goes, as the banner says.
  ASSERT_EQ(link({"set", "%M100", "1"}).code, 0);
  ASSERT_TRUE(WaitUntil([&] { return mails() == 1 && get("%M100") == 0; })) << get("%R920");

  for (const char* item : {"17", "19", "26"}) {
    const ToolResult r = link({"clear", item});
    EXPECT_EQ(r.code, 2) << item;
    EXPECT_NE(r.err.find("clear: item " + std::string(item) + " ("), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(") cannot be cleared: " + std::string(proglink::ItemDefaultHolds(std::atoi(item)))),
              std::string::npos)
        << r.err;
  }
  const std::vector<int> items = {6, 9, 10, 21, 29};
  const ToolResult cleared = link({"clear", "21", "29", "9", "10", "6"});
  ASSERT_EQ(cleared.code, 0) << cleared.err;
  for (int item : items)
    EXPECT_NE(cleared.out.find("item " + std::to_string(item) + " (" + proglink::ItemName(item) +
                               ") cleared: " + proglink::ItemDefaultHolds(item) + "\n"),
              std::string::npos)
        << cleared.out;
  ASSERT_EQ(link({"mode", "run"}).code, 0);
  // Each item reads back as the controller's default (bitmaps: none held, no file).
  auto heldAsDefault = [&] {
    for (int item : items) {
      SCOPED_TRACE(item);
      const std::string file = s.temp.dir() + "/item-" + std::to_string(item) + ".bin";
      std::remove(file.c_str());
      const ToolResult up = link({"upload", std::to_string(item), file});
      ASSERT_EQ(up.code, 0) << up.err;
      proglink::Bytes want;
      ASSERT_TRUE(proglink::ItemDefault(item, &want, nullptr));
      if (item == 9) {
        EXPECT_NE(up.out.find("is empty on the controller"), std::string::npos) << up.out;
      } else {
        EXPECT_EQ(Text(file), std::string(want.begin(), want.end()));
      }
    }
  };
  heldAsDefault();
  ASSERT_NO_FATAL_FAILURE(s.CtrlC());
  s.Restart();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  heldAsDefault();
  // The defaults stored are what the start takes: no block is found damaged.
  EXPECT_EQ(link({"get", "%SR218", "32"}).out, "0\n");
  EXPECT_EQ(Text(s.out).find("damaged"), std::string::npos) << Text(s.out);
  // The trigger bit is the program's own again: a hundred scans on, no mail went and the
  // bit stays as it was set.
  ASSERT_EQ(link({"set", "%M100", "1"}).code, 0);
  const long scans = get("%R1");
  ASSERT_TRUE(WaitUntil([&] { return static_cast<uint16_t>(get("%R1") - scans) >= 100; }));
  EXPECT_EQ(get("%M100"), 1);
  EXPECT_EQ(mails(), 1u);

  // A project of the ladder alone clears every other item that has a default, in one download.
  const std::string own = s.temp.dir() + "/own";
  ::mkdir(own.c_str(), 0755);
  std::ofstream(own + "/item-0.bin", std::ios::binary) << Text(std::string(EXAMPLE_DIR) + "/item-0.bin");
  const ToolResult project = link({"download", "--clear-missing", own});
  ASSERT_EQ(project.code, 0) << project.err;
  for (const ItemRow& row : Item_Rows()) {
    if (!row.defaultBytes || row.item == 0) continue;
    EXPECT_NE(project.out.find("item " + std::to_string(row.item) + " (" + proglink::ItemName(row.item) +
                               ") cleared: " + row.holds + "\n"),
              std::string::npos)
        << project.out;
  }
  EXPECT_EQ(link({"mode", "run"}).code, 0);
  EXPECT_EQ(link({"verify", "0", own + "/item-0.bin"}).out, "same\n");
}

// The takeover: a project of the user's own downloaded with --clear-missing over the
// example. The next start announces what the stored items have, none of the example's
// services (its serial Modbus slave, MQTT client, screens, mail, network services), and
// what it still announces is what runs; the example's start announces them all.
TEST(StartScript, AfterATakeoverTheBannerAnnouncesNothingOfTheExample) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  auto link = [&](const std::vector<std::string>& args) { return s.Link(args); };
  const std::vector<std::string> examples = {
      "serial port 1: Modbus RTU slave 1", "mbpoll -m rtu", "MQTT client to 127.0.0.1:1883",
      "mosquitto_sub -h 127.0.0.1 -t controller/scans", "mosquitto_pub -h 127.0.0.1 -t controller/r5/set",
      "tools/example/screens.scr", "board tap 160 400", "proglink set %M100 1", "Modbus 502",
      "EGD 18246 (%R1..%R8 to 224.0.7.5", "EtherNet/IP 44818", "SRTP 18245", "node tools/eip/identity.js",
      "tools/srtp/srtp.py", "mbpoll -m tcp", "proglink set %R100 1", "board io 0 pin 1"};
  auto banner = [&] {
    const std::string t = Text(s.out);
    const size_t at = t.find("controller ready");
    return at == std::string::npos ? std::string() : t.substr(at);
  };
  s.Start();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  for (const std::string& e : examples) EXPECT_NE(banner().find(e), std::string::npos) << e << "\n" << banner();
  // The user's own project: a ladder of theirs, every other item cleared.
  const std::string own = s.temp.dir() + "/own";
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(RunTool({LADASM_BINARY, "asm", std::string(SOURCE_DIR) + "/tools/example/my.lad", own + "/item-0.bin"},
                    s.temp.dir()).code, 0);
  const ToolResult taken = link({"download", "--clear-missing", own});
  ASSERT_EQ(taken.code, 0) << taken.err;
  ASSERT_EQ(link({"mode", "run"}).code, 0);
  ASSERT_NO_FATAL_FAILURE(s.CtrlC());
  s.Restart();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  const std::string after = banner();
  EXPECT_NE(after.find("running     the stored ladder program"), std::string::npos) << after;
  EXPECT_NE(after.find("programming link 18501"), std::string::npos) << after;
  for (const std::string& e : examples) EXPECT_EQ(after.find(e), std::string::npos) << e << "\n" << after;
  ASSERT_NO_FATAL_FAILURE(s.CtrlC());
}

// Another apt holding the package lock (dpkg's or apt's lists) while the start installs
// what is missing: apt refuses at once (its code 100); the start says it waits for that
// apt, and goes on once the lock is free. Past the wait it ends with its documented code
// and words, never with apt's code; a wait given in other than whole seconds is said
// before apt is asked, never a wait without end nor a shell's error.
TEST(StartScript, AnotherAptHoldingThePackageLockIsWaitedForInWords) {
  for (const char* wait : {"", "0", "10m", "abc"}) {
    const bool freed = !*wait, badly = freed ? false : std::string(wait) != "0";
    SCOPED_TRACE(freed ? "freed" : std::string("APT_LOCK_WAIT=") + wait);
    Script s;
    const std::string bin = s.temp.dir() + "/bin", fifo = s.temp.dir() + "/fifo", entered = s.temp.dir() + "/entered",
                      held = s.temp.dir() + "/held";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::ofstream(held) << "";
    auto tool = [&](const std::string& name, const std::string& body) {
      std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body;
      ASSERT_EQ(::chmod((bin + "/" + name).c_str(), 0755), 0);
    };
    // Every package missing; apt refused as apt refuses while another holds its lock.
    tool("dpkg-query", "exit 1\n");
    tool("sudo", "exec \"$@\"\n");
    tool("npm", "exit 0\n");
    tool("apt-get", "touch " + s.temp.dir() + "/asked\nif [ -e " + held + " ]; then\n"
                    "  echo 'E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)' >&2\n"
                    "  echo 'E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another "
                    "process using it?' >&2\n  exit 100\nfi\n");
    // The build after the install: the start went on.
    tool("cmake", "touch " + entered + "\nexec cat " + fifo + "\n");
    std::vector<std::pair<std::string, std::string>> env = {{"PATH", bin + ":" + std::getenv("PATH")}};
    if (!freed) env.push_back({"APT_LOCK_WAIT", wait});
    s.Start(env, {}, "tools/start.sh");
    const std::string waiting =
        "another package manager holds the package lock (held by process 4242 (apt-get)): waiting for it to end";
    if (freed) {
      ASSERT_TRUE(WaitUntil([&] { return Text(s.out).find(waiting) != std::string::npos; }, std::chrono::minutes(2)))
          << Text(s.out);
      EXPECT_EQ(::access(entered.c_str(), F_OK), -1) << "the start waits";
      std::remove(held.c_str());
      ASSERT_TRUE(WaitUntil([&] { return ::access(entered.c_str(), F_OK) == 0; }, std::chrono::minutes(2))) << Text(s.out);
      ASSERT_EQ(::kill(-s.pid, SIGINT), 0);
      ASSERT_TRUE(s.Ended()) << Text(s.out);
      EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 130) << Text(s.out);
      continue;
    }
    ASSERT_TRUE(s.Ended()) << Text(s.out);
    ASSERT_TRUE(WIFEXITED(s.status)) << Text(s.out);
    EXPECT_EQ(WEXITSTATUS(s.status), 1) << Text(s.out);
    if (badly) {
      EXPECT_NE(Text(s.out).find("deps.sh: APT_LOCK_WAIT is \"" + std::string(wait) +
                                 "\": give the wait for another package manager's lock in whole seconds"),
                std::string::npos) << Text(s.out);
      EXPECT_EQ(Text(s.out).find("deps.sh: line"), std::string::npos) << Text(s.out);
      EXPECT_EQ(::access((s.temp.dir() + "/asked").c_str(), F_OK), -1) << "apt was asked";
    } else {
      EXPECT_NE(Text(s.out).find("still holds the package lock (held by process 4242 (apt-get)) after 0 s"),
                std::string::npos) << Text(s.out);
    }
    EXPECT_EQ(s.LastLine(), "start failed: what is missing could not be installed (tools/deps.sh said why above); "
                            "no controller started") << Text(s.out);
    EXPECT_EQ(::access(entered.c_str(), F_OK), -1) << "nothing built";
    EXPECT_EQ(RootController(s.root), 0);
  }
}

// A warm reset ends the simulated controller (the board does not start it again): the
// last line says it was one and who asked, not the stop an earlier start ended with.
TEST(StartScript, AWarmResetIsSaidAsOneNotAsTheStopBeforeIt) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  s.Start();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  const std::string root = s.root;
  ::setenv("CONTROLLER_ROOT", root.c_str(), 1);
  const ToolResult cut = RunTool({BOARD_BINARY, "power-cut"}, s.temp.dir());
  ::unsetenv("CONTROLLER_ROOT");
  ASSERT_EQ(cut.code, 0) << cut.err;
  ASSERT_TRUE(s.Ended()) << Text(s.out);
  EXPECT_EQ(s.LastLine(), "controller stopped: power cut (power-fail notice, signal 44), registers saved");
  s.Restart();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  {
    proglink::Link link;
    ASSERT_TRUE(link.Open(root + "/sim/serial/ttyGS0"));
    ASSERT_EQ(link.Claim(20000), proglink::Status::Ok);
    ASSERT_EQ(link.AskNode(), proglink::Status::Ok);
    EXPECT_EQ(link.Command(20, {}), proglink::Status::Ok);
  }
  ASSERT_TRUE(s.Ended()) << Text(s.out);
  EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << Text(s.out);
  EXPECT_EQ(s.LastLine(),
            "controller stopped: warm reset (asked over the programming link (command 20)), registers saved; the "
            "simulated board does not start again by itself: bash tools/start.sh starts it")
      << Text(s.out);
}

// Every warm reset says its cause on the console, and the last line names it, not "it
// ended by itself"; each is asked from outside as a user or a peer asks it. A crash's
// warm reset comes only after the exception screen's countdown (59 s, cut short by a
// touch on the panel alone), so its cause is tested where the countdown can be set
// (board_tests, SystemDeathTest). The system key's erase and reset says what it erased,
// and the start after it has neither the program nor the registers back.
TEST(StartScript, EveryWarmResetIsSaidWithItsCause) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  const std::string restart = "; the simulated board does not start again by itself: bash tools/start.sh starts it";
  const std::string erased = "the program, the registers and the register backup erased";
  auto link = [](std::vector<std::string> args) {
    return [args](Script& s) { s.Link(args); };  // the board restarts before it answers
  };
  // The system key held with a function key: the combination acts once held long enough.
  auto systemKey = [](const char* function) {
    return [function](Script& s) {
      for (const char* key : {"sys", function}) {
        const ToolResult press = s.Board({"key", "press", key});
        ASSERT_EQ(press.code, 0) << press.err;
      }
    };
  };
  // The controller as CANopen node 5 on its second CAN port, and a master's NMT reset node.
  auto canopenReset = [](Script& s) {
    std::ofstream(s.temp.dir() + "/co.txt") << "protocol canopen\nnode 5\nstatus %R100\n";
    const ToolResult cfg = RunTool({PORT2CFG_BINARY, s.temp.dir() + "/co.txt", s.temp.dir() + "/co"}, s.temp.dir());
    ASSERT_EQ(cfg.code, 0) << cfg.err;
    const ToolResult down = s.Link({"download", "27:" + s.temp.dir() + "/co/item-27.bin", "6:" + s.temp.dir() + "/co/item-6.bin"});
    ASSERT_EQ(down.code, 0) << down.err;
    ASSERT_TRUE(WaitUntil([&] { return s.Link({"get", "%R101"}).out == std::to_string(5 << 8) + "\n"; }))
        << "the node is operational";
    const ToolResult nmt = RunTool({CANBUS_BINARY, "send", s.root + "/sim/canbus/can1", "000#8105"}, s.temp.dir());
    EXPECT_EQ(nmt.code, 0) << nmt.err;
  };
  struct Case {
    std::function<void(Script&)> ask;
    std::string cause;  // the console's "warm reset: CAUSE"
    bool refused;  // the volume refuses the register file (a folder where its temporary goes)
    std::string rest;  // the last line after "warm reset (CAUSE)"
    bool again = false;  // the start after it is checked too
  };
  const std::vector<Case> cases = {
      {link({"set", "%SR34", "0"}), "asked by %SR34 0", false, ", registers saved" + restart},
      {link({"set", "%SR34", "0"}), "asked by %SR34 0", true,
       ", registers not stored (see the console): the next start reports them as not saved cleanly" + restart},
      {systemKey("f2"), "asked by the system key", false, ", registers saved" + restart, true},
      {canopenReset, "asked by a CANopen node reset", false, ", registers saved" + restart},
      {systemKey("f4"), "asked by the system key's erase and reset, with " + erased, false,
       restart + " without them: no program is stored, so the example goes in, and the registers start cleared", true},
  };
  // The rows share one root, each warm reset followed by the start after it, which
  // the next row's reset ends (the erase last, since it takes the program away).
  Script s;
  s.Start();
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause + c.rest);
    ASSERT_EQ(s.Link({"set", "%R1500", "77"}).code, 0);
    ASSERT_EQ(s.Link({"set", "%SR164", "64"}).code, 0);  // a register backup
    ASSERT_TRUE(WaitUntil([&] { return !Text(s.root + "/mnt/cfg/bkpreg.dta").empty(); }));
    if (c.refused) std::filesystem::create_directories(s.root + "/mnt/cfg/autoreg.dta.tmp/held");
    ASSERT_NO_FATAL_FAILURE(c.ask(s));
    ASSERT_TRUE(s.Ended()) << Text(s.out);
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << Text(s.out);
    const std::string console = Text(s.root + "/sim/console.log");
    EXPECT_NE(console.find("] warm reset: " + c.cause + "\n", console.rfind("controller start, pid")), std::string::npos)
        << console;
    EXPECT_EQ(s.LastLine(), "controller stopped: warm reset (" + c.cause + ")" + c.rest) << Text(s.out);
    // The volume takes writes again and no key stays held for the next start.
    std::filesystem::remove_all(s.root + "/mnt/cfg/autoreg.dta.tmp");
    for (const char* key : {"sys", "f2", "f4"}) ASSERT_EQ(s.Board({"key", "release", key}).code, 0);
    s.Restart();
    ASSERT_TRUE(s.Ready()) << Text(s.out);
    if (!c.again) continue;
    // What the start brings back: what the reset kept, nothing of what it erased.
    const bool erase = c.cause.find(erased) != std::string::npos;
    EXPECT_EQ(Text(s.out).find("== downloading the example program") != std::string::npos, erase) << Text(s.out);
    EXPECT_EQ(s.Link({"get", "%R1500"}).out, erase ? "0\n" : "77\n");
    EXPECT_EQ(std::filesystem::exists(s.root + "/mnt/cfg/bkpreg.dta"), !erase);
  }
  s.CtrlC();
}

// A firmware load from the card ends the controller with the reboot that installs the
// image: the console says it, and the start script's last line says it was that, not
// "it ended by itself", and what a start brings back: all of it, or after an erasing
// load (%SR154 0x800) nothing of what was erased.
TEST(StartScript, AFirmwareLoadIsSaidAsTheRebootThatEndedTheController) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  struct Case {
    const char* ask;  // %SR154: the card's root image, erasing or not
    const char* staged;
    const char* again;
  };
  for (const Case& c : {Case{"256", "the program and registers stored", "starts it as it was"},
                        Case{"2304", "the program, the registers and the register backup erased (%SR154 0x800)",
                             "starts it without them: no program is stored, so the example goes in, and the "
                             "registers start cleared"}}) {
    SCOPED_TRACE(c.staged);
    Script s;
    s.Start();
    ASSERT_TRUE(s.Ready()) << Text(s.out);
    // The image onto the card the script put in, as a user puts it there.
    const std::string image = s.temp.dir() + "/corvoe";
    std::ofstream(image, std::ios::binary) << std::string(4096, '\x5a');
    ASSERT_TRUE(WaitUntil([&] { return s.Link({"get", "%SR175"}).out == "0\n"; })) << "the card is ready";
    const ToolResult put = s.Link({"file", "put", image, "A:\\corvoe"});
    ASSERT_EQ(put.code, 0) << put.err;
    ASSERT_EQ(s.Link({"set", "%SR154", c.ask, "16"}).code, 0);
    ASSERT_TRUE(s.Ended()) << Text(s.out);
    EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 0) << Text(s.out);
    const std::string said = "firmware load: A:\\corvoe staged, " + std::string(c.staged) + ", rebooting to install it";
    const std::string console = Text(s.root + "/sim/console.log");
    EXPECT_NE(console.find("] " + said + "\n", console.rfind("controller start, pid")), std::string::npos) << console;
    EXPECT_EQ(s.LastLine(), "controller stopped: firmware load (" + said.substr(15) +
                                "); the simulated board has no boot code to install it and does not start again by "
                                "itself: bash tools/start.sh " + c.again)
        << Text(s.out);
    EXPECT_EQ(Text(s.root + "/mnt/firm/firmware"), std::string(4096, '\x5a'));
  }
}

// The preloaded slow storage, in the controller alone (the script's other programs are
// left as they are): every sync as long as `syncMs` says, every write below `held` (target
// paths under the root) as long as `heldMs` says. Both files are read again as the waits
// go on: writing 0 ends them.
std::vector<std::pair<std::string, std::string>> SlowStorage(const Script& s, const std::string& syncMs,
                                                             const std::string& heldMs = "",
                                                             std::initializer_list<const char*> held = {}) {
  std::vector<std::pair<std::string, std::string>> env = {
      {"LD_PRELOAD", SLOW_STORAGE_LIBRARY}, {"SLOW_STORAGE_PROGRAM", "controller"}, {"SLOW_SYNC_FILE", syncMs}};
  if (held.size() == 0) return env;
  std::string paths;
  for (const char* target : held) paths += (paths.empty() ? "" : ":") + s.root + target;
  env.insert(env.end(), {{"SLOW_DEVICE_FILE", heldMs}, {"SLOW_DEVICE_PATHS", paths}});
  return env;
}

// The example downloaded again behind a busy disk, on the controller the script started:
// every write of the simulated board's device files (the backlight, the watchdog's state,
// the clock, the output shift register, the I/O module's outputs, the reset-surviving
// registers, the FPGA's flash) and of the MQTT add-on the download's configuration makes
// held 4.5 s, every sync 3 s. On the board the devices are an attribute, a device, a
// register: they cost the pass nothing; the saves and the configuration's files are waits
// it is watched through. Then a card pulled and put back, its mount point and what is
// written there held 7 s: a card's mount and files are such waits too. The download is
// whole, and nothing resets the board.
TEST(StartScript, ABusyDiskBehindTheDeviceFilesTheSavesAndTheCardResetsNothing) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  const std::string syncMs = s.temp.dir() + "/sync-ms", heldMs = s.temp.dir() + "/held-ms";
  std::ofstream(syncMs) << "0";
  std::ofstream(heldMs) << "0";
  s.Start(SlowStorage(s, syncMs, heldMs,
                      {"/sys/class/backlight", "/dev/watchdog", "/dev/rtc0", "/proc/Ssp2_Out_Data", "/sim/io",
                       "/sim/persistent.bin", "/sim/fpga.flash", "/dev/shm/0_libtrelk.so", "/mnt/USB0"}));
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  auto held = [&] { return Text(heldMs + ".held"); };
  auto noReset = [&] {
    EXPECT_EQ(Text(s.root + "/sim/watchdog.log"), "") << Text(s.root + "/sim/console.log");
    EXPECT_NE(RootController(s.root), 0);
  };

  std::ofstream(syncMs) << "3000";
  std::ofstream(heldMs) << "4500";
  const ToolResult download = s.Link({"download", EXAMPLE_DIR});
  EXPECT_EQ(download.code, 0) << download.err;
  const ToolResult run = s.Link({"mode", "run"});
  EXPECT_EQ(run.code, 0) << run.err;
  noReset();
  for (const char* target : {"/sys/class/backlight/mxs-bl/", "/dev/shm/0_libtrelk.so"})
    EXPECT_NE(held().find(s.root + target), std::string::npos) << target << " was not held:\n" << held();

  // The card: the pass sees it gone at its next file request (unmounted), then back (mounted).
  std::ofstream(syncMs) << "0";
  std::ofstream(heldMs) << "7000";
  ASSERT_EQ(s.Board({"card", "remove", "sd"}).code, 0);
  EXPECT_EQ(s.Link({"file", "ls", "A:/"}).code, 4);
  ASSERT_EQ(s.Board({"card", "insert", "sd"}).code, 0);
  const ToolResult ls = s.Link({"file", "ls", "A:/"});
  EXPECT_EQ(ls.code, 0) << ls.err;
  EXPECT_NE(held().find(s.root + "/mnt/USB0"), std::string::npos) << held();
  noReset();

  std::ofstream(heldMs) << "0";
  // Every item of the example is stored as downloaded, and it runs.
  const ToolResult verify = s.Link({"verify", EXAMPLE_DIR});
  EXPECT_EQ(verify.code, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out.find("differs"), std::string::npos) << verify.out;
  EXPECT_EQ(s.Link({"getmode"}).out, "2 run\n");
  ASSERT_NO_FATAL_FAILURE(s.CtrlC());
  EXPECT_EQ(s.LastLine(), "controller stopped: Ctrl-C, it powered down cleanly") << Text(s.out);
}

// A save the storage does not finish within the bound (2 s here): the board's watchdog
// resets the controller. The start script's last line and proglink name the reset as
// one, from the board's reset log, neither as a kill nor as a save.
TEST(StartScript, AWatchdogResetIsSaidAsOne) {
  if (!OwnNetworkNamespace()) GTEST_SKIP() << kNeedsRoot;
  Script s;
  const std::string syncMs = s.temp.dir() + "/sync-ms";
  std::ofstream(syncMs) << "0";
  auto env = SlowStorage(s, syncMs);
  env.push_back({"CONTROLLER_SAVE_BOUND_S", "2"});
  s.Start(env);
  ASSERT_TRUE(s.Ready()) << Text(s.out);
  // The start's `mode run` was its first mode change; the next one saves the registers.
  std::ofstream(syncMs) << "600000";
  const ToolResult stop = s.Link({"mode", "stop"});
  ASSERT_TRUE(WaitUntil([&] { return ::waitpid(s.pid, &s.status, WNOHANG) == s.pid; }, std::chrono::minutes(3)))
      << Text(s.out);
  s.ended = true;
  const std::string reset = "the board's watchdog reset it: the main pass gave no sign for 5 s";
  EXPECT_EQ(stop.code, 15) << stop.err;
  // Whichever exchange of the command the reset cut (on a loaded host it cut the
  // first, the node id, before the mode change), the words are the reset's.
  const std::string said = "the link closed: " + reset + " (" + s.root + "/sim/watchdog.log)";
  EXPECT_TRUE(stop.err.find("proglink: mode: " + said) != std::string::npos ||
              stop.err.find("proglink: node id: " + said) != std::string::npos)
      << stop.err;
  EXPECT_EQ(s.LastLine(), "controller stopped: " + reset +
                              " (sim/watchdog.log): no power-down, the next start reports registers not saved cleanly")
      << Text(s.out);
  EXPECT_TRUE(WIFEXITED(s.status) && WEXITSTATUS(s.status) == 128 + SIGKILL) << s.status;
}

// Ctrl-C before the controller starts (while installing or building): the last line says
// that none started, and the code is the one the script documents, not a controller's.
// The stand-in for the step blocks on a FIFO no one writes until the Ctrl-C comes.
TEST(StartScript, CtrlCBeforeTheControllerStartsSaysSoWithItsOwnCode) {
  struct Case {
    const char* script;
    const char* step;  // the command that blocks
    const char* last;
  };
  for (const Case& c : {Case{"tools/start.sh", "dpkg-query",
                             "start stopped: Ctrl-C while installing what is missing, no controller started"},
                        Case{"tools/example/run.sh", "cmake", "start stopped: Ctrl-C while building, no controller started"}}) {
    SCOPED_TRACE(c.script);
    Script s;
    const std::string bin = s.temp.dir() + "/bin", fifo = s.temp.dir() + "/fifo", entered = s.temp.dir() + "/entered";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    std::ofstream(bin + "/" + c.step) << "#!/bin/sh\ntouch " << entered << "\nexec cat " << fifo << "\n";
    ASSERT_EQ(::chmod((bin + "/" + c.step).c_str(), 0755), 0);
    s.Start({{"PATH", bin + ":" + std::getenv("PATH")}}, {}, c.script);
    ASSERT_TRUE(WaitUntil([&] { return ::access(entered.c_str(), F_OK) == 0; }, std::chrono::minutes(2))) << Text(s.out);
    ASSERT_EQ(::kill(-s.pid, SIGINT), 0);
    ASSERT_TRUE(s.Ended()) << Text(s.out);
    ASSERT_TRUE(WIFEXITED(s.status)) << Text(s.out);
    EXPECT_EQ(WEXITSTATUS(s.status), 130) << Text(s.out);
    EXPECT_EQ(s.LastLine(), c.last) << Text(s.out);
    EXPECT_EQ(RootController(s.root), 0);
    // The code is the one the script's usage names.
    const ToolResult help = RunTool({"/bin/bash", std::string(SOURCE_DIR) + "/tools/start.sh", "--help"}, s.temp.dir());
    EXPECT_NE(help.out.find("130 Ctrl-C before the controller started"), std::string::npos) << help.out << help.err;
  }
}

}  // namespace start_script_test
