// Standard blocks, functions and conversions called by a running program.
#include "iec/library/t5vmstf.h"
#include "iec/library/t5vars.h"
#include "iec/tic_fixture.h"

namespace {

TEST(LibProgram, BlocksFunctionsAndConversionsInACycle) {
  // The blocks run in program order, so op 205 already formats the Y that op 285 has just written,
  // and Txt reads "2.5" after a single cycle.
  TicVm vm(
      "app P\nclass TON\nclass CTUR\ninstance T1 TON\ninstance C1 CTUR\n"
      "var In BOOL\nvar Pt TIME = 500\nvar Q BOOL\nvar Et TIME\n"
      "var Cu BOOL\nvar Rs BOOL\nvar Pv DINT = 2\nvar Done BOOL\nvar Cnt DINT\n"
      "var X REAL = -2.5\nvar Y REAL\nvar Txt STRING cap 20\n"
      "program P\n op 287 T1 4 In Pt Q Et\n op 287 C1 5 Cu Rs Pv Done Cnt\n op 285 1 2 Y X\n op 205 Txt Y 5 3\nend\n");
  ASSERT_FALSE(vm.State() & 0x4000);
  vm.SetBool("In", 1);
  vm.Cycle(100);
  // The call that first sees In only starts the timing, so its own 100 ms are not counted. Et is 0
  // here, 400 after four more cycles, and 500 on the next, where it reaches Pt and Q turns on.
  EXPECT_EQ(vm.Val("Et"), "0");
  EXPECT_EQ(vm.Val("Y"), "2.5");
  EXPECT_EQ(vm.Val("Txt"), "2.5");
  for (int i = 0; i < 4; ++i) vm.Cycle(100);
  EXPECT_EQ(vm.Val("Et"), "400");
  EXPECT_EQ(vm.Val("Q"), "0");
  vm.Cycle(100);
  EXPECT_EQ(vm.Val("Q"), "1");
  EXPECT_EQ(vm.Val("Et"), "500");
  // Three pulses against a preset of 2: the count stays at 2 with Done set. Cu goes back to 0 for
  // a cycle between pulses so that each one is a new edge.
  for (int i = 0; i < 3; ++i) {
    vm.SetBool("Cu", 1);
    vm.Cycle();
    vm.SetBool("Cu", 0);
    vm.Cycle();
  }
  EXPECT_EQ(vm.Val("Cnt"), "2");
  EXPECT_EQ(vm.Val("Done"), "1");
  EXPECT_FALSE(vm.Stopped());
}

TEST(LibProgram, FailingStandardFunctionStopsTheVm) {
  TicVm vm("app P\nvar R DINT\nprogram P\n op 285 194 1 R\nend\n");
  vm.Cycle();
  EXPECT_TRUE(vm.Stopped());
  const auto log = vm.Log();
  // An assertion that ends the test, because log[0] must not be read from an empty log. The second
  // half of the entry is the number of the function that failed.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], std::make_pair(u16{17}, u16{194}));
}

TEST(LibProgram, UnknownBlockHoldsTheVm) {
  TicVm vm("app P\nclass NOSUCH required\ninstance I NOSUCH\nprogram P\nend\n");
  // The state bit is set by loading alone, before any cycle has run. The first test checks the
  // same bit clear for blocks that exist.
  EXPECT_TRUE(vm.State() & 0x4000);
  vm.Cycle();
  EXPECT_TRUE(vm.Stopped());
}

}  // namespace

#include "ieclib/lib_app.h"
#include "platform/rtclock.h"
#include "support/temp_root.h"

