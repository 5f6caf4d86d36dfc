// Signal, stack, queue, alarm, step and date blocks called directly with their
// operand words on the library database's variables.
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "iec/library/t5builtin.h"
#include "iec/library/t5libclock.h"
#include "iec/runtime/t5vmstr.h"
#include "ieclib_fixture.h"

namespace {

// B1.. BOOL, D1.. DINT or REAL, L1.. LINT or LREAL, T1.. TIME.
struct SigBlocks : ::testing::Test {
  LibDB db;
};

TEST_F(SigBlocks, IdentifiersAndSizesKeepTheInstanceLayout) {
  struct { T5FbHandler h; u32 id, size, accept; } rows[] = {
      {T5stfb_SIG_GEN, 1, 16, 0}, {T5stfb_HYSTER, 16, 1, 0}, {T5stfb_AVERAGE, 17, 536, 0},
      {T5stfb_LIM_ALRM, 18, 2, 0}, {T5stfb_INTEGRAL, 20, 8, 0}, {T5stfb_DERIVATE, 15, 20, 0},
      {T5stfb_RAMP, 27, 20, 0}, {T5stfb_AVERAGEL, 43, 1056, 0}, {T5stfb_CURVELIN, 44, 0, 1},
      {T5stfb_SURFLIN, 45, 0, 1}, {T5stfb_HYSTERACC, 54, 24, 0}, {T5stfb_STACKINT, 14, 524, 0},
      {T5stfb_UNPACK8, 22, 0, 1}, {T5stfb_DTAT, 29, 12, 0}, {T5stfb_FIFO, 31, 24, 1}, {T5stfb_LIFO, 32, 24, 1},
      {T5stfb_ALARM_M, 33, 1, 0}, {T5stfb_ALARM_A, 34, 1, 0}, {T5stfb_ISFCSTEP, 41, 12, 0},
      {T5stfb_ISFCINITSTEP, 42, 12, 0}, {T5stfb_DTCURDATETIME, 46, 0, 1},
  };
  for (auto& r : rows) {
    EXPECT_EQ(r.h(T5FBCMD_GETID, db.p(), nullptr, nullptr, nullptr), r.id);
    EXPECT_EQ(r.h(T5FBCMD_SIZEOFINSTANCE, db.p(), nullptr, nullptr, nullptr), r.size) << r.id;
    EXPECT_EQ(r.h(T5FBCMD_ACCEPTCT, db.p(), nullptr, nullptr, nullptr), r.accept) << r.id;
    EXPECT_EQ(r.h(T5FBCMD_SIZEOFCLASS, db.p(), nullptr, nullptr, nullptr), 0u) << r.id;
  }
}

TEST_F(SigBlocks, AverageOverAWindowTakenWhileStopped) {
  Blk a(db, T5stfb_AVERAGE, {1, 1, 2, 3});  // run B1, input D1, samples D2, average D3
  db.D(2, 3);
  a.Run();  // run FALSE: window 3
  db.B(1, 1);
  const float want[] = {1, 1.5f, 2, 3};
  for (int k = 0; k < 4; ++k) {
    db.F(1, static_cast<float>(k + 1));
    a.Run();
    EXPECT_FLOAT_EQ(db.F(3), want[k]) << k;
  }
  // Changing the samples while running does nothing.
  db.D(2, 1);
  db.F(1, 5);
  a.Run();
  EXPECT_FLOAT_EQ(db.F(3), 4);  // (3 + 4 + 5) / 3
  // Stopped with 500 samples: a window of 128.
  db.B(1, 0);
  db.D(2, 500);
  a.Run();
  EXPECT_FLOAT_EQ(db.F(3), 0);
  EXPECT_EQ(T5_Get32(a.inst.data() + 8 + 4 + 512 + 4), 128u);
  db.B(1, 1);
  for (int k = 0; k < 300; ++k) {
    db.F(1, k < 172 ? 0.0f : 2.0f);
    a.Run();
  }
  EXPECT_FLOAT_EQ(db.F(3), 2);  // the last 128 samples
  // A zero window gives 0.
  db.B(1, 0);
  db.D(2, -4);
  a.Run();
  db.B(1, 1);
  a.Run();
  EXPECT_FLOAT_EQ(db.F(3), 0);
}

TEST_F(SigBlocks, AverageLongReals) {
  Blk a(db, T5stfb_AVERAGEL, {1, 1, 2, 2});  // input L1, output L2
  db.D(2, 2);
  a.Run();
  db.B(1, 1);
  for (double v : {1e15, 3e15}) {
    db.LF(1, v + 1);
    a.Run();
  }
  EXPECT_DOUBLE_EQ(db.LF(2), 2e15 + 1);
}

TEST_F(SigBlocks, HysteresisAndLimitAlarm) {
  Blk h(db, T5stfb_HYSTER, {1, 2, 3, 1});
  db.F(2, 10);
  db.F(3, 1);
  struct { float x; u8 q; } hs[] = {{10.5f, 0}, {11.5f, 1}, {9.5f, 1}, {8.9f, 0}, {10.9f, 0}};
  for (auto& c : hs) {
    db.F(1, c.x);
    h.Run();
    EXPECT_EQ(db.B(1), c.q) << c.x;
  }
  Blk l(db, T5stfb_LIM_ALRM, {5, 6, 7, 8, 2, 3, 4});  // high 100, low 0, band 5
  db.F(5, 100);
  db.F(7, 0);
  db.F(8, 5);
  struct { float x; u8 qh, q, ql; } ls[] = {{50, 0, 0, 0}, {101, 1, 1, 0}, {96, 1, 1, 0}, {94, 0, 0, 0},
                                             {-1, 0, 1, 1}, {4, 0, 1, 1}, {6, 0, 0, 0}};
  for (auto& c : ls) {
    db.F(6, c.x);
    l.Run();
    EXPECT_EQ(db.B(2), c.qh) << c.x;
    EXPECT_EQ(db.B(3), c.q) << c.x;
    EXPECT_EQ(db.B(4), c.ql) << c.x;
  }
}

TEST_F(SigBlocks, IntegralCountsMillisecondsWithoutDividing) {
  // run B1, reset B2, input D1, initial D2, cycle T1, ready B3, output D3.
  Blk g(db, T5stfb_INTEGRAL, {1, 2, 1, 2, 1, 3, 3});
  db.T(1, 100);
  db.F(1, 0.5f);
  db.F(2, 7);
  db.B(2, 1);
  g.At(1000);
  EXPECT_FLOAT_EQ(db.F(3), 7);
  EXPECT_EQ(db.B(3), 0);
  db.B(2, 0);
  db.B(1, 1);
  const float want[] = {7, 7, 7 + 120 * 0.5f, 7 + 120 * 0.5f, 7 + 120 * 0.5f, 7 + 240 * 0.5f};
  for (int k = 0; k < 6; ++k) {
    g.At(1040 + 40 * k);
    EXPECT_FLOAT_EQ(db.F(3), want[k]) << k;
    EXPECT_EQ(db.B(3), 1);
  }
}

TEST_F(SigBlocks, DerivativeFromFourSamples) {
  Blk d(db, T5stfb_DERIVATE, {1, 1, 1, 2});  // run B1, input D1, cycle T1, output D2
  db.B(1, 1);
  db.T(1, 0);
  db.F(1, 4);
  d.At(500);
  EXPECT_FLOAT_EQ(db.F(2), 0);  // first call fills the history
  db.F(1, 6);
  d.At(600);
  EXPECT_FLOAT_EQ(db.F(2), (3.0f * (6 - 4) + 4 - 4) / (10.0f * 100));
  db.F(1, 10);
  d.At(600);  // no time has passed: unchanged
  EXPECT_FLOAT_EQ(db.F(2), 0.006f);
}

TEST_F(SigBlocks, RampLatchesItsRatesAtReset) {
  // target D1, up D2, down D3, rate time T1, reset B1, output D4.
  Blk r(db, T5stfb_RAMP, {1, 2, 3, 1, 1, 4});
  db.F(1, 0);
  db.F(2, 1);
  db.F(3, 1);
  db.T(1, 1000);
  r.At(100);
  db.F(1, 10);
  for (u32 t = 200; t <= 2100; t += 100) r.At(t);
  EXPECT_FLOAT_EQ(db.F(4), 2);
  db.F(2, 100);  // not taken until a reset
  r.At(2600);
  EXPECT_FLOAT_EQ(db.F(4), 2.5f);
  db.F(1, -10);  // down at 1 per second
  r.At(3600);
  EXPECT_FLOAT_EQ(db.F(4), 1.5f);
  db.B(1, 1);
  r.At(3700);
  EXPECT_FLOAT_EQ(db.F(4), -10);
}

TEST_F(SigBlocks, SignalGeneratorCountsZeroToSteps) {
  // run B1, period T1, steps D1, pulse B2, counter D2, at-zero B3, sine D3.
  Blk s(db, T5stfb_SIG_GEN, {1, 1, 1, 2, 2, 3, 3});
  db.B(1, 1);
  db.T(1, 100);
  db.D(1, 4);
  s.At(1000);
  EXPECT_EQ(db.D(2), 0);
  EXPECT_EQ(db.B(3), 1);
  const i32 counts[] = {1, 2, 3, 4, 0, 1};
  for (int k = 0; k < 6; ++k) {
    s.At(1100 + 100 * k);
    EXPECT_EQ(db.D(2), counts[k]);
    EXPECT_EQ(db.B(2), (k + 1) % 2);
    EXPECT_FLOAT_EQ(db.F(3), static_cast<float>(std::sin(static_cast<double>(counts[k] / 4.0f * 6.2826f))));
  }
  db.D(1, 0);
  s.At(1800);
  EXPECT_FLOAT_EQ(db.F(3), 0);
}

TEST_F(SigBlocks, HysteresisAccumulatesDeviationSeconds) {
  Blk h(db, T5stfb_HYSTERACC, {1, 2, 3, 4});  // input D1, band D2, factor D3, output D4
  db.F(1, 10);
  db.F(2, 1);
  db.F(3, 2);
  h.At(0);
  EXPECT_FLOAT_EQ(db.F(4), 10);
  db.F(1, 10.5f);  // 0.5 x 1 s = 0.5 each second, band x factor = 2
  for (u32 t = 1000; t <= 4000; t += 1000) {
    h.At(t);
    EXPECT_FLOAT_EQ(db.F(4), 10);
  }
  h.At(5000);  // 2.5 > 2
  EXPECT_FLOAT_EQ(db.F(4), 10.5f);
  db.F(1, 12);  // beyond the band: at once
  h.At(5001);
  EXPECT_FLOAT_EQ(db.F(4), 12);
}

TEST_F(SigBlocks, CurveLinearisation) {
  // X axis D10..D12 = {0, 10, 20}, Y axis D13..D15 = {0, 100, 400}; X D1, Y D2, OK B1, error D3.
  const float xs[] = {0, 10, 20}, ys[] = {0, 100, 400};
  for (int i = 0; i < 3; ++i) {
    db.F(10 + i, xs[i]);
    db.F(13 + i, ys[i]);
  }
  struct { float x, y; u8 ok; i32 err; u16 nx, ny; } cases[] = {
      {15, 250, 1, 0, 3, 3}, {25, 400, 0, 5, 3, 3}, {-1, 0, 0, 4, 3, 3}, {10, 100, 1, 0, 3, 3},
      {5, 0, 0, 1, 3, 2}, {5, 0, 0, 1, 1, 1}, {5, 0, 0, 1, 40, 40} /* runs past the table */,
  };
  for (auto& c : cases) {
    db.F(1, c.x);
    T5stfb_CURVELIN(0, db.p(), nullptr, nullptr, std::vector<u16>{1, 10, c.nx, 13, c.ny, 2, 1, 3}.data());
    EXPECT_FLOAT_EQ(db.F(2), c.y) << c.x;
    EXPECT_EQ(db.B(1), c.ok) << c.x;
    EXPECT_EQ(db.D(3), c.err) << c.x;
  }
  db.F(11, -3);  // not increasing
  T5stfb_CURVELIN(0, db.p(), nullptr, nullptr, std::vector<u16>{1, 10, 3, 13, 3, 2, 1, 3}.data());
  EXPECT_EQ(db.D(3), 2);
}

TEST_F(SigBlocks, SurfaceLinearisation) {
  // X axis D10..D11 = {0, 10}, Y axis D12..D13 = {0, 100}, Z D14..D17 = {0, 100, 10, 110}.
  const float v[] = {0, 10, 0, 100, 0, 100, 10, 110};
  for (int i = 0; i < 8; ++i) db.F(10 + i, v[i]);
  struct { float x, y, z; u8 ok; i32 err; } cases[] = {
      {5, 50, 55, 1, 0}, {20, 50, 60, 0, 4}, {5, -10, 5, 0, 5}, {0, 0, 0, 1, 0}, {10, 100, 110, 1, 0},
  };
  for (auto& c : cases) {
    db.F(1, c.x);
    db.F(2, c.y);
    T5stfb_SURFLIN(0, db.p(), nullptr, nullptr, std::vector<u16>{1, 2, 10, 2, 12, 2, 14, 4, 3, 1, 4}.data());
    EXPECT_FLOAT_EQ(db.F(3), c.z) << c.x << "," << c.y;
    EXPECT_EQ(db.B(1), c.ok);
    EXPECT_EQ(db.D(4), c.err);
  }
  T5stfb_SURFLIN(0, db.p(), nullptr, nullptr, std::vector<u16>{1, 2, 10, 2, 12, 2, 14, 3, 3, 1, 4}.data());
  EXPECT_EQ(db.D(4), 1);  // Z count is not 2 x 2
}

TEST_F(SigBlocks, IntegerStack) {
  // push B1, pop B2, reset B3, input D1, depth D2, empty B4, overflow B5, top D3.
  Blk s(db, T5stfb_STACKINT, {1, 2, 3, 1, 2, 4, 5, 3});
  db.B(3, 1);
  db.D(2, 2);
  s.Run();
  db.B(3, 0);
  EXPECT_EQ(db.B(4), 1);
  for (i32 v : {10, 20, 30}) {
    db.D(1, v);
    db.B(1, 1);
    s.Run();
    db.B(1, 0);
    s.Run();
  }
  EXPECT_EQ(db.B(5), 1);
  EXPECT_EQ(db.D(3), 20);
  db.B(2, 1);
  db.B(1, 1);  // rising together: only the pop acts
  s.Run();
  EXPECT_EQ(db.B(5), 0);
  EXPECT_EQ(db.D(3), 10);
  db.B(1, 0);
  db.B(2, 0);
  s.Run();
  db.B(2, 1);
  s.Run();
  EXPECT_EQ(db.B(4), 1);
  EXPECT_EQ(db.D(3), 0);
}

TEST_F(SigBlocks, FifoAndLifo) {
  // type, push B1, pop B2, reset B3, in D1, out D2, buffer D10.., capacity, empty B4, overflow B5,
  // count D3, read D4, write D5.
  auto push = [&](Blk& q, i32 v) {
    db.D(1, v);
    db.B(1, 1);
    q.Run();
    db.B(1, 0);
    q.Run();
  };
  auto pop = [&](Blk& q) {
    db.B(2, 1);
    q.Run();
    db.B(2, 0);
    q.Run();
  };
  Blk f(db, T5stfb_FIFO, {T5C_DINT, 1, 2, 3, 1, 2, 10, 3, 4, 5, 3, 4, 5});
  for (i32 v : {1, 2, 3}) push(f, v);
  db.D(1, 4);
  db.B(1, 1);
  f.Run();
  EXPECT_EQ(db.B(5), 1);
  db.B(1, 0);
  f.Run();
  EXPECT_EQ(db.D(2), 1);
  pop(f);
  EXPECT_EQ(db.D(2), 2);
  EXPECT_EQ(db.D(4), 1);
  EXPECT_EQ(db.D(3), 2);
  push(f, 5);  // wraps to position 0
  EXPECT_EQ(db.D(5), 1);
  EXPECT_EQ(db.D(10), 5);
  Blk l(db, T5stfb_LIFO, {T5C_DINT, 1, 2, 3, 1, 2, 20, 3, 4, 5, 3, 4, 5});
  push(l, 1);
  push(l, 2);
  EXPECT_EQ(db.D(2), 2);
  pop(l);
  EXPECT_EQ(db.D(2), 1);
  pop(l);
  EXPECT_EQ(db.B(4), 1);
  EXPECT_EQ(db.D(2), 0);
  // A locked output is written all the same.
  db.Lock(2, T5LOCK_32);
  push(l, 9);
  EXPECT_EQ(db.D(2), 9);
}

TEST_F(SigBlocks, QueueIsInertOnceItsBufferMovedAndRefusesStrings) {
  Blk f(db, T5stfb_FIFO, {T5C_DINT, 1, 2, 3, 1, 2, 10, 3, 4, 5, 3, 4, 5});
  db.D(1, 7);
  db.B(1, 1);
  f.Run();
  EXPECT_EQ(db.D(3), 1);
  f.ops[6] = 11;  // the buffer is elsewhere now
  db.B(1, 0);
  f.Run();
  EXPECT_EQ(db.B(4), 1);
  EXPECT_EQ(db.D(3), 0);
  f.ops[6] = 10;  // and back: still inert
  db.B(1, 1);
  f.Run();
  EXPECT_EQ(db.D(3), 0);
  EXPECT_EQ(db.D(10), 7);
  // A capacity running past the table binds nothing.
  Blk g(db, T5stfb_FIFO, {T5C_DINT, 1, 2, 3, 1, 2, 38, 9, 4, 5, 3, 4, 5});
  g.Run();
  EXPECT_EQ(db.B(4), 1);
  Blk s(db, T5stfb_LIFO, {T5C_STRING, 1, 2, 3, 1, 1, 1, 3, 4, 5, 3, 4, 5});
  T5VMStr_AscForceC(db.p(), 1, "x");
  s.Run();
  EXPECT_STREQ(T5VMStr_GetText(db.p(), 1), "");
}

TEST_F(SigBlocks, Alarms) {
  Blk a(db, T5stfb_ALARM_A, {1, 2, 3, 4});
  db.B(1, 1);
  a.Run();
  EXPECT_EQ(db.B(3), 1);
  db.B(1, 0);
  db.B(2, 1);  // acknowledged with the condition gone: idle at once
  a.Run();
  EXPECT_EQ(db.B(3), 0);
  EXPECT_EQ(db.B(4), 0);
  db.B(1, 1);
  db.B(2, 0);
  a.Run();
  db.B(2, 1);
  a.Run();
  EXPECT_EQ(db.B(4), 1);
  db.B(1, 0);
  a.Run();
  EXPECT_EQ(db.B(4), 0);
  Blk m(db, T5stfb_ALARM_M, {1, 2, 5, 6, 7});
  db.B(1, 1);
  db.B(2, 0);
  m.Run();
  db.B(2, 1);
  m.Run();
  db.B(1, 0);
  m.Run();
  EXPECT_EQ(db.B(7), 1);  // stays acknowledged until reset
  db.B(5, 1);
  m.Run();
  EXPECT_EQ(db.B(7), 0);
  EXPECT_EQ(db.B(6), 0);
}

TEST_F(SigBlocks, StepsFollowTheirCommand) {
  // command D1, active B1, time T1, first B2, live B3, last B4.
  Blk s(db, T5stfb_ISFCSTEP, {1, 1, 1, 2, 3, 4});
  const i32 cmds[] = {1, 1, 1, 0, 3};
  const u8 active[] = {0, 1, 1, 0, 0}, first[] = {1, 0, 0, 0, 0}, last[] = {0, 0, 0, 1, 0};
  const u32 times[] = {0, 100, 200, 200, 200};
  for (int k = 0; k < 5; ++k) {
    db.D(1, cmds[k]);
    s.At(1000 + 100 * k);
    EXPECT_EQ(db.B(1), active[k]) << k;
    EXPECT_EQ(db.B(2), first[k]) << k;
    EXPECT_EQ(db.B(4), last[k]) << k;
    EXPECT_EQ(db.T(1), times[k]) << k;
  }
  Blk i(db, T5stfb_ISFCINITSTEP, {1, 1, 1, 2, 3, 4});
  db.D(1, 2);
  i.At(50);
  EXPECT_EQ(db.B(2), 1);
  EXPECT_EQ(db.B(3), 1);
}

TEST_F(SigBlocks, UnpackWritesEveryBitWhateverTheLocks) {
  db.B(1, 0xA5);
  db.Lock(2, T5LOCK_8);
  T5stfb_UNPACK8(0, db.p(), nullptr, nullptr, std::vector<u16>{1, 2, 3, 4, 5, 6, 7, 8, 9}.data());
  for (u32 k = 0; k < 8; ++k) EXPECT_EQ(db.B(2 + k), (0xA5 >> k) & 1) << k;
}

// 2026-12-13 07:59:59.500 and 08:00:00.500 UTC.
time_t g_now = 1797148799;
void Clock(time_t* s, u32* ms) {
  *s = g_now;
  *ms = 500;
}

struct DateBlocks : SigBlocks {
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    T5LibClock_SetSource(Clock);
  }
  void TearDown() override { T5LibClock_SetSource(nullptr); }
};

