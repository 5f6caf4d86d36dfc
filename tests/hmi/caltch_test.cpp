// Touch calibration (%SR3 = 21): raw touches through the panel's device drive
// the screen from the extreme corner to the stored table.
#include <gtest/gtest.h>

#include "hmi/cls_caltch.h"
#include "tests/hmi/sysscreens_fixture.h"

namespace {

class Caltch : public SysScreensTest {
 protected:
  void Open() {
    PlainProgram();
    SR_Put(3, 21);
    Passes(2);
    ASSERT_GT(num_dobjs, 0);
    ASSERT_EQ(Obj_ClassId(doTbl[0].record), CLS_CALTCH);
  }
  CaltchView View() { return CALTCH_View(First()); }
  // Passes until the alignment that a press started has ended.
  void Align() {
    for (int i = 0; i < 400 && (View().flags & 0x200); ++i) Passes(1);
    ASSERT_EQ(View().flags & 0x200, 0);
  }
  // A press that the driver reports at screen (x, y) once the extreme (4000,
  // 4800) is set: the raw value through the driver's current calibration
  // backwards (raw x / 5 and 480 - raw y / 10 before offsets and scales).
  void Press(i32 x, i32 y) {
    const i32 mx = x * TCH_Ctrl(10, 0) / 800 + TCH_Ctrl(8, 0);
    const i32 my = y * TCH_Ctrl(11, 0) / 480 + TCH_Ctrl(9, 0);
    Raw(mx * 5, (480 - my) * 10);
  }
  // Extreme corner, a press at (x1, y1) by the top-left crosshair, Next, a
  // press at (x2, y2) by the bottom-right one, Next: the save question.
  void Calibrate(i32 x1, i32 y1, i32 x2, i32 y2) {
    Raw(4000, 4800);
    ASSERT_EQ(View().step, 1);
    Press(x1, y1);
    Align();
    Press(390, 410);  // Next, tested 10 right and 30 down
    ASSERT_EQ(View().step, 2);
    Press(x2, y2);
    Align();
    Press(400, 440);
    ASSERT_EQ(View().step, 3);
  }
};

TEST_F(Caltch, ExtremeCrosshairsNextAndYesStoreTheTable) {
  Open();
  EXPECT_EQ(View().step, 4);
  EXPECT_EQ(View().maxDev, 40);
  Raw(500, 400);
  EXPECT_EQ(View().step, 4) << "a point on the screen is not the extreme";
  Calibrate(60, 50, 770, 450);
  // The point walks to (M, M): x 20 steps, y 10; then to (W-1-M, H-1-M).
  const CaltchView v = View();
  EXPECT_EQ(v.xOffset, 20);
  EXPECT_EQ(v.yOffset, 10);
  EXPECT_EQ(v.xScale, 800 + 11);
  EXPECT_EQ(v.yScale, 480 + 11);
  Press(330, 380);  // Yes
  EXPECT_EQ(SR_Get(3), 0) << "the system screen closes";
  ASSERT_EQ(SYS_ValidateParmTbl(), 1);
  const i32* t = SYS_GetParmTbl();
  EXPECT_EQ(t[1], 20);
  EXPECT_EQ(t[2], 10);
  EXPECT_EQ(t[3], 811);
  EXPECT_EQ(t[4], 491);
  EXPECT_EQ(t[5], 4000);
  EXPECT_EQ(t[6], 4800);
  // The driver maps through the new table: raw (2000, 2400) is screen
  // (400, 240) before offsets and scales.
  EXPECT_EQ(TCH_Ctrl(8, 0), 20);
  EXPECT_EQ(TCH_Ctrl(11, 0), 491);
  Raw(2000, 2400, false);
  EXPECT_EQ(SR_Get(171), (400 - 20) * 800 / 811);
  EXPECT_EQ(SR_Get(172), (240 - 10) * 480 / 491);
}

TEST_F(Caltch, OffsetsAndScalesStayWithinMaxDevOfTheDefaults) {
  Open();
  // Presses 79 and 80 pixels from each target: the point walks all the way,
  // the values stop 40 from their defaults.
  Calibrate(120, 120, 680, 360);
  const CaltchView v = View();
  EXPECT_EQ(v.x, 759);
  EXPECT_EQ(v.xOffset, 40);
  EXPECT_EQ(v.yOffset, 40);
  EXPECT_EQ(v.xScale, 800 - 40);
  EXPECT_EQ(v.yScale, 480 - 40);
  // And the other way round.
  Press(460, 380);  // No
  SR_Put(3, 21);
  Passes(2);
  Calibrate(0, 0, 799, 479);
  EXPECT_EQ(View().xOffset, -40);
  EXPECT_EQ(View().yOffset, -40);
  EXPECT_EQ(View().xScale, 800 + 40);
  EXPECT_EQ(View().yScale, 480 + 40);
}

TEST_F(Caltch, NoKeepsTheStoredCalibrationExtremesIncluded) {
  // A stored table from an earlier calibration.
  u8 rec[28] = {};
  const i32 stored[6] = {5, 6, 790, 470, 4095, 4095};
  for (int i = 0; i < 6; ++i) LE_Put32(rec + 4 + 4 * i, static_cast<u32>(stored[i]));
  ASSERT_EQ(SYS_SaveParmTbl(rec), 1);
  TCH_Close();
  ASSERT_EQ(KEY_Init(), 1);  // the driver loads it as at start-up
  Raw(2048, 2048, false);
  const u16 x0 = SR_Get(171), y0 = SR_Get(172);
  Event(24, 0);
  Passes(2);
  Open();
  Calibrate(60, 50, 770, 450);
  Press(460, 380);  // No
  EXPECT_EQ(SR_Get(3), 0);
  EXPECT_EQ(TCH_Ctrl(8, 0), 5);
  EXPECT_EQ(TCH_Ctrl(10, 0), 790);
  EXPECT_EQ(SYS_GetParmTbl()[5], 4095) << "the file is unchanged";
  Raw(2048, 2048, false);
  EXPECT_EQ(SR_Get(171), x0) << "raw touches map as before";
  EXPECT_EQ(SR_Get(172), y0);
}

TEST_F(Caltch, NoWithoutAStoredTableGoesBackToNoRawScaling) {
  Open();
  Calibrate(60, 50, 770, 450);
  Press(460, 380);  // No
  EXPECT_EQ(SYS_ValidateParmTbl(), 0) << "nothing stored";
  Raw(300, 200, false);
  EXPECT_EQ(SR_Get(171), 300);
  EXPECT_EQ(SR_Get(172), 200);
}

}  // namespace
