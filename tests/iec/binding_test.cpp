// IEC variables bound to registers: the table build, the per-scan syncs in both
// directions, the system-register ranges and the IEC form of the register functions.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmstr.h"
#include "iec_fixture.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace binding_test {

namespace {

// BOOL 1..3, INT 1..4, DINT 1, STRING 1.
const char kApp[] = R"(app Bind
var Bit BOOL
var Key BOOL
var Sys BOOL
var Word INT
var Sr3 INT
var Sr210 INT
var Sr4 INT
var Wide DINT
var Text STRING cap 4
)";

constexpr u32 Loc(u32 kind, u32 index) { return kind << 26 | index; }
enum Slot : u32 { S_I1 = 1344, S_Q1 = 3392, S_AI1 = 5440, S_AQ1 = 5952, S_S1 = 512, S_K1 = 768, S_SR1 = 1088 };

struct Binding : ::testing::Test {
  BuiltDB d{Assemble(kApp)};
  std::array<u32, T5_SLOT_WORDS> slots{};
  u8* var(const char* name) { return T5Map_GetData(d.p(), T5Map_GetBySymbol(d.p(), name)); }
  u16 Var16(const char* name) { u16 v; std::memcpy(&v, var(name), 2); return v; }
  void SetVar16(const char* name, u16 v) { std::memcpy(var(name), &v, 2); }
  u16 Reg16(u32 address) { return LE_Get16(&plc_reg[(address - 1024) / 8]); }
  void SetReg16(u32 address, u16 v) { LE_Put16(&plc_reg[(address - 1024) / 8], v); }
  bool RegBit(u32 address) { return (plc_reg[(address - 1024) / 8] >> (address & 7)) & 1; }
  void SetRegBit(u32 address, bool on) {
    u8& b = plc_reg[(address - 1024) / 8];
    b = on ? static_cast<u8>(b | 1 << (address & 7)) : static_cast<u8>(b & ~(1 << (address & 7)));
  }

  void SetUp() override {
    ASSERT_EQ(d.result, 0u);
    std::memset(plc_reg, 0, sizeof plc_reg);
    slots[S_I1] = Loc(0, 1);         // %I1  <-> Bit
    slots[S_AI1] = Loc(1, 1);        // %AI1 <-> Word
    slots[S_AQ1] = Loc(2, 1);        // %AQ1 <-> Wide (its low 16 bits)
    slots[S_Q1 + 1] = Loc(0, 3);     // %Q2  <-> Sys
    slots[S_K1] = Loc(0, 2);         // %K1  <-> Key (the IEC side may write)
    slots[S_S1] = Loc(0, 3);         // %S1  <-> Sys (read-only for the IEC side)
    slots[S_SR1 + 2] = Loc(1, 2);    // %SR3
    slots[S_SR1 + 209] = Loc(1, 3);  // %SR210, signed
    slots[S_SR1 + 3] = Loc(1, 4);    // %SR4, read-only
    slots[S_I1 + 5] = Loc(7, 1);     // a kind that names nothing is left out
    pDB = d.p();
    GravlinI0_VarLoc = reinterpret_cast<const u8*>(slots.data());
    iVmAlive = 1;
    GravlinBuildBindings();
  }
  void TearDown() override {
    pDB = nullptr;
    GravlinI0_VarLoc = nullptr;
    iVmAlive = 0;
    GravlinRuntime = 0;
    gravlin_variables_enumerateded = 0;
  }
};

TEST_F(Binding, TablesHoldEachBoundRegister) {
  const GravlinBindCounts c = Gravlin_BindCounts();
  EXPECT_EQ(c.bitInput, 1u);
  EXPECT_EQ(c.wordInput, 1u);
  EXPECT_EQ(c.wordOutput, 1u);
  EXPECT_EQ(c.bitOutput, 1u);
  EXPECT_EQ(c.bitSys, 2u);
  EXPECT_EQ(c.wordSR, 3u);
  EXPECT_EQ(FistScanRegFlag, 3);
  EXPECT_EQ(GravlinCalculateRegToken(var("Word"), 0, 1), ADDR_AI);
  EXPECT_EQ(GravlinCalculateRegToken(var("Word"), 0, 0), 0u) << "not in the output table";
  EXPECT_EQ(GravlinCalculateRegToken(var("Sys"), 1, 0), ADDR_Q + 1);
  EXPECT_EQ(GravlinCalculateRegToken(var("Sr210"), 2, 0), 0x10030000u + 16 * (210 - 193));
  EXPECT_EQ(GravlinCalculateRegToken(var("Key"), 3, 0), 1792u);
  EXPECT_EQ(GravlinCalculateRegToken(var("Key"), 9, 0), 0u);
}

