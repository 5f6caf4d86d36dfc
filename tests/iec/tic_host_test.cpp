// The example application on the runtime host: it counts cycles and computes
// with REAL, LREAL and STRING; the database saved at stop holds the results.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "iec_fixture.h"
#include "support/temp_root.h"

namespace {

// Runs the example application through the host instead of the interpreter fixture, then checks
// the database file written at stop. The application text is assembled, wrapped in a block and
// loaded, the thread function is called ten times, and the values are read back from the file by
// their index in the image. The clock variable is the tick source of the host and moves by hand,
// so the run does not depend on real time. The tick source is installed before loading, and the
// file is read only after the stop.
u32 g_clock = 0;
u32 Clock() { return g_clock; }

std::string ExampleText() {
  std::ifstream in(EXAMPLE_T5);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Index of a variable from the image's variable map.
u16 IndexOf(const std::vector<u8>& img, const char* name) {
  const T5CodeImage c{img.data(), static_cast<u32>(img.size())};
  const u32 vm = T5VMCode_GetPublishedList(c);
  for (u32 e = vm + T5VMCode_U16(c, vm); e + 16 < c.size && T5VMCode_U16(c, e) != 0; e += T5VMCode_U16(c, e))
    if (std::string(name) == reinterpret_cast<const char*>(img.data() + e + 16)) return T5VMCode_U16(c, e + 4);
  ADD_FAILURE() << name;
  return 0;
}

TEST(TicHost, ExampleComputesAndTheSavedDatabaseHoldsItsValues) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  g_clock = 1000;
  T5_SetTickSource(Clock);
  const T5ImgResult r = T5Img_Assemble(ExampleText());
  ASSERT_EQ(r.error, "");
  const auto item = T5Img_Item0(r);
  std::vector<u8> block(8 + item.size());
  // The block has eight bytes ahead of the item: the first four stay zero and the item length goes
  // at byte 4.
  T5_Set32(block.data() + 4, static_cast<u32>(item.size()));
  std::memcpy(block.data() + 8, item.data(), item.size());
  ASSERT_TRUE(LoadGravlin(block));
  for (int i = 0; i < 10; ++i) {
    _VMThread();
    g_clock += 100;
  }
  ASSERT_EQ(_Stop(), 0u);
  std::ifstream in(root.path("/mnt/cfg/t5.hot"), std::ios::binary);
  const std::vector<u8> hot{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GT(hot.size(), T5DB_TABLE);
  // The file begins with 16-byte section records, each starting with the offset of its section, so
  // the offset of section s is read at byte 16 * s.
  auto section = [&](u32 s) { return hot.data() + T5_Get32(hot.data() + 16 * s); };
  const u8* st = section(T5S_STATUS);
  EXPECT_EQ(T5VM_State(const_cast<u8*>(hot.data())) & T5STATE_STOPPED, 0);
  EXPECT_EQ(T5_Get32(st + 36), 10u);  // cycles counted by the scheduler
  EXPECT_EQ(T5_Get32(section(T5S_D32) + 4 * IndexOf(r.image, "Scans")), 10u);
  float level;
  std::memcpy(&level, section(T5S_D32) + 4 * IndexOf(r.image, "Level"), 4);
  EXPECT_FLOAT_EQ(level, 5.0f);
  double volume;
  std::memcpy(&volume, section(T5S_D64) + 8 * IndexOf(r.image, "Volume"), 8);
  EXPECT_DOUBLE_EQ(volume, 2.5);
  const u8* tag = hot.data() + T5_Get32(section(T5S_STRPTR) + 4 * IndexOf(r.image, "Tag"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag + 2), tag[1]), "abababab");
  // The runtime state and the tick source are process-wide; they are reset so that later tests do
  // not inherit them.
  __Exit();
  GravlinRuntime = 0;
  T5_SetTickSource(nullptr);
}

}  // namespace
