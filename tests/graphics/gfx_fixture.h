// Shared set-up of the graphics tests: a fresh root with a simulated display,
// the graphics core opened on it, and golden-image comparison.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/gdi.h"

class GfxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Fills the top-left w x h of the context's page with a colour.
  static void Clear(GDI_DC* dc, int w, int h, i16 colour);
  // Compares the top-left w x h of the page with tests/graphics/golden/NAME.png.
  static void ExpectGolden(const char* name, GDI_DC* dc, int w, int h);
  std::string root_;
};

// Writes the stored-block header in front of a font block (CRC, 0, length).
void SetFontBlock(std::string* block);

// A bitmap record over data (width x height pixels of bpp bits, rows rowBytes
// apart); colours and flags are the caller's to set.
inline DIB TestDib(u16 width, u16 height, u8 bpp, u16 rowBytes, const std::vector<u8>& data, u8 compression) {
  DIB d {};
  d.width = width;
  d.height = height;
  d.bytesPerRow = rowBytes;
  d.bpp = bpp;
  d.compression = compression;
  d.data = data.data();
  d.dataLen = static_cast<u32>(data.size());
  return d;
}