TEST_F(Binding, WordsLetTheRegisterWinAndBitsTheVariable) {
  struct Case {
    const char* what;
    u16 reg, var;    // before the pass (the last common value is 0)
    u16 want;        // both sides after it
  };
  const Case words[] = {
      {"only the variable moved", 0, 5, 5},
      {"only the register moved", 7, 0, 7},
      {"both moved: the register wins", 9, 4, 9},
  };
  for (const Case& c : words) {
    GravlinBuildBindings();
    SetReg16(ADDR_AI, c.reg);
    SetVar16("Word", c.var);
    GravlinUpdateWordInputRegs();
    EXPECT_EQ(Reg16(ADDR_AI), c.want) << c.what;
    EXPECT_EQ(Var16("Word"), c.want) << c.what;
  }
  // Bits: after a common 0, both change: the variable's value stands.
  SetRegBit(ADDR_I, false);
  *var("Bit") = 0;
  GravlinUpdateBitInputRegs();
  SetRegBit(ADDR_I, true);
  *var("Bit") = 0;
  GravlinUpdateBitInputRegs();
  EXPECT_EQ(*var("Bit"), 1) << "the register alone moved";
  SetRegBit(ADDR_I, false);
  *var("Bit") = 0;  // the variable stays; only the register changed back
  GravlinUpdateBitInputRegs();
  EXPECT_EQ(*var("Bit"), 0);
  SetRegBit(ADDR_I, true);
  *var("Bit") = 1;
  GravlinUpdateBitInputRegs();
  *var("Bit") = 0;
  SetRegBit(ADDR_I, true);
  GravlinUpdateBitInputRegs();
  EXPECT_FALSE(RegBit(ADDR_I)) << "the IEC side moved last";
}

TEST_F(Binding, A32BitVariableExchangesItsLow16Bits) {
  u32 wide = 0x12340005;
  std::memcpy(var("Wide"), &wide, 4);
  GravlinUpdateWordOutputRegs();
  EXPECT_EQ(Reg16(ADDR_AQ), 5);
  SetReg16(ADDR_AQ, 6);
  GravlinUpdateWordOutputRegs();
  std::memcpy(&wide, var("Wide"), 4);
  EXPECT_EQ(wide, 0x12340006u);
}

TEST_F(Binding, SystemRegistersGoToTheVariablesFirstThenWithinTheirRanges) {
  SR_Put(3, 2);
  SR_Put(210, 0);
  SR_Put(4, 0x20);
  SetVar16("Sr3", 9);
  SetRegBit(1792, true);
  *var("Key") = 0;
  GravlinUpdateWordSRRegs();
  GravlinUpdateBitSysRegs();
  EXPECT_EQ(Var16("Sr3"), 2) << "the first pass copies the register even where the IEC side may write";
  EXPECT_EQ(*var("Key"), 1);
  EXPECT_EQ(FistScanRegFlag, 0);

  struct Case {
    const char* what;
    const char* var;
    u32 sr;
    u16 write;
    u16 want;  // the register (and the variable) after the pass
  };
  const Case cases[] = {
      {"%SR210 takes a negative value in range", "Sr210", 210, static_cast<u16>(-600), static_cast<u16>(-600)},
      {"%SR210 refuses one out of range", "Sr210", 210, static_cast<u16>(-2000), static_cast<u16>(-600)},
      {"%SR4 is read-only", "Sr4", 4, 0x21, 0x20},
  };
  for (const Case& c : cases) {
    SetVar16(c.var, c.write);
    GravlinUpdateWordSRRegs();
    EXPECT_EQ(SR_Get(c.sr), c.want) << c.what;
    EXPECT_EQ(Var16(c.var), c.want) << c.what;
  }
  // %K: the IEC side may write; %S: it is set back.
  *var("Key") = 0;
  GravlinUpdateBitSysRegs();
  EXPECT_FALSE(RegBit(1792));
  SetRegBit(ADDR_S, false);
  *var("Sys") = 1;
  GravlinUpdateBitSysRegs();
  EXPECT_FALSE(RegBit(ADDR_S));
  EXPECT_EQ(*var("Sys"), 0);
}

