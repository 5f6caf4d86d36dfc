// Buffer, move, run-control, message, status and variable-map standard functions.
#include <climits>
#include <ctime>

#include "iec/library/t5vmstf.h"
#include "iec/runtime/t5rtclk.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmstr.h"
#include "ieclib_fixture.h"

std::string T5Lib_FormatTrace(const char* format, const i32 args[4]);

namespace {

enum : u16 {
  ARCREATE = 60, ARREAD = 61, ARWRITE = 62, PRINTF = 80, LOGMESSAGE = 94, MOVEBLOCK = 95, SERIALIZEOUT = 104,
  SERIALIZEIN = 105, GETSYSINFO = 113, MBSHIFT = 134, CYCLESTOP = 136, GETVARBYNAME = 143, GETVARBYADDR = 144,
  GETVARSYMBOL = 145, ENABLEEVENTS = 156, SERGETSTRING = 159, SERPUTSTRING = 160, SETCSVOPT = 198,
  VSISTAMPGMT = 13, VSIGETBIT = 187, VSISETBIT = 188, VSIGETDATE = 189, VSISETDATE = 190, VSIGETTIME = 191,
  VSISETTIME = 192, VSISTAMP = 193,
};

struct StfSys : ::testing::Test {
  LibDB db;
  u32 Call(u16 fn, std::vector<u16> ops) {
    std::vector<u16> ins{fn, static_cast<u16>(ops.size())};
    ins.insert(ins.end(), ops.begin(), ops.end());
    return T5VMStf_Execute(db.p(), ins.data());
  }
  std::vector<u8> Bytes(u32 first, u32 n) {
    std::vector<u8> v;
    for (u32 k = 0; k < n; ++k) v.push_back(db.B(first + k));
    return v;
  }
  void Str(u32 i, const char* t) { T5VMStr_AscForceC(db.p(), i, t); }
};

// Buffer B1..B10 (size 10); value D2, position D3, order B20, result D1.
TEST_F(StfSys, SerializeBothByteOrders) {
  db.D(2, 0x01020304);
  db.D(3, 0);
  db.B(20, 1);
  ASSERT_EQ(Call(SERIALIZEOUT, {1, T5C_DINT, 1, 10, 2, 3, 20}), 1u);
  EXPECT_EQ(db.D(1), 4);
  EXPECT_EQ(Bytes(1, 4), (std::vector<u8>{1, 2, 3, 4}));
  db.B(20, 0);
  Call(SERIALIZEOUT, {1, T5C_DINT, 1, 10, 2, 3, 20});
  EXPECT_EQ(Bytes(1, 4), (std::vector<u8>{4, 3, 2, 1}));
  // Back in with the reversed order: 0x04030201.
  db.B(20, 1);
  Call(SERIALIZEIN, {1, T5C_DINT, 1, 10, 4, 3, 20});
  EXPECT_EQ(db.D(4), 0x04030201);
  EXPECT_EQ(db.D(1), 4);
  // An INT at 9 of 10 bytes, negative and huge positions, STRING: 0 and nothing moves.
  db.W(1, 0x7777);
  for (i32 pos : {9, -1, INT_MAX, INT_MIN}) {
    db.D(3, pos);
    Call(SERIALIZEIN, {1, T5C_INT, 1, 10, 1, 3, 20});
    EXPECT_EQ(db.D(1), 0) << pos;
    EXPECT_EQ(db.W(1), 0x7777);
    Call(SERIALIZEOUT, {1, T5C_DINT, 1, 10, 2, 3, 20});
    EXPECT_EQ(db.D(1), 0) << pos;
  }
  db.D(3, 0);
  Call(SERIALIZEOUT, {1, T5C_STRING, 1, 10, 1, 3, 20});
  EXPECT_EQ(db.D(1), 0);
  // A declared size past the table is no buffer at all.
  Call(SERIALIZEOUT, {1, T5C_DINT, 35, 10, 2, 3, 20});
  EXPECT_EQ(db.D(1), 0);
  // A locked result: nothing at all.
  db.B(1, 0);
  db.Lock(1, T5LOCK_32);
  db.D(1, 55);
  Call(SERIALIZEOUT, {1, T5C_DINT, 1, 10, 2, 3, 20});
  EXPECT_EQ(db.D(1), 55);
  EXPECT_EQ(db.B(1), 0);
}

// Buffer B1..B8; string S1; position D2, fixed D3, NUL B20, prefixed B21.
TEST_F(StfSys, PutAndGetStrings) {
  Str(1, "AB");
  db.D(2, 2);
  db.D(3, 4);
  for (u32 k = 1; k <= 8; ++k) db.B(k, 0xEE);
  Call(SERPUTSTRING, {1, 1, 8, 1, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 6);
  EXPECT_EQ(Bytes(3, 4), (std::vector<u8>{0x41, 0x42, 0, 0}));
  EXPECT_EQ(db.B(7), 0xEE);
  Call(SERGETSTRING, {1, 1, 8, 2, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 6);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "AB");
  db.D(3, 0);
  db.B(20, 1);
  db.D(2, 5);
  Call(SERPUTSTRING, {1, 1, 8, 1, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 8);
  db.D(2, 6);  // 'AB' + NUL needs 3 bytes from 6 of 8
  Call(SERPUTSTRING, {1, 1, 8, 1, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 0);
  db.B(20, 0);
  db.B(21, 1);
  db.D(2, 0);
  Call(SERPUTSTRING, {1, 1, 8, 1, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 3);
  EXPECT_EQ(Bytes(1, 3), (std::vector<u8>{2, 0x41, 0x42}));
  Str(2, "");
  Call(SERGETSTRING, {1, 1, 8, 2, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 3);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "AB");
  db.B(1, 200);  // a length prefix past the buffer
  Call(SERGETSTRING, {1, 1, 8, 2, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 0);
  // NUL-terminated read without a NUL stops at the buffer's end.
  for (u32 k = 1; k <= 8; ++k) db.B(k, 'x');
  db.B(21, 0);
  db.B(20, 1);
  db.D(2, 5);
  Call(SERGETSTRING, {1, 1, 8, 2, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 9);
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "xxx");
  db.D(3, -2);  // a negative fixed length is no form at all
  Call(SERGETSTRING, {1, 1, 8, 2, 2, 3, 20, 21});
  EXPECT_EQ(db.D(1), 0);
}

TEST_F(StfSys, MoveBlockOverlapsAndBounds) {
  for (int k = 1; k <= 5; ++k) db.D(k, k * 10);
  db.D(20, 0);  // source position
  db.D(21, 1);  // destination position
  db.D(22, 3);  // count
  ASSERT_EQ(Call(MOVEBLOCK, {1, T5C_DINT, 1, 5, 1, 5, 20, 21, 22}), 1u);
  EXPECT_EQ(db.B(1), 1);
  const i32 want[] = {10, 10, 20, 30, 50};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(db.D(1 + k), want[k]) << k;
  for (auto [sp, dp, n] : {std::tuple{0, 3, 3}, {-1, 0, 1}, {0, 0, 0}, {INT_MAX, 0, 1}, {0, 0, INT_MIN}}) {
    db.D(20, sp);
    db.D(21, dp);
    db.D(22, n);
    Call(MOVEBLOCK, {1, T5C_DINT, 1, 5, 1, 5, 20, 21, 22});
    EXPECT_EQ(db.B(1), 0) << sp << " " << dp << " " << n;
  }
  db.D(20, 0);
  db.D(21, 0);
  db.D(22, 1);
  Call(MOVEBLOCK, {1, T5C_STRING, 1, 5, 1, 5, 20, 21, 22});
  EXPECT_EQ(db.B(1), 0);
}

TEST_F(StfSys, BitShiftOverBytes) {
  struct { bool right, rotate, carry; u8 out0, out1; } cases[] = {
      {false, false, false, 0x00, 0x02}, {false, true, false, 0x00, 0x03}, {false, false, true, 0x00, 0x03},
      {true, false, false, 0x40, 0x00}, {true, true, false, 0xC0, 0x00},
  };
  for (auto& c : cases) {
    db.B(2, 0x80);
    db.B(3, 0x01);
    db.D(1, 1);  // position of byte 1 in B1..B4
    db.D(2, 2);  // byte count
    db.D(3, 1);  // shifts
    db.B(20, c.right);
    db.B(21, c.rotate);
    db.B(22, c.carry);
    Call(MBSHIFT, {10, T5C_USINT, 1, 4, 1, 2, 3, 20, 21, 22});
    EXPECT_EQ(db.B(10), 1);
    EXPECT_EQ(db.B(2), c.out0) << c.right << c.rotate << c.carry;
    EXPECT_EQ(db.B(3), c.out1) << c.right << c.rotate << c.carry;
  }
  for (auto [pos, count, shifts] : {std::tuple{3, 2, 1}, {0, 0, 1}, {0, 1, 256}, {-1, 1, 1}, {0, 5, 1}}) {
    db.D(1, pos);
    db.D(2, count);
    db.D(3, shifts);
    Call(MBSHIFT, {10, T5C_USINT, 1, 4, 1, 2, 3, 20, 21, 22});
    EXPECT_EQ(db.B(10), 0) << pos << " " << count << " " << shifts;
  }
  Call(MBSHIFT, {10, T5C_REAL, 1, 4, 1, 2, 3, 20, 21, 22});
  EXPECT_EQ(db.B(10), 0);
}

TEST_F(StfSys, DynamicArrays) {
  LibDB heapDb(Assemble("heap 4096\n" + LibApp()));
  ASSERT_EQ(heapDb.result, 0u);
  std::swap(db.db, heapDb.db);
  db.D(2, 7);   // id
  db.D(3, 4);   // count
  Call(ARCREATE, {1, 2, 3});
  EXPECT_EQ(db.D(1), 1);
  Call(ARCREATE, {1, 2, 3});
  EXPECT_EQ(db.D(1), 2);  // exists
  db.D(4, 3);
  db.D(5, -9);
  Call(ARWRITE, {1, 2, 4, 5});
  EXPECT_EQ(db.D(1), 1);
  Call(ARREAD, {1, 2, 4});
  EXPECT_EQ(db.D(1), -9);
  db.D(4, 4);  // past the end
  Call(ARREAD, {1, 2, 4});
  EXPECT_EQ(db.D(1), 0);
  db.D(2, 8);
  Call(ARWRITE, {1, 2, 4, 5});
  EXPECT_EQ(db.D(1), 2);
  std::swap(db.db, heapDb.db);
}

TEST_F(StfSys, RunControlMessagesAndOptions) {
  const u16 s0 = T5VM_State(db.p());
  T5VM_SetState(db.p(), static_cast<u16>(s0 | 0x0009));
  db.B(2, 1);
  Call(CYCLESTOP, {1, 2});
  EXPECT_EQ(T5VM_State(db.p()) & 0x0009, 0);
  EXPECT_EQ(db.B(1), 1);
  db.B(2, 0);
  Call(ENABLEEVENTS, {1, 2});
  EXPECT_TRUE(T5VM_State(db.p()) & 0x0200);
  EXPECT_EQ(db.B(1), 0);
  db.B(2, 1);
  Call(ENABLEEVENTS, {1, 2});
  EXPECT_FALSE(T5VM_State(db.p()) & 0x0200);
  db.D(2, 0x12345);
  db.D(3, 0x10007);
  db.D(4, 99);
  Call(LOGMESSAGE, {1, 2, 3, 4});
  u16 c = 0, a = 0;
  u32 d = 0;
  ASSERT_TRUE(T5VMLog_Pop(db.p(), &c, &a, &d));
  EXPECT_EQ(c, 0x2345);
  EXPECT_EQ(a, 7);
  EXPECT_EQ(d, 99u);
  Str(1, ",");
  Str(2, ",");
  Call(SETCSVOPT, {1, 1, 2});
  EXPECT_EQ(db.B(1), 1);
  EXPECT_EQ(db.st()[222], ',');
  Str(2, "");
  Call(SETCSVOPT, {1, 1, 2});
  EXPECT_EQ(db.B(1), 0);
  EXPECT_EQ(db.st()[223], ',');
}

TEST_F(StfSys, SystemInformation) {
  T5_Set32(db.st() + T5ST_LAST, 2500);
  T5_Set32(db.st() + T5ST_SECONDS, 77);
  struct { i32 item, want; } cases[] = {{2, 2500}, {3, 2}, {16, 77}, {13, 0}, {21, 0}, {-1, 0}, {1000, 0}};
  for (auto& k : cases) {
    db.D(2, k.item);
    Call(GETSYSINFO, {1, 2});
    EXPECT_EQ(db.D(1), k.want) << k.item;
  }
  db.D(2, 15);
  Call(GETSYSINFO, {1, 2});
  EXPECT_EQ(static_cast<u32>(db.D(1)), db.db.size());
  db.D(2, 19);
  Call(GETSYSINFO, {1, 2});
  EXPECT_EQ(db.D(1), 20) << "set by the build";
}

TEST_F(StfSys, SystemInformationCountsStoppingBreakpoints) {
  auto stopping = [&] {
    db.D(2, 20);
    Call(GETSYSINFO, {1, 2});
    return db.D(1);
  };
  EXPECT_EQ(stopping(), 0);
  T5VMPrg_SetBreakpoint(db.p(), 1, 10, T5BRK_PERMANENT);
  T5VMPrg_SetBreakpoint(db.p(), 1, 20, T5BRK_ONESHOT);
  T5VMPrg_SetBreakpoint(db.p(), 1, 30, T5BRK_TRACE);  // logs only: not counted
  EXPECT_EQ(stopping(), 2);
  T5VMPrg_SetBreakpoint(db.p(), 1, 10, T5BRK_FREE);
  EXPECT_EQ(stopping(), 1);
  T5VMPrg_SetBreakpoint(db.p(), 0, 0, T5BRK_FREE);  // all removed
  EXPECT_EQ(stopping(), 0);
}

TEST_F(StfSys, VariableMapReferences) {
  Str(1, "D7");
  Call(GETVARBYNAME, {1, 1});
  const i32 ref = db.D(1);
  EXPECT_NE(ref, 0);
  db.D(2, ref);
  Call(GETVARSYMBOL, {2, 2});
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "D7");
  Call(GETVARBYADDR, {3, T5C_DINT, 7});
  EXPECT_EQ(db.D(3), ref);
  for (i32 bad : {0, 1, 640, ref + 1, ref + 4, ref + 12, ref - 4, -1, 0x7FFFFFFF}) {
    db.D(2, bad);
    Str(2, "x");
    Call(GETVARSYMBOL, {2, 2});
    EXPECT_STREQ(T5VMStr_GetText(db.p(), 2), "") << bad;
  }
  Str(1, "NOSUCH");
  Call(GETVARBYNAME, {1, 1});
  EXPECT_EQ(db.D(1), 0);
}

TEST(TraceFormat, IntegerConversionsOnlyOthersAsText) {
  const i32 a[4] = {42, -7, 255, 65};
  struct { const char* fmt, *out; } cases[] = {
      {"v=%d", "v=42"}, {"%d %i %x %c", "42 -7 ff A"}, {"%05d|%-4d|", "00042|-7  |"},
      {"%s and %d", "%s and 42"}, {"%f %n %p", "%f %n %p"}, {"100%%", "100%"}, {"%d%d%d%d%d", "42-725565%d"},
      {"%*d", "%*d"}, {"%99999d", "%99999d"}, {"%ld", "42"}, {"end%", "end%"},
  };
  for (auto& c : cases) EXPECT_EQ(T5Lib_FormatTrace(c.fmt, a), c.out) << c.fmt;
}

TEST_F(StfSys, PrintfAnswersFalseAndIsSilentWhenLocked) {
  Str(1, "%s%s%s %d");
  db.B(1, 1);
  Call(PRINTF, {1, 1, 2, 3, 4, 5});
  EXPECT_EQ(db.B(1), 0);
}

}  // namespace

namespace {

// A locked result: the effect functions still act, the result-first ones do nothing.
TEST_F(StfSys, LockedResultsKeepTheirValue) {
  db.Lock(1, T5LOCK_8);
  db.Lock(1, T5LOCK_32);
  db.B(1, 0x55);
  db.D(1, 0x55);
  T5VM_SetState(db.p(), static_cast<u16>(T5VM_State(db.p()) | 0x0001));
  db.B(2, 1);
  Call(CYCLESTOP, {1, 2});
  EXPECT_EQ(T5VM_State(db.p()) & 0x0001, 0);  // effect
  db.D(3, 9);
  Call(LOGMESSAGE, {1, 3, 3, 3});
  u16 c = 0, a = 0;
  u32 d = 0;
  EXPECT_TRUE(T5VMLog_Pop(db.p(), &c, &a, &d));  // effect
  EXPECT_EQ(c, 9);
  db.B(2, 0);
  Call(ENABLEEVENTS, {1, 2});
  EXPECT_TRUE(T5VM_State(db.p()) & 0x0200);  // effect
  Str(1, ";");
  Str(2, ",");
  Call(SETCSVOPT, {1, 1, 2});
  EXPECT_EQ(db.st()[222], ';');  // nothing
  db.D(2, 16);
  Call(GETSYSINFO, {1, 2});
  for (u32 k = 1; k <= 4; ++k) db.B(10 + k, static_cast<u8>(k));
  db.D(20, 0);
  db.D(21, 1);
  db.D(22, 2);
  Call(MOVEBLOCK, {1, T5C_USINT, 11, 4, 11, 4, 20, 21, 22});
  EXPECT_EQ(db.B(12), 2);  // nothing moved
  EXPECT_EQ(db.B(1), 0x55);
  EXPECT_EQ(db.D(1), 0x55);
}

}  // namespace

namespace {

// The library's database with status information in its variable map (the image's
// option 0x200: map items of 40 bytes).
std::vector<u8> WithStatusInfo() {
  std::vector<u8> img = Assemble(LibApp());
  const u32 vm = static_cast<u32>(img[64] | img[65] << 8 | img[66] << 16 | img[67] << 24);
  img[vm + 7] = static_cast<u8>(img[vm + 7] | 0x02);
  return img;
}

struct StfVsi : ::testing::Test {
  LibDB db{WithStatusInfo()};
  u32 Call(u16 fn, std::vector<u16> ops) {
    std::vector<u16> ins{fn, static_cast<u16>(ops.size())};
    ins.insert(ins.end(), ops.begin(), ops.end());
    return T5VMStf_Execute(db.p(), ins.data());
  }
};

// The controller's clock as the test sets it: 2025-03-01 10:07:18.250 UTC, whatever the host's says.
constexpr time_t kClockSeconds = 1740823638;
constexpr u32 kClockMs = 250;

// The date the VSI stamp gives (year << 16 | month << 8 | day) and the ms of the day at that clock.
std::pair<i32, i32> ClockStamp(bool gmt) {
  tm t{};
  if (gmt) gmtime_r(&kClockSeconds, &t);
  else localtime_r(&kClockSeconds, &t);
  return {(t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday,
          static_cast<i32>(((t.tm_hour * 60 + t.tm_min) * 60 + t.tm_sec) * 1000 + kClockMs)};
}

// Status bits, date and time of D5 (result B1 or D1; values in D6, bit number D7, state B2).
TEST_F(StfVsi, StatusBitsDateAndTimeOfAVariable) {
  ASSERT_EQ(db.result, 0u);
  db.D(6, 0x07EA0C0E);  // 2026-12-14
  Call(VSISETDATE, {1, T5C_DINT, 5, 6});
  EXPECT_EQ(db.B(1), 1);
  Call(VSIGETDATE, {1, T5C_DINT, 5});
  EXPECT_EQ(db.D(1), 0x07EA0C0E);
  db.D(6, 45296789);  // 12:34:56.789
  Call(VSISETTIME, {1, T5C_DINT, 5, 6});
  Call(VSIGETTIME, {1, T5C_DINT, 5});
  EXPECT_EQ(db.D(1), 45296789);
  // Another variable keeps its own: nothing stamped on D8.
  Call(VSIGETDATE, {1, T5C_DINT, 8});
  EXPECT_EQ(db.D(1), 0);
  // Bits 0..63: each set and cleared alone; 64 and past answer FALSE.
  for (i32 bit : {0, 1, 31, 32, 33, 63}) {
    db.D(7, bit);
    db.B(2, 1);
    Call(VSISETBIT, {1, T5C_DINT, 5, 7, 2});
    EXPECT_EQ(db.B(1), 1) << bit;
    Call(VSIGETBIT, {3, T5C_DINT, 5, 7});
    EXPECT_EQ(db.B(3), 1) << bit;
    for (i32 other : {0, 1, 31, 32, 33, 63}) {
      if (other == bit) continue;
      db.D(7, other);
      Call(VSIGETBIT, {3, T5C_DINT, 5, 7});
      EXPECT_EQ(db.B(3), 0) << bit << " set, " << other << " read";
    }
    db.D(7, bit);
    db.B(2, 0);
    Call(VSISETBIT, {1, T5C_DINT, 5, 7, 2});
    Call(VSIGETBIT, {3, T5C_DINT, 5, 7});
    EXPECT_EQ(db.B(3), 0) << bit;
  }
  for (i32 bit : {64, -1}) {
    db.D(7, bit);
    db.B(2, 1);
    Call(VSISETBIT, {1, T5C_DINT, 5, 7, 2});
    EXPECT_EQ(db.B(1), 0) << bit;
    Call(VSIGETBIT, {3, T5C_DINT, 5, 7});
    EXPECT_EQ(db.B(3), 0) << bit;
  }
  // The stamps: the local and the UTC date and time of the controller's clock at the call.
  T5RtClk_SetSource([](time_t* sec, u32* ms) { *sec = kClockSeconds, *ms = kClockMs; });
  for (const auto& [fn, gmt] : {std::pair{VSISTAMP, false}, {VSISTAMPGMT, true}}) {
    Call(fn, {1, T5C_DINT, 5});
    EXPECT_EQ(db.B(1), 1);
    Call(VSIGETDATE, {1, T5C_DINT, 5});
    EXPECT_EQ(db.D(1), ClockStamp(gmt).first) << gmt;
    Call(VSIGETTIME, {1, T5C_DINT, 5});
    EXPECT_EQ(db.D(1), ClockStamp(gmt).second) << gmt;
  }
  T5RtClk_SetSource(nullptr);
  // A variable the map does not hold: FALSE and 0.
  Call(VSISTAMP, {1, T5C_DINT, 999});
  EXPECT_EQ(db.B(1), 0);
  Call(VSIGETDATE, {1, T5C_DINT, 999});
  EXPECT_EQ(db.D(1), 0);
  // A locked result: the function does nothing at all.
  db.D(6, 0x07E90101);
  db.B(1, 0x55);
  db.Lock(1, T5LOCK_8);
  Call(VSISETDATE, {1, T5C_DINT, 5, 6});
  db.Unlock(1, T5LOCK_8);
  EXPECT_EQ(db.B(1), 0x55);
  Call(VSIGETDATE, {1, T5C_DINT, 5});
  EXPECT_NE(db.D(1), 0x07E90101);
}

// Without status information in the map there is nothing to stamp or read.
TEST_F(StfSys, VsiFunctionsAnswerFalseWithoutStatusInformation) {
  db.D(6, 0x07EA0C0E);
  db.B(1, 1);
  Call(VSISETDATE, {1, T5C_DINT, 5, 6});
  EXPECT_EQ(db.B(1), 0);
  db.B(1, 1);
  Call(VSISTAMP, {1, T5C_DINT, 5});
  EXPECT_EQ(db.B(1), 0);
  db.D(1, 7);
  Call(VSIGETDATE, {1, T5C_DINT, 5});
  EXPECT_EQ(db.D(1), 0);
}

}  // namespace
