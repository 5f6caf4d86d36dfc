// Screen, alarm and clock blocks of the controller table against the screen
// system words and the simulated board's clock.
#include <gtest/gtest.h>

#include "core/plc_regs.h"
#include "platform/board.h"
#include "platform/rtclock.h"
#include "support/temp_root.h"
#include "tic_fixture.h"

u32 CHANGESCREEN(u32, u8*, u8*, u8*, const u16*);
u32 FORCESCREEN(u32, u8*, u8*, u8*, const u16*);
u32 ALARM(u32, u8*, u8*, u8*, const u16*);
u32 SETCLK(u32, u8*, u8*, u8*, const u16*);
void T5PfbPanel_Reset();
u16 T5PfbPanel_AlarmStatus();

namespace {

using Handler = u32 (*)(u32, u8*, u8*, u8*, const u16*);

struct Panel : ::testing::Test {
  TicVm vm{
      "app T\nvar Screen DINT\nvar Cur DINT\nvar En BOOL\nvar En2 BOOL\nvar Done BOOL\n"
      "var Next BOOL\nvar Prev BOOL\nvar Rem BOOL\nvar Ack BOOL\nvar Count DINT\nvar First DINT\nvar Num DINT\n"
      "var W0 INT\nvar W1 INT\nvar W2 INT\nvar W3 INT\nvar Sec INT\nvar Min INT\nvar Hour INT\nvar Day INT\n"
      "var Mon INT\nvar Year INT\nprogram P\nend\n"};
  void SetUp() override {
    std::memset(plc_reg, 0, sizeof plc_reg);
    T5PfbPanel_Reset();
  }
  void Call(Handler h, std::initializer_list<const char*> names, u8* inst = nullptr) {
    std::vector<u16> ops;
    for (const char* n : names) ops.push_back(vm.Index(n));
    h(0, vm.db(), nullptr, inst, ops.data());
  }
  u16 W(const char* n) { return static_cast<u16>(std::stoi(vm.Val(n)) & 0xFFFF); }
  void Alarm() { Call(ALARM, {"W0", "Count", "Next", "Prev", "Rem", "Ack", "First", "Num"}); }
};

TEST_F(Panel, ChangeScreenWaitsWhileAScreenIsForced) {
  vm.SetInt("Screen", 7);
  SR_Put(2, 3);
  Call(CHANGESCREEN, {"Screen", "Cur"});
  EXPECT_EQ(SR_Get(1), 0);
  SR_Put(2, 0);
  Call(CHANGESCREEN, {"Screen", "Cur"});
  EXPECT_EQ(SR_Get(1), 7);
  EXPECT_EQ(vm.Val("Cur"), "7");
}

TEST_F(Panel, ForceScreenForcesAndGivesTheShownScreenBack) {
  u8 a[4] = {}, b[4] = {};
  EXPECT_EQ(FORCESCREEN(3, nullptr, nullptr, nullptr, nullptr), 4u);
  FORCESCREEN(6, nullptr, nullptr, a, nullptr);
  FORCESCREEN(6, nullptr, nullptr, b, nullptr);
  EXPECT_EQ(T5_Get16(a), 1);
  EXPECT_EQ(T5_Get16(b), 2);
  SR_Put(1, 4);
  vm.SetInt("Screen", 9);
  vm.SetBool("En", 1);
  Call(FORCESCREEN, {"En", "Screen", "Cur"}, a);
  EXPECT_EQ(SR_Get(2), 9);
  EXPECT_EQ(vm.Val("Cur"), "9");
  Call(FORCESCREEN, {"En2", "Screen", "Cur"}, b);  // the last numbered shows the forced screen
  EXPECT_EQ(SR_Get(1), 9);
  vm.SetBool("En", 0);
  Call(FORCESCREEN, {"En", "Screen", "Cur"}, a);
  EXPECT_EQ(SR_Get(2), 0);
  EXPECT_EQ(SR_Get(1), 4);  // the screen shown before the forcing
}

TEST_F(Panel, AlarmLatchesSelectsAcknowledgesAndRemoves) {
  vm.SetInt("Count", 4);
  vm.SetInt("First", 20);
  // No alarm: no forced screen (a forced 65535 would name no screen).
  SR_Put(1, 3);
  Alarm();
  EXPECT_EQ(SR_Get(2), 0);
  EXPECT_EQ(SR_Get(1), 3);
  EXPECT_EQ(T5PfbPanel_AlarmStatus(), 65535);
  // Conditions on alarms 1 and 3 latch them; the next call selects the first.
  vm.SetInt("W1", 0x100);
  vm.SetInt("W3", 0x100);
  Alarm();
  EXPECT_EQ(W("W1"), 0x301);
  EXPECT_EQ(W("W3"), 0x301);
  Alarm();
  EXPECT_EQ(SR_Get(1), 21);
  EXPECT_EQ(SR_Get(2), 21);
  EXPECT_EQ(W("W0") & 0xC000, 0xC000);  // active and not acknowledged
  // Next goes to alarm 3; previous back to 1, and again stops there.
  vm.SetBool("Next", 1);
  Alarm();
  EXPECT_EQ(SR_Get(2), 23);
  Alarm();  // no new edge
  EXPECT_EQ(SR_Get(2), 23);
  vm.SetBool("Next", 0);
  vm.SetBool("Prev", 1);
  Alarm();
  EXPECT_EQ(SR_Get(2), 21);
  vm.SetBool("Prev", 0);
  Alarm();
  vm.SetBool("Prev", 1);
  Alarm();
  EXPECT_EQ(SR_Get(2), 21);
  vm.SetBool("Prev", 0);
  // Remove acts only once acknowledged; the condition must be gone for it to stay off.
  vm.SetInt("W1", W("W1") & ~0x100);
  vm.SetBool("Rem", 1);
  Alarm();
  EXPECT_EQ(SR_Get(2), 21);
  vm.SetBool("Rem", 0);
  vm.SetBool("Ack", 1);
  Alarm();
  EXPECT_EQ(W("W1") & 0x400, 0x400);
  vm.SetBool("Ack", 0);
  Alarm();
  vm.SetBool("Rem", 1);
  Alarm();
  EXPECT_EQ(W("W1") & 0x600, 0);
  EXPECT_EQ(SR_Get(2), 23);
}

TEST_F(Panel, AlarmCountsActivationsUpTo255) {
  vm.SetInt("Count", 2);
  vm.SetInt("W1", 0x100 | 254);
  Alarm();
  EXPECT_EQ(W("W1"), 0x300 | 255);
  vm.SetInt("W1", 0x100 | 255);
  Alarm();
  EXPECT_EQ(W("W1"), 0x300 | 255);
}

TEST_F(Panel, AlarmArrayPastItsTableDoesNothing) {
  vm.SetInt("Count", 1000);
  vm.SetInt("W1", 0x100);
  Alarm();
  EXPECT_EQ(W("W1"), 0x100);
  EXPECT_EQ(SR_Get(2), 0);
}

TEST_F(Panel, SetClockSetsTheClockAndItsSystemWords) {
  TempRoot root;
  Board_Init();
  RTCClose();
  const std::pair<const char*, int> fields[] = {{"Sec", 5}, {"Min", 4}, {"Hour", 3}, {"Day", 12}, {"Mon", 12}, {"Year", 2026}};
  for (auto [n, v] : fields) vm.SetInt(n, v);
  vm.SetInt("Count", 6);
  Call(SETCLK, {"Sec", "Count", "Done"});
  EXPECT_EQ(vm.Val("Done"), "1");
  const u16 want[7] = {5, 4, 3, 12, 12, 2026, 6};  // a Saturday
  for (u32 i = 0; i < 7; ++i) EXPECT_EQ(SR_Get(44 + i), want[i]) << i;
  u16 now[7];
  ASSERT_EQ(RtcGet(now), 1);
  EXPECT_EQ(now[3], 12);
  EXPECT_EQ(now[5], 2026);
  // A zero day (or too short an array) leaves the clock alone and answers FALSE.
  for (auto [day, count] : {std::pair{0, 6}, std::pair{13, 5}}) {
    vm.SetInt("Day", day);
    vm.SetInt("Count", count);
    Call(SETCLK, {"Sec", "Count", "Done"});
    EXPECT_EQ(vm.Val("Done"), "0");
    EXPECT_EQ(SR_Get(47), 12);
  }
  RTCClose();
}

}  // namespace
