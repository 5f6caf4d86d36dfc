// What the build and the on-line change take from the image beyond the variables:
// the external-variable list, CT initial values, the application words and the
// AS-i hot start; calls at the full depth and from the execution buffer; images
// that are refused before they can hurt.
#include <gtest/gtest.h>

#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vmhot.h"
#include "iec/runtime/t5vmprg.h"
#include "tic_fixture.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace vm_build_test {

namespace {

std::vector<u8> Patched(std::vector<u8> img, const std::function<void(std::vector<u8>&)>& patch) {
  patch(img);
  return img;
}
u32 SizingItem(const std::vector<u8>& img, u32 n) { return T5_Get32(img.data() + 32) + 2 * n; }
u32 XvList(const std::vector<u8>& img) { return T5_Get32(img.data() + 24); }

// Indirect access through entries that the image's external-variable list names.
TEST(VmBuild, ExternalVariableListFillsTheAddressTable) {
  TicVm vm("app T\nxv 4 X Y S C\nvar X DINT = 7\nvar Y DINT\nvar S STRING = \"abc\"\nvar T STRING\n"
           "var B USINT = 3\nvar C USINT\nprogram P\n op 426 1 Y\n op 432 2 X\n op 429 3 T\n op 438 1 0 42\n"
           " op 436 4 9\n op 441 3 \"zz\"\nend\n");
  vm.Cycle();
  EXPECT_EQ(vm.Val("Y"), "7");   // read X, then X written back through Y's entry
  EXPECT_EQ(vm.Val("X"), "42");  // immediate through entry 1
  EXPECT_EQ(vm.Val("T"), "abc");
  EXPECT_EQ(vm.Val("S"), "zz");
  EXPECT_EQ(vm.Val("C"), "9");
  EXPECT_FALSE(vm.Stopped());
  EXPECT_TRUE(vm.Log().empty());
}

TEST(VmBuild, ExternalVariableListOutsideTheTablesIsRefused) {
  const auto img = Assemble("app T\nxv 2 X\nvar X DINT\nprogram P\nend\n");
  struct Case {
    const char* what;
    u16 cls, index;
    u32 result;
  } cases[] = {
      {"DINT", 2, 1, 0}, {"REAL class", 3, 1, 0},   {"class 6", 6, 1, 1},
      {"class 14", 14, 1, 1}, {"index past the DINTs", 2, 2, 1}, {"string 1 of none", 5, 1, 1},
  };
  for (const Case& c : cases) {
    BuiltDB b(Patched(img, [&](auto& i) {
      T5_Set16(i.data() + XvList(i), c.cls);
      T5_Set16(i.data() + XvList(i) + 2, c.index);
    }));
    EXPECT_EQ(b.result, c.result) << c.what;
  }
}

TEST(VmBuild, CtSegmentTakesItsInitialValuesAtBuild) {
  TicVm vm("app T\nct 16\nctinit 4 42 1\nctinit 12 7 0 0 9\nprogram P\nend\n");
  const u8* ct = T5VM_Section(vm.db(), T5S_CT);
  EXPECT_EQ(ct[4], 42);
  EXPECT_EQ(ct[5], 1);
  EXPECT_EQ(T5_Get32(ct + 12), 0x09000007u);
  EXPECT_EQ(ct[0], 0);
}

const char kCtApp[] = "app Ct\nct 16 8\nctinit 0 7\nvar X DINT = 1\nprogram P\nend\n";

TEST(VmBuild, OnLineChangeInitialisesOnlyTheNewPartOfTheCtSegment) {
  BuiltDB b(Assemble(kCtApp));
  ASSERT_EQ(b.result, 0u);
  u8* ct = T5VM_Section(b.p(), T5S_CT);
  ct[0] = 99;  // the process changed it
  const auto img = Assemble("app Ct\nct 16 12\nctinit 0 7\nctinit 8 5 6\nvar X DINT = 1\nprogram P\nend\n");
  const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
  ASSERT_EQ(T5VM_CanHOTStart(next, b.p()), 0u);
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 200), 0u);
  EXPECT_EQ(ct[0], 99);  // below the part in use before: kept
  EXPECT_EQ(ct[8], 5);
  EXPECT_EQ(ct[9], 6);
  EXPECT_EQ(T5_Get32(T5VM_Section(b.p(), T5S_CONTEXT) + 24), 12u);
  T5VM_SetCode(b.p(), &b.code);
}

TEST(VmBuild, OnLineChangeRewritesTheApplicationWords) {
  const std::string text = "app W\ncycle 100\nvar X DINT\nprogram P\nend\n";
  BuiltDB b(Assemble(text));
  ASSERT_EQ(b.result, 0u);
  const auto img = Patched(Assemble("app W\ncycle 250\nvar X DINT\nprogram P\nend\n"), [](auto& i) {
    const u32 app = T5_Get32(i.data() + 8);
    T5_Set32(i.data() + app + 16, 0x11111111);
    T5_Set32(i.data() + app + 20, 0x22222222);
    T5_Set16(i.data() + app + 34, 0x3333);
  });
  const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 200), 0u);
  EXPECT_EQ(T5_Get32(b.st() + T5ST_TARGET), 250u);
  EXPECT_EQ(T5_Get32(b.st() + 40), 0x3333u);
  EXPECT_EQ(T5_Get32(b.st() + 44), 0x11111111u);
  EXPECT_EQ(T5_Get32(b.st() + 52), 0x22222222u);
  T5VM_SetCode(b.p(), &b.code);
}

