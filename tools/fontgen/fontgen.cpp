// fontgen FONTDIR OUT.cpp
// Renders the built-in fonts of the controller from Debian bitmap fonts
// (xfonts-base misc-fixed, xfonts-terminus) into GDI_Font images: a 112-byte
// header of little-endian u32 fields and the glyph bitmaps, 1 bit per pixel,
// rows top to bottom, leftmost pixel in the top bit.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct FontSpec {
  const char* name;
  const char* file;  // inside FONTDIR
  uint32_t ascent, descent, intLead, extLead, maxWidth, avgWidth, first, last, rowBytes;
  int scale;           // pixel doubling of the source
  bool proportional;   // per-glyph widths from the ink
};

// Numbers 0..4, then "San Serif 40" (5, 6, 7) and "sysFont" (32).
const FontSpec kFonts[] = {
    {"5x7 Font", "6x10.pcf.gz", 8, 2, 1, 0, 6, 6, 8, 255, 1, 1, false},
    {"San Seirf 10", "ter-u16n_unicode.pcf.gz", 13, 3, 3, 0, 14, 7, 31, 255, 2, 1, true},
    {"Unnamed", "ter-u24n_unicode.pcf.gz", 19, 5, 3, 1, 21, 11, 31, 255, 3, 1, true},
    {"Unnamed", "ter-u32n_unicode.pcf.gz", 27, 6, 4, 1, 30, 16, 31, 255, 4, 1, true},
    {"San Serif 30", "ter-u22n_unicode.pcf.gz", 38, 9, 6, 1, 43, 22, 30, 255, 6, 2, true},
    {"San Serif 40", "ter-u32n_unicode.pcf.gz", 53, 13, 8, 2, 59, 31, 30, 255, 8, 2, true},
    {"sysFont", "ter-u24n_unicode.pcf.gz", 20, 5, 5, 0, 13, 13, 8, 255, 2, 1, false},
};

// Byte codes 0x80..0x9F follow Windows-1252; the rest is Latin-1.
const uint16_t kCp1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                              0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                              0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                              0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

uint32_t CodePoint(uint32_t code) {
  if (code < 0x20) return 0;
  if (code >= 0x80 && code < 0xA0) return kCp1252[code - 0x80];
  return code;
}

void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

struct Cell {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // w * h, 1 = ink
};

bool Render(FT_Face face, uint32_t cp, int scale, int cellH, int srcAscent, int srcCellH, Cell* out, int* advance) {
  const int top = (cellH - srcCellH * scale) / 2;
  out->h = cellH;
  *advance = 0;
  if (cp == 0 || FT_Get_Char_Index(face, cp) == 0) return false;
  if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_MONOCHROME | FT_LOAD_TARGET_MONO) != 0) return false;
  const FT_GlyphSlot g = face->glyph;
  const FT_Bitmap& bm = g->bitmap;
  *advance = static_cast<int>(g->advance.x >> 6) * scale;
  out->w = *advance + static_cast<int>(bm.width) * scale + 64;
  out->px.assign(static_cast<size_t>(out->w) * cellH, 0);
  for (unsigned r = 0; r < bm.rows; ++r) {
    for (unsigned c = 0; c < bm.width; ++c) {
      const uint8_t* row = bm.buffer + static_cast<long>(r) * bm.pitch;
      if (!(row[c >> 3] & (0x80 >> (c & 7)))) continue;
      for (int dy = 0; dy < scale; ++dy) {
        for (int dx = 0; dx < scale; ++dx) {
          const int y = top + (srcAscent - g->bitmap_top + static_cast<int>(r)) * scale + dy;
          const int x = (g->bitmap_left + static_cast<int>(c)) * scale + dx;
          if (y < 0 || y >= cellH || x < 0 || x >= out->w) continue;
          out->px[static_cast<size_t>(y) * out->w + x] = 1;
        }
      }
    }
  }
  return true;
}

