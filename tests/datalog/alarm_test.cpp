// Alarm manager: the state table, acknowledge and clear, history in battery-backed
// memory across restarts and corruption, remote edges, the status pair, formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <filesystem>

#include "core/crc16.h"
#include "core/hdisk.h"
#include "support/temp_root.h"
#include "core/plc_regs.h"
#include "platform/system.h"
#include "datalog/alarm.h"

extern u8 alarmBuf[256];

namespace {

constexpr u32 R(u32 n) { return ADDR_R + 16 * (n - 1); }

// A screen program's alarm record and string table: one text per alarm, each
// preceded by its group byte.
struct Program {
  std::vector<u8> cfg = std::vector<u8>(176, 0);
  std::vector<u8> strings = {0};
  void Alarms(const std::vector<std::pair<u8, std::string>>& alarms, u8 options = 0) {
    cfg.resize(176);
    LE_Put16(cfg.data(), 176);
    cfg[4] = static_cast<u8>(alarms.size());
    cfg[5] = options;
    for (const auto& [group, text] : alarms) {
      strings.push_back(group);
      const u32 ofs = static_cast<u32>(strings.size());
      strings.insert(strings.end(), text.begin(), text.end());
      strings.push_back(0);
      cfg.resize(cfg.size() + 4);
      LE_Put32(cfg.data() + cfg.size() - 4, ofs);
    }
  }
};

class Alarms : public ::testing::Test {
 protected:
  Program prog;
  void SetUp() override {
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    std::memset(bbram, 0, BBRAM_SIZE);
    std::memset(alarmBuf, 0, sizeof alarmBuf);
    SR_Put(5, 2);
    Clock(2026, 3, 14, 9, 26, 53);
  }
  // A load of the screen program: the battery-backed allocation starts again,
  // then the alarm manager claims its history.
  void Start() {
    ALRM_LoadProgram(prog.cfg, prog.strings, false);
    SYS_InitBBR();
    ALRM_Init();
  }
  static void Clock(u16 y, u16 mo, u16 d, u16 h, u16 mi, u16 s) {
    const u16 v[6] = {s, mi, h, d, mo, y};
    for (u32 k = 0; k < 6; ++k) SR_Put(44 + k, v[k]);
  }
  static void Input(u32 i, bool on) {
    if (on) alarmBuf[i / 8] |= static_cast<u8>(1u << (i % 8));
    else alarmBuf[i / 8] &= static_cast<u8>(~(1u << (i % 8)));
  }
  static Acb* Active(u32 i) {
    for (Acb* b = ALRM_GetActPtr(); b; b = b->next)
      if (b->index == i) return b;
    return nullptr;
  }
  // History codes, newest first.
  static std::string History() {
    std::string s;
    for (Acb* b = ALRM_GetLogPtr(); b; b = b->next) {
      static const char* const names[] = {"-", "RTN", "ACK", "ALM", "CLR", "?"};
      if (!s.empty()) s += ' ';
      s += names[b->state < 6 ? b->state : 5] + std::to_string(b->number);
    }
    return s;
  }
};

TEST_F(Alarms, StateTableWalksAlarmThroughAckAndReturn) {
  prog.Alarms({{1, "Pump fault"}, {2, "Tank high"}});
  Start();
  ASSERT_EQ(ALRM_Count(), 2);
  Input(0, true);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 3);
  ASSERT_NE(Active(0), nullptr);
  EXPECT_STREQ(ALRM_Text(Active(0)), "Pump fault");
  EXPECT_EQ(Active(0)->stamp[2], 9);
  EXPECT_EQ(SR_Get32(181), 0x00010001u);  // group 1 unacknowledged and active
  ALRM_AckActAcb(Active(0));
  EXPECT_EQ(ALRM_State(0), 2);
  EXPECT_EQ(SR_Get32(181), 0x00010001u);  // published by the next pass
  ALRM_Update();
  EXPECT_EQ(SR_Get32(181), 0x00010000u);
  Input(0, false);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 0);
  EXPECT_EQ(Active(0), nullptr);
  EXPECT_EQ(SR_Get32(181), 0u);
  EXPECT_EQ(History(), "ACK1 ALM1");  // an acknowledged alarm going off logs nothing
}

TEST_F(Alarms, ReturningUnacknowledgedShowsRtnAndComesBackNewest) {
  prog.Alarms({{1, "A"}, {1, "B"}});
  Start();
  Input(0, true);
  ALRM_Update();
  Input(1, true);
  ALRM_Update();
  Input(0, false);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 1);
  EXPECT_EQ(Active(0)->state, 1);
  EXPECT_EQ(ALRM_GetActPtr()->index, 1u);
  Input(0, true);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 3);
  EXPECT_EQ(ALRM_GetActPtr()->index, 0u);  // its new block is the newest
  EXPECT_EQ(History(), "ALM1 RTN1 ALM2 ALM1");
}

