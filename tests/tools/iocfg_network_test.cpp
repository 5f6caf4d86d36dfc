// iocfg --network: the module slots and the Ethernet port's blocks joined into a whole
// item 5, the same bytes the example's program folder carries.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_root.h"
#include "tool_run.h"

namespace iocfg_network_test {
namespace {

// Reads in binary so that no byte is translated. A file that cannot be opened gives an empty
// string, the same as an empty file, so callers check for emptiness where that matters.
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kExample = std::string(SOURCE_DIR) + "/tools/example";

TEST(IocfgNetwork, JoinsSlotsAndEthernetBlocksIntoTheExamplesItem5) {
  TempRoot root;
  const std::string out = root.dir() + "/item-5.bin";
  const ToolResult r = RunTool({IOCFG_BINARY, kExample + "/io.txt", out, "--network", kExample + "/network.txt"}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string item = Bytes(out), example = Bytes(std::string(EXAMPLE_DIR) + "/item-5.bin");
  // Without this, a missing example and an output that was never written would both read as empty
  // and compare equal.
  ASSERT_FALSE(example.empty());
  EXPECT_EQ(item, example);
  // The explicit length 4 is needed: built from the literal alone, the string would stop at its
  // first NUL and be empty.
  EXPECT_EQ(item.substr(item.size() - 4), std::string("\0\0\xFF\xFF", 4));
  // A network text that closes the list itself gets no second end.
  std::ofstream(root.dir() + "/ended.txt") << Bytes(kExample + "/network.txt") << "end\n";
  // The temporary stream that wrote ended.txt is destroyed at the end of its statement, so the
  // text is flushed before the tool reads it.
  ASSERT_EQ(RunTool({IOCFG_BINARY, kExample + "/io.txt", root.dir() + "/ended.bin", "--network", root.dir() + "/ended.txt"},
                    root.dir()).code, 0);
  EXPECT_EQ(Bytes(root.dir() + "/ended.bin"), example);
}

TEST(IocfgNetwork, TheHttpExampleDiffersOnlyInItsFlags) {
  TempRoot root;
  ASSERT_EQ(RunTool({IOCFG_BINARY, kExample + "/io.txt", root.dir() + "/http.bin", "--network", kExample + "/http/network.txt"},
                    root.dir()).code, 0);
  const std::string http = Bytes(root.dir() + "/http.bin"), example = Bytes(std::string(EXAMPLE_DIR) + "/item-5.bin");
  // The loop below indexes both strings by the length of one, so unequal sizes must end the test
  // here.
  ASSERT_EQ(http.size(), example.size());
  int differ = 0;
  // Each comparison adds 0 or 1, so this counts differing bytes, not bits. 0x100 is a single bit
  // and so lies in one byte.
  for (size_t i = 0; i < http.size(); ++i) differ += http[i] != example[i];
  EXPECT_EQ(differ, 1) << "only the byte holding the HTTP-off flag (0x100)";
}

TEST(IocfgNetwork, RefusalsNameTheFileAndTheLine) {
  TempRoot root;
  std::ofstream(root.dir() + "/bad.txt") << "port address 192.168.1.5 netmask 255.255.255.0\nbogus 1\n";
  const std::string out = root.dir() + "/out.bin";
  // Code 1 goes with a network file that cannot be parsed or read, code 2 with a malformed command
  // line. `err` need only occur somewhere in standard error.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{kExample + "/io.txt", out, "--network", root.dir() + "/bad.txt"}, 1, "bad.txt: line 2"},
      {{kExample + "/io.txt", out, "--network", root.dir() + "/none.txt"}, 1, "cannot read " + root.dir() + "/none.txt"},
      {{kExample + "/io.txt", out, "--network"}, 2, "usage: iocfg IN.txt OUT.bin [--network NETWORK.txt]"},
      {{kExample + "/io.txt", out, "--net", kExample + "/network.txt"}, 2, "usage:"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {IOCFG_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ToolResult r = RunTool(argv, root.dir());
    EXPECT_EQ(r.code, c.code) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // All cases share `out`, so one check after the loop covers them all.
  EXPECT_EQ(Bytes(out), "") << "nothing written on a refusal";
  const ToolResult help = RunTool({IOCFG_BINARY, "--help"}, root.dir());
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--network"), std::string::npos);
}

}  // namespace
}  // namespace iocfg_network_test
