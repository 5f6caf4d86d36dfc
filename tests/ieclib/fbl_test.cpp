// Block linking: the block table, classes, instances, custom functions and the add-on library.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "iec/library/t5pfb.h"
#include "iec/library/t5vmstfb.h"
#include "iec/runtime/t5bdll.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmstr.h"
#include "ieclib_fixture.h"

// Checks how the block classes, instances and custom functions named in an image are bound to
// handlers, and what a hot relink keeps. WithBlocks appends the three lists to an assembled image,
// LibDB builds a database from it, and the tests fetch handlers with T5VMFbl_GetInstance and
// T5VMFbl_GetCustomFunc and partly call them directly. The Bdll tests first open an add-on library
// from a temporary working folder, since it must be open before a database that uses its blocks is
// built. The open library is state of the whole process, so the folder guard closes it after each
// test.
u32 PID(u32, u8*, u8*, u8*, const u16*);
u32 CTUDR(u32, u8*, u8*, u8*, const u16*);

namespace {

// Copies in the machine's byte order and works at any alignment; the bytes at `at` must already
// exist, since nothing grows here.
void Put16(std::vector<u8>& b, u32 at, u16 v) { std::memcpy(b.data() + at, &v, 2); }
void Put32(std::vector<u8>& b, u32 at, u32 v) { std::memcpy(b.data() + at, &v, 4); }
// Pads to a multiple of four, adds n zero bytes and returns their offset. Callers keep offsets,
// not pointers, because a later resize may move the buffer.
u32 Append(std::vector<u8>& b, u32 n) {
  while (b.size() % 4) b.push_back(0);
  const u32 at = static_cast<u32>(b.size());
  b.resize(b.size() + n, 0);
  return at;
}

// Instances refer to a class by num. A nonzero required makes an unknown name count as unresolved;
// with 0 it is passed over silently.
struct Cls {
  u16 num, required;
  const char* name;
};
// num is matched against Cls::num, not against the position in the class list. value is carried
// through to the last word of the instance's 20-byte table entry.
struct Inst {
  u16 builtIn, num;
  u32 value;
};

// The library test application with block classes, instances and custom functions added.
std::vector<u8> WithBlocks(const std::vector<Cls>& classes, const std::vector<Inst>& insts,
                           const std::vector<const char*>& customs) {
  std::vector<u8> b = Assemble(LibApp());
  // Class list: a 4-byte header with the count at +2, then 20 bytes per class, made of num,
  // required and a 16-byte name. Two classes take 44 bytes.
  u32 at = Append(b, 4 + 20 * static_cast<u32>(classes.size()));
  Put16(b, at + 2, static_cast<u16>(classes.size()));
  for (u32 i = 0; i < classes.size(); ++i) {
    Put16(b, at + 4 + 20 * i, classes[i].num);
    Put16(b, at + 6 + 20 * i, classes[i].required);
    // strncpy fills the rest of the 16 bytes with zeros, but a name of 16 characters would leave
    // no terminator.
    std::strncpy(reinterpret_cast<char*>(b.data() + at + 8 + 20 * i), classes[i].name, 16);
  }
  // The header words at 16, 28 and 12 hold the offsets of the class, instance and custom function
  // lists.
  Put32(b, 16, at);
  // Instance list: a 16-byte header with the count at +0, then 8 bytes per instance. One entry
  // more than counted is reserved and stays zero, so three instances take 48 bytes with the last 8
  // unused.
  at = Append(b, 16 + 8 * static_cast<u32>(insts.size() + 1));
  Put16(b, at, static_cast<u16>(insts.size()));
  for (u32 i = 0; i < insts.size(); ++i) {
    Put16(b, at + 16 + 8 * i, insts[i].builtIn);
    Put16(b, at + 18 + 8 * i, insts[i].num);
    Put32(b, at + 20 + 8 * i, insts[i].value);
  }
  Put32(b, 28, at);
  at = Append(b, 4 + 20 * static_cast<u32>(customs.size()));
  // The count goes into both halves of the header. Each 20-byte entry keeps its first word zero
  // and has its name at +4, hence the 8 in the offset below.
  Put16(b, at, static_cast<u16>(customs.size()));
  Put16(b, at + 2, static_cast<u16>(customs.size()));
  for (u32 i = 0; i < customs.size(); ++i) std::strncpy(reinterpret_cast<char*>(b.data() + at + 8 + 20 * i), customs[i], 16);
  Put32(b, 12, at);
  return b;
}

// Gives the place of instance k, counted from 1, relative to the start of the database, so that
// distances between instances can be checked.
u32 InstOffset(LibDB& db, u32 k) {
  u8 *cd, *id;
  EXPECT_NE(T5VMFbl_GetInstance(db.p(), k, &cd, &id), nullptr);
  return static_cast<u32>(id - db.p());
}

TEST(Pfb, Enumerates215InOrder) {
  std::vector<std::string> names;
  u32 id;
  for (u32 ok = T5Blocks_GetFirstID(&id); ok; ok = T5Blocks_GetNextID(&id)) names.push_back(T5Blocks_GetName(id));
  // Must stop the test on failure, since the fixed positions below index into names. Identifiers
  // run from 0 to 214 and equal these positions.
  ASSERT_EQ(names.size(), 215u);
  EXPECT_EQ(names[0], "TXBMANAGER");
  EXPECT_EQ(names[46], "HMINEWMENU");
  EXPECT_EQ(names[57], "PID");
  EXPECT_EQ(names[105], "MODBUSMAPEXTEND");
  EXPECT_EQ(names[144], "TOF100MS");
  EXPECT_EQ(names[199], "ABS");
  EXPECT_EQ(names[214], "R_CTD");
  EXPECT_EQ(T5Blocks_GetName(215), nullptr);
  EXPECT_EQ(T5Blocks_GetProc(215), nullptr);
  EXPECT_EQ(T5Blocks_GetName(1000), nullptr);
  EXPECT_EQ(T5Blocks_GetProc(57), PID);
  // With its terminator each name then fits the 16-byte name field of a class entry.
  for (const std::string& n : names) EXPECT_LE(n.size(), 15u);
  // Families still to come keep their instance sizes: COPY_CF, PID_IND, a timer, HMIMENU, CTU.
  struct {
    u32 id, size;
  } sizes[] = {{69, 294}, {78, 72}, {144, 8}, {50, 660}, {211, 2}, {0, 0}};
  for (const auto& c : sizes) {
    // Size and ACCEPTCT queries come without database or instance, so handlers must answer them
    // without touching their pointers.
    EXPECT_EQ(T5Blocks_GetProc(c.id)(T5FBCMD_SIZEOFINSTANCE, nullptr, nullptr, nullptr, nullptr), c.size) << c.id;
    EXPECT_EQ(T5Blocks_GetProc(c.id)(T5FBCMD_ACCEPTCT, nullptr, nullptr, nullptr, nullptr), 1u) << c.id;
  }

  T5FblContext ctx;
  std::strcpy(ctx.name, "MODBUSMAPEXTENDEDSLAVE");
  // Cuts the name to "MODBUSMAPEXTENDE", one character longer than an existing block. The search
  // must compare whole names; it returns 1 for not found and 0 for found.
  ctx.name[16] = 0;
  EXPECT_EQ(T5VMFbl_List(T5FBL_FINDPROC, &ctx, 0), 1u);
  T5FblContext ext;
  std::strcpy(ext.name, "MODBUSMAPEXTEND");
  EXPECT_EQ(T5VMFbl_List(T5FBL_FINDPROC, &ext, 0), 0u);
  EXPECT_EQ(ext.found, T5Blocks_GetProc(105));
  EXPECT_EQ(ext.found(T5FBCMD_SIZEOFINSTANCE, nullptr, nullptr, nullptr, nullptr), 42u);
}

TEST(Fbl, BuiltInsAndCounts) {
  EXPECT_EQ(T5stfb_BuiltIns().size(), 54u);
  EXPECT_STREQ(T5stfb_BuiltIns()[0].name, "R_TRIG");
  EXPECT_STREQ(T5stfb_BuiltIns()[53].name, "MBSLAVETCPEX");
  // Later families answer their identifiers and sizes already.
  T5FblContext ctx;
  ctx.id = 17;  // AVERAGE
  EXPECT_EQ(T5VMFbl_List(T5FBL_FINDSIZE, &ctx, 1), 0u);
  EXPECT_EQ(ctx.acc, 536u);
  T5CodeImage none{};
  // 269 in total, the count the Bdll tests expect when no library is open.
  EXPECT_EQ(T5VMFbl_GetNbClass(none), 54u + 215u);
}

TEST(Fbl, LinksClassesInstancesAndCustomFunctions) {
  LibDB db(WithBlocks({{9, 1, "TON"}, {100, 1, "PID"}, {101, 1, "CTUR"}, {102, 1, "NOSUCH"}, {103, 0, "OPTIONAL"}},
                      {{1, 9, 0}, {0, 100, 77}, {0, 101, 0}}, {"CTUDR", "MISSING"}));
  // Unresolved names do not fail the build; they show in the log and in state bit 0x4000, checked
  // below.
  ASSERT_EQ(db.result, 0u);
  u8 *cd, *id;
  EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 1, &cd, &id), T5stfb_TON);
  EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 2, &cd, &id), PID);
  EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 4, &cd, &id), nullptr);
  EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 0, &cd, &id), nullptr);
  // Instances follow each other by their rounded sizes: TON 12 -> 16, PID 16, CTUR 8.
  EXPECT_EQ(InstOffset(db, 2) - InstOffset(db, 1), 16u);
  EXPECT_EQ(InstOffset(db, 3) - InstOffset(db, 2), 16u);
  // Room for all three rounded sizes: 16 + 16 + 8 = 40.
  EXPECT_GE(T5VM_SectionSize(T5VM_Rec(db.p(), T5S_INSTDATA)), 40u);
  // Entries are 20 bytes and entry 0 is not used, so instance 2 starts at 40 and its value lies at
  // 56.
  EXPECT_EQ(T5_Get32(T5VM_Section(db.p(), T5S_INSTANCES) + 20 * 2 + 16), 77u);
  EXPECT_EQ(T5VMFbl_GetInstanceCount(db.p(), "TON"), 1u);
  EXPECT_EQ(T5VMFbl_GetInstanceCount(db.p(), "NOSUCH"), 0u);
  EXPECT_EQ(T5VMFbl_GetInstanceCount(db.p(), "R_TRIG"), 0u);
  // Only the required unknown class is reported; the missing custom function too.
  EXPECT_STREQ(T5VMLog_GetUnresolved(db.p(), 0), "NOSUCH");
  EXPECT_STREQ(T5VMLog_GetUnresolved(db.p(), 1), "MISSING");
  EXPECT_EQ(T5VMFbl_GetCustomFunc(db.p(), 1), CTUDR);
  // A listed but missing function gets a callable placeholder, while a number past the list gives
  // nullptr.
  EXPECT_EQ(T5VMFbl_GetCustomFunc(db.p(), 2), T5VMFCust_null);
  EXPECT_EQ(T5VMFbl_GetCustomFunc(db.p(), 3), nullptr);
  EXPECT_TRUE(T5VM_State(db.p()) & 0x4000);

  // The instance works through the table: TON with IN=B1, PT=T1, Q=B2, ET=T2.
  const u16 ops[] = {1, 1, 2, 2};
  db.B(1, 1);
  db.SetTick(100);
  T5VMFbl_GetInstance(db.p(), 1, &cd, &id)(T5FBCMD_EXECUTE, db.p(), cd, id, ops);
  EXPECT_EQ(db.B(2), 1);
}