TEST_F(DateBlocks, DtatAnyDateAtEightAndItsPulse) {
  // year D1, month D2, day D3, time T1, reset B1, at B2, past B3.
  struct { i32 y, m, d; u8 fires; } targets[] = {
      {0, 0, 0, 1}, {2026, 12, 13, 1}, {0, 12, 13, 1}, {0, 0, 13, 1}, {2026, 12, 14, 0}, {0, 0, 14, 0}, {2027, 1, 1, 0},
  };
  for (auto& t : targets) {
    g_now = 1797148799;
    Blk a(db, T5stfb_DTAT, {1, 2, 3, 1, 1, 2, 3});
    db.D(1, t.y);
    db.D(2, t.m);
    db.D(3, t.d);
    db.T(1, 8 * 3600000);
    a.Run();  // arms
    a.Run();
    EXPECT_EQ(db.B(3), 0);
    g_now += 1;
    a.Run();
    EXPECT_EQ(db.B(2), t.fires) << t.y << "-" << t.m << "-" << t.d;
    EXPECT_EQ(db.B(3), t.fires);
    a.Run();
    EXPECT_EQ(db.B(2), 0);
    EXPECT_EQ(db.B(3), t.fires);
  }
}

TEST_F(DateBlocks, CurrentDateTimeFields) {
  g_now = 1797148800;
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  std::vector<u16> ops{1, 1, 2, 3, 4, 5, 6, 7, 1, 2};
  db.B(1, 1);
  T5stfb_DTCURDATETIME(0, db.p(), nullptr, nullptr, ops.data());
  EXPECT_EQ(db.D(1), 2026);
  EXPECT_EQ(db.D(4), 9);  // local: UTC + 1
  EXPECT_EQ(db.D(7), 500);
  EXPECT_EQ(db.T(1), 9 * 3600000u + 500);
  db.B(1, 0);
  T5stfb_DTCURDATETIME(0, db.p(), nullptr, nullptr, ops.data());
  EXPECT_EQ(db.D(4), 8);
  EXPECT_EQ(db.B(2), 0);
}

}  // namespace
