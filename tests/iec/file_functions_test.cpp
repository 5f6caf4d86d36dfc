// File functions of the standard function table on files under the controller's
// volumes: handles checked against the resource table, results and their locks.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <memory>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "iec/library/t5vars.h"
#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vmlog.h"
#include "support/temp_root.h"
#include "tic_fixture.h"

// Calls the file functions directly, each with a list of variable indexes and literal values, then
// checks the variables they answer in and the files they leave under a temporary root. Every test
// builds a fresh VM from a small text application whose variables serve as operands and results.
// The first operand receives the result: an open leaves a handle in H, which reads, writes and
// seeks take until a close. Locks are bits set straight in the database, so a test clears them
// before it relies on that result again.
u32 _STFS_F_EXIST(u8*, const u16*, u32);
u32 _STFS_F_GETSIZE(u8*, const u16*, u32);
u32 _STFS_F_COPY(u8*, const u16*, u32);
u32 _STFS_F_DELETE(u8*, const u16*, u32);
u32 _STFS_F_RENAME(u8*, const u16*, u32);
u32 _STFS_F_SAVERETAIN(u8*, const u16*, u32);
u32 _STFS_F_LOADRETAIN(u8*, const u16*, u32);
u32 _STFS_F_ROPEN(u8*, const u16*, u32);
u32 _STFS_F_WOPEN(u8*, const u16*, u32);
u32 _STFS_F_AOPEN(u8*, const u16*, u32);
u32 _STFS_F_CLOSE(u8*, const u16*, u32);
u32 _STFS_F_ISREADY(u8*, const u16*, u32);
u32 _STFS_F_EOF(u8*, const u16*, u32);
u32 _STFS_F_SEEK(u8*, const u16*, u32);
u32 _STFS_FA_READ(u8*, const u16*, u32);
u32 _STFS_FA_WRITE(u8*, const u16*, u32);
u32 _STFS_FB_READ(u8*, const u16*, u32);
u32 _STFS_FB_WRITE(u8*, const u16*, u32);
u32 _STFS_FM_READ(u8*, const u16*, u32);
u32 _STFS_FM_WRITE(u8*, const u16*, u32);
u32 _STFS_FR_READ(u8*, const u16*, u32);
u32 _STFS_FR_WRITE(u8*, const u16*, u32);