bool Build(const std::string& dir, const FontSpec& s, FT_Library lib, std::vector<uint8_t>* img) {
  FT_Face face;
  const std::string path = dir + "/" + s.file;
  if (FT_New_Face(lib, path.c_str(), 0, &face) != 0) {
    std::fprintf(stderr, "fontgen: cannot open %s (install xfonts-base and xfonts-terminus)\n", path.c_str());
    return false;
  }
  FT_Select_Charmap(face, FT_ENCODING_UNICODE);
  if (face->num_fixed_sizes > 0) FT_Select_Size(face, 0);
  const int srcAscent = static_cast<int>(face->size->metrics.ascender >> 6);
  const int srcCellH = srcAscent - static_cast<int>(face->size->metrics.descender >> 6);
  const int cellH = static_cast<int>(s.ascent + s.descent);
  const int rowBits = static_cast<int>(s.rowBytes * 8);
  const uint32_t count = s.last - s.first + 1;
  const size_t glyphBytes = static_cast<size_t>(s.rowBytes) * cellH;
  const size_t entry = glyphBytes + (s.proportional ? 1 : 0);

  img->assign(112 + count * entry, 0);
  std::memcpy(img->data(), s.name, std::strlen(s.name));
  const uint32_t hdr[] = {s.ascent, s.descent, s.intLead, s.extLead, s.maxWidth, s.avgWidth, 0, 0,
                          s.first,  s.last,    31,        s.rowBytes};
  for (size_t i = 0; i < sizeof hdr / sizeof hdr[0]; ++i) Put32(*img, 64 + 4 * i, hdr[i]);

  for (uint32_t code = s.first; code <= s.last; ++code) {
    Cell cell;
    int advance = 0;
    const bool have = Render(face, CodePoint(code), s.scale, cellH, srcAscent, srcCellH, &cell, &advance);
    int inkLo = 1 << 20, inkHi = -1;
    if (have) {
      for (int y = 0; y < cellH; ++y)
        for (int x = 0; x < cell.w; ++x)
          if (cell.px[static_cast<size_t>(y) * cell.w + x]) {
            inkLo = std::min(inkLo, x);
            inkHi = std::max(inkHi, x);
          }
    }
    int shift = 0, width = static_cast<int>(s.maxWidth);
    if (s.proportional) {
      if (inkHi >= 0) {
        shift = inkLo;
        width = inkHi - inkLo + 1 + s.scale;  // one source pixel of spacing
      } else {
        width = static_cast<int>(s.avgWidth) / 2;  // blank glyphs: half the average
      }
      width = std::min({width, static_cast<int>(s.maxWidth), rowBits});
    } else if (have) {
      // Centre the source cell in the wider target cell.
      shift = -(static_cast<int>(s.maxWidth) - advance) / 2;
    }
    uint8_t* out = img->data() + 112 + (code - s.first) * entry;
    if (s.proportional) *out++ = static_cast<uint8_t>(width);
    if (!have) continue;
    for (int y = 0; y < cellH; ++y) {
      for (int x = 0; x < std::min(width, rowBits); ++x) {
        const int sx = x + shift;
        if (sx < 0 || sx >= cell.w || !cell.px[static_cast<size_t>(y) * cell.w + sx]) continue;
        out[y * s.rowBytes + (x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
      }
    }
  }
  FT_Done_Face(face);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool help = argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
  if (argc != 3) {
    std::fprintf(help ? stdout : stderr,
                 "usage: fontgen FONTDIR OUT.cpp\n"
                 "writes the built-in fonts' tables from the PCF fonts in FONTDIR\n"
                 "exit codes: 0 written, 1 a font cannot be read or the file written, 2 usage\n");
    return help ? 0 : 2;
  }
  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) return 1;
  std::string src =
      "// Generated by tools/fontgen from Debian bitmap fonts; do not edit.\n"
      "#include \"graphics/fonts.h\"\n\nnamespace {\n";
  const size_t n = sizeof kFonts / sizeof kFonts[0];
  std::vector<size_t> sizes;
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> img;
    if (!Build(argv[1], kFonts[i], lib, &img)) {
      FT_Done_FreeType(lib);
      return 1;
    }
    sizes.push_back(img.size());
    src += "alignas(4) const u8 kFont" + std::to_string(i) + "[" + std::to_string(img.size()) + "] = {";
    for (size_t k = 0; k < img.size(); ++k) {
      if (k % 24 == 0) src += "\n";
      src += std::to_string(img[k]) + ",";
    }
    src += "\n};\n";
  }
  src += "const u8* const kFonts[] = {";
  for (size_t i = 0; i < n; ++i) src += "kFont" + std::to_string(i) + ", ";
  src += "};\nconst u32 kSizes[] = {";
  for (size_t i = 0; i < n; ++i) src += std::to_string(sizes[i]) + ", ";
  src += "};\n}  // namespace\n\n";
  src += "const u8* FontGen_Data(int index) { return index >= 0 && index < " + std::to_string(n) +
         " ? kFonts[index] : nullptr; }\n";
  src += "u32 FontGen_Size(int index) { return index >= 0 && index < " + std::to_string(n) +
         " ? kSizes[index] : 0; }\n";
  FT_Done_FreeType(lib);
  const std::string tmp = std::string(argv[2]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  const bool ok = std::fwrite(src.data(), 1, src.size(), f) == src.size();
  if (std::fclose(f) != 0 || !ok || std::rename(tmp.c_str(), argv[2]) != 0) return 1;
  return 0;
}