TEST(Fbl, HotRelinkBindsHandlersAgainAndKeepsInstanceData) {
  LibDB db(WithBlocks({{9, 1, "TON"}}, {{0, 9, 0}}, {"PID"}));
  ASSERT_EQ(db.result, 0u);
  u8 *cd, *inst;
  const u16 ops[] = {1, 1, 2, 2};
  db.B(1, 1);
  // A preset far beyond the ticks used keeps the timer running, so its elapsed time stays visible
  // in the instance data.
  db.T(1, 10000);
  db.SetTick(100);
  T5VMFbl_GetInstance(db.p(), 1, &cd, &inst)(T5FBCMD_EXECUTE, db.p(), cd, inst, ops);
  db.SetTick(400);
  T5VMFbl_GetInstance(db.p(), 1, &cd, &inst)(T5FBCMD_EXECUTE, db.p(), cd, inst, ops);
  // The first word of the TON instance is the elapsed time: 400 - 100 = 300.
  EXPECT_EQ(T5_Get32(inst), 300u);
  // Handles of another process mean nothing here.
  T5_Set32(T5VM_Section(db.p(), T5S_INSTANCES) + 20 + 4, 0xDEAD);
  T5_Set32(T5VM_Section(db.p(), T5S_CUSTOM) + 24 + 16, 0xBEEF);
  // The relink must replace both overwritten handles by looking the names up again, yet leave the
  // elapsed 300 alone.
  ASSERT_EQ(T5VM_RelinkHot(db.code, db.p()), 0u);
  EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 1, &cd, &inst), T5stfb_TON);
  EXPECT_EQ(T5_Get32(inst), 300u);
  EXPECT_EQ(T5VMFbl_GetCustomFunc(db.p(), 1), PID);
}