TEST_F(Alarms, OptionsChangeReturnAndWhichEventsAreLogged) {
  struct Case {
    u8 options;
    const char* history;
    u16 stateAfterReturn;
  } cases[] = {
      {0x00, "CLR3 RTN2 ACK1 ALM3 ALM2 ALM1", 1},
      {0x01, "CLR3 RTN2 ACK1 ALM3 ALM2 ALM1", 0},  // return implies acknowledge
      {0x10, "CLR3 RTN2 ALM3 ALM2 ALM1", 1},       // no ACK events
      {0x20, "RTN2 ACK1 ALM3 ALM2 ALM1", 1},       // no CLR events
      {0x40, "CLR3 ACK1 ALM3 ALM2 ALM1", 1},       // no RTN events
  };
  for (const Case& c : cases) {
    SetUp();
    prog = Program{};
    prog.Alarms({{1, "A"}, {1, "B"}, {1, "C"}}, c.options);
    Start();
    for (u32 i = 0; i < 3; ++i) Input(i, true);
    ALRM_Update();
    ALRM_AckActAcb(Active(0));
    Input(1, false);
    ALRM_Update();
    EXPECT_EQ(ALRM_State(1), c.stateAfterReturn) << int(c.options);
    EXPECT_EQ(Active(1) != nullptr, c.stateAfterReturn != 0);
    ALRM_ClrActAcb(Active(2));
    EXPECT_EQ(History(), c.history) << "options " << int(c.options);
  }
}

TEST_F(Alarms, ClearedAlarmStaysOutUntilItsInputDropsAndRises) {
  prog.Alarms({{3, "A"}});
  Start();
  Input(0, true);
  ALRM_Update();
  ALRM_ClrActAcb(Active(0));
  EXPECT_EQ(ALRM_State(0), 4);
  for (int k = 0; k < 3; ++k) ALRM_Update();
  EXPECT_EQ(ALRM_GetActPtr(), nullptr);
  EXPECT_EQ(SR_Get32(181), 0u);
  Input(0, false);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 0);
  Input(0, true);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 3);
  EXPECT_EQ(SR_Get32(181), 0x00040004u);
}

TEST_F(Alarms, NothingChangesOutsideRunMode) {
  prog.Alarms({{1, "A"}});
  Start();
  SR_Put(5, 0);
  Input(0, true);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 0);
  SR_Put(5, 2);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 3);
}

// An alarm of group 0 has no group: no status bit, no group filter finds it; group
// 16's bits and filter stay its own.
TEST_F(Alarms, GroupZeroIsNoGroup) {
  prog.Alarms({{0, "No group"}, {16, "Sixteen"}});
  Start();
  Input(0, true);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 3);
  EXPECT_EQ(SR_Get32(181), 0u);
  EXPECT_EQ(ALRM_GetNextAcb(ALRM_GetActPtr(), 0xFFFF, 0xFFFF), nullptr);
  ALRM_AckActAll(0xFFFF);
  EXPECT_EQ(ALRM_State(0), 3) << "acknowledge-all of every group leaves it";
  Input(1, true);
  ALRM_Update();
  EXPECT_EQ(SR_Get32(181), 0x80008000u);
  EXPECT_EQ(ALRM_GetNextAcb(ALRM_GetActPtr(), 0x8000, 0xFFFF), Active(1));
  EXPECT_EQ(ALRM_GetGrpLen(ALRM_GetActPtr(), 0x8000), 1);
  ALRM_AckActAll(0x8000);
  ALRM_Update();
  EXPECT_EQ(SR_Get32(181), 0x80000000u);
  EXPECT_EQ(ALRM_State(0), 3);
}

TEST_F(Alarms, AckAllAndClearAllActOnTheirGroupsOnly) {
  prog.Alarms({{1, "A"}, {2, "B"}, {1, "C"}});
  Start();
  for (u32 i = 0; i < 3; ++i) Input(i, true);
  ALRM_Update();
  ALRM_AckActAll(0x0001);
  EXPECT_EQ(ALRM_State(0), 2);
  EXPECT_EQ(ALRM_State(1), 3);
  EXPECT_EQ(ALRM_State(2), 2);
  ALRM_ClrActAll(0x0002);
  EXPECT_EQ(ALRM_State(1), 4);
  EXPECT_EQ(ALRM_GetGrpLen(ALRM_GetActPtr(), 0xFFFF), 2);
}

