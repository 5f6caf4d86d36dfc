/*
 * Narrows a configured name to a byte string, reading two bytes a character in wide mode; a null
 * source gives an empty string.
 */
#include "datalog/convert_name.h"

#include "graphics/fonts.h"

u32 ConvertName(char* dest, const void* source, u32 max) {
  u32 n = 0;
  if (source) {
    const u8* s = static_cast<const u8*>(source);
    const bool wide = PGM_UnicodePresent != 0;
    for (; n < max; ++n) {
      const u32 c = wide ? LE_Get16(s + 2 * n) : s[n];
      if (c < 4) break;
      dest[n] = c == '/' ? '\\' : c > 255 ? '_' : static_cast<char>(c);
    }
  }
  dest[n] = 0;
  return n;
}
