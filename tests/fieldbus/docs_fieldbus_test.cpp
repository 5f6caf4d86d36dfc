// docs/fieldbus.md's example runs as written: emulated slaves, port2cfg,
// proglink against a controller, and the values the text promises.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "core/progstore/controller_proc.h"
#include "support/wait_until.h"
#include "tools/tool_run.h"

namespace {

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST(FieldbusDocs, TheCanOpenExampleRunsAsShown) {
  TempRoot root;
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  std::stringstream doc;
  doc << std::ifstream(std::string(SOURCE_DIR) + "/docs/fieldbus.md").rdbuf();
  const std::string text = doc.str();
  const size_t from = text.find("```sh\n");
  ASSERT_NE(from, std::string::npos) << "docs/fieldbus.md has no sh example";
  const std::string block = text.substr(from + 6, text.find("```", from + 6) - from - 6);
  std::istringstream lines(block);
  pid_t background = -1;
  int ran = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    std::string expect;
    const size_t arrow = line.find("# =>");
    if (arrow != std::string::npos) {
      expect = line.substr(arrow + 4);
      expect.erase(0, expect.find_first_not_of(' '));
      line.resize(arrow);
    }
    line = Replace(line, "ROOT", root.dir());
    line = Replace(line, "tools/example/", std::string(SOURCE_DIR) + "/tools/example/");
    std::vector<std::string> argv = Split(line);
    if (argv.empty()) continue;
    ++ran;
    const bool bg = argv.back() == "&";
    if (bg) argv.pop_back();
    if (argv[0] == "proglink") {
      argv.erase(argv.begin());
      argv.insert(argv.begin(), {PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port()});
    } else if (argv[0] == "port2cfg") {
      argv[0] = PORT2CFG_BINARY;
    } else if (argv[0] == "fieldbus-peer") {
      argv[0] = PEER_BINARY;
      argv.insert(argv.end(), {"--seconds", "120"});
    } else {
      FAIL() << "a line the test does not know how to run";
    }
    if (bg) {
      std::fflush(nullptr);
      background = ::fork();
      if (background == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
      }
      continue;
    }
    ToolResult r;
    const bool read = std::find(argv.begin(), argv.end(), "get") != argv.end();
    WaitUntil([&] {
      r = RunTool(argv, root.dir());
      return !read || r.out.find(expect) != std::string::npos;
    }, std::chrono::seconds(read ? 30 : 0));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE((r.out + r.err).find(expect), std::string::npos) << "printed: " << r.out << r.err;
  }
  EXPECT_GE(ran, 6);
  if (background > 0) {
    ::kill(background, SIGTERM);
    ::waitpid(background, nullptr, 0);
  }
}

}  // namespace
