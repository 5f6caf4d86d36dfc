// Standard blocks on a synthetic cycle clock, PID and the edge counters.
#include "iec/library/t5vmstfb.h"
#include "ieclib_fixture.h"

u32 PID(u32, u8*, u8*, u8*, const u16*);
u32 CTUR(u32, u8*, u8*, u8*, const u16*);
u32 CTDR(u32, u8*, u8*, u8*, const u16*);
u32 CTUDR(u32, u8*, u8*, u8*, const u16*);

namespace {

constexpr u32 kDay = 86400000;

struct Blocks : ::testing::Test {
  LibDB db;
};

// Timers IN=B1, PT=T1, Q=B2, ET=T2.
struct Step {
  u32 at;
  u8 in;
  u8 q;
  u32 et;
};
void RunSteps(LibDB& db, T5FbHandler h, u32 pt, std::initializer_list<Step> steps, const char* what) {
  Blk b(db, h, {1, 1, 2, 2});
  db.T(1, pt);
  int n = 0;
  for (const Step& s : steps) {
    db.B(1, s.in);
    b.At(s.at);
    EXPECT_EQ(db.B(2), s.q) << what << " step " << n;
    EXPECT_EQ(db.T(2), s.et) << what << " step " << n;
    ++n;
  }
}

TEST_F(Blocks, OnDelay) {
  RunSteps(db, T5stfb_TON, 0, {{1000, 1, 1, 0}}, "PT 0");
  RunSteps(db, T5stfb_TON, 500, {{1000, 0, 0, 0}, {1100, 1, 0, 0}, {1400, 1, 0, 300}, {1700, 1, 1, 500},
                                 {9000, 1, 1, 500}, {9100, 0, 0, 0}}, "plain");
  RunSteps(db, T5stfb_TON, 1000, {{kDay - 100, 1, 0, 0}, {100, 1, 0, 200}, {900, 1, 1, 1000}}, "midnight");
  RunSteps(db, T5stfb_TON, 0x80000000u, {{0, 1, 0, 0}, {kDay - 1, 1, 0, kDay - 1}, {kDay - 2, 1, 0, 2 * kDay - 2}},
           "negative-looking PT");
}

TEST_F(Blocks, OffDelay) {
  RunSteps(db, T5stfb_TOF, 500, {{100, 0, 0, 0}, {200, 1, 1, 0}, {300, 0, 1, 0}, {600, 0, 1, 300},
                                 {800, 0, 0, 500}, {900, 1, 1, 0}}, "plain");
  RunSteps(db, T5stfb_TOF, 0, {{100, 1, 1, 0}, {200, 0, 0, 0}}, "PT 0");
}

TEST_F(Blocks, Pulse) {
  RunSteps(db, T5stfb_TP, 500, {{100, 1, 1, 0}, {400, 1, 1, 300}, {700, 1, 0, 500}, {900, 1, 0, 500},
                                {1000, 0, 0, 0}, {1100, 1, 1, 0}}, "held");
  // The pulse runs to its end whatever IN does.
  RunSteps(db, T5stfb_TP, 500, {{100, 1, 1, 0}, {200, 0, 1, 100}, {300, 1, 1, 200}, {700, 0, 0, 0}}, "short IN");
  RunSteps(db, T5stfb_TP, 0, {{100, 1, 0, 0}, {200, 1, 0, 0}}, "PT 0");
}

TEST_F(Blocks, ResettableOffDelayAndPulse) {
  // IN=B1, PT=T1, reset=B3, Q=B2, ET=T2.
  Blk tofr(db, T5stfb_TOFR, {1, 1, 3, 2, 2});
  db.T(1, 500);
  db.B(1, 1);
  tofr.At(100);
  db.B(1, 0);
  tofr.At(200);
  tofr.At(400);
  EXPECT_EQ(db.T(2), 200u);
  db.B(3, 1);
  tofr.At(450);
  EXPECT_EQ(db.B(2), 0);
  EXPECT_EQ(db.T(2), 0u);
  Blk tpr(db, T5stfb_TPR, {1, 1, 3, 2, 2});
  db.B(3, 0);
  db.B(1, 1);
  tpr.At(1000);
  EXPECT_EQ(db.B(2), 1);
  db.B(3, 1);
  tpr.At(1100);
  EXPECT_EQ(db.B(2), 0);
}

TEST_F(Blocks, HotRestartDropsTheTimeOfTheChange) {
  Blk ton(db, T5stfb_TON, {1, 1, 2, 2});
  db.T(1, 10000);
  db.B(1, 1);
  ton.At(1000);
  ton.At(2000);
  EXPECT_EQ(db.T(2), 1000u);
  db.SetTick(7000);  // five seconds in an on-line change
  EXPECT_EQ(ton.Cmd(T5FBCMD_HOTRESTART), 0u);
  ton.At(7000);
  EXPECT_EQ(db.T(2), 1000u);
  ton.At(7500);
  EXPECT_EQ(db.T(2), 1500u);
}

TEST_F(Blocks, EdgesAndBistables) {
  // R_TRIG with a locked Q: Q keeps, the memory follows CLK.
  Blk r(db, T5stfb_R_TRIG, {1, 2});
  db.B(1, 1);
  r.Run();
  EXPECT_EQ(db.B(2), 1);
  db.Lock(2, T5LOCK_8);
  db.B(1, 0);
  r.Run();
  EXPECT_EQ(db.B(2), 1);
  db.Unlock(2, T5LOCK_8);
  db.B(1, 1);
  r.Run();
  EXPECT_EQ(db.B(2), 1);  // a new edge, since the memory went FALSE while locked
  r.Run();
  EXPECT_EQ(db.B(2), 0);
  // Option 0x80: an input TRUE at the first cycle is no edge.
  db.SetOptions(db.Options() | 0x80);
  Blk r2(db, T5stfb_R_TRIG, {1, 2});
  r2.Run();
  EXPECT_EQ(db.B(2), 0);
  Blk f(db, T5stfb_F_TRIG, {1, 3});
  f.Run();
  db.B(1, 0);
  f.Run();
  EXPECT_EQ(db.B(3), 1);
  f.Run();
  EXPECT_EQ(db.B(3), 0);

  struct {
    T5FbHandler h;
    u8 set, reset, q;
  } bi[] = {{T5stfb_RS, 1, 1, 0}, {T5stfb_SR, 1, 1, 1}, {T5stfb_RS, 1, 0, 1}, {T5stfb_SR, 0, 1, 0}};
  for (const auto& c : bi) {
    Blk b(db, c.h, {4, 5, 6});
    db.B(4, c.set);
    db.B(5, c.reset);
    b.Run();
    EXPECT_EQ(db.B(6), c.q);
  }
}

TEST_F(Blocks, FlipFlopSemaphoreComparator) {
  Blk ff(db, T5stfb_FLIPFLOP, {1, 2, 3});
  const u8 in[] = {1, 1, 0, 1, 0};
  const u8 q[] = {1, 1, 1, 0, 0};
  for (int i = 0; i < 5; ++i) {
    db.B(1, in[i]);
    ff.Run();
    EXPECT_EQ(db.B(3), q[i]) << i;
  }
  db.B(1, 1);
  ff.Run();
  db.B(2, 1);
  ff.Run();
  EXPECT_EQ(db.B(3), 0);

  Blk sema(db, T5stfb_SEMA, {4, 5, 6});
  db.B(4, 1);
  sema.Run();
  EXPECT_EQ(db.B(6), 0);  // claimed a free one
  sema.Run();
  EXPECT_EQ(db.B(6), 1);
  db.B(4, 0);
  db.B(5, 1);
  sema.Run();
  EXPECT_EQ(db.B(6), 0);

  Blk cmp(db, T5stfb_CMP, {1, 2, 7, 8, 9});
  EXPECT_EQ(cmp.Cmd(T5FBCMD_SIZEOFINSTANCE), 4u);
  db.D(1, -5);
  db.D(2, 3);
  cmp.Run();
  EXPECT_EQ(db.B(7) * 100 + db.B(8) * 10 + db.B(9), 100);
  db.D(2, -5);
  cmp.Run();
  EXPECT_EQ(db.B(7) * 100 + db.B(8) * 10 + db.B(9), 10);
}

TEST_F(Blocks, BlinkersAndPulses) {
  // BLINK: run=B1, cycle=T1, Q=B2; 300 ms cycles with a 1000 ms period: 600 ms per half.
  Blk blink(db, T5stfb_BLINK, {1, 1, 2});
  db.B(1, 1);
  db.T(1, 1000);
  const u8 q[] = {0, 0, 1, 1, 0, 0, 1};
  for (u32 i = 0; i < 7; ++i) {
    blink.At(300 * i);
    EXPECT_EQ(db.B(2), q[i]) << i;
  }
  // BLINKA: low 200, high 100 on 100 ms steps.
  Blk blinka(db, T5stfb_BLINKA, {1, 3, 4, 5});
  db.T(3, 200);
  db.T(4, 100);
  const u8 qa[] = {0, 0, 1, 0, 0, 1};
  for (u32 i = 0; i < 6; ++i) {
    blinka.At(100 * i);
    EXPECT_EQ(db.B(5), qa[i]) << i;
  }
  // PLS: one call every 300 ms on 100 ms steps.
  Blk pls(db, T5stfb_PLS, {1, 5, 6});
  db.T(5, 300);
  const u8 qp[] = {0, 0, 0, 1, 0, 0, 1, 0};
  for (u32 i = 0; i < 8; ++i) {
    pls.At(100 * i);
    EXPECT_EQ(db.B(6), qp[i]) << i;
  }
  db.B(1, 0);
  pls.At(900);
  EXPECT_EQ(db.B(6), 0);
}

TEST_F(Blocks, RetentiveTimers) {
  // TMU: IN=B1, reset=B2, PT=T1, Q=B3, ET=T2.
  Blk tmu(db, T5stfb_TMU, {1, 2, 1, 3, 2});
  db.T(1, 1000);
  db.B(1, 1);
  tmu.At(100);
  tmu.At(400);
  EXPECT_EQ(db.T(2), 300u);
  db.B(1, 0);
  tmu.At(5000);
  EXPECT_EQ(db.T(2), 300u);
  db.B(1, 1);
  tmu.At(5200);  // counts the 200 ms since the previous call
  EXPECT_EQ(db.T(2), 500u);
  tmu.At(6000);
  EXPECT_EQ(db.B(3), 1);
  EXPECT_EQ(db.T(2), 1000u);
  db.B(2, 1);
  tmu.At(6100);
  EXPECT_EQ(db.B(3), 0);
  EXPECT_EQ(db.T(2), 0u);

  // TMD never reset: Q at once.
  Blk tmd(db, T5stfb_TMD, {1, 4, 1, 5, 3});
  db.B(1, 1);
  tmd.At(100);
  EXPECT_EQ(db.B(5), 1);
  db.B(4, 1);
  tmd.At(200);
  EXPECT_EQ(db.T(3), 1000u);
  db.B(4, 0);
  tmd.At(500);
  EXPECT_EQ(db.T(3), 700u);
  tmd.At(1300);
  EXPECT_EQ(db.T(3), 0u);
  EXPECT_EQ(db.B(5), 1);

  // TMUSEC on the seconds counter: PT=D1, ET=D2.
  Blk sec(db, T5stfb_TMUSEC, {1, 6, 1, 7, 2});
  db.D(1, 10);
  db.SetSeconds(100);
  sec.Run();
  db.SetSeconds(104);
  sec.Run();
  EXPECT_EQ(db.D(2), 4);
  db.SetSeconds(200);
  sec.Run();
  EXPECT_EQ(db.D(2), 10);
  EXPECT_EQ(db.B(7), 1);
}

TEST_F(Blocks, DayPeriodEvent) {
  // run=B1, days=D1, time=T1, Q=B2. Days 0 and time 0: every other call.
  Blk ev(db, T5stfb_DTEVERY, {1, 1, 1, 2});
  db.B(1, 1);
  const u8 q[] = {1, 0, 1, 0, 1};
  for (u32 i = 0; i < 5; ++i) {
    ev.At(1000 + i * 10);
    EXPECT_EQ(db.B(2), q[i]) << i;
  }
  // One day and one hour, across midnight, in steps of an hour.
  Blk day(db, T5stfb_DTEVERY, {1, 3, 3, 4});
  db.D(3, 1);
  db.T(3, 3600000);
  day.At(kDay - 1800000);  // first call: Q
  day.At(kDay - 1800000);
  u32 calls = 0, t = kDay - 1800000;
  while (!db.B(4) && calls < 100) {
    t = (t + 3600000) % kDay;
    day.At(t);
    ++calls;
  }
  EXPECT_EQ(calls, 25u);
}

// PID operands: 0..22 as laid out below.
struct PidOps {
  LibDB& db;
  std::vector<u16> ops;
  explicit PidOps(LibDB& d) : db(d) {
    // BOOLs at B10.., REALs at D10.., sample time at T10.
    const u16 map[23] = {10, 10, 11, 12, 13, 14, 15, 10, 16, 17, 11, 12, 13, 18, 19, 20, 21, 22, 23, 24, 25, 14, 15};
    ops.assign(map, map + 23);
  }
};

TEST_F(Blocks, PidSamplesFromItsLastComputation) {
  PidOps p(db);
  Blk pid(db, PID, p.ops);
  EXPECT_EQ(pid.Cmd(T5FBCMD_SIZEOFINSTANCE), 16u);
  EXPECT_EQ(pid.Cmd(T5FBCMD_ACCEPTCT), 1u);
  db.B(10, 1);          // automatic
  db.F(10, 0.0f);       // process value
  db.F(11, 2.0f);       // set point
  db.F(13, 1.0f);       // gain
  db.F(14, 0.0f);       // integral time 0: integral frozen
  db.F(16, -100.0f);    // low limit
  db.F(17, 100.0f);     // high limit
  db.F(19, -1.0f);      // no dead band
  db.T(10, 100);        // sample time
  db.B(11, 1);          // integral term enabled
  std::vector<u32> computed;
  for (u32 t = 1000; t <= 1240; t += 40) {
    db.F(21, -999.0f);
    pid.At(t);
    if (db.F(21) != -999.0f) computed.push_back(t - 1000);
  }
  EXPECT_EQ(computed, (std::vector<u32>{120, 240}));
  EXPECT_FLOAT_EQ(db.F(21), 2.0f);  // output = proportional
  EXPECT_FLOAT_EQ(db.F(24), 0.0f);  // integral frozen at 0
}

TEST_F(Blocks, PidDeadBandIntegralAndLimits) {
  PidOps p(db);
  Blk pid(db, PID, p.ops);
  db.B(10, 1);
  db.F(13, 1.0f);
  db.F(14, 1.0f);
  db.F(16, -100.0f);
  db.F(17, 100.0f);
  db.F(19, 0.5f);
  db.B(11, 1);
  db.F(11, 1.0f);
  pid.At(0);  // first execution: nothing
  pid.At(1000);
  EXPECT_FLOAT_EQ(db.F(22), 1.0f);  // accepted error
  db.F(11, 1.3f);
  pid.At(2000);
  EXPECT_FLOAT_EQ(db.F(22), 1.0f);  // inside the band: kept
  db.F(11, 1.6f);
  pid.At(3000);
  EXPECT_FLOAT_EQ(db.F(22), 1.6f);
  // integral += dt/1000 * P / Ti each step: 1.0 + 1.0 + 1.6
  EXPECT_FLOAT_EQ(db.F(24), 3.6f);
  db.F(17, 1.0f);
  pid.At(4000);
  EXPECT_FLOAT_EQ(db.F(21), 1.0f);
  EXPECT_EQ(db.B(14), 1);
  EXPECT_EQ(db.B(15), 0);
  const float frozen = db.F(24);
  pid.At(5000);  // limited: the integral holds
  EXPECT_FLOAT_EQ(db.F(24), frozen);
}

TEST_F(Blocks, CountersCountOnEdges) {
  // CTUR: count=B1, reset=B2, preset=D1, done=B3, count out=D2.
  Blk ctur(db, CTUR, {1, 2, 1, 3, 2});
  EXPECT_EQ(ctur.Cmd(T5FBCMD_SIZEOFINSTANCE), 8u);
  EXPECT_EQ(ctur.Cmd(T5FBCMD_ACCEPTCT), 0u);
  db.D(1, 2);
  for (u8 v : {1, 0, 1, 0, 1}) {
    db.B(1, v);
    ctur.Run();
  }
  EXPECT_EQ(db.D(2), 2);  // stops at the preset
  EXPECT_EQ(db.B(3), 1);
  db.B(2, 1);
  db.B(1, 0);
  ctur.Run();
  EXPECT_EQ(db.D(2), 0);
  db.B(1, 1);
  ctur.Run();  // reset held: counts again
  EXPECT_EQ(db.D(2), 1);

  // CTDR: count=B4, load=B5, preset=D1, done=B6, count=D3.
  Blk ctdr(db, CTDR, {4, 5, 1, 6, 3});
  db.B(5, 1);
  ctdr.Run();
  EXPECT_EQ(db.D(3), 2);
  for (u8 v : {1, 0, 1, 0, 1}) {
    db.B(4, v);
    ctdr.Run();
  }
  EXPECT_EQ(db.D(3), 0);
  EXPECT_EQ(db.B(6), 1);

  // CTUDR: up=B7, down=B8, reset=B9, load=B10, preset=D1, qu=B11, qd=B12, count=D4.
  Blk ud(db, CTUDR, {7, 8, 9, 10, 1, 11, 12, 4});
  db.B(7, 1);
  db.B(8, 1);
  ud.Run();
  EXPECT_EQ(db.D(4), 1);  // up wins
  db.B(7, 0);
  db.B(8, 0);
  ud.Run();
  db.B(8, 1);
  ud.Run();
  EXPECT_EQ(db.D(4), 0);
  EXPECT_EQ(db.B(12), 1);
  db.B(10, 1);
  db.B(9, 1);
  ud.Run();
  EXPECT_EQ(db.D(4), 0);  // reset before load
}

}  // namespace