// Every system word by the list of those the IEC side may write: a value at the
// range's end is taken, one past it (or any write to another word) is undone.
TEST(BindingSR, ExactlyTheEighteenWritableWordsTakeValuesWithinTheirRanges) {
  const u16 writable[] = {1, 2, 3, 5, 10, 29, 30, 32, 33, 57, 58, 62, 164, 167, 174, 184, 210, 211};
  const u16 readOnly[] = {4, 6, 31, 163, 193, 209, 212, 256};
  std::string text = "app SR\n";
  std::vector<u16> all;
  for (u16 sr : writable) all.push_back(sr);
  for (u16 sr : readOnly) all.push_back(sr);
  for (u16 sr : all) text += "var R" + std::to_string(sr) + " INT\n";
  BuiltDB d{Assemble(text)};
  ASSERT_EQ(d.result, 0u);
  std::array<u32, T5_SLOT_WORDS> slots{};
  for (size_t i = 0; i < all.size(); ++i) {
    const u16 sr = all[i];
    slots[sr <= 192 ? 1088 + sr - 1 : 1280 + sr - 193] = Loc(1, static_cast<u32>(i + 1));
  }
  std::memset(plc_reg, 0, sizeof plc_reg);
  pDB = d.p();
  GravlinI0_VarLoc = reinterpret_cast<const u8*>(slots.data());
  GravlinBuildBindings();
  GravlinUpdateWordSRRegs();  // the first pass: registers to variables
  auto var = [&](u16 sr) { return T5Map_GetData(d.p(), T5Map_GetBySymbol(d.p(), ("R" + std::to_string(sr)).c_str())); };
  auto write = [&](u16 sr, u16 v) {
    std::memcpy(var(sr), &v, 2);
    GravlinUpdateWordSRRegs();
    u16 back;
    std::memcpy(&back, var(sr), 2);
    EXPECT_EQ(back, SR_Get(sr)) << "%SR" << sr << ": the variable shows the register";
    return SR_Get(sr);
  };
  for (u16 sr : writable) {
    u16 lo, hi;
    VmDbWordSR_MinMax(&lo, &hi, sr);
    SR_Put(sr, 0);
    GravlinUpdateWordSRRegs();
    const bool isSigned = sr == 210;
    const u16 inRange = hi != 0 ? hi : lo;
    EXPECT_EQ(write(sr, inRange), inRange) << "%SR" << sr << " takes " << inRange;
    if (isSigned) {
      EXPECT_EQ(write(sr, lo), lo) << "%SR210 takes its negative minimum";
    } else if (hi < 0xFFFF) {
      write(sr, static_cast<u16>(hi + 1));
      EXPECT_NE(SR_Get(sr), static_cast<u16>(hi + 1)) << "%SR" << sr << " refuses one past its maximum";
    }
  }
  for (u16 sr : readOnly) {
    SR_Put(sr, 3);
    GravlinUpdateWordSRRegs();
    EXPECT_EQ(write(sr, 4), 3) << "%SR" << sr << " is read-only";
  }
  pDB = nullptr;
  GravlinI0_VarLoc = nullptr;
  std::memset(plc_reg, 0, sizeof plc_reg);
}

