// The example's widgets page painted whole in process, with its registers at
// their minimum, middle and maximum: each frame held to its hash, so that work
// on the drawing code keeps every pixel. A changed hash prints the new value;
// the running controller's reviewed goldens show what the page should look like.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "bench/hmi/widgets_page.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "graphics/gdi.h"
#include "graphics/vdr.h"
#include "hmi/objm.h"
#include "platform/touch.h"

namespace {

u64 FrameHash() {
  const u8* p = reinterpret_cast<const u8*>(pDC->page);
  u64 h = 0xcbf29ce484222325ull;
  for (u32 i = 0; i < VDR_MAX_W * VDR_MAX_H * 2; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

u64 RectHash(u32 x, u32 y, u32 w, u32 h) {
  const u16* p = reinterpret_cast<const u16*>(pDC->page);
  u64 hash = 0xcbf29ce484222325ull;
  for (u32 r = y; r < y + h; ++r)
    for (u32 c = x; c < x + w; ++c) hash = (hash ^ p[r * VDR_MAX_W + c]) * 0x100000001b3ull;
  return hash;
}

}  // namespace

TEST(WidgetsFrame, FullPaintsKeepTheirPictures) {
  ASSERT_TRUE(WidgetsPage_Open()) << "the example's widgets page did not open";
  struct State {
    const char* what;
    u64 hash;
  } states[] = {{"as opened", 0x032246a7b8d9ad9dull},
                {"min", 0x6af80f5c97fa88f9ull},
                {"mid", 0x6b494f80e621b299ull},
                {"max", 0xf2ca8e12ead04ba1ull}};
  const bool print = std::getenv("FRAME_HASH_PRINT") != nullptr;
  for (int s = 0; s < 4; ++s) {
    for (const WidgetsPageReg& r : kWidgetsPageRegs) {
      if (s == 0) break;  // the page as the painting bench paints it
      const i32 v = s == 1 ? r.min : s == 2 ? r.mid : r.max;
      LE_Put16(&plc_reg[(32768 + 16 * (r.reg - 1) - 1024) / 8], static_cast<u16>(v));
    }
    // The objects read their registers (the slider at most every 150 ms).
    for (int i = 0; s > 0 && i < 3; ++i) {
      sysTic += 20;
      OBJM_Update(pDC);
    }
    // The picture meter (its dial at 215, 99, 140 x 130) clears its old needle
    // with the picture on an update: there the updates leave what a full
    // paint draws.
    const u64 updatedDial = RectHash(215, 99, 140, 130);
    PaintPage(pDC);
    EXPECT_EQ(RectHash(215, 99, 140, 130), updatedDial) << states[s].what << ": the updated dial differs";
    const u64 first = FrameHash();
    PaintPage(pDC);
    EXPECT_EQ(FrameHash(), first) << states[s].what << ": a second paint drew another picture";
    if (print) std::printf("%s 0x%016llx\n", states[s].what, static_cast<unsigned long long>(first));
    EXPECT_EQ(first, states[s].hash) << states[s].what << ": the picture changed (now 0x" << std::hex << first << ")";
  }
}