TEST_F(Alarms, WalksFilterByGroupAndState) {
  prog.Alarms({{1, "A"}, {2, "B"}, {1, "C"}, {2, "D"}});
  Start();
  for (u32 i = 0; i < 4; ++i) {
    Input(i, true);
    ALRM_Update();  // one per pass: newest first is D, C, B, A
  }
  ALRM_AckActAcb(Active(2));
  Acb* top = ALRM_GetActPtr();
  EXPECT_EQ(top->index, 3u);
  EXPECT_EQ(ALRM_GetNextAcb(top, 0x0001, 0xFFFF)->index, 2u);
  EXPECT_EQ(ALRM_GetNextAcb(top, 0x0001, 0x0001)->index, 0u);  // state 3 shares bit 0, state 2 does not
  EXPECT_EQ(ALRM_GetAcbPtr(top, 1, 0x0002)->index, 1u);
  EXPECT_EQ(ALRM_GetAcbPtr(Active(0), -1, 0x0001)->index, 2u);
  EXPECT_EQ(ALRM_GetAcbPtr(top, 0, 0x0001), top);
  EXPECT_EQ(ALRM_GetAcbPtr(top, 5, 0x0001), nullptr);
  EXPECT_EQ(ALRM_GetAcbOff(Active(0), 0x0001), 1);
  EXPECT_EQ(ALRM_GetAcbOff(Active(0), 0xFFFF), 3);
  EXPECT_EQ(ALRM_GetGrpLen(Active(1), 0x0003), 2);
  EXPECT_EQ(ALRM_GetGrpLen(nullptr, 0xFFFF), 0);
  EXPECT_EQ(ALRM_GetPrevAcb(Active(0), 0x0002, 0xFFFF)->index, 1u);
}

TEST_F(Alarms, HistoryKeepsTheNewest256) {
  prog.Alarms({{1, "A"}});
  Start();
  for (int k = 0; k < 129; ++k) {  // 258 events: ALM and RTN each round
    Input(0, true);
    ALRM_Update();
    Input(0, false);
    ALRM_Update();
  }
  u16 max = 0;
  EXPECT_EQ(ALRM_GetLogLen(&max), 256);
  EXPECT_EQ(max, 256);
  EXPECT_EQ(ALRM_GetLogPtr()->state, 1);
  Start();  // the saved chain checks out
  EXPECT_EQ(ALRM_HistCount(), 256u);
}

TEST_F(Alarms, HistorySurvivesARestartAndClearsByGroup) {
  prog.Alarms({{1, "A"}, {2, "B"}});
  Start();
  Input(0, true);
  Input(1, true);
  ALRM_Update();
  const std::string before = History();
  const u32 top = ALRM_GetLogPtr()->seq;
  Start();  // power cut and restart: battery-backed memory kept
  EXPECT_EQ(History(), before);
  Input(0, false);
  Input(1, false);
  ALRM_Update();  // both still in the list: they return
  Input(0, true);
  ALRM_Update();  // and the first one comes back as a new alarm
  EXPECT_GT(ALRM_GetLogPtr()->seq, top);
  EXPECT_EQ(History(), "ALM1 RTN2 RTN1 ALM2 ALM1");
  ALRM_ClrLogAll(0x0002);
  EXPECT_EQ(History(), "ALM1 RTN1 ALM1");
  ALRM_ClrLogAcb(ALRM_GetLogPtr());
  EXPECT_EQ(History(), "RTN1 ALM1");
  Start();
  EXPECT_EQ(History(), "RTN1 ALM1");
}

// The active list lives in battery-backed memory as the history does: after a
// restart every alarm is in the state it was, in the list's order, with its stamp
// and its group's status bits, and acknowledging it then works as before. Its
// inputs as they are then drive it on: no second ALM for an alarm still on.
TEST_F(Alarms, ActiveListSurvivesARestartInItsStatesAndOrder) {
  prog.Alarms({{1, "returned"}, {2, "acknowledged"}, {3, "active"}, {4, "cleared"}, {5, "idle"}});
  Start();
  for (u32 i = 0; i < 4; ++i) {
    Clock(2026, 3, 14, 9, 26, static_cast<u16>(10 + i));
    Input(i, true);
    ALRM_Update();
  }
  Input(0, false);
  ALRM_Update();                    // 0 returned, unacknowledged
  ALRM_AckActAcb(Active(1));        // 1 acknowledged, input on
  ALRM_ClrActAcb(Active(3));        // 3 cleared, input on
  ALRM_Update();
  const u32 status = SR_Get32(181);
  EXPECT_EQ(status, 0x00060005u);
  const std::string history = History();
  auto list = [] {
    std::string s;
    for (Acb* b = ALRM_GetActPtr(); b; b = b->next)
      s += std::to_string(b->index) + ":" + std::to_string(b->state) + "@" + std::to_string(b->stamp[0]) + " ";
    return s;
  };
  const std::string before = list();
  EXPECT_EQ(before, "2:3@12 1:2@13 0:1@13 ");  // stamps: the ALM, the ACK, the RTN
  Clock(2026, 3, 14, 9, 40, 0);
  Start();  // a restart with the inputs as they were
  EXPECT_EQ(list(), before);
  const u16 states[5] = {1, 2, 3, 4, 0};
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(ALRM_State(i), states[i]) << i;
  ALRM_Update();
  EXPECT_EQ(SR_Get32(181), status);
  EXPECT_EQ(History(), history) << "no new events for alarms that stayed as they were";
  ALRM_AckActAcb(Active(0));
  ALRM_Update();
  EXPECT_EQ(Active(0), nullptr) << "acknowledged after the restart, the returned alarm leaves";
  EXPECT_EQ(SR_Get32(181), 0x00060004u);
  Start();
  EXPECT_EQ(list(), "2:3@12 1:2@13 ");
}

