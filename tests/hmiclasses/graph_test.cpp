// GRAPH live: scaling, the ring and its gaps, the battery-backed history over
// restarts, per-object slots, scrolling, block mode and the drawn chart.
#include <cmath>

#include "graphics/util.h"
#include "tests/hmiclasses/graph_fixture.h"

namespace {

// The chart of GraphSpec's defaults with no captions: plot 26..414 x 25..233.
TEST_F(GraphTest, ScalingTable) {
  struct Case {
    const char* what;
    i32 min, max;
    bool bipolar;
    i16 value;
    u16 sample;
  } const cases[] = {
      {"minimum is stored as 1", 0, 1000, false, 0, 1},
      {"below the minimum", 0, 1000, false, -5, 1},
      {"middle", 0, 1000, false, 500, 104},
      {"maximum", 0, 1000, false, 1000, 208},
      {"above the maximum", 0, 1000, false, 2000, 208},
      {"bipolar top", -1000, 1000, true, 1000, 104},
      {"bipolar minimum raised by 1", -1000, 1000, true, -1000, static_cast<u16>(-103)},
      {"bipolar -0xFFFF is no gap marker", -1000, 1000, true, -11, 0xFFFE},
      {"bipolar small negative", -1000, 1000, true, -500, static_cast<u16>(-52)},
      {"both limits negative: top", -1100, -100, true, -100, 208},
      {"both limits negative: bottom", -1100, -100, true, -1100, 1},
  };
  for (const Case& c : cases) {
    GraphSpec s;
    s.min = c.min;
    s.max = c.max;
    s.gflags = static_cast<u8>(GF_SCROLL | (c.bipolar ? GF_BIPOLAR : 0));
    const Rec r = GraphRecord(s);
    GraphInstance* g = Make(r);
    ASSERT_EQ(g->height, 208) << c.what;
    EXPECT_EQ(Graph_Scale(r.data(), g, static_cast<u32>(static_cast<i32>(c.value))), c.sample) << c.what;
  }
}

TEST_F(GraphTest, SamplesAtThePeriodWithGapsForStops) {
  GraphSpec s;
  s.samples = 5;
  s.gflags = GF_SCROLL;
  const Rec r = GraphRecord(s);
  GraphInstance* g = Make(r);
  ASSERT_EQ(g->ringLen, 6);
  EXPECT_EQ(Update(r, g, 1), 0);  // nothing in the ring to draw
  PutR(1, 100);
  EXPECT_EQ(Update(r, g) & OS_REPAINT, OS_REPAINT);  // the run register's first rise samples at once
  EXPECT_EQ(Count(g), 1);
  sysTic += 99;
  EXPECT_EQ(Update(r, g), 0);
  sysTic += 1;
  EXPECT_EQ(Update(r, g) & OS_REPAINT, OS_REPAINT);
  EXPECT_EQ(Count(g), 2);
  EXPECT_EQ(Pen0(g, 1), 20);
  // A stop of the controller: the next sample after it follows a gap marker.
  SR_Put(5, 0);
  Second(r, g);
  EXPECT_EQ(Count(g), 2);
  SR_Put(5, 2);
  Update(r, g);  // restart timing: at once
  EXPECT_EQ(Count(g), 4);
  EXPECT_EQ(Pen0(g, 2), GRAPH_GAP);
  EXPECT_EQ(Pen0(g, 3), 20);
  // The ring keeps N samples; the write index wraps at N + 1.
  for (int k = 0; k < 5; ++k) Second(r, g);
  EXPECT_EQ(Count(g), 5);
  EXPECT_EQ(Index(g), (4 + 5) % 6);
  // The run register falling stops sampling; its next rise empties the ring.
  PutR(10, 0);
  Second(r, g);
  EXPECT_EQ(Count(g), 5);
  PutR(10, 1);
  Update(r, g);
  EXPECT_EQ(Count(g), 1);
  EXPECT_EQ(Index(g), 1);
}

TEST_F(GraphTest, PeriodRegisterIsTakenOnTheNextRise) {
  GraphSpec s;
  s.gflags = GF_SCROLL | GF_EXT;
  s.ext = GX_PERIOD_REG;
  s.unit = 0;  // 10 ms ticks
  Rec r = GraphRecord(s);
  r.Put16(44, RegR(20));
  PutR(20, 5);
  GraphInstance* g = Make(r);
  EXPECT_EQ(g->period, 5u);
  Update(r, g);
  PutR(20, 50);
  sysTic += 5;
  Update(r, g);
  EXPECT_EQ(Count(g), 2);
  EXPECT_EQ(g->period, 5u);
  PutR(10, 0);
  Update(r, g);
  PutR(10, 1);
  Update(r, g);
  EXPECT_EQ(g->period, 50u);
  // A period of 0 samples at every update.
  PutR(20, 0);
  PutR(10, 0);
  Update(r, g);
  PutR(10, 1);
  Update(r, g);
  Update(r, g);
  Update(r, g);
  EXPECT_EQ(Count(g), 3);
}

// The history of a battery-backed chart: a restart (a new Create on the same
// record, as at power-up) finds the old samples and puts a gap after them.
TEST_F(GraphTest, BatteryBackedRingSurvivesARestart) {
  GraphSpec s;
  s.samples = 10;
  const Rec r = GraphRecord(s);
  GraphInstance* g = Make(r);
  EXPECT_NE(g->backup, 0u);
  EXPECT_EQ(Count(g), 1);  // the start's gap marker
  Update(r, g, 1);
  for (u16 v : {100, 200, 300}) {
    PutR(1, v);
    Second(r, g);
  }
  EXPECT_EQ(Count(g), 4);
  SYS_ResetRCBs(0);
  g = Make(r);
  ASSERT_EQ(Count(g), 5);
  const u16 want[5] = {GRAPH_GAP, 20, 41, 62, GRAPH_GAP};
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(Pen0(g, i), want[i]) << i;
  // Resume on open: the run register that is on keeps the ring.
  Update(r, g, 1);
  PutR(1, 400);
  Second(r, g);
  EXPECT_EQ(Count(g), 6);
  EXPECT_EQ(Pen0(g, 5), 83);
}

TEST_F(GraphTest, DamagedHeadsTable) {
  GraphSpec s;
  s.samples = 10;
  const Rec r = GraphRecord(s);
  struct Case {
    const char* what;
    u16 head[6];
    u16 count;  // after the start's gap
    u16 index;
  } const cases[] = {
      {"both copies sound", {4, 3, 7, 4, 3, 7}, 4, 5},
      {"first copy broken: the second", {4, 3, 9, 2, 2, 4}, 3, 3},
      {"both broken: an empty ring", {4, 3, 9, 2, 2, 5}, 1, 1},
      {"index outside the ring", {40, 3, 43, 40, 3, 43}, 1, 1},
      {"count outside the ring", {1, 30, 31, 1, 30, 31}, 1, 1},
  };
  for (const Case& c : cases) {
    GraphInstance* g = Make(r);
    const u32 at = g->backup;
    for (u32 w = 0; w < 6; ++w) LE_Put16(bbram + at + 2 * w, c.head[w]);
    SYS_ResetRCBs(0);
    g = Make(r);
    EXPECT_EQ(g->backup, at) << c.what;
    EXPECT_EQ(Count(g), c.count) << c.what;
    EXPECT_EQ(Index(g), c.index) << c.what;
  }
}

// Each battery-backed chart keeps its slot: reopening pages in any order finds
// the same history (the allocator is not moved again at every page open).
TEST_F(GraphTest, SlotsStayWithTheirCharts) {
  GraphSpec s;
  s.samples = 20;
  const Rec one = GraphRecord(s);
  s.pens = 1;
  const Rec two = GraphRecord(s);
  // Two pages of one program, one chart each.
  std::vector<u8> prog(16, 0);
  auto page = [&](u16 number, const Rec& rec) {
    const size_t at = prog.size();
    prog.resize(at + 14);
    LE_Put16(&prog[at], number);
    LE_Put16(&prog[at + 4], 1);
    prog.insert(prog.end(), rec.b.begin(), rec.b.end());
  };
  page(0, one);
  page(1, two);
  SYS_InitBBR();
  SYS_ExpandBBR(100);  // what the alarm history took before
  const u32 base = SYS_AllocBBR();
  GRAPH_LoadProgram(prog.data(), static_cast<u32>(prog.size()), 16, 2);
  const u32 after = SYS_AllocBBR();
  EXPECT_EQ(after - base, 2u * (6 + 2 * 21) + 2u * (6 + 21));
  const u8* rec1 = prog.data() + 16 + 14;
  const u8* rec2 = rec1 + one.b.size() + 14;
  Rec r1 = one, r2 = two;
  r1.b.assign(rec1, rec1 + one.b.size());
  r2.b.assign(rec2, rec2 + two.b.size());
  auto make = [&](const u8* rec) {
    std::memset(area_[0], 0, GRAPH_INST_MAX);
    auto* in = reinterpret_cast<ObjInstance*>(area_[0]);
    in->dc = dc_;
    GRAPH_Create(rec, in);
    return reinterpret_cast<GraphInstance*>(area_[0])->backup;
  };
  // The second page first, then the first, then the second again.
  EXPECT_EQ(make(rec2), base + 2u * (6 + 2 * 21));
  EXPECT_EQ(make(rec1), base);
  EXPECT_EQ(make(rec2), base + 2u * (6 + 2 * 21));
  EXPECT_EQ(SYS_AllocBBR(), after);
}

TEST_F(GraphTest, ScrollingOrStoppingAtTheRightEdge) {
  for (const bool scroll : {false, true}) {
    GraphSpec s;
    s.l = 0, s.t = 0, s.r = 41, s.b = 60;  // plot 6..35: 30 columns
    s.samples = 100;
    s.pens = 1;
    s.gflags = scroll ? GF_SCROLL : 0;
    const Rec r = GraphRecord(s);
    GraphInstance* g = Make(r);
    ASSERT_EQ(g->width, 30);
    Update(r, g, 1);
    Paint(r, g, 3);
    for (int k = 0; k < 40; ++k) {
      PutR(1, static_cast<u16>(k % 2 ? 900 : 100));
      Second(r, g);
      Paint(r, g, 2);
    }
    EXPECT_EQ(Count(g), scroll ? 40 : 30) << scroll;
    EXPECT_EQ(g->drawn, 30) << scroll;
  }
}

TEST_F(GraphTest, BlockModeDrawsFifteenAtATime) {
  GraphSpec s;
  s.pens = 1;
  s.samples = 30;
  s.gflags = GF_BLOCK;
  const Rec r = GraphRecord(s);
  for (u32 k = 0; k < 30; ++k) PutR(1 + k, static_cast<u16>(k * 30));
  GraphInstance* g = Make(r);
  EXPECT_EQ(g->ringLen, 15);
  Update(r, g, 1);
  Paint(r, g, 3);
  EXPECT_EQ(Update(r, g) & OS_REPAINT, OS_REPAINT);
  EXPECT_EQ(g->samples[14], UTIL_U16Scale(14 * 30, 16, 1000, 0, static_cast<u16>(g->height)));
  Paint(r, g, 2);
  EXPECT_EQ(g->drawn, 15);
  // The link moved on by 15 registers: the next block is %R16 .. %R30.
  Update(r, g);
  EXPECT_EQ(g->samples[0], UTIL_U16Scale(15 * 30, 16, 1000, 0, static_cast<u16>(g->height)));
  Paint(r, g, 2);
  EXPECT_EQ(g->drawn, 30);
  EXPECT_EQ(Update(r, g), 0);  // full
  // The last sample reaches the plot's right edge.
  const i16 row = Graph_Row(r.data(), g, g->samples[14]);
  EXPECT_EQ(Px(g->head.rect.left - 1 + g->width, row), 0xF800);
}

// Records no tool should write stay inside their instance area and draw nothing
// wrong: no pens, more than four, no samples, no room for a plot, a ring that
// does not fit, an extension block flagged but cut off.
TEST_F(GraphTest, OddRecordsTable) {
  struct Case {
    const char* what;
    u8 pens;
    u16 samples;
    i16 right, bottom;
    u8 gflags;
    bool cutExt;
  } const cases[] = {
      {"no pens", 0, 100, 419, 239, GF_SCROLL | GF_BATTERY, false},
      {"nine pens", 9, 100, 419, 239, GF_SCROLL | GF_BATTERY, false},
      {"no samples", 2, 0, 419, 239, GF_SCROLL | GF_BATTERY, false},
      {"a record of no size", 2, 100, 20, 20, GF_SCROLL | GF_BATTERY, false},
      {"65535 samples of four pens", 4, 65535, 419, 239, GF_SCROLL | GF_BATTERY | GF_EXT, false},
      {"extension flagged, block cut off", 2, 100, 419, 239, GF_SCROLL | GF_BATTERY | GF_EXT, true},
      {"block mode, battery flag", 2, 100, 419, 239, GF_BLOCK | GF_BATTERY, false},
  };
  for (const Case& c : cases) {
    GraphSpec s;
    s.pens = c.pens;
    s.samples = c.samples;
    s.r = c.right;
    s.b = c.bottom;
    s.gflags = c.gflags;
    s.ext = GX_LOG | GX_TOOLBAR;
    Rec r = GraphRecord(s);
    if (c.cutExt) {
      r.b.resize(68 + 8u * c.pens);
      r.OwnLength();
    }
    GraphInstance* g = Make(r);
    EXPECT_LE(used_, GRAPH_INST_MAX) << c.what;
    EXPECT_LE(g->pens, 4) << c.what;
    EXPECT_LE(reinterpret_cast<u8*>(g->samples + static_cast<u32>(g->pens) * g->ringLen), area_[0] + GRAPH_INST_MAX) << c.what;
    Update(r, g, 1);
    for (int k = 0; k < 5; ++k) Second(r, g);
    Paint(r, g, 3);
    if (c.cutExt) {
      EXPECT_EQ(g->extAt, 0u) << c.what;
    }
  }
}

TEST_F(GraphTest, ControlRegisterHidesAndShows) {
  GraphSpec s;
  Rec r = GraphRecord(s);
  r.Put16(OR_CTLMASK, 1).Put16(OR_CTLREG, RegR(30));
  GraphInstance* g = Make(r);
  PutR(30, 0);
  EXPECT_EQ(Update(r, g) & (OS_HIDE | OS_REPAINT), OS_HIDE | OS_REPAINT);
  Second(r, g);  // sampling goes on while hidden
  const u16 count = Count(g);
  PutR(30, 1);
  EXPECT_EQ(Update(r, g) & (OS_SHOW | OS_REPAINT), OS_SHOW | OS_REPAINT);
  EXPECT_EQ(g->drawn, 0);
  EXPECT_EQ(g->drawIdx, (Index(g) + g->ringLen - count) % g->ringLen);
}

// ---------------------------------------------------------------- pictures

// A two-pen battery-backed scrolling chart with captions, labels, ticks and
// grid; its trace before and after a restart (the gap's dashed line between).
TEST_F(GraphTest, TwoPenChartWithAGapPicture) {
  const auto at = Strings({"Oven temperatures", "Time", "Deg", "-60 s", "now"});
  GraphSpec s;
  s.l = 10, s.t = 10, s.r = 409, s.b = 249;
  s.flags = OF_VISIBLE | OF_BORDER | OF_CAPTION | 0x10 | 0x20 | 0x40 | 0x80;
  s.gflags = GF_SCROLL | GF_BATTERY | GF_RESUME | GF_EXT;
  s.ext = GX_GRID;
  s.vdiv = 7;
  s.hdiv = 5;
  s.caption = at[0], s.tcaption = at[1], s.vcaption = at[2], s.llabel = at[3], s.rlabel = at[4];
  s.samples = 300;
  s.styles[1] = 3;
  const Rec r = GraphRecord(s);
  Clear(dc_, 420, 260, 0x7BEF);
  GraphInstance* g = Make(r);
  Update(r, g, 1);
  auto run = [&](int from, int n) {
    for (int k = from; k < from + n; ++k) {
      PutR(1, static_cast<u16>(500 + 400 * std::sin(k / 15.0)));
      PutR(2, static_cast<u16>(300 + 10 * k));
      Second(r, g);
    }
  };
  run(0, 60);
  SYS_ResetRCBs(0);
  g = Make(r);
  GRAPH_Paint(r.data(), &g->head, 1);
  if (Update(r, g, 1) & OS_REPAINT) Paint(r, g, 2);
  run(60, 40);
  Paint(r, g, 2);
  ExpectGolden("graph_two_pens_gap", dc_, 420, 260);
}

TEST_F(GraphTest, BipolarChartPicture) {
  const auto at = Strings({"Flow"});
  GraphSpec s;
  s.l = 0, s.t = 0, s.r = 299, s.b = 179;
  s.flags = OF_VISIBLE | OF_BORDER | OF_CAPTION | 0x20;
  s.caption = at[0];
  s.gflags = GF_SCROLL | GF_BIPOLAR;
  s.min = -500, s.max = 1000;
  s.pens = 1;
  s.hdiv = 4;
  const Rec r = GraphRecord(s);
  Clear(dc_, 300, 180, 0x7BEF);
  GraphInstance* g = Make(r);
  GRAPH_Paint(r.data(), &g->head, 1);
  Update(r, g, 1);
  for (int k = 0; k < 200; ++k) {
    PutR(1, static_cast<u16>(static_cast<i16>(250 + 700 * std::sin(k / 20.0))));
    Second(r, g);
  }
  Paint(r, g, 2);
  // The zero row stays the axis line, not the trace's background.
  EXPECT_EQ(Px(g->head.rect.left + 10, g->zero), 0x0000);
  ExpectGolden("graph_bipolar", dc_, 300, 180);
}

}  // namespace
