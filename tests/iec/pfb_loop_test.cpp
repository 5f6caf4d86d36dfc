// PID blocks of the controller table: an IEC array of 16 INT words run by the
// ladder engine's loop step, on the board's free-running tick.
#include <gtest/gtest.h>

#include <cmath>

#include "iec/library/t5pfb.h"
#include "iec/runtime/t5host.h"
#include "ladder/pid.h"
#include "platform/fpga.h"
#include "tic_fixture.h"

// Drives the PID handlers directly and checks the block's 16 words, the instance bytes and the
// loop state. Ops turns variable names into operand indexes, and Call passes them with request 0,
// which executes the block. Request 3 returns the instance size and request 6 initialises an
// instance. Initialising takes the next loop number from the global pid_Instance, so it must come
// before the first execution. Time stands still unless a test advances Clock, which is how a test
// decides whether a loop period has passed.
u32 SETPID(u32, u8*, u8*, u8*, const u16*);
u32 SETPID_R(u32, u8*, u8*, u8*, const u16*);
u32 SETPIDMAN(u32, u8*, u8*, u8*, const u16*);
u32 SETPIDMAN_R(u32, u8*, u8*, u8*, const u16*);
u32 GETPIDMAN(u32, u8*, u8*, u8*, const u16*);
u32 PID_IND(u32, u8*, u8*, u8*, const u16*);
u32 PID_ISA(u32, u8*, u8*, u8*, const u16*);
u32 PID_IND_R(u32, u8*, u8*, u8*, const u16*);
u32 PID_ISA_AUTO(u32, u8*, u8*, u8*, const u16*);

namespace {

using Handler = u32 (*)(u32, u8*, u8*, u8*, const u16*);

struct Clock {
  static inline timespec now{500, 0};
  static void Read(timespec* t) { *t = now; }
  static void AdvanceMs(u32 ms) {
    // Whole seconds are carried over to keep tv_nsec below 1000000000: 950 ms plus 100 ms gives
    // 1050000000 ns, so one second is carried and 50000000 ns remain.
    const u64 ns = static_cast<u64>(now.tv_nsec) + static_cast<u64>(ms % 1000) * 1000000;
    now.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000);
    now.tv_nsec = static_cast<long>(ns % 1000000000);
  }
};

// B0 to B15 are declared one after the other because a block gets only the first element and a
// count, and reaches the rest by position.
std::string App() {
  std::string t = "app Loop\n";
  for (int i = 0; i < 16; ++i) t += "var B" + std::to_string(i) + " INT\n";
  t += "var Words DINT = 16\nvar Short DINT = 15\n";
  for (int i = 0; i < 10; ++i) t += "var In" + std::to_string(i) + " INT\n";
  t += "var OptA BOOL\nvar OptB BOOL\nvar OptC BOOL\nvar OptD BOOL\nvar Done BOOL\n"
       "var Sp INT\nvar Pv INT\nvar Man BOOL\nvar Raise BOOL\nvar Lower BOOL\nvar Out INT\n"
       "var RSp REAL\nvar RPv REAL\nvar Scale REAL = 1\nvar ROut REAL\nvar R0 REAL\nvar R1 REAL\nvar R2 REAL\n"
       "var R3 REAL\nvar R4 REAL\nvar R5 REAL\n"
       "var Tune BOOL\nvar Hyst DINT\nvar Rule DINT\nvar Kind DINT\nvar Second BOOL\nvar Tuned BOOL\n"
       "program P\nend\n";
  return t;
}

class PidBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::now = {500, 0};
    FPGA_SetClockSource(&Clock::Read);
    FPGA_ResetTickBase();
    pid_Instance = 0;
  }
  void TearDown() override {
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
    pid_Instance = 0;
  }
  std::vector<u16> Ops(std::initializer_list<const char*> names) {
    std::vector<u16> ops;
    for (const char* n : names) ops.push_back(vm.Index(n));
    return ops;
  }
  void Call(Handler h, const std::vector<u16>& ops, u8* inst = nullptr) { h(0, vm.db(), nullptr, inst, ops.data()); }
  // The cast restores the sign of an INT, so a word used unsigned, such as 40000, reads as -25536
  // until the test casts it to u16.
  i16 Word(int k) { return static_cast<i16>(std::stoi(vm.Val("B" + std::to_string(k)))); }
  void SetWord(int k, i32 v) { vm.SetInt("B" + std::to_string(k), v); }
  // SETPID with words 0..9 and no options.
  void SetPid(std::initializer_list<i32> words) {
    // Values go to In0 onward in list order. The options are passed as OptA to OptD stand, so a
    // test can set them beforehand.
    int k = 0;
    for (i32 w : words) vm.SetInt("In" + std::to_string(k++), w);
    Call(SETPID, Ops({"B0", "Words", "In0", "In1", "In2", "In3", "In4", "In5", "In6", "In7", "In8", "In9", "OptA",
                      "OptB", "OptC", "OptD"}));
  }
  std::vector<u16> Ind() { return Ops({"B0", "Words", "Sp", "Pv", "Man", "Raise", "Lower", "Out"}); }
  TicVm vm{App()};
};

