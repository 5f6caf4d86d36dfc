// The README against the build: its list of fuzz targets names every one the
// build registers, so that a target added to the build is found there too.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/temp_root.h"
#include "tool_run.h"

namespace {

TEST(Readme, NamesEveryFuzzTargetOfTheBuild) {
  std::stringstream text;
  text << std::ifstream(std::string(SOURCE_DIR) + "/README.md").rdbuf();
  const std::string readme = text.str();
  ASSERT_FALSE(readme.empty());
  // A fuzz target is a test of the build: a short libFuzzer run (NAME_short) with
  // clang, a replay of its seeds and mutations (NAME_replay) without.
  TempRoot scratch;
  const ToolResult listed = RunTool({"/usr/bin/ctest", "--test-dir", BUILD_DIR, "-N"}, scratch.dir());
  ASSERT_EQ(listed.code, 0) << listed.err;
  const std::regex test(R"(Test +#[0-9]+: ([a-z0-9_]+_fuzz)_(short|replay)\b)");
  std::set<std::string> targets;
  for (auto it = std::sregex_iterator(listed.out.begin(), listed.out.end(), test); it != std::sregex_iterator(); ++it)
    targets.insert((*it)[1]);
  ASSERT_GT(targets.size(), 10u) << listed.out;
  for (const std::string& t : targets) EXPECT_NE(readme.find("`" + t + "`"), std::string::npos) << t;
}

}  // namespace
