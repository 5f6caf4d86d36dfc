/*
 * Gives the class tests a known starting state, a clock that moves only when told to, and helpers
 * to open pages, send touches and read back pixels, registers and beeps. SetUp puts the test clock
 * in place before the tick base is reset, and TearDown takes it out again. Tests of whole pages
 * call ScreensUp, OpenPage and ScreensDown in that order; tests of a single class use Inst() and
 * call the class functions themselves.
 */
#include "tests/hmiclasses/cls_fixture.h"

#include <ctime>

#include "core/main.h"
#include "core/nvram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/vidmgr.h"
#include "hmi/cls_common.h"
#include "hmi/keys.h"
#include "hmi/neighbours.h"
#include "hmi/objm.h"
#include "hmi/strmgr.h"
#include "platform/fpga.h"
#include "platform/syslink.h"
#include "platform/touch.h"
#include "support/string_set.h"

namespace {
u64 g_now = 0;  // 100 us units
void TestClock(timespec* ts) {
  // At g_now = 12345 this gives 1001 s and 234500000 ns.
  ts->tv_sec = static_cast<time_t>(1000 + g_now / 10000);
  ts->tv_nsec = static_cast<long>((g_now % 10000) * 100000);
}
}  // namespace

void ClsTest::SetUp() {
  GfxTest::SetUp();
  dc_ = GDI_GetDisplayDC();
  const GDI_Rect all{0, 0, 32767, 32767};
  GDI_SetClipRect(dc_, &all, nullptr);
  g_now = 0;
  FPGA_SetClockSource(TestClock);
  FPGA_ResetTickBase();
  SYS_ResetRCBs(0);
  std::memset(string_table_bl, 0, 64);
  std::memset(login_tbl, 0, 16);
  USRMGR_Init();
  STR_Init(0, 1);
  PAGE_mode = 1;
  PAGE_current = 1;
  // No status popup unless a test asks for one.
  PGM_SetPopupMode(0);
  PGM_popupState = 0;
  SYS_fGrayScale = 0;
  sysTic = 1000;
  sysFlash = 0;
  TCH_BeepEnable(1);
  // The board tick's first run only starts its clock; a beep an earlier test
  // started runs out.
  TimerISR();
  BeepLength();
  // The timer runs above may have moved the counters, so they are set again.
  sysTic = 1000;
  sysFlash = 0;
  std::memset(inst_, 0, sizeof inst_);
}

void ClsTest::TearDown() {
  FPGA_SetClockSource(nullptr);
  FPGA_ResetTickBase();
  GfxTest::TearDown();
}

ObjInstance* ClsTest::Inst() {
  std::memset(inst_, 0, sizeof inst_);
  auto* in = reinterpret_cast<ObjInstance*>(inst_);
  in->dc = dc_;
  return in;
}

std::vector<u32> ClsTest::Strings(const std::vector<std::string>& texts) { return StringSet_Install(texts); }

u16 ClsTest::Px(int x, int y) const { return reinterpret_cast<const u16*>(dc_->page)[y * scr_wdt + x]; }

int ClsTest::Count(const GDI_Rect& r, u16 colour) const {
  int n = 0;
  // Both edges count: {10, 10, 49, 39} covers 40 x 30 = 1200 pixels.
  for (int y = r.top; y <= r.bottom; ++y)
    for (int x = r.left; x <= r.right; ++x) n += Px(x, y) == colour;
  return n;
}

void ClsTest::ScreensUp() {
  pDC = dc_;
  KEY_FlushTouch();
  OBJM_Init();
}

void ClsTest::ScreensDown() {
  OBJM_DestroyPage();
  pDC = nullptr;
}

void ClsTest::OpenPage(const std::vector<Rec>& recs, u16 number, u16 back) {
  page_.assign(14, 0);
  LE_Put16(&page_[0], number);
  LE_Put16(&page_[PR_COUNT], static_cast<u16>(recs.size()));
  LE_Put16(&page_[PR_BKCOLOR], back);
  // Records follow the 14-byte header without gaps. page_ is a member so that the bytes outlive
  // this call.
  for (const Rec& r : recs) page_.insert(page_.end(), r.b.begin(), r.b.end());
  OBJM_SetProgram(page_.data(), static_cast<u32>(page_.size()));
  ASSERT_EQ(OBJM_OpenPage(dc_, page_.data()), 1u);
}

void ClsTest::Tap(i32 x, i32 y) {
  KEY_Press(TCH_CODE_DOWN, x, y);
  // The update between press and release lets the page handle them one at a time.
  OBJM_Update(dc_);
  KEY_Press(TCH_CODE_UP, x, y);
  OBJM_Update(dc_);
}

void ClsTest::Advance(u32 ticks) { g_now += ticks; }
void ClsTest_Advance(u32 ticks) { g_now += ticks; }

u32 ClsTest::BeepLength() {
  if (!TCH_BuzzerOn()) return 0;
  u32 n = 0;
  while (TCH_BuzzerOn() && n < 1000) {
    // Each step is 100 units, or 10 ms, so a result of 50 means half a second. Measuring uses the
    // beep up, and 1000 steps is the limit.
    Advance(100);
    TimerISR();
    ++n;
  }
  return n;
}

void ClsTest::NobodyLoggedIn() {
  // A login block long enough to count, with no users.
  LE_Put32(login_tbl + 4, 40);
  USRMGR_Init();
}

void PutR(u32 n, u16 v) { LE_Put16(&plc_reg[(RegR(n) - 1024) / 8], v); }
u16 GetR(u32 n) { return LE_Get16(&plc_reg[(RegR(n) - 1024) / 8]); }