TEST_F(PidBlocks, SetPidTakesEachWordOnlyWithinItsRange) {
  // An input outside its word's range gives 0 and is not clamped: word 1 keeps 32000 but turns
  // 32001 into 0. Ranges differ, as word 3 accepts -32768 while word 8 refuses -32001.
  struct Case {
    int word;
    i32 in, want;
  } const cases[] = {
      {0, 32767, 32767}, {0, -1, 0},         {1, 32000, 32000}, {1, 32001, 0},     {2, -5, -5},
      {9, 32001, 0},     {3, -32768, -32768}, {5, 32767, 32767}, {6, -32000, -32000}, {7, 32001, 0},
      {8, -32001, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    SetWord(10, 0x7FFF);
    std::initializer_list<i32> none = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    SetPid(none);
    vm.SetInt("In" + std::to_string(c.word), c.in);
    Call(SETPID, Ops({"B0", "Words", "In0", "In1", "In2", "In3", "In4", "In5", "In6", "In7", "In8", "In9", "OptA",
                      "OptB", "OptC", "OptD"}));
    EXPECT_EQ(Word(c.word), c.want);
    EXPECT_EQ(Word(10), 0);  // every control bit but the options cleared
    vm.SetInt("In" + std::to_string(c.word), 0);
  }
  // The four options, in the order the block takes them.
  vm.SetBool("OptA", 1);
  vm.SetBool("OptD", 1);
  SetPid({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // OptA and OptD together give 0x2000 and 0x0100. The later check for 0x0600 also shows these
  // bits going away once their options are FALSE.
  EXPECT_EQ(Word(10), 0x2100);
  vm.SetBool("OptA", 0);
  vm.SetBool("OptB", 1);
  vm.SetBool("OptC", 1);
  vm.SetBool("OptD", 0);
  SetPid({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Word(10), 0x0600);
}

TEST_F(PidBlocks, SetPidRealScalesTheGainsAndTheLimits) {
  const auto ops = Ops({"B0", "Words", "In0", "In1", "In2", "R0", "R1", "R2", "R3", "R4", "R5", "In9", "OptA", "OptB",
                        "OptC", "OptD", "Scale"});
  vm.SetInt("In0", 10);
  vm.SetInt("R0", 0);
  auto real = [&](const char* n, float v) { std::memcpy(vm.Addr(n), &v, 4); };
  real("R0", 1.5f);
  real("R1", -0.25f);
  real("R2", 40.0f);    // 40000: the unsigned word keeps it
  real("R3", 250.0f);   // engineering units / scale
  real("R4", 32000.5f); // out of range: 0
  real("R5", -100.0f);
  real("Scale", 0.0f);  // not above 0: taken as 1
  Call(SETPID_R, ops);
  EXPECT_EQ(Word(0), 10);
  // Gains are stored in thousandths: 1.5 becomes 1500 and -0.25 becomes -250.
  EXPECT_EQ(Word(3), 1500);
  EXPECT_EQ(Word(4), -250);
  EXPECT_EQ(static_cast<u16>(Word(5)), 40000);
  EXPECT_EQ(Word(6), 250);
  EXPECT_EQ(Word(7), 0);
  EXPECT_EQ(Word(8), -100);
  // A scale above 0 divides the limits: 250 / 2.5 gives 100 and -100 / 2.5 gives -40.
  real("Scale", 2.5f);
  Call(SETPID_R, ops);
  EXPECT_EQ(Word(6), 100);
  EXPECT_EQ(Word(8), -40);
}

TEST_F(PidBlocks, IndependentLoopBringsAFirstOrderPlantToItsSetpoint) {
  u8 inst[72] = {};
  // The size is asserted first because initialising writes into this array and would run past its
  // end if the instance were larger.
  ASSERT_EQ(PID_IND(3, nullptr, nullptr, nullptr, nullptr), 72u);
  PID_IND(6, vm.db(), nullptr, inst, nullptr);
  EXPECT_EQ(inst[1], 0);  // loop 0
  EXPECT_EQ(pid_Instance, 1);
  // 100 ms period, no dead band, Kp 1.00, integral, output 0..10000.
  SetPid({10, 0, 0, 100, 0, 200, 0, 10000, 0, 0});
  // The integral part makes 5000 reachable: with gain 1 alone the output would be 5000 - pv, and
  // the plant would rest where that equals pv, at 2500.
  vm.SetInt("Sp", 5000);
  double pv = 0;
  for (int step = 0; step < 600; ++step) {
    vm.SetInt("Pv", static_cast<i32>(pv));
    Call(PID_IND, Ind(), inst);
    const double out = std::stoi(vm.Val("Out"));
    // The plant moves a tenth of the way to the output at each step, so an output of 10000 takes
    // it from 0 to 1000 and then to 1900.
    pv += (out - pv) * 0.1;
    Clock::AdvanceMs(100);
  }
  EXPECT_NEAR(pv, 5000, 50);
  EXPECT_EQ(Word(12), 5000);                        // the setpoint went into the block
  // Compared with the operand and not with pv, which has moved once more since the last call.
  EXPECT_EQ(Word(13), static_cast<i32>(std::stoi(vm.Val("Pv"))));
  EXPECT_EQ(Word(10) & 0x0084, 0x0004);             // ran, independent form
  EXPECT_EQ(std::stoi(vm.Val("Out")), Word(14));
  // The instance keeps a copy of the block it ran on.
  EXPECT_EQ(0, std::memcmp(inst + 2, vm.Addr("B0"), 32));
  // GETPIDMAN reads the output word; SETPIDMAN sets the manual value.
  vm.SetInt("Out", 0);
  Call(GETPIDMAN, Ops({"B0", "Words", "Out"}));
  EXPECT_EQ(std::stoi(vm.Val("Out")), Word(14));
  vm.SetInt("In0", 1234);
  Call(SETPIDMAN, Ops({"B0", "Words", "In0", "Done"}));
  EXPECT_EQ(Word(11), 1234);
  EXPECT_EQ(vm.Val("Done"), "1");
}

TEST_F(PidBlocks, ModeInputsAreTakenUnlessTheBlockHoldsThem) {
  u8 inst[34] = {};
  PID_ISA(6, vm.db(), nullptr, inst, nullptr);
  SetPid({10, 0, 0, 100, 0, 0, 0, 10000, 0, 0});
  vm.SetInt("Sp", 700);
  vm.SetBool("Man", 1);
  vm.SetBool("Lower", 1);
  Call(PID_ISA, Ind(), inst);
  // The mask also covers 0x0008, which is expected clear while Raise is FALSE.
  EXPECT_EQ(Word(10) & 0x009E, 0x0080 | 0x0004 | 0x0002 | 0x0010);  // dependent form, manual and lower
  EXPECT_EQ(Word(12), 700);
  // Bit 0x0001 holds: setpoint and modes stay, the process value still goes in.
  SetWord(10, Word(10) | 0x0001);
  vm.SetInt("Sp", 900);
  vm.SetInt("Pv", 33);
  vm.SetBool("Man", 0);
  // No time passes between the two calls, so word 13 has to follow Pv even when no new period has
  // elapsed.
  Call(PID_ISA, Ind(), inst);
  EXPECT_EQ(Word(12), 700);
  EXPECT_EQ(Word(10) & 0x0002, 0x0002);
  EXPECT_EQ(Word(13), 33);
}

TEST_F(PidBlocks, ALoopInErrorStopsForGoodUntilItsInstanceIsInitialisedAgain) {
  u8 inst[72] = {};
  PID_IND(6, vm.db(), nullptr, inst, nullptr);
  SetPid({10, -5, 5, 100, 0, 0, 0, 10000, 0, 0});  // dead band upper limit below the lower
  vm.SetInt("Sp", 100);
  Call(PID_IND, Ind(), inst);
  EXPECT_EQ(inst[0], 1);
  // The dead band is corrected below and 200 ms go by, so only the error flag in the instance can
  // hold the loop back. A call that ran would overwrite the marks 77 and 0.
  vm.SetInt("Out", 77);
  SetWord(13, 0);
  SetWord(1, 5);
  SetWord(2, -5);
  vm.SetInt("Pv", 55);
  Clock::AdvanceMs(200);
  Call(PID_IND, Ind(), inst);
  EXPECT_EQ(Word(13), 0);  // untouched
  EXPECT_EQ(vm.Val("Out"), "77");
  PID_IND(6, vm.db(), nullptr, inst, nullptr);
  EXPECT_EQ(inst[0], 0);
  Call(PID_IND, Ind(), inst);
  EXPECT_EQ(Word(13), 55);
}

TEST_F(PidBlocks, A65thLoopAndAShortArrayStayStopped) {
  u8 inst[72] = {};
  pid_Instance = 64;
  PID_IND(6, vm.db(), nullptr, inst, nullptr);
  EXPECT_EQ(inst[1], 64);
  SetPid({10, 0, 0, 100, 0, 0, 0, 10000, 0, 0});
  vm.SetInt("Pv", 5);
  // This first call still stores the 5 in word 13 and sets the error flag. The second one, with 6,
  // has to leave word 13 and Out alone.
  Call(PID_IND, Ind(), inst);
  EXPECT_EQ(inst[0], 1);  // no loop state of its own: stopped
  vm.SetInt("Out", 77);
  vm.SetInt("Pv", 6);
  Clock::AdvanceMs(200);
  Call(PID_IND, Ind(), inst);
  EXPECT_EQ(vm.Val("Out"), "77");
  EXPECT_EQ(Word(13), 5);
  // An array of 15 words is never touched, by any of the blocks.
  u8 other[72] = {};
  // A valid loop number leaves the count of 15 as the only reason for PID_IND to refuse.
  pid_Instance = 0;
  PID_IND(6, vm.db(), nullptr, other, nullptr);
  const std::vector<u8> before(vm.Addr("B0"), vm.Addr("B0") + 32);
  Call(PID_IND, Ops({"B0", "Short", "Sp", "Pv", "Man", "Raise", "Lower", "Out"}), other);
  Call(SETPIDMAN, Ops({"B0", "Short", "In0", "Done"}));
  Call(SETPID, Ops({"B0", "Short", "In0", "In1", "In2", "In3", "In4", "In5", "In6", "In7", "In8", "In9", "OptA",
                    "OptB", "OptC", "OptD"}));
  EXPECT_EQ(std::vector<u8>(vm.Addr("B0"), vm.Addr("B0") + 32), before);
  EXPECT_EQ(vm.Val("Done"), "0");
}

TEST_F(PidBlocks, RealVariantScalesTheValuesInAndOut) {
  u8 inst[72] = {};
  PID_IND_R(6, vm.db(), nullptr, inst, nullptr);
  SetPid({10, 0, 0, 100, 0, 0, 250, 10000, 0, 0});  // a bias of 250 counts, no integral
  auto real = [&](const char* n, float v) { std::memcpy(vm.Addr(n), &v, 4); };
  real("RSp", 50.0f);
  real("RPv", 49.9f);
  real("Scale", 0.1f);
  Clock::AdvanceMs(200);
  Call(PID_IND_R, Ops({"B0", "Words", "RSp", "RPv", "Man", "Raise", "Lower", "Scale", "ROut"}), inst);
  // Inputs are divided by Scale and the output is multiplied by it: 50.0 / 0.1 gives 500 counts,
  // and 251 counts come back as 25.1.
  EXPECT_EQ(Word(12), 500);
  EXPECT_EQ(Word(13), 499);
  EXPECT_EQ(Word(14), 251);  // Kp x 1 count + bias
  EXPECT_FLOAT_EQ(std::stof(vm.Val("ROut")), 25.1f);
}

TEST_F(PidBlocks, AutoTuneRequestCarriesItsInputsToTheLoop) {
  u8 inst[34] = {};
  PID_ISA_AUTO(6, vm.db(), nullptr, inst, nullptr);
  SetPid({10, 0, 0, 100, 0, 0, 0, 10000, 0, 0});
  vm.SetInt("Sp", 3000);
  vm.SetBool("Tune", 1);
  vm.SetBool("Second", 1);
  vm.SetInt("Hyst", 9);  // modulo 8: 1
  Clock::AdvanceMs(200);
  Call(PID_ISA_AUTO, Ops({"B0", "Words", "Sp", "Pv", "Man", "Raise", "Lower", "Tune", "Hyst", "Rule", "Kind", "Second",
                          "Out", "Tuned"}),
       inst);
  // 9 modulo 8 gives 1, so 25 is shifted left once to 50. The entry is pid_at[0] because this
  // instance was the first to take a loop number.
  EXPECT_EQ(pid_at[0].hysteresis, 25 << 1);
  EXPECT_EQ(pid_at[0].target, 2000);  // the second input aims the relay at 2/3 of the setpoint
  EXPECT_EQ(pid_at[0].step, 1);
  EXPECT_EQ(vm.Val("Tuned"), "0");
}

// A cold start numbers the loops from 0 again, in instance order.
TEST(PidColdStart, LoopNumbersStartAtZeroAtEveryColdStart) {
  const auto img = Assemble("app C\nclass PID_IND\nclass PID_ISA\ninstance A PID_IND\ninstance B PID_ISA\nprogram P\nend\n");
  const T5CodeImage code{img.data(), static_cast<u32>(img.size())};
  for (int start = 0; start < 2; ++start) {
    // A leftover count: without a reset in the cold start the two instances would get 40 and 41.
    pid_Instance = 40;
    u8 sizing[T5DB_TABLE];
    ASSERT_EQ(T5VM_GetDBSize(code, sizing), 0u);
    std::vector<u8> db(T5VM_GetTotalDBSize(sizing), 0);
    std::memcpy(db.data(), sizing, T5DB_TABLE);
    T5VM_BuildDBMainLinks(db.data());
    ASSERT_EQ(T5Def_ColdStart(&code, db.data(), "", nullptr, false, false, "t5"), 0u);
    EXPECT_EQ(pid_Instance, 2);
    const u8* data = T5VM_Section(db.data(), T5S_INSTDATA);
    EXPECT_EQ(data[1], 0);
    // A is a PID_IND of 72 bytes, so B begins at offset 72, and its loop number is again in byte
    // 1.
    EXPECT_EQ(data[72 + 1], 1);
    T5VM_ShutDown(db.data(), nullptr);
  }
  // No fixture restores the counter for this test, so it is done here.
  pid_Instance = 0;
}

}  // namespace
