// Trend charts drawn into the simulated display: records built field by field,
// an instance area of the chart's size, the memory contexts, the clock registers.
#pragma once
#include <cstring>

#include "core/hdisk.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "hmi/classes.h"
#include "hmi/cls_graph.h"
#include "platform/syslink.h"
#include "platform/system.h"
#include "platform/touch.h"
#include "tests/hmiclasses/cls_fixture.h"

// A chart's record: the fields a test usually sets.
struct GraphSpec {
  i16 l = 20, t = 20, r = 419, b = 239;
  u32 flags = OF_VISIBLE | OF_BORDER;
  u8 pens = 2;
  u16 samples = 100;
  u8 gflags = GF_SCROLL | GF_BATTERY | GF_RESUME;
  u32 ext = 0;  // extension flags; the block is written when gflags has GF_EXT
  i32 min = 0, max = 1000;
  u8 unit = 2;
  u16 period = 1;
  u8 vdiv = 0, hdiv = 0;
  u32 caption = 0, tcaption = 0, vcaption = 0, llabel = 0, rlabel = 0, folder = 0;
  u16 colours[4] = {0xF800, 0x001F, 0x07E0, 0xF81F};
  u16 styles[4] = {1, 1, 1, 1};
  u16 back = 0xFFDF, fore = 0x0000;
};

inline Rec GraphRecord(const GraphSpec& s) {
  const u32 extAt = 68 + 8u * s.pens;
  Rec r(CLS_GRAPH, extAt + ((s.gflags & GF_EXT) ? 16 : 0));
  r.Flags(s.flags).Rect(s.l, s.t, s.r, s.b).OwnLength();
  r.Put16(18, s.back).Put16(20, s.fore).Put32(22, s.caption).Put8(26, 0x14).Put8(27, 2).Put8(28, s.pens);
  r.Put32(32, s.tcaption).Put32(36, s.vcaption).Put8(40, s.unit).Put8(41, 0).Put8(42, s.vdiv).Put8(43, s.hdiv);
  r.Put16(44, s.period).Put16(46, s.samples).Put16(48, RegR(10)).Put8(50, 16).Put8(51, s.gflags);
  r.Put32(52, static_cast<u32>(s.min)).Put32(56, static_cast<u32>(s.max)).Put32(60, s.llabel).Put32(64, s.rlabel);
  for (u32 p = 0; p < s.pens; ++p) {
    r.Put16(68 + 8 * p, s.colours[p % 4]).Put16(70 + 8 * p, s.styles[p % 4]).Put16(72 + 8 * p, RegR(1 + p));
    r.Put8(74 + 8 * p, 16);
  }
  if (s.gflags & GF_EXT) {
    r.Put32(extAt + 4, s.ext).Put8(extAt + 8, 0).Put8(extAt + 9, 0).Put8(extAt + 10, 0).Put32(extAt + 12, s.folder);
  }
  return r;
}

class GraphTest : public ClsTest {
 protected:
  void SetUp() override {
    ClsTest::SetUp();
    pMemDC = GDI_CreateDC(0, 1);
    pMem2DC = GDI_CreateDC(0, 4);
    std::memset(bbram, 0, BBRAM_SIZE);
    SYS_InitBBR();
    GRAPH_LoadProgram(nullptr, 0, 0, 0);
    TrendLog_Reset();
    fHisUsed = 0;
    graphselected = 0;
    SR_Put(5, 2);  // run mode
    Clock(2026, 3, 14, 9, 26, 53);
    PutR(10, 1);   // the charts' run register
  }
  void TearDown() override {
    pMemDC = pMem2DC = nullptr;
    fHisUsed = 0;
    ClsTest::TearDown();
  }
  static void Clock(u16 y, u16 mo, u16 d, u16 h, u16 mi, u16 s) {
    const u16 v[6] = {s, mi, h, d, mo, y};
    for (u32 k = 0; k < 6; ++k) SR_Put(44 + k, v[k]);
  }
  // A chart created in the test's area (`slot` picks one of two areas).
  GraphInstance* Make(const Rec& r, u32 slot = 0) {
    u8* a = area_[slot];
    std::memset(a, 0, GRAPH_INST_MAX);
    auto* in = reinterpret_cast<ObjInstance*>(a);
    in->dc = dc_;
    in->rect = Obj_Rect(r.data());
    used_ = GRAPH_Create(r.data(), in);
    return reinterpret_cast<GraphInstance*>(a);
  }
  static u16 Update(const Rec& r, GraphInstance* g, u32 arg = 0) {
    return GRAPH_Signal(r.data(), &g->head, OM_UPDATE, arg);
  }
  // One period of a one-second chart, then an update.
  static u16 Second(const Rec& r, GraphInstance* g) {
    sysTic += 100;
    return Update(r, g);
  }
  static void Paint(const Rec& r, GraphInstance* g, u16 mode) { GRAPH_Paint(r.data(), &g->head, mode); }
  static u16 Pen0(const GraphInstance* g, u32 i) { return g->samples[i]; }
  static u16 Index(const GraphInstance* g) { return g->image[RH_INDEX]; }
  static u16 Count(const GraphInstance* g) { return g->image[RH_COUNT]; }

  alignas(8) u8 area_[2][GRAPH_INST_MAX] = {};
  u32 used_ = 0;  // what the last Create said it used
};
