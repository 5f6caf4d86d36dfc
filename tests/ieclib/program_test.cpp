// Standard blocks, functions and conversions called by a running program.
#include "iec/tic_fixture.h"

namespace {

TEST(LibProgram, BlocksFunctionsAndConversionsInACycle) {
  TicVm vm(
      "app P\nclass TON\nclass CTUR\ninstance T1 TON\ninstance C1 CTUR\n"
      "var In BOOL\nvar Pt TIME = 500\nvar Q BOOL\nvar Et TIME\n"
      "var Cu BOOL\nvar Rs BOOL\nvar Pv DINT = 2\nvar Done BOOL\nvar Cnt DINT\n"
      "var X REAL = -2.5\nvar Y REAL\nvar Txt STRING cap 20\n"
      "program P\n op 287 T1 4 In Pt Q Et\n op 287 C1 5 Cu Rs Pv Done Cnt\n op 285 1 2 Y X\n op 205 Txt Y 5 3\nend\n");
  ASSERT_FALSE(vm.State() & 0x4000);
  vm.SetBool("In", 1);
  vm.Cycle(100);
  EXPECT_EQ(vm.Val("Et"), "0");
  EXPECT_EQ(vm.Val("Y"), "2.5");
  EXPECT_EQ(vm.Val("Txt"), "2.5");
  for (int i = 0; i < 4; ++i) vm.Cycle(100);
  EXPECT_EQ(vm.Val("Et"), "400");
  EXPECT_EQ(vm.Val("Q"), "0");
  vm.Cycle(100);
  EXPECT_EQ(vm.Val("Q"), "1");
  EXPECT_EQ(vm.Val("Et"), "500");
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
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], std::make_pair(u16{17}, u16{194}));
}

TEST(LibProgram, UnknownBlockHoldsTheVm) {
  TicVm vm("app P\nclass NOSUCH required\ninstance I NOSUCH\nprogram P\nend\n");
  EXPECT_TRUE(vm.State() & 0x4000);
  vm.Cycle();
  EXPECT_TRUE(vm.Stopped());
}

}  // namespace

#include "ieclib/lib_app.h"

namespace {

TEST(LibProgram, LibraryFamiliesInOneApplication) {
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
  EXPECT_EQ(vm.Val("C1"), std::to_string('0'));
  EXPECT_EQ(vm.Val("C4"), std::to_string('.'));
  EXPECT_EQ(vm.Val("C7"), "0");
  EXPECT_EQ(vm.Val("Fits"), "1");
  EXPECT_EQ(vm.Val("F2"), "65537");
  EXPECT_GE(std::stoi(vm.Val("Year")), 2024);
}

}  // namespace
