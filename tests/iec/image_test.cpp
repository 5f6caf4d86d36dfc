// Code image checks, database sizing, build, cycle and shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "iec/runtime/t5vm.h"
#include "iec_fixture.h"

namespace {

// Drives the runtime through an application's life: an assembled image is checked, a database is
// sized and built from it, cycles run on it, and a saved or moved copy is checked and linked
// again. Most cases start from a good image or database, copy it, change one field at a known
// offset and expect a particular result. Offsets are read from the image header or the section
// table at run time, so the cases follow the builder's layout. Sections are read as raw bytes,
// which ties these tests to the binary format.
u32 Word(const std::vector<u8>& b, u32 at) { return T5_Get32(b.data() + at); }
void SetWord(std::vector<u8>& b, u32 at, u32 v) { T5_Set32(b.data() + at, v); }

u32 Check(const std::vector<u8>& b, std::string* why) {
  return T5VMCode_CheckCode(T5CodeImage{b.data(), static_cast<u32>(b.size())}, why);
}

// The unchanged image has to pass with 0, otherwise the refusals in the next test would prove
// nothing about the single field each case alters.
TEST(CodeImage, BuilderImagePassesEveryCheck) {
  const auto img = Assemble(kSmallApp);
  std::string why;
  EXPECT_EQ(Check(img, &why), 0u) << why;
}

// Each hostile change is refused with its code and a trace naming the check.
TEST(CodeImage, HostileImagesAreRefusedNamingTheCheck) {
  const auto good = Assemble(kSmallApp);
  const u32 size = static_cast<u32>(good.size());
  struct Case {
    const char* what;
    std::function<void(std::vector<u8>&)> spoil;
    u32 code;
    const char* check;
  };
  // Most changes follow a header word to the record they alter: word 4 leads to the tag, word 20
  // to the task chain, word 36 to the initial-value record. The captured size is that of the good
  // image, so after a resize it is also the offset of the first appended byte.
  const Case cases[] = {
      {"format bits 0", [](auto& b) { SetWord(b, 0, 0x10); }, 2, "format bits"},
      {"tag", [](auto& b) { b[Word(b, 4)] = 'X'; }, 3, "identification tag"},
      {"version 1.1", [](auto& b) { b[Word(b, 4) + 18] = '1'; }, 4, "version"},
      {"truncated header", [](auto& b) { b.resize(40); }, 1, "image shorter than its header"},
      {"offset past end", [size](auto& b) { SetWord(b, 36, size + 100); }, 1, "header offset outside the image"},
      {"app name unterminated", [](auto& b) { std::memset(&b[Word(b, 8)], 'A', 16); }, 1, "application record"},
      {"init list without end",
       [size](auto& b) { b.resize(size + 8, 0xFF); SetWord(b, Word(b, 36) + 8, size); }, 1,
       "initial-value list without its end"},
      {"task chain loops out", [](auto& b) { T5_Set16(&b[Word(b, 20)], 0xFFF0); }, 1, "task chain outside the image"},
      {"program code outside", [size](auto& b) { SetWord(b, Word(b, 56), size); }, 1, "program code outside the image"},
      {"program list without end",
       [size](auto& b) { b.resize(size + 12, 0x01); SetWord(b, 56, size); }, 1,
       "program code outside the image"},
      {"map mark", [](auto& b) { T5_Set16(&b[Word(b, 64) + 14], 0x7FFF); }, 1, "variable map header mark"},
      {"map header size", [](auto& b) { T5_Set16(&b[Word(b, 64)], 0xFFFF); }, 1, "variable definitions without their end"},
      {"definition size", [](auto& b) { T5_Set16(&b[Word(b, 64) + 16], 0x7FFF); }, 1, "variable definition"},
      {"extension version huge", [](auto& b) { SetWord(b, Word(b, 40), 0xFFFFFFFF); }, 1, ""},
      {"retain descriptor outside", [size](auto& b) { SetWord(b, Word(b, 36) + 36, size - 4); }, 1,
       "retain descriptor outside the image"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy; otherwise an earlier change would be refused first and
    // hide the one under test.
    auto img = good;
    c.spoil(img);
    std::string why;
    const u32 r = Check(img, &why);
    EXPECT_EQ(r, c.code) << c.what;
    EXPECT_NE(why.find(c.check), std::string::npos) << c.what << ": " << why;
  }
}

// All tasks run the one program P, and their names carry their position, so the task at index 7
// must be T7.
std::string Tasks(int n) {
  std::string t = "app T\nprogram P\nend\n";
  for (int i = 0; i < n; ++i) t += "task T" + std::to_string(i) + " P\n";
  return t;
}

TEST(CodeImage, EightTasksBuildANinthIsRefused) {
  BuiltDB eight(Assemble(Tasks(8)));
  ASSERT_EQ(eight.result, 0u);
  EXPECT_EQ(T5VM_GetNbTask(eight.p()), 8u);
  EXPECT_STREQ(T5VM_GetTaskName(eight.p(), 7), "T7");
  EXPECT_EQ(T5VM_GetTaskName(eight.p(), 8), nullptr);
  // The builder refuses a ninth task, so chain one more record in by hand.
  auto img = Assemble(Tasks(8));
  // Each record begins with the 16-bit distance to the next one. Eight hops from the first record
  // reach the entry where the additional record is linked in.
  u32 rec = Word(img, 20);
  for (int i = 0; i < 8; ++i) rec += T5_Get16(&img[rec]);
  const u32 extra = static_cast<u32>(img.size());
  img.resize(img.size() + 16, 0);
  // The link is relative to the entry that holds it, hence extra - rec and not the plain offset;
  // it must fit 16 bits.
  T5_Set16(&img[rec], static_cast<u16>(extra - rec));
  T5_Set16(&img[extra], 16);
  T5_Set16(&img[extra + 2], 8);
  // Three bytes take the terminator along with the two characters of the name.
  std::memcpy(&img[extra + 4], "T8", 3);
  std::string why;
  EXPECT_EQ(Check(img, &why), 1u);
  EXPECT_EQ(why, "more than 8 tasks");
}

TEST(Database, SectionsRoundUpToEightBytes) {
  u8 sizing[T5DB_TABLE] = {};
  // Each section has a 16-byte entry. Section 0 gives its 3 bytes directly and rounds up to 8;
  // section 1 gives 3 x 3 = 9 and rounds up to 16, so the total is the table plus 24.
  T5_Set32(sizing + 16 * 0 + 4, 3);
  T5_Set16(sizing + 16 * 1 + 8, 3);
  T5_Set16(sizing + 16 * 1 + 14, 3);  // 9 bytes as element size x count
  EXPECT_EQ(T5VM_GetTotalDBSize(sizing), T5DB_TABLE + 8 + 16);
  u8 empty[T5DB_TABLE] = {};
  EXPECT_EQ(T5VM_GetTotalDBSize(empty), T5DB_TABLE);
}

TEST(Database, SizingErrorsOfTheDataClasses) {
  const auto good = Assemble(kSmallApp);
  // (sizing item of the highest index in use, error)
  const std::pair<u32, u32> cases[] = {{1, 9}, {7, 10}, {13, 11}, {19, 19}, {25, 13}, {31, 20}, {41, 34}};
  for (auto [item, error] : cases) {
    auto img = good;
    const u32 at = Word(img, 32) + 2 * item;
    // Sets the item to one more than the word before it, the smallest overrun: a preceding 3 makes
    // it 4. Each data class reports this with its own error number.
    T5_Set16(&img[at], static_cast<u16>(T5_Get16(&img[at - 2]) + 1));
    u8 sizing[T5DB_TABLE];
    EXPECT_EQ(T5VM_GetDBSize(T5CodeImage{img.data(), static_cast<u32>(img.size())}, sizing), error) << item;
  }
}

TEST(Database, BuildAppliesInitialValuesAndStatus) {
  BuiltDB d(Assemble(kSmallApp));
  ASSERT_EQ(d.result, 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(d.st()), "Small");
  EXPECT_EQ(T5VM_State(d.p()), 0x8400 | T5STATE_RUN);
  EXPECT_EQ(d.st()[222], ';');
  EXPECT_EQ(T5_Get32(T5VM_Section(d.p(), T5S_CONTEXT)), T5VM_SIGNATURE);
  // Index 1 lies one element into its section, so the offset equals the element width: 4 here, 8
  // for the 64-bit section and 2 for the 16-bit one.
  EXPECT_EQ(T5_Get32(T5VM_Section(d.p(), T5S_D32) + 4), 7u);  // Count (retained: index 1)
  float ratio;
  std::memcpy(&ratio, T5VM_Section(d.p(), T5S_D32) + 8, 4);
  EXPECT_EQ(ratio, 0.25f);
  EXPECT_EQ(T5VM_Section(d.p(), T5S_D8)[1], 1);
  // Only the low half of the 64-bit value is read. 0xFFFFFFFB is the low half of -5, and widening
  // from u32 does not extend the sign, so the expected value is positive.
  EXPECT_EQ(static_cast<i64>(T5_Get32(T5VM_Section(d.p(), T5S_D64) + 8)), 0xFFFFFFFBll);
  EXPECT_EQ(T5_Get16(T5VM_Section(d.p(), T5S_D16) + 2), 300);
  EXPECT_EQ(T5_Get32(T5VM_Section(d.p(), T5S_TIME) + 4), 250u);
  // The table holds a reference, not a pointer, and T5VM_Ref resolves it. The string block is a
  // capacity byte, a length byte, the text and a terminator, so capacity 5 takes 8 bytes.
  const u8* name = T5VM_Ref(d.p(), T5_Get32(T5VM_Section(d.p(), T5S_STRPTR) + 4));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name[0], 5);
  EXPECT_EQ(name[1], 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(name + 2), "abc");
  const u8* spare = T5VM_Ref(d.p(), T5_Get32(T5VM_Section(d.p(), T5S_STRPTR) + 8));
  EXPECT_EQ(spare - name, 5 + 3);  // capacity + 3 bytes each
}

TEST(Database, CycleCountsSecondsAcrossMidnight) {
  BuiltDB d(Assemble(kSmallApp));
  ASSERT_EQ(d.result, 0u);
  struct Step {
    u32 tick, seconds, rem;
  };
  // First cycle only stores its tick; 1,500 ms with 600 left over adds 2 s, keeps 100.
  const Step steps[] = {{1000, 0, 0}, {1600, 0, 600}, {3100, 2, 100}, {86399990, 86398, 990}, {5, 86399, 5}};
  // The steps build on each other, so their order matters. In the last one the tick wraps: 10 ms
  // to midnight plus 5 after it make 15, and with the 990 left over 1005, which adds one second
  // and keeps 5.
  for (const Step& s : steps) {
    EXPECT_EQ(T5VM_Cycle(d.p(), s.tick), 0u);
    EXPECT_EQ(T5_Get32(d.st() + T5ST_SECONDS), s.seconds) << s.tick;
    EXPECT_EQ(T5_Get32(d.st() + T5ST_MSREM), s.rem) << s.tick;
  }
  // The request is only a bit added to the state. The next cycle acts on it, replacing run with
  // stopped, and later cycles go on returning 1.
  T5VM_SetState(d.p(), T5VM_State(d.p()) | T5STATE_STOPREQ);
  EXPECT_EQ(T5VM_Cycle(d.p(), 10), 1u);
  EXPECT_EQ(T5VM_State(d.p()) & (T5STATE_STOPPED | T5STATE_RUN), T5STATE_STOPPED);
  EXPECT_EQ(T5VM_Cycle(d.p(), 20), 1u);
}

TEST(Database, RegisterCycleTime) {
  BuiltDB d(Assemble("app C\ncycle 10000\n"));
  ASSERT_EQ(d.result, 0u);
  EXPECT_EQ(T5VM_RegisterCycleTime(d.p(), 4000), 6000u);
  // After an overrun the wait ends on the next multiple of the cycle time: 23000 + 7000 = 30000.
  // The earlier call stayed within its cycle, so just one overrun is counted.
  EXPECT_EQ(T5VM_RegisterCycleTime(d.p(), 23000), 7000u);  // 10000 - (13000 mod 10000)
  EXPECT_EQ(T5_Get32(d.st() + T5ST_LONGEST), 23000u);
  EXPECT_EQ(T5_Get32(d.st() + T5ST_OVERRUNS), 1u);
  EXPECT_TRUE(T5VM_State(d.p()) & T5STATE_ERROR);
}

TEST(Database, MovedDatabaseWorksAfterRelinking) {
  BuiltDB d(Assemble(kSmallApp));
  ASSERT_EQ(d.result, 0u);
  T5VM_Cycle(d.p(), 500);
  std::vector<u8> moved(d.db.size() + 8, 0xEE);
  std::memcpy(moved.data() + 8, d.db.data(), d.db.size());
  u8* m = moved.data() + 8;
  // The links must be rebuilt for the new address before anything else uses the block. The tick
  // stored at 500 moved with it, so the cycle at 2500 counts 2 s.
  T5VM_BuildDBMainLinks(m);
  EXPECT_EQ(T5VM_CheckSavedDB(d.code, m, static_cast<u32>(d.db.size())), 0u);
  EXPECT_EQ(T5VM_Cycle(m, 2500), 0u);
  EXPECT_EQ(T5_Get32(T5VM_Status(m) + T5ST_SECONDS), 2u);
  EXPECT_STREQ(T5VM_GetTaskName(m, 0), "Main");
}

TEST(Database, SavedDatabaseChecks) {
  BuiltDB d(Assemble(kSmallApp));
  ASSERT_EQ(d.result, 0u);
  const u32 size = static_cast<u32>(d.db.size());
  struct Case {
    const char* what;
    std::function<void(std::vector<u8>&)> spoil;
    // The size handed to the check, separate from the copy's real length, so the short case leaves
    // the bytes whole and only claims 8 fewer.
    u32 size;
    const char* check;
  };
  const Case cases[] = {
      {"short", [](auto&) {}, size - 8, "saved database size"},
      {"section moved", [](auto& b) { T5_Set32(b.data() + 16 * 5, 0); }, size, "section table"},
      {"signature", [](auto& b) { T5_Set32(b.data() + T5_Get32(b.data() + 48), 0); }, size, "signature"},
      {"tasks", [](auto& b) { T5_Set16(b.data() + 16 * 28 + 12, 9); }, size, "task count"},
      {"in use", [](auto& b) { T5_Set16(b.data() + 16 * 8 + 12, 999); }, size, "counts"},
  };
  for (const Case& c : cases) {
    auto copy = d.db;
    c.spoil(copy);
    std::string why;
    EXPECT_EQ(T5VM_CheckSavedDB(d.code, copy.data(), c.size, &why), 1u) << c.what;
    EXPECT_NE(why.find(c.check), std::string::npos) << c.what << ": " << why;
  }
}

TEST(Database, TasksNamedBeginAndEndAreFound) {
  BuiltDB d(Assemble("app B\nprogram P\nend\ntask Main P\ntask @@B P\ntask @@E P\n"));
  ASSERT_EQ(d.result, 0u);
  u32 i = 0;
  EXPECT_EQ(T5VM_FindTask(d.p(), "@@E", &i), 0u);
  EXPECT_EQ(i, 2u);
  EXPECT_EQ(T5VM_FindTask(d.p(), "Main", &i), 1u);  // the main task is never found
  EXPECT_EQ(T5VM_FindTask(d.p(), nullptr, &i), 1u);
  // A failed search leaves index 0, which is also the main task's place, so a caller has to go by
  // the return code.
  EXPECT_EQ(i, 0u);
}

}  // namespace