// A list kept for another alarm configuration (another program) gives back the
// alarms the new configuration has as they were (same input register, group and
// text), in their states, wherever they now stand, and what was kept is kept again at
// the next load of the same configuration; the others do not come back (their numbers
// would name other alarms), and the unacknowledged ones among them are counted and
// named on the console. Alike alarms keep their order: the first of them before is the
// first after, so each keeps its own state and events, and the ladder driving the
// moved inputs makes no event up.
TEST_F(Alarms, ActiveListOfAnotherConfigurationKeepsTheSameAlarmsAndTellsTheDropped) {
  using List = std::vector<std::pair<u8, std::string>>;
  // The list before the load: every alarm raised, then the first returned unacknowledged
  // (1), the second left active (3), and a third, where there is one, acknowledged (2).
  struct Before {
    List alarms;
    const char* states;
    const char* history;  // newest first; nullptr: not looked at
  };
  const Before abc{{{1, "A"}, {1, "B"}, {2, "C"}}, "132", nullptr};
  const Before aa{{{1, "A"}, {1, "A"}}, "13", "RTN1 ALM2 ALM1"};
  struct Case {
    const char* what;
    const Before& before;
    List alarms;
    u16 inputReg;
    const char* states;   // of every alarm after the load; an input is on where its alarm is active
    const char* history;  // newest first, after the inputs are driven; nullptr: not driven
    const char* console;
  };
  const std::vector<Case> cases = {
      {"one alarm added at the end", abc, {{1, "A"}, {1, "B"}, {2, "C"}, {2, "D"}}, 0, "1320", nullptr, ""},
      {"B's text changed", abc, {{1, "A"}, {1, "B2"}, {2, "C"}}, 0, "102", nullptr,
       "dropped alarm 2 of the earlier configuration (input bit 1, active, unacknowledged, since"},
      {"B's group changed", abc, {{1, "A"}, {3, "B"}, {2, "C"}}, 0, "102", nullptr, "1 unacknowledged alarm dropped"},
      {"C removed", abc, {{1, "A"}, {1, "B"}}, 0, "13", nullptr, ""},
      {"A and B swapped", abc, {{1, "B"}, {1, "A"}, {2, "C"}}, 0, "312", nullptr, ""},
      {"one alarm added in front", abc, {{2, "Z"}, {1, "A"}, {1, "B"}, {2, "C"}}, 0, "0132", nullptr, ""},
      {"A twice, B gone: one A keeps A's state", abc, {{1, "A"}, {1, "A"}, {2, "C"}}, 0, "102", nullptr,
       "1 unacknowledged alarm dropped"},
      {"another input register", abc, {{1, "A"}, {1, "B"}, {2, "C"}}, 1001, "000", nullptr,
       "2 unacknowledged alarms dropped"},
      {"no alarms at all", abc, {}, 0, "", nullptr, "2 unacknowledged alarms dropped"},
      {"A removed", abc, {{1, "B"}, {2, "C"}}, 0, "32", nullptr, "1 unacknowledged alarm dropped"},
      {"two alarms added in front", abc, {{2, "Y"}, {2, "Z"}, {1, "A"}, {1, "B"}, {2, "C"}}, 0, "00132", nullptr, ""},
      {"A moved to the end", abc, {{1, "B"}, {2, "C"}, {1, "A"}}, 0, "321", nullptr, ""},
      {"C moved to the front", abc, {{2, "C"}, {1, "A"}, {1, "B"}}, 0, "213", nullptr, ""},
      {"alike: one alarm added in front", aa, {{2, "Z"}, {1, "A"}, {1, "A"}}, 0, "013", "RTN2 ALM3 ALM2", ""},
      {"alike: one alarm added between them", aa, {{1, "A"}, {2, "Z"}, {1, "A"}}, 0, "103", "RTN1 ALM3 ALM1", ""},
      {"alike: one alarm added at the end", aa, {{1, "A"}, {1, "A"}, {2, "Z"}}, 0, "130", "RTN1 ALM2 ALM1", ""},
      {"alike: alarms added in front and between", aa, {{2, "Z"}, {1, "A"}, {2, "Y"}, {1, "A"}}, 0, "0103",
       "RTN2 ALM4 ALM2", ""},
      {"alike: one of them removed: the first is kept", aa, {{1, "A"}}, 0, "1", "RTN1 ALM2 ALM1",
       "1 unacknowledged alarm dropped"},
  };
  auto states = [] {
    std::string s;
    for (u32 i = 0; i < ALRM_Count(); ++i) s += static_cast<char>('0' + ALRM_State(i));
    return s;
  };
  TempRoot root;
  std::filesystem::create_directories(root.path("/sim"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(bbram, 0, BBRAM_SIZE);
    std::memset(alarmBuf, 0, sizeof alarmBuf);
    prog = Program{};
    prog.Alarms(c.before.alarms);
    Start();
    for (u32 i = 0; i < c.before.alarms.size(); ++i) Input(i, true);
    ALRM_Update();
    Input(0, false);
    ALRM_Update();
    if (c.before.alarms.size() > 2) ALRM_AckActAcb(Active(2));
    ASSERT_EQ(states(), c.before.states);
    if (c.before.history) {
      ASSERT_EQ(History(), c.before.history);
    }
    prog = Program{};
    prog.Alarms(c.alarms);
    if (c.inputReg) LE_Put16(prog.cfg.data() + 2, c.inputReg);
    std::filesystem::remove(root.path("/sim/console.log"));
    Start();
    EXPECT_EQ(states(), c.states);
    const std::string said = root.read("/sim/console.log");
    if (*c.console) EXPECT_NE(said.find(c.console), std::string::npos) << said;
    else EXPECT_EQ(said.find("dropped"), std::string::npos) << said;
    Start();
    EXPECT_EQ(states(), c.states) << "kept again at the next load";
    if (!c.history) continue;
    std::memset(alarmBuf, 0, sizeof alarmBuf);
    for (u32 i = 0; c.states[i]; ++i) Input(i, c.states[i] == '2' || c.states[i] == '3');
    ALRM_Update();
    EXPECT_EQ(History(), c.history) << "the events renumbered with their alarms, none made up";
  }
}

// The history's events keep their alarm's text over a load whose alarm texts moved
// (the same alarm found as the list finds it); an event whose alarm the new
// configuration does not have shows its number and input bit, never the text now at
// its old offset, and keeps showing that at later loads.
TEST_F(Alarms, HistoryEventsKeepTheirTextsOverAChangedConfiguration) {
  const std::string goneB = "Alarm 2 of an earlier configuration (input bit 1)";
  const std::string goneA = "Alarm 1 of an earlier configuration (input bit 0)";
  struct Case {
    const char* what;
    std::string before;  // texts ahead of the alarms' ones
    std::vector<std::pair<u8, std::string>> alarms;
    bool noAlarmsBetween;
    std::string texts;  // of the history, newest first
    const char* console;
  };
  // Before: A and B raised, then returned: RTN B, RTN A, ALM B, ALM A.
  const std::vector<Case> cases = {
      {"one alarm with its text added in front", "", {{2, "Z"}, {1, "A"}, {2, "B"}}, false, "B|A|B|A", nullptr},
      {"a text ahead of the alarms' made longer", "Caption, longer", {{1, "A"}, {2, "B"}}, false, "B|A|B|A", nullptr},
      {"A and B swapped", "", {{2, "B"}, {1, "A"}}, false, "B|A|B|A", nullptr},
      {"B's text changed", "", {{1, "A"}, {2, "B2"}}, false, goneB + "|A|" + goneB + "|A",
       "Alarm history: 2 events of alarms the new alarm configuration does not have"},
      {"B's text edited in place", "", {{1, "A"}, {2, "X"}}, false, goneB + "|A|" + goneB + "|A",
       "Alarm history: 2 events"},
      {"a program without alarms between", "", {{1, "A"}, {2, "B"}}, true, goneB + "|" + goneA + "|" + goneB + "|" + goneA,
       "Alarm history: 4 events"},
  };
  TempRoot root;
  std::filesystem::create_directories(root.path("/sim"));
  auto texts = [] {
    std::string s;
    for (Acb* b = ALRM_GetLogPtr(); b; b = b->next) s += (s.empty() ? "" : "|") + std::string(ALRM_Text(b));
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(bbram, 0, BBRAM_SIZE);
    std::memset(alarmBuf, 0, sizeof alarmBuf);
    prog = Program{};
    prog.Alarms({{1, "A"}, {2, "B"}});
    Start();
    for (const bool on : {true, false}) {
      Input(0, on);
      Input(1, on);
      ALRM_Update();
    }
    ASSERT_EQ(texts(), "B|A|B|A");
    if (c.noAlarmsBetween) {
      prog = Program{};
      Start();
    }
    prog = Program{};
    prog.strings.insert(prog.strings.end(), c.before.begin(), c.before.end());
    if (!c.before.empty()) prog.strings.push_back(0);
    prog.Alarms(c.alarms);
    std::filesystem::remove(root.path("/sim/console.log"));
    Start();
    EXPECT_EQ(texts(), c.texts);
    EXPECT_EQ(AlarmHistory_Check({bbram + ALRM_HistoryOffset(), ALRM_HIST_BYTES}), 4) << "a sound stored history";
    const std::string said = root.read("/sim/console.log");
    if (c.console) EXPECT_NE(said.find(c.console), std::string::npos) << said;
    else EXPECT_EQ(said.find("Alarm history"), std::string::npos) << said;
    // A restart, and the earlier configuration loaded again, show the same.
    Start();
    EXPECT_EQ(texts(), c.texts) << "after a restart";
    prog = Program{};
    prog.Alarms({{1, "A"}, {2, "B"}});
    Start();
    EXPECT_EQ(texts(), c.texts) << "with the earlier configuration again";
  }
}

// A list saved in the earlier form ("ALST", 12 bytes an alarm, no check of each
// alarm) is taken for the configuration it was kept for, and kept on in the new form.
TEST_F(Alarms, AListOfTheEarlierFormIsTakenForItsOwnConfiguration) {
  prog.Alarms({{1, "A"}, {2, "B"}});
  const u32 ofs = (BBRAM_SIZE - ((16 + 12 * 2 + 1) & ~1u)) & ~1u;
  u8 rec[16 + 12 * 2] = {'A', 'L', 'S', 'T'};
  LE_Put16(rec + 4, 2);
  LE_Put16(rec + 6, crc16(prog.cfg.data(), static_cast<u32>(prog.cfg.size())));
  LE_Put16(rec + 16 + 12, 1);  // B returned, unacknowledged
  LE_Put32(rec + 16 + 12 + 2, 7);
  std::memcpy(bbram + ofs, rec, sizeof rec);
  Start();
  EXPECT_EQ(ALRM_State(0), 0);
  EXPECT_EQ(ALRM_State(1), 1);
  Start();
  EXPECT_EQ(ALRM_State(1), 1) << "kept again from the new form";
  ALRM_Update();
  EXPECT_EQ(SR_Get32(181), 0x00000002u);
}

// Every load of the screen program in one process finds the history where the
// last one left it, and the next user of the battery-backed memory (a trend
// chart's ring) is placed after it, never over it.
TEST_F(Alarms, EveryLoadClaimsTheHistoryBeforeTheNextSlot) {
  prog.Alarms({{1, "A"}, {2, "B"}});
  Start();
  const u32 h = ALRM_HistoryOffset();
  EXPECT_EQ(h, 128u);
  EXPECT_EQ(SYS_AllocBBR(), h + ALRM_HIST_BYTES);
  Input(0, true);
  ALRM_Update();
  const std::string before = History();
  ASSERT_FALSE(before.empty());
  for (int load = 2; load <= 3; ++load) {
    Start();
    EXPECT_EQ(ALRM_HistoryOffset(), h) << "load " << load;
    EXPECT_EQ(SYS_AllocBBR(), h + ALRM_HIST_BYTES) << "load " << load << ": the next slot starts after the history";
    EXPECT_EQ(History(), before) << "load " << load;
  }
}

// Saved images that must be refused: each one leaves an empty, working history.
TEST_F(Alarms, CorruptSavedImageGivesAnEmptyHistory) {
  prog.Alarms({{1, "A"}});
  Start();
  for (int k = 0; k < 3; ++k) {
    Input(0, true);
    ALRM_Update();
    Input(0, false);
    ALRM_Update();
  }
  const u32 h = ALRM_HistoryOffset();
  std::vector<u8> good(bbram + h, bbram + h + ALRM_HIST_BYTES);
  ASSERT_EQ(AlarmHistory_Check(good), 6);
  const u32 newest = LE_Get32(&good[8]);
  const u32 second = LE_Get32(&good[newest + 4]);
  struct Case {
    const char* what;
    void (*spoil)(std::vector<u8>&, u32 newest, u32 second);
  } cases[] = {
      {"magic", [](std::vector<u8>& v, u32, u32) { v[4] ^= 1; }},
      {"update flag 1", [](std::vector<u8>& v, u32, u32) { v[0] = 1; }},
      {"bad link", [](std::vector<u8>& v, u32 n, u32) { LE_Put32(&v[n + 4], 33); }},
      {"link past the slots", [](std::vector<u8>& v, u32, u32) { LE_Put32(&v[8], 32 + 32 * 256); }},
      {"wrong back link", [](std::vector<u8>& v, u32, u32 s) { LE_Put32(&v[s], 0); }},
      {"code 0", [](std::vector<u8>& v, u32, u32 s) { LE_Put16(&v[s + 12], 0); }},
      {"loop", [](std::vector<u8>& v, u32 n, u32 s) { LE_Put32(&v[s + 4], n); }},
      {"oldest not at the end", [](std::vector<u8>& v, u32, u32 s) { LE_Put32(&v[12], s); }},
  };
  for (const Case& c : cases) {
    std::vector<u8> bad = good;
    c.spoil(bad, newest, second);
    EXPECT_EQ(AlarmHistory_Check(bad), -1) << c.what;
    std::memcpy(bbram + h, bad.data(), bad.size());
    Start();
    EXPECT_EQ(ALRM_HistCount(), 0u) << c.what;
    EXPECT_EQ(ALRM_GetLogPtr(), nullptr) << c.what;
    Input(0, true);
    ALRM_Update();
    EXPECT_EQ(History(), "ALM1") << c.what;
    Input(0, false);
    ALRM_Update();
    std::memcpy(bbram + h, good.data(), good.size());
  }
}

TEST_F(Alarms, RemoteAckAndClearActOnRisingEdges) {
  prog.Alarms({{1, "A"}, {1, "B"}});
  LE_Put16(prog.cfg.data() + 26, 2);
  LE_Put32(prog.cfg.data() + 168, R(10));
  LE_Put32(prog.cfg.data() + 172, R(12));
  Start();
  Input(0, true);
  Input(1, true);
  ALRM_Update();
  plc_reg[(R(10) - 1024) / 8] = 0x01;  // ack alarm 1
  ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 2);
  EXPECT_EQ(ALRM_State(1), 3);
  // Held on: no second edge; alarm 1 acknowledged again would log nothing anyway,
  // so clear through the other register and check it acts once.
  plc_reg[(R(12) - 1024) / 8] = 0x02;
  ALRM_Update();
  EXPECT_EQ(ALRM_State(1), 4);
  Input(1, false);
  ALRM_Update();
  Input(1, true);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(1), 3);  // clear bit still held: no new edge
  plc_reg[(R(12) - 1024) / 8] = 0;
  ALRM_Update();
  plc_reg[(R(12) - 1024) / 8] = 0x02;
  ALRM_Update();
  EXPECT_EQ(ALRM_State(1), 4);
}

