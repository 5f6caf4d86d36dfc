/*
 * Gives each graphics test a temporary root and a newly initialised graphics core, and checks what
 * the test drew against a stored PNG. SetUp puts the root in place before Root_Reset and GDI_Init,
 * and TearDown deletes it. Clear and ExpectGolden work on the context's 16-bit page directly,
 * without its clip or raster operation. The font pointer is a global that SetFontBlock aims into
 * the caller's string, so it is reset at both ends of a test.
 */
#include "tests/graphics/gfx_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "core/plc_regs.h"
#include "graphics/fonts.h"
#include "graphics/vdr.h"
#include "platform/rootpath.h"
#include "tools/screenshot/pngio.h"

void GfxTest::SetUp() {
  char tmpl[] = "/tmp/gfxtest-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  root_ = tmpl;
  ::setenv("CONTROLLER_ROOT", root_.c_str(), 1);
  Root_Reset();
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  ::mkdir((root_ + "/sim").c_str(), 0755);
  pPGM_Fonts = nullptr;
  PGM_UnicodePresent = 0;
  ASSERT_EQ(GDI_Init(), 1);
  GDI_DC* dc = GDI_GetDisplayDC();
  GDI_SetROP(dc, 4);
  GDI_SetTextAlign(dc, 0);
  GDI_SetTextCallBk(dc, nullptr, 0);
}

void GfxTest::TearDown() {
  pPGM_Fonts = nullptr;
  PGM_UnicodePresent = 0;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void GfxTest::Clear(GDI_DC* dc, int w, int h, i16 colour) {
  // Rows are scr_wdt pixels apart whatever w is: pixel (3, 2) lies at 2 * scr_wdt + 3. Nothing
  // here checks w and h against the page.
  u16* px = reinterpret_cast<u16*>(dc->page);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) px[y * scr_wdt + x] = static_cast<u16>(colour);
}

void GfxTest::ExpectGolden(const char* name, GDI_DC* dc, int w, int h) {
  Rgb565Image actual;
  actual.width = w;
  actual.height = h;
  actual.px.resize(static_cast<size_t>(w) * h);
  const u16* px = reinterpret_cast<const u16*>(dc->page);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) actual.px[y * w + x] = px[y * scr_wdt + x];
  const std::string golden = std::string(GOLDEN_DIR) + "/" + name + ".png";
  std::string err;
  // Update mode returns before any comparison, so such a run proves nothing about the drawing.
  if (const char* upd = ::getenv("GOLDEN_UPDATE"); upd && *upd == '1') {
    ASSERT_TRUE(Png_Write565(golden, actual, &err)) << err;
    return;
  }
  Rgb565Image expected;
  std::filesystem::create_directories(GOLDEN_OUT);
  const std::string out = std::string(GOLDEN_OUT) + "/" + name;
  if (!Png_Read565(golden, &expected, &err)) {
    Png_Write565(out + ".actual.png", actual, &err);
    FAIL() << "no golden image " << golden << "; this run drew " << out << ".actual.png";
  }
  // The sizes must agree first, because the loop below indexes expected.px by the actual picture's
  // pixel count.
  ASSERT_EQ(expected.width, actual.width) << golden;
  ASSERT_EQ(expected.height, actual.height) << golden;
  size_t diffs = 0;
  for (size_t i = 0; i < actual.px.size(); ++i) diffs += expected.px[i] != actual.px[i];
  if (diffs == 0) return;
  // Readable diff: expected | actual | differences in red over a faded copy, twice the size.
  const int s = 2, W = (3 * w + 8) * s, H = h * s;
  // The 0x80 fill stays visible as the gaps between panels. With w = 280 the panels start at 0,
  // 284 and 568, and 848 columns are doubled to 1696.
  std::vector<u8> rgb(static_cast<size_t>(W) * H * 3, 0x80);
  auto put = [&](int px0, int y, const u8 c[3]) {
    for (int dy = 0; dy < s; ++dy)
      for (int dx = 0; dx < s; ++dx) std::memcpy(&rgb[(static_cast<size_t>(y * s + dy) * W + px0 * s + dx) * 3], c, 3);
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      u8 e[3], a[3], d[3];
      Png_565ToRgb(expected.px[y * w + x], e);
      Png_565ToRgb(actual.px[y * w + x], a);
      if (expected.px[y * w + x] != actual.px[y * w + x]) {
        d[0] = 255;
        d[1] = d[2] = 0;
      } else {
        // Maps 0..255 to 192..255, so even black turns light and the red stands out.
        for (int k = 0; k < 3; ++k) d[k] = static_cast<u8>(192 + e[k] / 4);
      }
      put(x, y, e);
      put(w + 4 + x, y, a);
      put(2 * w + 8 + x, y, d);
    }
  }
  Png_Write565(out + ".actual.png", actual, &err);
  Png_WriteRgb(out + ".diff.png", W, H, rgb, &err);
  ADD_FAILURE() << name << ": " << diffs << " pixels differ from " << golden << "; see " << out << ".diff.png";
}

void SetFontBlock(std::string* block) {
  // CRC word, zero word, u32 length; the block itself follows.
  std::string hdr(8, '\0');
  const u32 len = static_cast<u32>(block->size());
  for (int i = 0; i < 4; ++i) hdr[4 + i] = static_cast<char>(len >> (8 * i));
  block->insert(0, hdr);
  // Taken after the insert, which may move the buffer. The caller must keep the string alive and
  // unchanged while the font is in use.
  pPGM_Fonts = reinterpret_cast<const u8*>(block->data()) + 8;
}
