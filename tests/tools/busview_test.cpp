// The front panel's bus view keeps what it heard only while it is news: with a
// stepped clock, a bus that falls silent ends with nothing shown of it.
#include <gtest/gtest.h>

#include <string>

#include "tools/panel/busview.h"

namespace {

SimCanFrame Frame(u32 id, std::initializer_list<u8> data) {
  SimCanFrame f;
  f.id = id;
  f.len = static_cast<u8>(data.size());
  size_t i = 0;
  for (u8 b : data) f.data[i++] = b;
  return f;
}

// What the view heard by one step of the clock and what it still shows at later steps.
TEST(BusHistory, WhatTheBusNoLongerRepeatsIsDroppedPastTheBound) {
  struct Heard {
    int64_t atMs;
    SimCanFrame frame;
  };
  struct Case {
    const char* what;
    std::vector<Heard> heard;
    int64_t shownAt;
    std::string json;
  } cases[] = {
      {"a node's heartbeats, then silence past two periods: lost, still shown",
       {{0, Frame(0x705, {0x05})}, {1000, Frame(0x705, {0x05})}},
       3500,
       "\"heartbeats\":[{\"node\":5,\"state\":\"lost (was operational)\",\"ageMs\":2500,\"periodMs\":1000}],"
       "\"frames\":[{\"frame\":\"705#05\",\"ageMs\":3500},{\"frame\":\"705#05\",\"ageMs\":2500}]"},
      {"the same at the bound", {{0, Frame(0x705, {0x05})}, {1000, Frame(0x705, {0x05})}}, 1000 + kBusForgetMs,
       "\"heartbeats\":[{\"node\":5,\"state\":\"lost (was operational)\",\"ageMs\":60000,\"periodMs\":1000}],"
       "\"frames\":[{\"frame\":\"705#05\",\"ageMs\":60000}]"},
      {"past the bound: nothing of the bus", {{0, Frame(0x705, {0x05})}, {1000, Frame(0x705, {0x05})}},
       1001 + kBusForgetMs, "\"heartbeats\":[],\"frames\":[]"},
      {"a boot-up long ago, frames since: the frames within the bound stay",
       {{0, Frame(0x74A, {0x00})}, {50000, Frame(0x181, {0x01, 0x02})}}, 70000,
       "\"heartbeats\":[],\"frames\":[{\"frame\":\"181#0102\",\"ageMs\":20000}]"},
      {"a heartbeat period longer than the bound keeps four periods",
       {{0, Frame(0x703, {0x7F})}, {30000, Frame(0x703, {0x7F})}}, 30000 + 120000,
       "\"heartbeats\":[{\"node\":3,\"state\":\"lost (was pre-operational)\",\"ageMs\":120000,\"periodMs\":30000}],"
       "\"frames\":[]"},
      {"and drops it past them", {{0, Frame(0x703, {0x7F})}, {30000, Frame(0x703, {0x7F})}}, 30001 + 120000,
       "\"heartbeats\":[],\"frames\":[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BusHistory h;
    for (const Heard& x : c.heard) BusHistory_Heard(h, x.frame, x.atMs);
    BusHistory_Age(h, c.shownAt);
    EXPECT_EQ(BusHistory_Json(h, c.shownAt), c.json);
  }
}

}  // namespace