namespace {

TEST(LibProgram, LibraryFamiliesInOneApplication) {
  // The date block reads the board's clock: this test's own, never one another test
  // or program set (the host's "/dev/rtc0" held 1988, read as 1996).
  TempRoot root;
  std::filesystem::create_directories(root.path("/dev"));
  std::ofstream(root.path("/dev/rtc0")) << "2031-05-06 12:00:00\n";
  // The clock file has to be in place first. Closing here makes the next read open this root's
  // file instead of keeping a clock opened earlier in the process.
  RTCClose();
  TicVm vm(LibUseApp());
  ASSERT_FALSE(vm.State() & 0x4000);
  for (int k = 0; k < 20; ++k) vm.Cycle();
  EXPECT_FALSE(vm.Stopped());
  EXPECT_EQ(vm.Val("Mid"), "BCD");
  EXPECT_EQ(vm.Val("Len"), "3");
  EXPECT_EQ(vm.Val("Pos"), "2");
  EXPECT_EQ(vm.Val("Rep"), "ABxyEF");
  EXPECT_EQ(vm.Val("Pos2"), "3");
  EXPECT_EQ(vm.Val("Hour"), "25");
  EXPECT_EQ(vm.Val("Avg"), "2.5");
  EXPECT_EQ(vm.Val("FOut"), "7");
  EXPECT_EQ(vm.Val("FCount"), "3");
  EXPECT_EQ(vm.Val("Ovf"), "0");
  EXPECT_EQ(vm.Val("Top"), "5");
  EXPECT_EQ(vm.Val("A1"), "-1");
  EXPECT_EQ(vm.Val("A3"), "3");
  EXPECT_EQ(vm.Val("Sorted"), "1");
  EXPECT_EQ(vm.Val("Q"), "1");
  // std::to_string takes the character as an int, so the expected text is its code: "48" for '0'
  // and "46" for '.'.
  EXPECT_EQ(vm.Val("C1"), std::to_string('0'));
  EXPECT_EQ(vm.Val("C4"), std::to_string('.'));
  EXPECT_EQ(vm.Val("C7"), "0");
  EXPECT_EQ(vm.Val("Fits"), "1");
  // 65537 needs more than 16 bits; a result cut to a word would read 1.
  EXPECT_EQ(vm.Val("F2"), "65537");
  EXPECT_EQ(vm.Val("Year"), "2031");
  EXPECT_EQ(vm.Val("Mo"), "5");
  EXPECT_EQ(vm.Val("Dy"), "6");
  // Closed again so that a later test does not go on with this temporary root's clock.
  RTCClose();
}

}  // namespace

