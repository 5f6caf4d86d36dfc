// The port-2 configuration tool: layouts it writes and the mistakes it names.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/itemcheck.h"
#include "tools/port2cfg/port2cfg.h"
#include "support/read_text.h"

namespace {

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST(Port2Cfg, CanOpenSlaveLayout) {
  const auto r = port2cfg::Build(
      "protocol canopen\nnode 5\nbitrate 500000\nheartbeat 100\nstatus %R100\n"
      "tpdo 0x185 5 map 0xA0C4:1/16\nrpdo 0x205 254 map 0xA544:2/16 0xA544:3/8\n");
  ASSERT_TRUE(r.ok) << r.error;
  const auto& b = r.item27;
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(b[1], 5);
  EXPECT_EQ(b[30], 100);
  EXPECT_EQ(U32(b, 24), 0x85u) << "EMCY 0x80 + node";
  EXPECT_EQ(U32(b, 84), 32768u + 16 * 99);
  EXPECT_EQ(b[48], 1);
  EXPECT_EQ(b[50], 1);
  EXPECT_EQ(b[U32(b, 56)], 2) << "the RPDO maps two objects";
  EXPECT_EQ(U32(b, U32(b, 80) + 4), 0xA5440308u);
  EXPECT_EQ(r.item6, (std::vector<uint8_t>{0x80, 1, 0, 0, 0, 0, 1, 0, 3, 0, 5, 2}));
}

TEST(Port2Cfg, MistakesNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"node 5\n", "line 1: the first line names the protocol"},
      {"protocol canopen\nnode 0\n", "line 2: node ID 1..127"},
      {"protocol canopen\nnode 5\nbitrate 1234\n", "line 3: bit rate must be"},
      {"protocol canopen\nnode 5\ntpdo 0x185 5 map 0xA0C4\n", "line 3: mapped object must be INDEX:SUB/BITS"},
      {"protocol canopen\nnode 5\nset 0x1017 0 2 100\n", "line 3: \"set\" belongs to a slave"},
      {"protocol canopen\n", "no \"node\" line"},
  };
  for (const Case& k : cases) {
    const auto r = port2cfg::Build(k.text);
    EXPECT_FALSE(r.ok) << k.text;
    EXPECT_EQ(r.error.rfind(k.error, 0), 0u) << r.error;
  }
}

}  // namespace

// What the tool writes for each example is what a download takes: item 27 on its own,
// item 6 on its own, and item 27 read through the protocol item 6 names; and a later
// item 6 that leaves port 2 off (the example's own, all zeros) is taken beside it.
TEST(Port2Cfg, TheExamplesItWritesAreTakenByTheDownloadsChecks) {
  const std::vector<uint8_t> portOff(34, 0);
  for (const char* example : {"canopen/master.txt", "devicenet/scanner.txt", "j1939/engine.txt"}) {
    SCOPED_TRACE(example);
    const std::string text = ReadText(std::string(SOURCE_DIR) + "/tools/example/" + example);
    ASSERT_FALSE(text.empty());
    const auto r = port2cfg::Build(text);
    ASSERT_TRUE(r.ok) << r.error;
    char why[200] = "";
    const auto len = [](const std::vector<uint8_t>& b) { return static_cast<u32>(b.size()); };
    EXPECT_TRUE(Item_Check(6, r.item6.data(), len(r.item6), why, sizeof why)) << why;
    EXPECT_TRUE(Item_Check(27, r.item27.data(), len(r.item27), why, sizeof why)) << why;
    EXPECT_TRUE(Item_CheckThrough(27, r.item27.data(), len(r.item27), r.item6.data(), len(r.item6), why, sizeof why))
        << why;
    EXPECT_TRUE(Item_CheckThrough(27, r.item27.data(), len(r.item27), portOff.data(), len(portOff), why, sizeof why))
        << why;
  }
}