TEST_F(Alarms, RemoteRegisterOutsideTheRegistersIsNoEdge) {
  prog.Alarms({{1, "A"}});
  LE_Put16(prog.cfg.data() + 26, 2);
  LE_Put32(prog.cfg.data() + 168, ADDR_R_END - 8);  // the word runs past the register file
  Start();
  Input(0, true);
  for (int k = 0; k < 3; ++k) ALRM_Update();
  EXPECT_EQ(ALRM_State(0), 3);
}

TEST_F(Alarms, CountByteTakesTheWideCountCutTo2048) {
  prog.Alarms({{1, "A"}});
  prog.cfg[4] = 255;
  LE_Put16(prog.cfg.data() + 24, 3000);
  prog.cfg.resize(176 + 4 * 2048);
  for (u32 i = 0; i < 2048; ++i) LE_Put32(prog.cfg.data() + 176 + 4 * i, 2);
  AlarmConfig c;
  ASSERT_TRUE(AlarmConfig_Decode(prog.cfg, &c));
  EXPECT_EQ(c.count, 2048);
  Start();
  EXPECT_EQ(ALRM_Count(), 2048);
  Input(2047, true);
  ALRM_Update();
  EXPECT_EQ(ALRM_State(2047), 3);
}

TEST_F(Alarms, ConfigDecoderRefusesShortRecordsAndTablesOutside) {
  AlarmConfig c;
  std::vector<u8> rec(175, 0);
  EXPECT_FALSE(AlarmConfig_Decode(rec, &c));
  rec.resize(176);
  rec[4] = 2;
  LE_Put16(rec.data(), 170);  // 170 + 8 > 176
  EXPECT_FALSE(AlarmConfig_Decode(rec, &c));
  LE_Put16(rec.data(), 168);
  EXPECT_TRUE(AlarmConfig_Decode(rec, &c));
  // Texts beyond the string table end the alarm list there.
  prog.Alarms({{1, "A"}, {1, "B"}});
  LE_Put32(prog.cfg.data() + 180, 1000);
  Start();
  EXPECT_EQ(ALRM_Count(), 1);
}