namespace {

// String tables, signals and recipes carried in the image by the builder.
constexpr char kImageData[] =
    "app D\nclass SIGPLAY\ninstance Sp SIGPLAY\n"
    "var Txt STRING cap 20\nvar Id DINT = 5\nvar Tab DINT = 2\nvar Found BOOL\nvar Sig DINT = 1\nvar At TIME = 250\n"
    "var Scaled REAL\nvar Rcp DINT\nvar Col DINT = 1\nvar Done BOOL\nvar Speed DINT\nvar Ratio REAL\nvar Name STRING cap 4\n"
    "var Play BOOL\nvar Reset BOOL\nvar MinUpd TIME\nvar End BOOL\nvar Value REAL\nvar Elapsed TIME\n"
    "string 1 5 \"Start\"\nstring 1 6 \"Stop\"\nstring 1 8 \"\"\nstring 2 5 \"Marche\"\n"
    "signal 1 0:0.0 1000:10.0\nsignal 2 0:1 100:1 100:5 200:7\n"
    "recipe 1 Speed 100 200 300\nrecipe 1 Ratio 0.5 1.5 2.5\nrecipe 1 Name \"a\" \"bb\" \"toolong\"\n"
    "program P\n"
    "  op 285 176 2 Txt Id\n"          // LOADSTRING
    "  op 285 177 3 Scaled Sig At\n"   // SIGSCALE
    "  op 287 Sp 7 Play Sig Reset MinUpd End Value Elapsed\n"
    "end\n";

TEST(LibImageData, StringTablesSelectAndLoad) {
  TicVm vm(kImageData);
  vm.Cycle();
  EXPECT_EQ(vm.Val("Txt"), "Start");  // table 1 is the default
  // Id 8 is a stored empty string, while 7, 4, 9 and -1 are not in the table. Both cases clear Txt
  // rather than leave the "Stop" loaded just before.
  for (auto [id, want] : {std::pair{6, "Stop"}, {7, ""}, {8, ""}, {4, ""}, {9, ""}, {-1, ""}}) {
    vm.SetInt("Id", id);
    vm.Cycle();
    EXPECT_EQ(vm.Val("Txt"), want) << id;
  }
  // STRINGTABLE 2, then 3 (absent: FALSE, table 2 stays).
  std::vector<u16> ins{175, 2, vm.Index("Found"), vm.Index("Tab")};
  // The words are the function number, the operand count, the result's index and the input's
  // index. They hold indexes, not values, so the same vector serves again after SetInt.
  ASSERT_EQ(T5VMStf_Execute(vm.db(), ins.data()), 1u);
  EXPECT_EQ(vm.Val("Found"), "1");
  vm.SetInt("Tab", 3);
  T5VMStf_Execute(vm.db(), ins.data());
  EXPECT_EQ(vm.Val("Found"), "0");
  vm.SetInt("Id", 5);
  vm.Cycle();
  EXPECT_EQ(vm.Val("Txt"), "Marche");
}

TEST(LibImageData, SignalsScaleAndPlay) {
  TicVm vm(kImageData);
  vm.Cycle();
  // Signal 1 rises from 0 to 10 over 1000 ms, so 250 ms gives 2.5.
  EXPECT_EQ(vm.Val("Scaled"), "2.5");
  vm.SetInt("Sig", 2);
  // Signal 2 has two points at 100 ms, which makes a step: at exactly 100 the later one counts,
  // giving 5. At 150 it is halfway from 5 to 7, so 6, and past the last point it holds 7.
  for (auto [t, want] : {std::pair{0, "1"}, {50, "1"}, {100, "5"}, {150, "6"}, {500, "7"}}) {
    vm.SetInt("At", t);
    vm.Cycle();
    EXPECT_EQ(vm.Val("Scaled"), want) << t;
  }
  vm.SetInt("Sig", 9);
  vm.Cycle();
  EXPECT_EQ(vm.Val("Scaled"), "0");
  // The player on signal 1, 100 ms a cycle: 5.0 at 500 ms, then end with 10.0.
  vm.SetInt("Sig", 1);
  vm.SetBool("Play", 1);  // the stamp ran on while stopped: the first call counts its 100 ms
  for (int k = 0; k < 5; ++k) vm.Cycle(100);
  EXPECT_EQ(vm.Val("Elapsed"), "500");
  EXPECT_EQ(vm.Val("Value"), "5");
  EXPECT_EQ(vm.Val("End"), "0");
  for (int k = 0; k < 5; ++k) vm.Cycle(100);
  EXPECT_EQ(vm.Val("End"), "1");
  EXPECT_EQ(vm.Val("Value"), "10");
  EXPECT_EQ(vm.Val("Elapsed"), "1000");
  // Play is still on, so this shows that Reset wins over it.
  vm.SetBool("Reset", 1);
  vm.Cycle(100);
  EXPECT_EQ(vm.Val("End"), "0");
  EXPECT_EQ(vm.Val("Elapsed"), "0");
}

TEST(LibImageData, RecipeColumnsApply) {
  TicVm vm(kImageData);
  // Recipe and column count from 0 here: Rcp 0 is the image's "recipe 1", and Col 1 picks the
  // second value, 200 for Speed.
  std::vector<u16> ins{158, 3, vm.Index("Done"), vm.Index("Rcp"), vm.Index("Col")};
  ASSERT_EQ(T5VMStf_Execute(vm.db(), ins.data()), 1u);
  EXPECT_EQ(vm.Val("Done"), "1");
  EXPECT_EQ(vm.Val("Speed"), "200");
  EXPECT_EQ(vm.Val("Ratio"), "1.5");
  EXPECT_EQ(vm.Val("Name"), "bb");
  vm.SetInt("Col", 2);
  T5VMStf_Execute(vm.db(), ins.data());
  EXPECT_EQ(vm.Val("Name"), "tool");  // cut to its room
  vm.SetInt("Col", 3);  // the column count: FALSE, nothing changes
  T5VMStf_Execute(vm.db(), ins.data());
  EXPECT_EQ(vm.Val("Done"), "0");
  EXPECT_EQ(vm.Val("Speed"), "300");
  vm.SetInt("Rcp", 1);  // recipe 2 does not exist
  vm.SetInt("Col", 0);
  T5VMStf_Execute(vm.db(), ins.data());
  EXPECT_EQ(vm.Val("Done"), "0");
  // A negative recipe or column: FALSE, nothing changes.
  for (auto [rcp, col] : {std::pair{-1, 0}, {0, -1}}) {
    vm.SetInt("Rcp", rcp);
    vm.SetInt("Col", col);
    // Done is preset to 1 so that the 0 read afterwards must have been written by the call.
    vm.SetBool("Done", 1);
    T5VMStf_Execute(vm.db(), ins.data());
    EXPECT_EQ(vm.Val("Done"), "0") << rcp << "," << col;
    EXPECT_EQ(vm.Val("Speed"), "300") << rcp << "," << col;
  }
  // A locked variable keeps its value, the others of the recipe take the column.
  auto lock = [&](const char* name, u8 bit, bool on) {
    // Each variable has one lock byte, found by its index, with a bit per value size: T5LOCK_32
    // for the DINT Speed, T5LOCK_8 for the BOOL Done.
    u8* l = t5v::At(vm.db(), T5S_LOCK, 1, vm.Index(name));
    *l = static_cast<u8>(on ? *l | bit : *l & ~bit);
  };
  vm.SetInt("Rcp", 0);
  vm.SetInt("Col", 0);
  lock("Speed", T5LOCK_32, true);
  T5VMStf_Execute(vm.db(), ins.data());
  lock("Speed", T5LOCK_32, false);
  EXPECT_EQ(vm.Val("Done"), "1");
  EXPECT_EQ(vm.Val("Speed"), "300");
  EXPECT_EQ(vm.Val("Ratio"), "0.5");
  EXPECT_EQ(vm.Val("Name"), "a");
  // A locked result: nothing at all is applied.
  vm.SetInt("Col", 1);
  vm.SetBool("Done", 0);
  lock("Done", T5LOCK_8, true);
  T5VMStf_Execute(vm.db(), ins.data());
  lock("Done", T5LOCK_8, false);
  EXPECT_EQ(vm.Val("Done"), "0");
  // Column 1 would have made this 1.5. Done alone proves little, since it was 0 before the call.
  EXPECT_EQ(vm.Val("Ratio"), "0.5");
}

TEST(LibImageData, BuilderRefusesBadLines) {
  // In order: table number 0, text without quotes, times that go backwards, a point without a
  // value, an undeclared variable, rows of two and one columns in the same recipe, and text for a
  // DINT.
  for (const char* bad : {"string 0 1 \"x\"\n", "string 1 1 x\n", "signal 1 5:1 2:3\n", "signal 1 a\n",
                          "recipe 1 Nope 1 2\n", "var A DINT\nrecipe 1 A 1 2\nrecipe 1 A 1\n", "var A DINT\nrecipe 1 A x\n"}) {
    const T5ImgResult r = T5Img_Assemble(std::string("app B\n") + bad + "program P\nend\n");
    EXPECT_NE(r.error, "") << bad;
  }
}

}  // namespace

namespace {

TEST(LibImageData, DisassemblyKeepsTablesSignalsAndRecipes) {
  const T5ImgResult a = T5Img_Assemble(kImageData);
  ASSERT_EQ(a.error, "");
  std::string err;
  const std::string text = T5Img_Disassemble(a.image, a.slots, &err);
  ASSERT_EQ(err, "");
  EXPECT_NE(text.find("string 2 5 \"Marche\""), std::string::npos) << text;
  EXPECT_NE(text.find("signal 2 0:1 100:1 100:5 200:7"), std::string::npos) << text;
  // The full text stays in the image although Name holds 4 characters; the cut happens when the
  // recipe is applied.
  EXPECT_NE(text.find("recipe 1 Name \"a\" \"bb\" \"toolong\""), std::string::npos) << text;
  const T5ImgResult b = T5Img_Assemble(text);
  ASSERT_EQ(b.error, "") << text;
  // Comparing whole images also catches losses in parts that the three text searches above do not
  // look at.
  EXPECT_EQ(a.image, b.image);
}

}  // namespace