TEST(Fbl, InstanceDataOutsideItsSectionIsRefused) {
  LibDB db(WithBlocks({{9, 1, "TON"}}, {{0, 9, 0}}, {}));
  ASSERT_EQ(db.result, 0u);
  u8* e = T5VM_Section(db.p(), T5S_INSTANCES) + 20;
  // The word at +12 of an entry is the offset of the instance data.
  const u32 good = T5_Get32(e + 12);
  u8 *cd, *inst;
  // Offsets before the section, one too near its end for a TON, and one that wraps: 0xFFFFFFF0
  // plus the rounded size 16 is 0 in 32 bits, so a plain test of the sum would let it pass.
  for (u32 bad : {0u, 8u, good + 12, 0xFFFFFFF0u}) {
    T5_Set32(e + 12, bad);
    EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 1, &cd, &inst), nullptr) << bad;
  }
  T5_Set32(e + 12, good);
  // The offset is checked at each lookup, so restoring it makes the instance usable again.
  EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 1, &cd, &inst), T5stfb_TON);
}

TEST(Fbl, ResolvedApplicationRuns) {
  LibDB db(WithBlocks({{9, 1, "TON"}}, {{1, 9, 0}}, {"PID"}));
  ASSERT_EQ(db.result, 0u);
  EXPECT_FALSE(T5VM_State(db.p()) & 0x4000);
  u16 c, a;
  u32 d;
  EXPECT_EQ(T5VMLog_Pop(db.p(), &c, &a, &d), 0u);
}