// An AS-i configuration of `masters` masters and no variables, behind the image.
std::vector<u8> WithAsi(std::vector<u8> img, u16 masters) {
  while (img.size() % 4) img.push_back(0);
  const u32 at = static_cast<u32>(img.size());
  img.resize(at + 20 + 24 * masters, 0);
  T5_Set16(img.data() + at, masters);
  T5_Set32(img.data() + T5_Get32(img.data() + 40) + 12, at);  // extension slot 3
  return img;
}

TEST(VmBuild, OnLineChangeWithAnotherAsiConfigurationIsRefusedWith39) {
  const std::string text = "app A\nvar X DINT\nprogram P\nend\n";
  BuiltDB b(WithAsi(Assemble(text), 1));
  ASSERT_EQ(b.result, 0u);
  ASSERT_EQ(T5_Get16(T5VM_Section(b.p(), 31)), 1u);
  const auto same = WithAsi(Assemble(text), 1), other = WithAsi(Assemble(text), 2);
  EXPECT_EQ(T5VM_CanHOTStart(T5CodeImage{other.data(), static_cast<u32>(other.size())}, b.p()), 39u);
  u16 code = 0, arg;
  u32 data;
  ASSERT_TRUE(T5VMLog_Pop(b.p(), &code, &arg, &data));
  EXPECT_EQ(code, 39u);
  const T5CodeImage next{same.data(), static_cast<u32>(same.size())};
  ASSERT_EQ(T5VM_CanHOTStart(next, b.p()), 0u);
  ASSERT_EQ(T5VM_BuildHOT(next, b.p(), 200), 0u);
  EXPECT_EQ(T5_Get16(T5VM_Section(b.p(), 31)), 1u);
  T5VM_SetCode(b.p(), &b.code);
}

TEST(VmBuild, NewBoundaryBeyondTheSectionIsRefusedAndNothingWritten) {
  BuiltDB b(Assemble("app B\nvar X DINT = 5\nvar Y DINT = 6\nprogram P\nend\n"));
  ASSERT_EQ(b.result, 0u);
  // The DINT boundary item of the change far beyond the DINTs the database holds.
  const auto img = Patched(Assemble("app B\nvar X DINT = 5\nvar Y DINT = 6\nprogram P\nend\n"),
                           [](auto& i) { T5_Set16(i.data() + SizingItem(i, 14), 20000); });
  const T5CodeImage next{img.data(), static_cast<u32>(img.size())};
  const std::vector<u8> before(b.db);
  u32 code = 0;
  EXPECT_EQ(T5VMHot_PrcVarMap(next, b.p(), true, &code), 0u);
  EXPECT_EQ(code, 155u);
  EXPECT_EQ(b.db, before);
  EXPECT_EQ(T5VM_CanHOTStart(next, b.p()), 155u);
}

TEST(VmBuild, ABlockCalledAsAFunctionIsRefusedAtBuild) {
  // PID keeps instance data: called as a function it would have none.
  BuiltDB b(Assemble("app F\nfunction PID\nvar X DINT\nprogram P\n op 286 PID 1 X 2\nend\n"));
  EXPECT_NE(b.result, 0u);
  // Linked but not called that way, or called as the block it is: built.
  BuiltDB linked(Assemble("app F\nfunction PID\nvar X DINT\nprogram P\nend\n"));
  EXPECT_EQ(linked.result, 0u);
  BuiltDB ok(Assemble("app F\nclass PID\ninstance L PID\nvar X DINT\nprogram P\nend\n"));
  EXPECT_EQ(ok.result, 0u);
}

// Calls nest up to the maximum depth of the status (here 4); the next is refused.
TEST(VmBuild, CallsNestUpToTheMaximumDepth) {
  TicVm vm("app T\nvar R DINT\nvar One DINT = 1\nstack 4\nprogram Main\n op 423 2\n op 8 R R One\nend\n"
           "program A mode 2\n op 423 3\nend\nprogram B mode 2\n op 423 4\nend\nprogram C mode 2\n op 423 5\nend\n"
           "program D mode 2\n op 8 R R One\nend\n");
  vm.Cycle();
  EXPECT_FALSE(vm.Stopped());
  EXPECT_EQ(vm.Val("R"), "2");  // D ran, every return came back to Main
  EXPECT_TRUE(vm.Log().empty());
}

TEST(VmBuild, ACallFromTheExecutionBufferReturnsToIt) {
  TicVm vm("app T\nvar R DINT\nvar One DINT = 1\nprogram Main\nend\nprogram Sub mode 2\n op 8 R R One\nend\n");
  const u16 words[] = {423, 2, 8, vm.Index("R"), vm.Index("R"), vm.Index("One"), 423, 2, 68};
  ASSERT_TRUE(T5VMPrg_PostExecBuffer(vm.db(), words, 9));
  vm.Cycle();
  EXPECT_EQ(vm.Val("R"), "3");  // Sub, the buffer's own ADD, Sub again
  EXPECT_FALSE(vm.Stopped());
}

TEST(VmBuild, GuardedConversionToATypeAbove16IsNeverLocked) {
  TicVm vm("app T\nvar U ULINT\nvar L LINT\nvar X DINT = 12\nprogram P\n op 207 U X 17 2\n op 207 L X 12 2\nend\n");
  u8* lk = T5VM_Section(vm.db(), T5S_LOCK);
  lk[vm.Index("U")] |= 0x08;
  lk[vm.Index("L")] |= 0x08;
  vm.Cycle();
  EXPECT_EQ(vm.Val("U"), "12");
  EXPECT_EQ(vm.Val("L"), "0");  // LINT is a known type: its lock holds
}

}  // namespace

}  // namespace vm_build_test