TEST_F(Alarms, EventQueueFormatsLogLinesAndDropsItsOldestWhenFull) {
  prog.Alarms({{2, "Door open"}});
  LE_Put16(prog.cfg.data() + 26, 1);
  prog.cfg[28] = 1;
  prog.cfg[30] = 5;
  prog.cfg[31] = 4;
  Start();
  Input(0, true);
  ALRM_Update();
  u8 buf[512];
  const u16 n = LoadAlarmEventsToBuffer(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "14-Mar-26,09:26:53 AM,ALM,02,Door open\r");
  EXPECT_EQ(LoadAlarmEventsToBuffer(buf), 0);
  for (int k = 0; k < 150; ++k) {  // 300 events into a queue of 256
    Input(0, false);
    ALRM_Update();
    Input(0, true);
    ALRM_Update();
  }
  EXPECT_EQ(ALRM_QueuedEvents(), 256);
  int lines = 0;
  while (LoadAlarmEventsToBuffer(buf)) ++lines;
  EXPECT_EQ(lines, 256);
}

TEST(AlarmFormats, DatesAndTimes) {
  struct D {
    u8 fmt, d, m, y;
    const char* text;
  } dates[] = {
      {1, 5, 7, 24, "07/05"},       {2, 5, 7, 24, "07/05/24"},     {3, 5, 7, 96, "07/05/1996"},
      {3, 5, 7, 95, "07/05/2095"},  {4, 5, 7, 24, "05-Jul"},       {5, 5, 0, 24, "05-\?\?\?-24"},
      {6, 5, 12, 24, "05-Dec-2024"}, {7, 5, 7, 24, "05-07"},       {8, 5, 7, 24, "05-07-24"},
      {9, 5, 7, 24, "05-07-2024"},  {10, 5, 7, 24, "07-05"},       {11, 5, 7, 24, "24-07-05"},
      {12, 5, 7, 24, "2024-07-05"}, {13, 5, 7, 24, ""},            {0, 5, 7, 24, ""},
  };
  for (const D& c : dates) {
    char t[16] = {};
    const u8 dmy[3] = {c.d, c.m, c.y};
    const int n = ALRM_FormatDate(t, dmy, c.fmt);
    EXPECT_EQ(std::string(t, static_cast<size_t>(n)), c.text) << int(c.fmt);
  }
  struct T {
    u8 fmt, h, m, s;
    const char* text;
  } times[] = {
      {1, 7, 5, 9, "07:05"},        {2, 17, 5, 9, "17:05:09"},    {3, 0, 5, 9, "12:05 AM"},
      {3, 12, 5, 9, "12:05 PM"},    {3, 11, 5, 9, "11:05 AM"},    {4, 23, 59, 58, "11:59:58 PM"},
      {5, 1, 1, 1, ""},
  };
  for (const T& c : times) {
    char t[16] = {};
    const u8 smh[3] = {c.s, c.m, c.h};
    const int n = ALRM_FormatTime(t, smh, c.fmt);
    EXPECT_EQ(std::string(t, static_cast<size_t>(n)), c.text) << int(c.fmt) << " " << int(c.h);
  }
  u8 stamp[6];
  const u16 clock[6] = {1, 2, 3, 4, 5, 2031};
  LoadStamp(stamp, clock);
  EXPECT_EQ(stamp[5], 31);
  EXPECT_EQ(stamp[0], 1);
}

}  // namespace

