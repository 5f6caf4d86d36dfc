// Text buffers through their blocks on a database with a handle heap.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/rootpath.h"
#include "iec/library/t5pfb.h"
#include "iec/library/t5xs.h"
#include "iec/runtime/t5vmstr.h"
#include "ieclib_fixture.h"

namespace {

T5FbHandler Pfb(const char* name) {
  for (u32 i = 0; PFB[i].name; ++i)
    if (std::strcmp(PFB[i].name, name) == 0) return PFB[i].proc;
  ADD_FAILURE() << name;
  return nullptr;
}

std::string HeapApp(u32 heap) {
  std::string t = LibApp();
  return "heap " + std::to_string(heap) + "\n" + t.replace(t.find("cap 40"), 6, "cap 3");  // S1 is a STRING(3)
}

struct Txb : ::testing::Test {
  LibDB db{Assemble(HeapApp(8192))};
  void SetUp() override { ASSERT_EQ(db.result, 0u); }
  void Run(const char* name, std::vector<u16> ops) { Pfb(name)(0, db.p(), nullptr, nullptr, ops.data()); }
  void Str(u32 i, const char* t) { T5VMStr_AscForceC(db.p(), i, t); }
  std::string Str(u32 i) { return T5VMStr_GetText(db.p(), i); }
  i32 Err() {
    Run("TXBLASTERROR", {39});
    return db.D(39);
  }
  // A new buffer's handle in D1.
  u32 New() {
    Run("TXBNEW", {1});
    return static_cast<u32>(db.D(1));
  }
};

TEST_F(Txb, LengthsAppendAndCount) {
  ASSERT_NE(New(), 0u);
  Run("TXBGETLENGTH", {1, 2});
  EXPECT_EQ(db.D(2), 0);
  Run("TXBAPPENDEOL", {1, 1});
  EXPECT_EQ(db.B(1), 1);
  Run("TXBGETLENGTH", {1, 2});
  EXPECT_EQ(db.D(2), 1);
  db.D(3, 42);
  Run("TXBAPPEND", {T5C_DINT, 1, 3, 1});
  db.F(4, 2.5f);
  Run("TXBAPPEND", {T5C_REAL, 1, 4, 1});
  Str(2, "xyz");
  Run("TXBAPPEND", {T5C_STRING, 1, 2, 1});
  Run("TXBGETSTRING", {1, 3});
  EXPECT_EQ(Str(3), "\n422.5xyz");
  Run("TXBMANAGER", {2, 5});
  EXPECT_EQ(db.B(2), 1);
  EXPECT_EQ(db.D(5), 1);
  Run("TXBFREE", {1, 1});
  EXPECT_EQ(db.B(1), 1);
  Run("TXBFREE", {1, 1});  // stale
  EXPECT_EQ(db.B(1), 0);
  EXPECT_EQ(Err(), 4);
  Run("TXBMANAGER", {2, 5});
  EXPECT_EQ(db.D(5), 0);
}

TEST_F(Txb, LinesAreCutAtTheRoomMinusTwo) {
  New();
  Str(2, "a\r\nb");
  Run("TXBSETSTRING", {1, 2, 1});
  // S3 has room for 40: 'a' with its carriage return, then 'b', then nothing.
  Run("TXBGETLINE", {1, 3, 2});
  EXPECT_EQ(Str(3), "a\r");
  EXPECT_EQ(db.B(2), 1);
  Run("TXBGETLINE", {1, 3, 2});
  EXPECT_EQ(Str(3), "b");
  Run("TXBGETLINE", {1, 3, 2});
  EXPECT_EQ(Str(3), "");
  EXPECT_EQ(db.B(2), 0);
  // S1 is a STRING(3): 'abc\n' gives 'ab' (error 5), then 'c'.
  Str(2, "abc\n");
  Run("TXBSETSTRING", {1, 2, 1});
  Run("TXBGETLINE", {1, 1, 2});
  EXPECT_EQ(Str(1), "ab");
  EXPECT_EQ(db.B(2), 1);
  EXPECT_EQ(Err(), 5);
  Run("TXBGETLINE", {1, 1, 2});
  EXPECT_EQ(Str(1), "c");
  EXPECT_EQ(Err(), 0);
  Run("TXBREWIND", {1, 2});
  Run("TXBGETLINE", {1, 1, 2});
  EXPECT_EQ(Str(1), "ab");
}

TEST_F(Txb, StaleAndForeignHandlesGiveError4) {
  const u32 h = New();
  Run("TXBFREE", {1, 1});
  for (i32 bad : {static_cast<i32>(h), 0, -1, 12345, 1}) {
    db.D(1, bad);
    Str(3, "keep");
    Run("TXBGETSTRING", {1, 3});
    EXPECT_EQ(Err(), 4) << bad;
    Run("TXBAPPENDEOL", {1, 2});
    EXPECT_EQ(db.B(2), 0);
    EXPECT_EQ(Err(), 4);
  }
}

TEST_F(Txb, CopyAppendAndArrays) {
  New();
  const i32 a = db.D(1);
  New();
  const i32 b = db.D(1);
  db.D(1, a);
  db.D(2, b);
  Str(2, "one");
  Run("TXBSETSTRING", {1, 2, 1});
  Run("TXBCOPY", {2, 1, 1});
  Run("TXBAPPENDTXB", {2, 1, 1});
  Run("TXBAPPENDTXB", {2, 2, 1});  // onto itself
  Run("TXBGETSTRING", {2, 3});
  EXPECT_EQ(Str(3), "oneoneoneone");
  // Bytes of B10..B13 in, and out into B20..B23 (3 characters and a NUL).
  for (u32 k = 0; k < 4; ++k) db.B(10 + k, static_cast<u8>('w' + k));
  Run("TXBSETDATA", {1, 10, 4, 1});
  Run("TXBGETSTRING", {1, 3});
  EXPECT_EQ(Str(3), "wxyz");
  db.B(24, 0x55);
  Run("TXBGETDATA", {1, 20, 4, 2});
  EXPECT_EQ(db.B(2), 1);
  EXPECT_EQ(db.B(20), 'w');
  EXPECT_EQ(db.B(22), 'y');
  EXPECT_EQ(db.B(23), 0);
  EXPECT_EQ(db.B(24), 0x55);
  Run("TXBUTF8TOANSI", {1, 2});
  EXPECT_EQ(db.B(2), 0);
  EXPECT_EQ(Err(), 10);
}

TEST_F(Txb, ExhaustedHeapGivesError9AndKeepsTheText) {
  LibDB small(Assemble(HeapApp(256)));
  ASSERT_EQ(small.result, 0u);
  const u32 h = T5XS_Alloc(small.p(), 32, nullptr);
  ASSERT_NE(h, 0u);
  ASSERT_EQ(T5XS_Append(small.p(), h, "keep"), 1u);
  const std::string big(400, 'x');
  EXPECT_EQ(T5XS_Append(small.p(), h, big.c_str()), 0u);
  EXPECT_EQ(T5XS_GetError(small.p()), 9u);
  char out[16];
  T5XS_Get(small.p(), h, out, sizeof out);
  EXPECT_STREQ(out, "keep");
  // Allocations until the heap is full: each fails whole, the count stays true.
  u32 made = 1;
  while (T5XS_Alloc(small.p(), 40, nullptr)) ++made;
  EXPECT_EQ(T5XS_GetError(small.p()), 9u);
  EXPECT_EQ(T5XS_Count(small.p()), made);
}

TEST_F(Txb, NoHeapAnswersNothing) {
  LibDB none;
  u16 ops[] = {1};
  Pfb("TXBNEW")(0, none.p(), nullptr, nullptr, ops);
  EXPECT_EQ(none.D(1), 0);
  EXPECT_EQ(T5XS_GetError(none.p()), 0u);
}

TEST_F(Txb, FilesRoundTrip) {
  char dir[] = "/tmp/txbXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char* old = std::getenv("CONTROLLER_ROOT");
  const std::string keep = old ? old : "";
  setenv("CONTROLLER_ROOT", dir, 1);
  Root_Reset();  // the root is read once: an earlier test may have read it already
  std::filesystem::create_directories(std::string(dir) + "/mnt/cfg");
  New();
  Str(2, "line1");
  Run("TXBSETSTRING", {1, 2, 1});
  Run("TXBAPPENDEOL", {1, 1});
  Str(4, "out.txt");
  Run("TXBWRITEFILE", {1, 4, 2});
  EXPECT_EQ(db.B(2), 1);
  std::ifstream in(std::string(dir) + "/mnt/cfg/out.txt");
  std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(back, "line1\n");
  Run("TXBREADFILE", {4, 5});
  ASSERT_NE(db.D(5), 0);
  Run("TXBGETSTRING", {5, 3});
  EXPECT_EQ(Str(3), "line1\n");
  Str(4, "missing.txt");
  Run("TXBREADFILE", {4, 5});
  EXPECT_EQ(db.D(5), 0);
  EXPECT_EQ(Err(), 6);
  std::filesystem::remove_all(dir);
  if (old) setenv("CONTROLLER_ROOT", keep.c_str(), 1);
  else unsetenv("CONTROLLER_ROOT");
  Root_Reset();
}

}  // namespace