namespace {

// Addresses in a saved block are laid out again from the image; values are kept.
TEST(Database, HotRelinkTrustsOnlyTheImage) {
  BuiltDB d(Assemble(kSmallApp));
  ASSERT_EQ(d.result, 0u);
  // The built database stays untouched and later supplies the expected string reference.
  auto saved = d.db;
  u8* s = saved.data();
  T5_Set32(T5VM_Section(s, T5S_STRPTR) + 4, static_cast<u32>(saved.size() - 1));  // string at the very end
  T5_Set32(T5VM_Section(s, T5S_TASKS), T5REF_CODE | static_cast<u32>(d.image.size() - 1));
  T5_Set32(T5VM_Section(s, T5S_RES), T5REF_NATIVE | 1);  // a stale native handle
  T5_Set16(T5VM_Section(s, T5S_RES) + 8, 1);
  T5_Set16(T5VM_Section(s, T5S_CONTEXT) + 52, 0xFFFF);  // retained 8-bit length
  T5_Set32(T5VM_Section(s, T5S_D32) + 4, 4242);
  // The saved-block check accepts these altered addresses and lengths; it is T5VM_RelinkHot that
  // has to replace them, so the block is not ready for use between the two calls.
  ASSERT_EQ(T5VM_CheckSavedDB(d.code, s, static_cast<u32>(saved.size())), 0u);
  ASSERT_EQ(T5VM_RelinkHot(d.code, s), 0u);
  EXPECT_STREQ(T5VM_GetTaskName(s, 0), "Main");
  // References are relative to their block, so the relinked copy must hold the same number as the
  // freshly built database although it lies elsewhere in memory.
  EXPECT_EQ(T5_Get32(T5VM_Section(s, T5S_STRPTR) + 4), T5_Get32(T5VM_Section(d.p(), T5S_STRPTR) + 4));
  EXPECT_STREQ(reinterpret_cast<const char*>(T5VM_Ref(s, T5_Get32(T5VM_Section(s, T5S_STRPTR) + 4)) + 2), "abc");
  EXPECT_EQ(T5_Get16(T5VM_Section(s, T5S_RES) + 8), 0);
  EXPECT_EQ(T5_Get16(T5VM_Section(s, T5S_CONTEXT) + 52), 0);  // Small retains no 8-bit range
  // 4242 is a variable's value and not an address, so relinking must keep it and not restore the
  // initial 7.
  EXPECT_EQ(T5_Get32(T5VM_Section(s, T5S_D32) + 4), 4242u);
  T5VM_ShutDown(s, nullptr);
}

}  // namespace