namespace {

// The history rides in the battery-backed image the controller saves at a power
// cut and loads at the next start.
TEST_F(Alarms, HistoryComesBackThroughTheSavedImage) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  CrtAutoSaveRegFile();
  prog.Alarms({{1, "A"}, {2, "B"}});
  Start();
  Input(0, true);
  ALRM_Update();
  Input(1, true);
  ALRM_Update();
  ALRM_AckActAcb(Active(0));
  const std::string before = History();
  AutoSaveRegisters();
  std::memset(bbram, 0, BBRAM_SIZE);
  AutoLoadRegisters();
  Start();
  EXPECT_EQ(History(), before);
  EXPECT_EQ(ALRM_HistCount(), 3u);
}

// A crash saves nothing: the saved image already holds every alarm change, so the
// list and the history as they were come back from it alone.
TEST_F(Alarms, AlarmChangesReachTheSavedImageWithoutAPowerDown) {
  TempRoot root;
  std::filesystem::create_directories(root.path("/mnt/cfg"));
  CrtAutoSaveRegFile();
  prog.Alarms({{1, "A"}});
  Start();
  Input(0, true);
  ALRM_Update();
  Hdisk_AwaitBbramSaved();  // the pass only took the copy: the saver thread writes it
  const std::string before = History();
  std::memset(bbram, 0, BBRAM_SIZE);  // killed: the image in memory is gone
  AutoLoadRegisters();
  Start();
  EXPECT_EQ(History(), before);
  ASSERT_NE(Active(0), nullptr);
  EXPECT_EQ(ALRM_State(0), 3);
}

}  // namespace