// A word register bound to an 8-bit variable moves the variable's one byte: the
// variable declared after it keeps its value.
TEST(BindingWidth, AnEightBitVariableTakesTheLowByteAndNothingBesideIt) {
  BuiltDB d{Assemble("app W\nvar Small USINT\nvar Next USINT = 99\nvar Code INT\n")};
  ASSERT_EQ(d.result, 0u);
  std::array<u32, T5_SLOT_WORDS> slots{};
  slots[S_AI1] = Loc(0, 1);        // %AI1 <-> Small
  slots[S_AQ1] = Loc(0, 1);        // %AQ1 <-> Small as well
  slots[S_SR1 + 2] = Loc(0, 1);    // %SR3 <-> Small
  std::memset(plc_reg, 0, sizeof plc_reg);
  pDB = d.p();
  GravlinI0_VarLoc = reinterpret_cast<const u8*>(slots.data());
  iVmAlive = 1;
  GravlinBuildBindings();
  u8* small = T5Map_GetData(d.p(), T5Map_GetBySymbol(d.p(), "Small"));
  LE_Put16(&plc_reg[(ADDR_AI - 1024) / 8], 0x1234);
  GravlinUpdateWordInputRegs();
  EXPECT_EQ(small[0], 0x34);
  EXPECT_EQ(small[1], 99) << "Next is untouched";
  // The variable's own change goes out; the registers' high bytes carry nothing of it.
  small[0] = 0x56;
  GravlinUpdateWordOutputRegs();
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_AQ - 1024) / 8]), 0x56);
  SR_Put(3, 0x0102);
  GravlinUpdateWordSRRegs();  // the first pass: register to variable
  EXPECT_EQ(small[0], 0x02);
  EXPECT_EQ(small[1], 99);
  pDB = nullptr;
  GravlinI0_VarLoc = nullptr;
  iVmAlive = 0;
  std::memset(plc_reg, 0, sizeof plc_reg);
}

// TIME locations count 4 bytes an index, as the variable map places TIME variables.
TEST(BindingTime, ATimeLocationReachesItsVariable) {
  BuiltDB d{Assemble("app T\nvar T1 TIME = 111\nvar T2 TIME = 222\n")};
  ASSERT_EQ(d.result, 0u);
  pDB = d.p();
  const u32 loc = Loc(5, 2);
  EXPECT_EQ(GravlinCalculateVmDbAddress(&loc), T5Map_GetData(d.p(), T5Map_GetBySymbol(d.p(), "T2")));
  pDB = nullptr;
}

// With %S9 at start every variable bound to a system bit is set; a table filled to
// its last entry is not written past.
TEST(BindingS9, SystemBitVariablesAreSetAndAFullTableStaysWhole) {
  std::string text = "app S\n";
  for (int i = 0; i < 512; ++i) text += "var B" + std::to_string(i) + " BOOL\n";
  BuiltDB d{Assemble(text)};
  ASSERT_EQ(d.result, 0u);
  std::array<u32, T5_SLOT_WORDS> slots{};
  for (u32 i = 0; i < 512; ++i) slots[S_S1 + i] = Loc(0, i + 1);  // every %S and %K slot
  pDB = d.p();
  GravlinI0_VarLoc = reinterpret_cast<const u8*>(slots.data());
  GravlinBuildBindings();
  ASSERT_EQ(Gravlin_BindCounts().bitSys, 512u);
  GravlinSetBitSysVars();
  EXPECT_EQ(Gravlin_BindCounts().bitSys, 512u);
  for (int i : {0, 255, 256, 511}) EXPECT_EQ(*T5Map_GetData(d.p(), T5Map_GetBySymbol(d.p(), ("B" + std::to_string(i)).c_str())), 1) << i;
  pDB = nullptr;
  GravlinI0_VarLoc = nullptr;
}

TEST_F(Binding, InputsAndOutputsWaitForTheRunningVm) {
  iVmAlive = 0;
  SetReg16(ADDR_AI, 3);
  GravlinUpdateWordInputRegs();
  EXPECT_EQ(Var16("Word"), 0);
  iVmAlive = 1;
  GravlinUpdateWordInputRegs();
  EXPECT_EQ(Var16("Word"), 3);
}

