// The example IEC application in the real controller: downloaded as item 0, run,
// stopped and run again, and cut off by a power failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "controller_proc.h"
#include "support/wait_until.h"

namespace {

using proglink::Bytes;
using proglink::Link;
using proglink::Status;

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, &b[at], 4);
  return v;
}

TEST(IecController, ExampleRunsAndKeepsItsDatabaseAndRetainsOverStopsAndPowerCuts) {
  TempRoot root;
  const Bytes item = ReadFile(IEC_EXAMPLE_DIR "/item-0.bin");
  ASSERT_FALSE(item.empty());
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  Link link;
  ASSERT_TRUE(ctl.Connect(link));
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  ASSERT_EQ(link.CommLock(true), Status::Ok);
  ASSERT_EQ(link.Download(0, item, {}, nullptr), Status::Ok);
  ASSERT_EQ(link.CommLock(false), Status::Ok);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  EXPECT_TRUE(WaitUntil([&] { return root.read("/mnt/cfg/t5info.txt").find("T5 runtime") != std::string::npos; }));
  EXPECT_FALSE(root.read("/mnt/cfg/t5.cod").empty());
  // What the download's own start and stop left is not what this run saves.
  std::remove(root.path("/mnt/cfg/t5.hot").c_str());
  std::remove(root.path("/mnt/cfg/t5.ret").c_str());
  ASSERT_EQ(link.SetMode(0), Status::Ok);
  const auto ran = std::chrono::steady_clock::now() - started;
  // Run again: the runtime is stopped (its database and retains saved) and reopened.
  ASSERT_EQ(link.SetMode(2), Status::Ok);
  ASSERT_TRUE(WaitUntil([&] { return !root.read("/mnt/cfg/t5.hot").empty(); }));
  EXPECT_FALSE(root.read("/mnt/cfg/t5.ret").empty());
  const Bytes hot = ReadFile(root.path("/mnt/cfg/t5.hot"));
  const uint32_t status = Get32(hot, 0);
  ASSERT_LT(status + 248u, hot.size());
  EXPECT_STREQ(reinterpret_cast<const char*>(&hot[status]), "Example");
  // The seconds counter never runs ahead of the time the application ran.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ran).count();
  EXPECT_LE(Get32(hot, status + 240), static_cast<uint32_t>(secs) + 1);
  EXPECT_NE(Get32(hot, status + 28), 0u);  // it cycled: the tick of its last cycle
  // A power cut saves the running application the same way.
  std::remove(root.path("/mnt/cfg/t5.hot").c_str());
  std::remove(root.path("/mnt/cfg/t5.ret").c_str());
  const int st = ctl.Stop(44);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_FALSE(root.read("/mnt/cfg/t5.hot").empty());
  EXPECT_FALSE(root.read("/mnt/cfg/t5.ret").empty());
  // The sanitizer build reports faults of the controller on its standard error.
  EXPECT_EQ(ctl.Stderr().find("runtime error"), std::string::npos) << ctl.Stderr();
  EXPECT_EQ(ctl.Stderr().find("Sanitizer"), std::string::npos) << ctl.Stderr();
}

}  // namespace
