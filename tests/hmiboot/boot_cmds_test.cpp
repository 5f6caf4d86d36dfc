// Command lines of the boot installer without a shell: words and quotes, lines a
// shell would be needed for, wildcards expanded over the root's folders, and the
// lines of an update package.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hmi/boot_cmds.h"
#include "support/temp_root.h"

namespace {

using Words = std::vector<std::string>;

TEST(BootCommandLine, WordsTable) {
  TempRoot root;
  struct Case {
    const char* line;
    Words argv;
  } const cases[] = {
      {"cp /a /b", {"cp", "/a", "/b"}},
      {"  cp   /a  /b  ", {"cp", "/a", "/b"}},
      {"", {}},
      {"   ", {}},
      {"# only a comment", {}},
      {"rm /a # and a note", {"rm", "/a"}},
      {"echo a#b", {"echo", "a#b"}},
      {"cp '/a b' \"/c d\"", {"cp", "/a b", "/c d"}},
      {"echo 'semi;colon' \"a|b\" x\\>y", {"echo", "semi;colon", "a|b", "x>y"}},
      {"echo \"a\\\"b\" 'c\\d'", {"echo", "a\"b", "c\\d"}},
      {"echo ''", {"echo", ""}},
      {"echo a'b'\"c\"", {"echo", "abc"}},
      {"cp /nowhere/*.so /x", {"cp", "/x"}},   // no match: the pattern is dropped
      {"cp '/m/*.so' /x", {"cp", "/m/*.so", "/x"}},  // quoted: no pattern
      {"ls rel/*.so", {"ls", "rel/*.so"}},     // relative: no pattern
      {"ls /a*/b", {"ls", "/a*/b"}},           // a pattern only in the last part
  };
  for (const Case& c : cases) {
    CmdArgs argv;
    std::string error;
    EXPECT_TRUE(Boot_CommandLine(c.line, &argv, nullptr, &error)) << c.line << ": " << error;
    EXPECT_EQ(argv, c.argv) << c.line;
  }
}

TEST(BootCommandLine, LinesThatNeedAShellAreRefused) {
  TempRoot root;
  const char* const lines[] = {
      "echo hi > /tmp/x", "cat /a | sh",       "rm /a; reboot",   "cp /a /b &",    "echo $HOME",
      "echo `id`",        "echo $(id)",        "echo \"$HOME\"",  "echo 'open",    "echo \"open",
      "echo a\\",         "(cd /tmp)",         "cat < /etc/passwd",
  };
  for (const char* l : lines) {
    CmdArgs argv = {"left"};
    std::string error;
    EXPECT_FALSE(Boot_CommandLine(l, &argv, nullptr, &error)) << l;
    EXPECT_FALSE(error.empty()) << l;
    EXPECT_TRUE(argv.empty()) << l;
  }
  std::string error;
  CmdArgs argv;
  EXPECT_FALSE(Boot_CommandLine(std::string(BOOT_LINE_MAX + 1, 'a'), &argv, nullptr, &error));
}

// Wildcards match the folder's entries under the root, sorted; '*' passes over
// hidden names, a dot in front of the pattern takes them; escapes keep their
// characters literal; too many matches refuse the line.
TEST(BootCommandLine, WildcardsAreExpandedInProcess) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg/sub"));
  for (const char* f : {"b.pgm", "a.pgm", ".hidden.pgm", "c.dta", "x[1].pgm", "sub/d.pgm"})
    std::ofstream(root.path((std::string("/mnt/cfg/") + f).c_str())) << "x";
  struct Case {
    const char* line;
    Words argv;
    Words unmatched;
  } const cases[] = {
      {"rm /mnt/cfg/*.pgm", {"rm", "/mnt/cfg/a.pgm", "/mnt/cfg/b.pgm", "/mnt/cfg/x[1].pgm"}, {}},
      {"rm /mnt/cfg/.*.pgm", {"rm", "/mnt/cfg/.hidden.pgm"}, {}},
      {"rm /mnt/cfg/?.dta /mnt/cfg/[ab].pgm", {"rm", "/mnt/cfg/c.dta", "/mnt/cfg/a.pgm", "/mnt/cfg/b.pgm"}, {}},
      {"rm /mnt/cfg/x\\[1\\].pgm", {"rm", "/mnt/cfg/x[1].pgm"}, {}},
      {"rm /mnt/cfg/'x['*", {"rm", "/mnt/cfg/x[1].pgm"}, {}},
      {"rm /mnt/cfg/*.bak /mnt/cfg/c.dta", {"rm", "/mnt/cfg/c.dta"}, {"/mnt/cfg/*.bak"}},
      {"rm /mnt/firm/*", {"rm"}, {"/mnt/firm/*"}},
  };
  for (const Case& c : cases) {
    CmdArgs argv;
    Words unmatched;
    std::string error;
    ASSERT_TRUE(Boot_CommandLine(c.line, &argv, &unmatched, &error)) << c.line << ": " << error;
    EXPECT_EQ(argv, c.argv) << c.line;
    EXPECT_EQ(unmatched, c.unmatched) << c.line;
  }
  std::filesystem::create_directories(root.path("/mnt/many"));
  for (size_t i = 0; i <= BOOT_ARGS_MAX; ++i)
    std::ofstream(root.path(("/mnt/many/f" + std::to_string(i)).c_str())) << "x";
  CmdArgs argv;
  std::string error;
  EXPECT_FALSE(Boot_CommandLine("rm /mnt/many/*", &argv, nullptr, &error));
}

TEST(BootPathInfo, LinesEndWithACarriageReturn) {
  struct Case {
    std::string text;
    Words lines;
  } const cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb", {"a", ""}},  // the last line has no carriage return
      {"no end", {}},
      {"x\ty\x01z\x7F\r", {"xyz"}},  // control characters dropped
      {std::string("a\0b\r", 4), {"ab"}},
      {"\n\n\r", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Boot_PathInfoLines(c.text), c.lines);
}

}  // namespace
