// STAND-IN: the pixel pipeline replaces this file: PXP_Init(u32* const frames[8],
// u32 frameSize), i32 PXP_buf_next(), void PXP_WaitUpdate(), void PXP_Exit(),
// u32* PXP_GradientEnabled(i32 on) (background frame 6 of the pipeline).
// Until then the next-buffer step copies the drawn page into the scan-out frame.
#include "graphics/mxs_pxp.h"

#include <cstring>

#include "graphics/vdr.h"

namespace {
u32* g_scanout = nullptr;
u32 g_size = 0;
u32 g_background[800 * 480];
u8 g_gradientOn = 0;
}  // namespace

void PXP_Init(u32* const frames[8], u32 frameSize) {
  g_scanout = frames[7];
  g_size = frameSize;
}

i32 PXP_buf_next() {
  if (g_scanout && pCurrentMem && g_scanout != pCurrentMem) std::memcpy(g_scanout, pCurrentMem, g_size * 2u);
  return 1;
}

void PXP_WaitUpdate() {}
void PXP_Exit() { g_scanout = nullptr; }

u32* PXP_GradientEnabled(i32 on) {
  g_gradientOn = on ? 1 : 0;
  return g_background;
}
