// ConvertName: a configured file or folder name of the screen program as a byte
// string for the card manager.
#include "datalog/trend.h"
#include "graphics/fonts.h"

void ConvertName(char* dst, const void* src, u32 max) {
  if (!dst) return;
  u32 n = 0;
  if (src) {
    const bool wide = PGM_UnicodePresent != 0;
    const u8* p = static_cast<const u8*>(src);
    for (; n < max; ++n) {
      const u32 c = wide ? LE_Get16(p + 2 * n) : p[n];
      if (c < 4) break;
      dst[n] = c == '/' ? '\\' : c > 255 ? '_' : static_cast<char>(c);
    }
  }
  dst[n] = 0;
}
