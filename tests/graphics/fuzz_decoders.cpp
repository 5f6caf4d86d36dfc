// libFuzzer target: the bitmap decoders, the stored-bitmap conversion and the
// downloaded-font lookup must stay inside their buffers for any input.
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/fonts.h"
#include "graphics/gdi.h"
#include "graphics/vdr.h"

namespace {
// This is room for 64 by 64 pixels, the largest bitmap built below, at three bytes each.
u8 g_out[64 * 64 * 3];
}

// The first 12 bytes choose the path and its settings; the rest is the body to decode.
extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  if (size < 12) return 0;
  const u8 kind = data[0] % 3;
  const u8* body = data + 12;
  const u32 len = static_cast<u32>(size - 12);
  std::vector<u8> in(body, body + len);  // exact-size copy so overreads are caught
  if (kind == 0) {
    VDR_DecodeZeroEscape(in.data(), len, g_out, data[1]);
    VDR_DecodeByteRLE(in.data(), len, g_out, data[2]);
    VDR_DecodeWordRLE(in.data(), len, g_out, data[3]);
  } else if (kind == 1) {
    DIB d {};
    d.width = static_cast<u16>(1 + data[1] % 64);
    d.height = static_cast<u16>(1 + data[2] % 64);
    // The row length is taken as it comes, unrelated to the width, so rows may be too short or
    // even 0.
    d.bytesPerRow = static_cast<u16>(data[3] | (data[4] << 8));
    d.compression = static_cast<u8>(data[5] % 5);
    const u8 bpps[4] = {1, 4, 8, 16};
    d.bpp = bpps[data[6] % 4];
    d.flags = data[7] & 1;
    d.transColor = static_cast<u16>(data[8] | (data[9] << 8));
    d.bgColor = (data[10] & 1) ? -1 : 0x1234;
    d.data = in.data();
    d.dataLen = len;
    u32 outLen = 0;
    // The capacity runs from 0 in steps of 64 up to the buffer's 12288 bytes, so it is often too
    // small for the picture.
    const u32 cap = static_cast<u32>(data[11]) * 64 < sizeof g_out ? static_cast<u32>(data[11]) * 64 : sizeof g_out;
    const u8* r = VDR_BmpUnpack(&d, g_out, cap, &outLen);
    (void)r;
  } else {
    // A downloaded font block: select each font and measure a text through it.
    std::vector<u8> block(8 + len);
    // The body's length stands four bytes before the font data, in front of the address handed
    // over.
    LE_Put32(block.data() + 4, len);
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (len) std::memcpy(block.data() + 8, in.data(), len);
    pPGM_Fonts = block.data() + 8;
    PGM_UnicodePresent = data[1] & 1;
    static GDI_DC dc;
    i32 w, h;
    for (i32 n = 8; n < 17; ++n) {
      if (!GDI_SelectFont(&dc, n, &w, &h)) continue;
      const u16 text[] = {static_cast<u16>(data[2] | (data[3] << 8)), 256, 0xFFFF, 'A', 0};
      GDI_WordTextExtent(&dc, text, &w, &h);
      for (u16 c : text) {
        GDI_GetFontChar(dc.font, c, &w);
        UnicodeTranslateCompressedCharacter(c);
      }
    }
    // The block is freed at the end of this branch, so the global pointer must not keep its
    // address.
    pPGM_Fonts = nullptr;
  }
  return 0;
}