TEST(Fbl, UnknownInstanceClassGetsThePlaceholder) {
  LibDB db(WithBlocks({}, {{0, 55, 9}, {1, 9, 0}}, {}));
  ASSERT_EQ(db.result, 0u);
  u8 *cd, *id;
  // An instance of unknown class still gets a callable handler; nullptr is kept for instance
  // numbers out of range and bad data offsets.
  EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 1, &cd, &id), T5VMFbl_null);
  EXPECT_EQ(T5VMFbl_null(T5FBCMD_ACCEPTCT, nullptr, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(T5VMFbl_null(T5FBCMD_SIZEOFINSTANCE, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_TRUE(T5VM_State(db.p()) & 0x4000);
  // The placeholder takes no room: the next instance starts at the same place.
  const u32 first = InstOffset(db, 1);
  EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 2, &cd, &id), T5VMFbl_null);  // class 9 is not in the image's list
  EXPECT_EQ(T5_Get32(T5VM_Section(db.p(), T5S_INSTANCES) + 40 + 12), first);
}

TEST(Fbl, MissingCustomFunctionClearsItsResult) {
  LibDB db;
  struct {
    u16 type;
    u32 res;
  } cases[] = {{T5C_REAL, 3}, {T5C_BOOL, 3}, {T5C_LREAL, 3}, {T5C_INT, 3}, {T5C_TIME, 3}, {T5C_STRING, 1}};
  for (const auto& c : cases) {
    // Each candidate result starts nonzero, so a zero afterwards proves that the placeholder
    // cleared it.
    db.F(3, 1.5f);
    db.B(3, 1);
    db.LF(3, 2.5);
    db.W(3, 9);
    db.T(3, 9);
    T5VMStr_AscForceC(db.p(), 1, "text");
    // N = 2 operands (an input, then the result), then the result's type.
    const u16 ins[] = {2, 4, static_cast<u16>(c.res), c.type};
    // The handler gets the address of the first operand; the count 2 sits in the word before it,
    // and the result type follows the last operand.
    EXPECT_EQ(T5VMFCust_null(T5FBCMD_EXECUTE, db.p(), nullptr, nullptr, ins + 1), 0u);
    switch (c.type) {
      case T5C_REAL: EXPECT_EQ(db.F(3), 0.0f); break;
      case T5C_BOOL: EXPECT_EQ(db.B(3), 0); break;
      case T5C_LREAL: EXPECT_EQ(db.LF(3), 0.0); break;
      case T5C_INT: EXPECT_EQ(db.W(3), 0); break;
      case T5C_TIME: EXPECT_EQ(db.T(3), 0u); break;
      default: EXPECT_STREQ(T5VMStr_GetText(db.p(), 1), ""); break;
    }
  }
  EXPECT_EQ(T5VMFCust_null(T5FBCMD_ACCEPTCT, nullptr, nullptr, nullptr, nullptr), 1u);
}

// Runs the body with `lib` as "./libt5blocks.so" of the working folder.
struct InFolderWithLibrary {
  std::filesystem::path old, dir;
  explicit InFolderWithLibrary(const char* lib) {
    old = std::filesystem::current_path();
    char tmpl[] = "/tmp/t5blocksXXXXXX";
    // mkdtemp writes the final name into its argument, which is why tmpl is a writable array.
    dir = mkdtemp(tmpl);
    if (lib) std::filesystem::copy_file(lib, dir / "libt5blocks.so");
    std::filesystem::current_path(dir);
  }
  ~InFolderWithLibrary() {
    // Closing comes first, so that no library block stays linked for the next test. Handlers taken
    // from the library must not be called after this.
    T5Bdll_CloseDynaLinks();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
};

TEST(Bdll, AbsentLibraryIsNoError) {
  InFolderWithLibrary f(nullptr);
  T5Bdll_OpenDynaLinks();
  EXPECT_EQ(T5Bdll_StartEnumerate(), 0u);
  EXPECT_EQ(T5VMFbl_GetNbClass(T5CodeImage{}), 269u);
}

TEST(Bdll, LibraryWithoutValidityOrDeclaredInvalidIsClosed) {
  // Either library must count as absent: no message, nothing to enumerate, and the block count
  // stays at 269.
  for (const char* lib : {BLOCKLIB_NOVALID, BLOCKLIB_INVALID}) {
    InFolderWithLibrary f(lib);
    testing::internal::CaptureStdout();
    T5Bdll_OpenDynaLinks();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(T5Bdll_StartEnumerate(), 0u) << lib;
    EXPECT_EQ(T5VMFbl_GetNbClass(T5CodeImage{}), 269u);
  }
}

TEST(Bdll, LibraryBlocksLinkAfterBuiltInsAndPfb) {
  InFolderWithLibrary f(BLOCKLIB_OK);
  testing::internal::CaptureStdout();
  T5Bdll_OpenDynaLinks();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Load libt5blocks.so successful\n");
  ASSERT_EQ(T5Bdll_StartEnumerate(), 1u);
  u32 id;
  ASSERT_EQ(T5Bdll_GetFirstID(&id), 1u);
  EXPECT_EQ(id, 1u);
  EXPECT_STREQ(T5Bdll_GetName(1), "LIBCOUNT");
  EXPECT_EQ(T5Bdll_GetNextID(&id), 1u);
  EXPECT_EQ(T5Bdll_GetNextID(&id), 0u);
  // 269 + 2: the library's TON is counted even though the built-in hides it.
  EXPECT_EQ(T5VMFbl_GetNbClass(T5CodeImage{}), 271u);
  {
    LibDB db(WithBlocks({{9, 1, "TON"}, {200, 1, "LIBCOUNT"}}, {{0, 9, 0}, {0, 200, 0}}, {"LIBCOUNT"}));
    ASSERT_EQ(db.result, 0u);
    u8 *cd, *inst;
    // The built-in TON wins over the library's TON, in the link and in the sizing.
    EXPECT_EQ(T5VMFbl_GetInstance(db.p(), 1, &cd, &inst), T5stfb_TON);
    // The library's TON answers 64 as its size, so a distance of 16 shows that the built-in was
    // used for sizing.
    EXPECT_EQ(InstOffset(db, 2) - InstOffset(db, 1), 16u);
    const T5FbHandler lib = T5VMFbl_GetInstance(db.p(), 2, &cd, &inst);
    ASSERT_NE(lib, nullptr);
    // 900 is LIBCOUNT's own answer to this command, which proves that the call reaches the
    // library.
    EXPECT_EQ(lib(T5FBCMD_GETID, nullptr, nullptr, nullptr, nullptr), 900u);
    EXPECT_EQ(T5VMFbl_GetCustomFunc(db.p(), 1), lib);
    // The instance holds three counters: executions, keep-alives and shutdowns.
    const u32* counters = reinterpret_cast<const u32*>(inst);
    lib(T5FBCMD_EXECUTE, db.p(), cd, inst, nullptr);
    EXPECT_EQ(T5VM_FullIOExchange(db.p()), 0u);  // keep-alive for the instance that asked
    T5VMFbl_KeepAlive(db.p());
    EXPECT_EQ(counters[0], 1u);
    // One keep-alive came from the I/O exchange and one from the direct call.
    EXPECT_EQ(counters[1], 2u);
    // A hot relink keeps the keep-alive wish.
    ASSERT_EQ(T5VM_RelinkHot(db.code, db.p()), 0u);
    T5VMFbl_KeepAlive(db.p());
    EXPECT_EQ(counters[1], 3u);
    T5VMFbl_ShutDown(db.p());
    EXPECT_EQ(counters[2], 1u);
  }
}

}  // namespace