TEST_F(Binding, ANewDatabaseRebuildsTheTables) {
  BuiltDB other{Assemble(kApp)};
  pDB = other.p();
  SetReg16(ADDR_AI, 11);
  GravlinUpdateWordInputRegs();
  EXPECT_EQ(T5Map_GetLongValue(other.p(), T5Map_GetBySymbol(other.p(), "Word")), 11);
  EXPECT_EQ(Var16("Word"), 0) << "the old database is not written";
  // A failed change frees the application while the VM state stays 1: nothing is synced.
  pDB = nullptr;
  SetReg16(ADDR_AI, 12);
  GravlinUpdateWordInputRegs();
  GravlinUpdateWordSRRegs();
  EXPECT_EQ(T5Map_GetLongValue(other.p(), T5Map_GetBySymbol(other.p(), "Word")), 11);
  EXPECT_EQ(Gravlin_BindCounts().wordInput, 0u);
}

TEST(BindingBits, PackAndUnpack) {
  const u8 packed[2] = {0b10100101, 0b1};
  u8 bytes[9] = {};
  Gravlin_Bit_To_Byte(packed, bytes, 9);
  EXPECT_EQ(std::vector<u8>(bytes, bytes + 9), (std::vector<u8>{1, 0, 1, 0, 0, 1, 0, 1, 1}));
  u8 back[2] = {0xFF, 0xFF};
  Gravlin_Byte_To_Bit(bytes, back, 9);
  EXPECT_EQ(back[0], packed[0]);
  EXPECT_EQ(back[1], 1) << "the destination byte is cleared when its first bit is written";
  // Only bit 0 of each source byte counts.
  const u8 wide[2] = {2, 3};
  Gravlin_Byte_To_Bit(wide, back, 2);
  EXPECT_EQ(back[0], 0b10);
}

TEST_F(Binding, RegisterFunctionsReachVariablesByLocation) {
  GravlinRuntime = 1;
  gravlin_variables_enumerateded = 1;
  const u32 iec = 0xC0000000u;
  u16 v = 0x1234;
  EXPECT_EQ(PlcReg_Set(iec | Loc(1, 1), &v, 16), 1);
  EXPECT_EQ(Var16("Word"), 0x1234);
  u8 bit = 1;
  EXPECT_EQ(PlcReg_Set(iec | Loc(1, 1) | 15u << 20, &bit, 1), 1);
  EXPECT_EQ(Var16("Word"), 0x9234);
  EXPECT_EQ(PlcReg_Get(&bit, iec | Loc(1, 1) | 2u << 20, 1), 1);
  EXPECT_EQ(bit, 1);
  EXPECT_EQ(PlcReg_Set(iec | Loc(4, 1), "toolong", 64), 1);
  EXPECT_STREQ(T5VMStr_GetText(d.p(), 1), "tool") << "cut at the capacity";
  char text[4] = {};
  EXPECT_EQ(PlcReg_Get(text, iec | Loc(4, 1), 32), 1);
  EXPECT_EQ(std::string(text, 4), "tool");
  EXPECT_EQ(PlcReg_Get(text, iec | Loc(4, 9), 32), 1) << "a missing string reads as nothing";
  EXPECT_EQ(PlcReg_Get(&v, iec | Loc(1, 999), 16), 0) << "an index beyond the segment";
  u8 far[64];
  EXPECT_EQ(PlcReg_Get(far, iec | Loc(1, 4), 8 * 64), 0) << "a read that would leave the database";
  gravlin_variables_enumerateded = 0;
  EXPECT_NE(PlcReg_Ptr(iec | Loc(1, 1), 16), var("Word")) << "without the flags it is no IEC variable";
}

TEST_F(Binding, EnumerationSetsTheFlag) {
  EXPECT_EQ(EnumGravlinVars(), 1u);
  EXPECT_EQ(gravlin_variables_enumerateded, 1);
  ClearGravlinFlags();
  EXPECT_EQ(gravlin_variables_enumerateded, 0);
  const char* cursor = "Wide.X";
  EXPECT_EQ(Varnel_T5VmSyb_GetMapItem(d.p(), &cursor), T5Map_GetBySymbol(d.p(), "Wide"));
  EXPECT_STREQ(cursor, ".X");
  pDB = nullptr;
  EXPECT_EQ(EnumGravlinVars(), 0u);
  EXPECT_EQ(gravlin_variables_enumerateded, 0);
}

}  // namespace

}  // namespace binding_test
