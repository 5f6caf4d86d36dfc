// docs/fieldbus.md's example runs as written: emulated slaves, port2cfg,
// proglink against a controller, and the values the text promises.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "core/progstore/controller_proc.h"
#include "support/wait_until.h"
#include "tools/tool_run.h"

namespace {

// Takes the shell examples out of the fieldbus document and runs them line by line against one
// controller. Each line has its paths moved into a temporary root, is split into words and is
// mapped to the built tool it names. Lines ending in & become background processes that live until
// their block ends or a kill line stops them. Text after "# =>" must appear in the output, so
// changing an example in the document changes this test.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text. "tools/example/" is replaced by a path that
  // contains it, and searching from the same place again would never end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST(FieldbusDocs, TheExamplesRunAsShown) {
  TempRoot root;
  ::setenv("CONTROLLER_ROOT", root.dir().c_str(), 1);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  std::stringstream doc;
  // If the document cannot be opened, the text stays empty and the block count at the end fails.
  doc << std::ifstream(std::string(SOURCE_DIR) + "/docs/fieldbus.md").rdbuf();
  const std::string text = doc.str();
  // Every sh block, in order, on the one controller; a block's background peers end
  // before the next block starts.
  std::vector<pid_t> background;
  auto endBackground = [&] {
    for (pid_t p : background) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    background.clear();
  };
  int ran = 0, blocks = 0;
  for (size_t from = text.find("```sh\n"); from != std::string::npos; from = text.find("```sh\n", from + 6)) {
    ++blocks;
    endBackground();
    const std::string block = text.substr(from + 6, text.find("```", from + 6) - from - 6);
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
      SCOPED_TRACE(line);
      // Stays empty for a line without an arrow. An empty string is found in any output, so such a
      // line is checked by its exit code alone.
      std::string expect;
      const size_t arrow = line.find("# =>");
      if (arrow != std::string::npos) {
        expect = line.substr(arrow + 4);
        expect.erase(0, expect.find_first_not_of(' '));
        line.resize(arrow);
      }
      line = Replace(line, "/tmp/", root.dir() + "/");
      // "run/root" has to go before "run/", or it would turn into a "root" directory inside the
      // temporary root.
      line = Replace(line, "run/root", root.dir());
      line = Replace(line, "run/", root.dir() + "/");
      line = Replace(line, "tools/example/", std::string(SOURCE_DIR) + "/tools/example/");
      std::vector<std::string> argv = Split(line);
      if (argv.empty()) continue;
      // The tools by their names (build/tools/NAME/NAME in the docs).
      if (argv[0].rfind("build/tools/", 0) == 0) argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
      ++ran;
      // `kill $!`: the block ends the peer it started.
      if (argv.size() >= 2 && argv[0] == "kill" && argv[1] == "$!") {
        ASSERT_FALSE(background.empty()) << "kill $! with nothing started";
        ::kill(background.back(), SIGTERM);
        ::waitpid(background.back(), nullptr, 0);
        background.pop_back();
        continue;
      }
      const bool bg = argv.back() == "&";
      if (bg) argv.pop_back();
      if (argv[0] == "proglink") {
        argv.erase(argv.begin());
        argv.insert(argv.begin(), {PROGLINK_BINARY, "--timeout", "30000", "--port", ctl.Port()});
      } else if (argv[0] == "port2cfg") {
        argv[0] = PORT2CFG_BINARY;
      } else if (argv[0] == "fieldbus-peer") {
        argv[0] = PEER_BINARY;
        // A time limit of their own ends the peers even if the test dies before it can stop them.
        argv.insert(argv.end(), {"--seconds", "120"});
      } else {
        FAIL() << "a line the test does not know how to run";
      }
      if (bg) {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
          const int null = ::open("/dev/null", O_WRONLY);
          ::dup2(null, 1);
          std::vector<char*> args;
          for (auto& a : argv) args.push_back(a.data());
          // execv needs the null at the end. The pointers lead into argv's strings, which the
          // child has in its own copy of memory.
          args.push_back(nullptr);
          ::execv(args[0], args.data());
          ::_exit(127);
        }
        background.push_back(pid);
        continue;
      }
      ToolResult r;
      // A get is repeated for up to 30 seconds, since the bus needs time to bring the value. Other
      // commands meet the condition at once and are not repeated.
      const bool read = std::find(argv.begin(), argv.end(), "get") != argv.end();
      WaitUntil([&] {
        r = RunTool(argv, root.dir());
        return !read || r.out.find(expect) != std::string::npos;
      }, std::chrono::seconds(read ? 30 : 0));
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_NE((r.out + r.err).find(expect), std::string::npos) << "printed: " << r.out << r.err;
    }
  }
  endBackground();
  EXPECT_EQ(blocks, 3) << "CANopen, J1939 and DeviceNet";
  EXPECT_GE(ran, 18);
}

}  // namespace