namespace {

// The root is declared before the VM, so the VM is destroyed first, while its root still exists.
class FileFunctions : public ::testing::Test {
 protected:
  TempRoot root;
  std::unique_ptr<TicVm> vm;
  void SetUp() override {
    std::filesystem::create_directories(root.path("/mnt/cfg"));
    std::filesystem::create_directories(root.path("/mnt/USB0"));
    // A0 to A9 are declared in a row with one type because the block functions below take A0 and a
    // size of 10 as an array.
    std::string t = "app Files\nvar Keep DINT retain = 5\n";
    for (int i = 0; i < 10; ++i) t += "var A" + std::to_string(i) + " DINT\n";
    t += "var H DINT\nvar N DINT\nvar Pos DINT\nvar Cnt DINT\nvar R REAL\nvar Ok BOOL\n"
         "var Path STRING cap 40 = \"/mnt/USB0/data.txt\"\nvar Other STRING cap 40 = \"copy.txt\"\n"
         "var Outside STRING cap 40 = \"/etc/hostname\"\nvar Line STRING cap 8\nvar Text STRING cap 40 = \"hello\"\n"
         "program P\n  op 285 178 2 Ok Path\nend\n";
    vm = std::make_unique<TicVm>(t);
  }
  u16 I(const char* name) { return vm->Index(name); }
  // The operands go over as a bare pointer without their number, so a list must hold at least as
  // many entries as the function reads.
  u32 Call(u32 (*f)(u8*, const u16*, u32), std::vector<u16> ops) { return f(vm->db(), ops.data(), 0); }
  std::string Val(const char* name) { return vm->Val(name); }
  // The lock section has a byte for each variable index. The bit has to suit the variable's type:
  // T5LOCK_8 for a BOOL, T5LOCK_32 for a DINT, T5LOCK_STRING for a STRING. Unlock clears the whole
  // byte.
  void Lock(const char* name, u8 bit) { T5VM_Section(vm->db(), T5S_LOCK)[I(name)] |= bit; }
  void Unlock(const char* name) { T5VM_Section(vm->db(), T5S_LOCK)[I(name)] = 0; }
};

TEST_F(FileFunctions, LinesWrittenAndReadBackThroughHandles) {
  Call(_STFS_F_WOPEN, {I("H"), I("Path")});
  const std::string h = Val("H");
  ASSERT_NE(h, "0");
  // FM_WRITE ends the text with a line feed; FA_WRITE below adds the four bytes of N with nothing
  // after them.
  Call(_STFS_FM_WRITE, {I("Ok"), I("H"), I("Text")});
  EXPECT_EQ(Val("Ok"), "1");
  vm->SetInt("N", 0x64636261);  // "abcd" in memory order
  Call(_STFS_FA_WRITE, {I("Ok"), I("H"), I("N")});
  Call(_STFS_F_CLOSE, {I("Ok"), I("H")});
  EXPECT_EQ(Val("Ok"), "1");
  Call(_STFS_F_CLOSE, {I("Ok"), I("H")});
  EXPECT_EQ(Val("Ok"), "0") << "a second close: the handle is no file any more";
  EXPECT_EQ(root.read("/mnt/USB0/data.txt"), "hello\nabcd");

  Call(_STFS_F_ROPEN, {I("H"), I("Path")});
  // The line comes back without its line feed but consumes it, so the next read starts at byte 6,
  // on "abcd".
  Call(_STFS_FM_READ, {I("Line"), I("H")});
  EXPECT_EQ(Val("Line"), "hello");
  Call(_STFS_FA_READ, {I("N"), I("H")});
  EXPECT_EQ(Val("N"), std::to_string(0x64636261));
  // N still holds the value of the read before, so the 0 shows that a failed read clears its
  // result.
  Call(_STFS_FA_READ, {I("N"), I("H")});
  EXPECT_EQ(Val("N"), "0") << "a read past the end";
  Call(_STFS_F_EOF, {I("Ok"), I("H")});
  EXPECT_EQ(Val("Ok"), "1");
  // Back to the start: a locked result consumes the line but keeps its text.
  vm->SetInt("Pos", 0);
  Call(_STFS_F_SEEK, {I("Ok"), I("H"), I("Pos"), I("Cnt")});
  EXPECT_EQ(Val("Ok"), "1");
  Lock("Line", T5LOCK_STRING);
  // The force writes in spite of the lock. "old" matches neither line of the file, so a read that
  // got past the lock would show.
  T5VMStr_AscForceC(vm->db(), I("Line"), "old");
  Call(_STFS_FM_READ, {I("Line"), I("H")});
  EXPECT_EQ(Val("Line"), "old");
  Unlock("Line");
  Call(_STFS_FM_READ, {I("Line"), I("H")});
  EXPECT_EQ(Val("Line"), "abcd") << "the first line went to the locked read";
  Call(_STFS_F_CLOSE, {I("Ok"), I("H")});
  // Handles the table does not know are refused.
  vm->SetInt("H", 12345);
  for (auto f : {_STFS_F_ISREADY, _STFS_F_EOF, _STFS_F_CLOSE}) {
    // Ok starts at 1, so a 0 must have been written by the function and not left from before.
    vm->SetBool("Ok", 1);
    Call(f, {I("Ok"), I("H")});
    EXPECT_EQ(Val("Ok"), "0");
  }
}

TEST_F(FileFunctions, BinaryValuesAndArrayBlocks) {
  Call(_STFS_F_WOPEN, {I("H"), I("Path")});
  // SetInt stores raw bits, so the REAL is handed over as its 32-bit pattern.
  vm->SetInt("R", std::bit_cast<u32>(1.5f));
  // The third operand is the type code itself, not a variable index; it decides how the fourth is
  // taken.
  Call(_STFS_FB_WRITE, {I("Ok"), I("H"), T5C_REAL, I("R")});
  EXPECT_EQ(Val("Ok"), "1");
  Call(_STFS_FB_WRITE, {I("Ok"), I("H"), T5C_STRING, I("Text")});
  for (int i = 0; i < 10; ++i) vm->SetInt(("A" + std::to_string(i)).c_str(), 100 + i);
  vm->SetInt("Pos", 8);
  vm->SetInt("Cnt", 3);
  // 8 + 3 = 11 is past 10, so the whole block is refused. The file size checked below shows that
  // not even the two elements that fit were written.
  Call(_STFS_FR_WRITE, {I("N"), I("H"), T5C_DINT, I("A0"), 10, I("Pos"), I("Cnt")});
  EXPECT_EQ(Val("N"), "0") << "position 8 + 3 elements leave an array of 10";
  vm->SetInt("Pos", 1);
  Call(_STFS_FR_WRITE, {I("N"), I("H"), T5C_DINT, I("A0"), 10, I("Pos"), I("Cnt")});
  EXPECT_EQ(Val("N"), "3");
  Call(_STFS_F_CLOSE, {I("Ok"), I("H")});
  const std::string bytes = root.read("/mnt/USB0/data.txt");
  // REAL 4 bytes, text 5 without length or terminator, three DINTs 12. Byte 9 is therefore the low
  // byte of A1, which is 101.
  ASSERT_EQ(bytes.size(), 4u + 5u + 12u);
  EXPECT_EQ(bytes.substr(4, 5), "hello");
  EXPECT_EQ(static_cast<u8>(bytes[9]), 101);

  Call(_STFS_F_ROPEN, {I("H"), I("Path")});
  vm->SetInt("R", 0);
  Call(_STFS_FB_READ, {I("Ok"), I("H"), T5C_REAL, I("R")});
  EXPECT_EQ(Val("R"), "1.5");
  Call(_STFS_FB_READ, {I("Ok"), I("H"), T5C_STRING, I("Text")});
  EXPECT_EQ(Val("Ok"), "0") << "a STRING is never read as bytes";
  Lock("N", T5LOCK_32);
  Call(_STFS_FB_READ, {I("Ok"), I("H"), T5C_DINT, I("N")});
  EXPECT_EQ(Val("Ok"), "1") << "a locked variable answers TRUE without reading";
  Unlock("N");
  // The three DINTs after the REAL and the text, read into the front of the array.
  vm->SetInt("N", 9);
  vm->SetInt("Cnt", 0);
  // Offset 9 skips the REAL (4) and the text (5). N holds the offset here and takes the element
  // count in the read below.
  Call(_STFS_F_SEEK, {I("Ok"), I("H"), I("N"), I("Cnt")});
  vm->SetInt("Pos", 0);
  vm->SetInt("Cnt", 3);
  Call(_STFS_FR_READ, {I("N"), I("H"), T5C_DINT, I("A0"), 10, I("Pos"), I("Cnt")});
  EXPECT_EQ(Val("N"), "3");
  // A0 was 100 and A2 was 102 before the read, so both values can only come from the file.
  EXPECT_EQ(Val("A0"), "101");
  EXPECT_EQ(Val("A2"), "103");
  Call(_STFS_FR_READ, {I("N"), I("H"), T5C_STRING, I("A0"), 10, I("Pos"), I("Cnt")});
  EXPECT_EQ(Val("N"), "0") << "no STRING arrays";
  Call(_STFS_F_CLOSE, {I("Ok"), I("H")});
}

TEST_F(FileFunctions, PathsStayOnTheVolumesAndLockedResultsDoNothing) {
  std::ofstream(root.path("/mnt/USB0/data.txt")) << "12345";
  Call(_STFS_F_GETSIZE, {I("N"), I("Path")});
  EXPECT_EQ(Val("N"), "5");
  T5VMStr_AscForceC(vm->db(), I("Other"), "/mnt/USB0/copy.txt");
  Call(_STFS_F_COPY, {I("Ok"), I("Path"), I("Other")});
  EXPECT_EQ(root.read("/mnt/USB0/copy.txt"), "12345");
  Call(_STFS_F_EXIST, {I("Ok"), I("Outside")});
  EXPECT_EQ(Val("Ok"), "0") << "/etc is no controller volume";
  Call(_STFS_F_ROPEN, {I("H"), I("Outside")});
  EXPECT_EQ(Val("H"), "0");
  // The lock on the result stops the deletion itself, not just the answer. The same call after
  // Unlock removes the file, so nothing but the lock held it back.
  Lock("Ok", T5LOCK_8);
  Call(_STFS_F_DELETE, {I("Ok"), I("Other")});
  EXPECT_TRUE(std::filesystem::exists(root.path("/mnt/USB0/copy.txt"))) << "a locked result: nothing happens";
  Unlock("Ok");
  Call(_STFS_F_DELETE, {I("Ok"), I("Other")});
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/USB0/copy.txt")));
  // The program calls the table by number: F_EXIST of Path.
  vm->SetBool("Ok", 0);
  vm->Cycle();
  EXPECT_EQ(Val("Ok"), "1");
}

// The application's file functions create, replace, rename or delete no file the
// controller or the runtime keeps, however its name is spelt; they read it.
TEST_F(FileFunctions, KeptFilesAreNeitherWrittenNorMovedNorDeleted) {
  std::ofstream(root.path("/mnt/cfg/config.pgm")) << "program";
  std::ofstream(root.path("/mnt/cfg/t5.cod")) << "code";
  std::ofstream(root.path("/mnt/USB0/data.txt")) << "12345";
  // Bare names resolve to /mnt/cfg, and doubled slashes or "/./" must not hide a kept name. The
  // last three are not created here: a name is refused even when no such file exists.
  for (const char* kept : {"config.pgm", "/mnt/cfg//t5.cod", "/mnt/cfg/./config.pgm", "t5.hot", "bbram.dta",
                           "/mnt/firm/firmware"}) {
    T5VMStr_AscForceC(vm->db(), I("Other"), kept);
    for (auto open : {_STFS_F_WOPEN, _STFS_F_AOPEN}) {
      Call(open, {I("H"), I("Other")});
      EXPECT_EQ(Val("H"), "0") << kept;
    }
    // The kept name stands as target of a copy and a rename, as source of a rename, and as the
    // file to delete or save into. The first entry spells out std::tuple so that the list's type
    // can be deduced from it.
    for (auto [f, from, to] : {std::tuple{&_STFS_F_COPY, "Path", "Other"}, {&_STFS_F_RENAME, "Path", "Other"},
                               {&_STFS_F_RENAME, "Other", "Path"}, {&_STFS_F_DELETE, "Other", "Other"},
                               {&_STFS_F_SAVERETAIN, "Other", "Other"}}) {
      vm->SetBool("Ok", 1);
      Call(f, {I("Ok"), I(from), I(to)});
      EXPECT_EQ(Val("Ok"), "0") << kept << " " << from << " -> " << to;
    }
  }
  EXPECT_EQ(root.read("/mnt/cfg/config.pgm"), "program");
  EXPECT_EQ(root.read("/mnt/cfg/t5.cod"), "code");
  EXPECT_EQ(root.read("/mnt/USB0/data.txt"), "12345");
  EXPECT_FALSE(std::filesystem::exists(root.path("/mnt/cfg/t5.hot")));
  // Reading stays allowed: 7 is the length of "program".
  T5VMStr_AscForceC(vm->db(), I("Other"), "config.pgm");
  Call(_STFS_F_GETSIZE, {I("N"), I("Other")});
  EXPECT_EQ(Val("N"), "7");
}

TEST_F(FileFunctions, AFullResourceTableOpensNothing) {
  std::vector<u8*> taken;
  // The two writes mark the entry as used. The loop relies on them to be given another entry each
  // time and a null in the end.
  while (u8* e = T5VMRsc_GetFreeItem(vm->db())) {
    T5_Set16(e + 8, 1);
    T5_Set16(e + 10, T5RSC_ARRAY);
    taken.push_back(e);
  }
  EXPECT_EQ(taken.size(), 128u);
  // The file exists, so the failed open can only be due to the full table.
  std::ofstream(root.path("/mnt/USB0/data.txt")) << "x";
  Call(_STFS_F_ROPEN, {I("H"), I("Path")});
  EXPECT_EQ(Val("H"), "0");
  // The entries claim to be arrays but were never set up as such, so they are cleared before the
  // VM goes. Twelve bytes cover both marks.
  for (u8* e : taken) std::memset(e, 0, 12);
}

TEST_F(FileFunctions, RetainedValuesSavedToAndLoadedFromAFile) {
  T5VMStr_AscForceC(vm->db(), I("Other"), "keep.ret");
  vm->SetInt("Keep", 77);
  Call(_STFS_F_SAVERETAIN, {I("Ok"), I("Other")});
  EXPECT_EQ(Val("Ok"), "1");
  EXPECT_TRUE(std::filesystem::exists(root.path("/mnt/cfg/keep.ret")));
  // 1 differs from the saved 77 and from the initial 5, so the 77 below must come from the file.
  vm->SetInt("Keep", 1);
  Call(_STFS_F_LOADRETAIN, {I("Ok"), I("Other")});
  EXPECT_EQ(Val("Ok"), "1");
  EXPECT_EQ(Val("Keep"), "77");
  Call(_STFS_F_SAVERETAIN, {I("Ok"), I("Outside")});
  EXPECT_EQ(Val("Ok"), "0");
}

}  // namespace