namespace {

TEST_F(Alarms, UnicodeStringsGiveAUtf16LogLine) {
  std::vector<u8> strings = {0, 0, 3, 0};  // group 3, then the text
  const u32 ofs = static_cast<u32>(strings.size());
  for (char16_t c : std::u16string(u"Ü1")) {
    strings.push_back(static_cast<u8>(c));
    strings.push_back(static_cast<u8>(c >> 8));
  }
  strings.insert(strings.end(), {0, 0});
  std::vector<u8> cfg(180, 0);
  LE_Put16(cfg.data(), 176);
  cfg[4] = 1;
  LE_Put16(cfg.data() + 26, 1);
  cfg[28] = 1;
  LE_Put32(cfg.data() + 176, ofs);
  ALRM_LoadProgram(cfg, strings, true);
  ALRM_Init();
  Input(0, true);
  ALRM_Update();
  EXPECT_EQ(SR_Get32(181), 0x00040004u);
  u8 buf[512];
  const u16 n = LoadAlarmEventsToBuffer(buf);
  std::u16string line;
  for (u16 k = 0; k + 1 < n; k += 2) line += static_cast<char16_t>(buf[k] | (buf[k + 1] << 8));
  EXPECT_TRUE(line == u",,ALM,03,Ü1\r") << n;
}

}  // namespace
