#include "tools/screens/scrgen.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tools/ladasm/ladasm.h"
#include "tools/proglink/bitmaps.h"
#include "tools/screens/alarms.h"
#include "tools/screenshot/pngio.h"
#include "tools/screens/layout.h"
#include "tools/screens/menus.h"
#include "tools/screens/text.h"

namespace scr {

namespace {

// ---------------------------------------------------------------------------
// Classes and their readable fields.

struct ClassInfo {
  const char* name;
  uint16_t size;  // default record size
};
constexpr ClassInfo kClasses[37] = {
    {"SHAPE", 32},  {"TEXT", 32},   {"EDIT", 66},   {"MENU", 44},   {"BAR", 56},    {"PAGE", 40},
    {"SWTCH", 58},  {"LITE", 42},   {"BMP", 32},    {"METER", 56},  {"GRAPH", 56},  {"SELCT", 52},
    {"FAULT", 32},  {"KPAD", 32},   {"SLIDE", 56},  {"NOTE", 40},   {"ALOG", 32},   {"ALM", 48},
    {"DIALOG", 32}, {"CALTCH", 32}, {"CFD", 32},    {"CF", 46},     {"NULL22", 40}, {"NULL23", 32},
    {"ROT", 68},    {"BkRstr", 32}, {"Clone", 32},  {"RSPop", 32},  {"ASCKPD", 32}, {"BOOT", 32},
    {"NULL30", 32}, {"TRDPop", 32}, {"NULL32", 32}, {"VIDPS", 72},  {"LOGIN", 66},  {"WIFI", 32},
    {"VEXIO", 32},
};

// Float: a 32-bit float (radians, or degrees with a "deg" suffix); Picture: a
// picture's offset in the bitmap set, by name or number; Source: a register
// name or a 32-bit number.
enum class Kind { U8, U16, I16, Colour, U32, Str, Table, Reg, Float, Picture, Source, I32 };

struct FieldInfo {
  int cls;  // -1: every class
  const char* name;
  uint32_t off;
  Kind kind;
  uint32_t ext = 0;  // not 0: `off` counts from the start of the record's last `ext` bytes
  uint8_t pen = 0;        // GRAPH: a field of pen 1..4 (shown only for the pens the record has)
  bool graphExt = false;  // GRAPH: offset into the extension block after the pens
};
// Extensions at the end of a record (its own length must be given).
constexpr uint32_t kMeterExt = 20, kRotExt = 56;
// GRAPH's extension block starts after the record's pens (pen count at 28).
constexpr uint32_t kGraphExt = 68;
// Named class fields; the rest of a record is written as `u8/u16/u32/bytes` lines.
constexpr FieldInfo kFields[] = {
    {0, "fill", 18, Kind::Colour},  {0, "pen", 20, Kind::Colour},      {0, "insets", 22, Kind::U32},
    {0, "style", 26, Kind::U8},     {0, "width", 27, Kind::U8},        {0, "shape", 29, Kind::U8},
    {1, "fill", 18, Kind::Colour},  {1, "colour", 20, Kind::Colour},   {1, "caption", 22, Kind::Str},
    {1, "align", 26, Kind::U8},     {1, "font", 27, Kind::U8},         {5, "colour", 18, Kind::Colour},
    {5, "icon-colour", 20, Kind::Colour}, {5, "caption", 22, Kind::Str}, {5, "align", 26, Kind::U8},
    {5, "font", 27, Kind::U8},      {5, "remote", 32, Kind::U16},      {5, "remote-length", 34, Kind::U8},
    {5, "target", 36, Kind::U16},   {5, "target-length", 38, Kind::U8}, {12, "fill", 18, Kind::Colour},
    {12, "pen", 20, Kind::Colour},  {12, "align", 26, Kind::U8},       {12, "font", 27, Kind::U8},
    {18, "fill", 18, Kind::Colour}, {18, "pen", 20, Kind::Colour},     {18, "kind", 22, Kind::U16},
    // Operator widgets.
    {6, "background", 18, Kind::Colour}, {6, "line", 20, Kind::Colour}, {6, "caption", 22, Kind::Str},
    {6, "align", 26, Kind::U8},     {6, "font", 27, Kind::U8},         {6, "on", 32, Kind::Colour},
    {6, "off", 34, Kind::Colour},   {6, "remote", 36, Kind::Reg},      {6, "remote-length", 38, Kind::U8},
    {6, "style", 40, Kind::U16},    {6, "output", 42, Kind::Reg},      {6, "output-length", 44, Kind::U8},
    {6, "text-font", 47, Kind::U8}, {6, "on-text", 48, Kind::Str},     {6, "off-text", 52, Kind::Str},
    {6, "lamp", 56, Kind::Reg},
    {7, "background", 18, Kind::Colour}, {7, "line", 20, Kind::Colour}, {7, "caption", 22, Kind::Str},
    {7, "align", 26, Kind::U8},     {7, "font", 27, Kind::U8},         {7, "on", 32, Kind::Colour},
    {7, "off", 34, Kind::Colour},   {7, "lamp", 36, Kind::Reg},        {7, "lamp-length", 38, Kind::U8},
    {7, "style", 40, Kind::U16},
    {4, "background", 18, Kind::Colour}, {4, "line", 20, Kind::Colour}, {4, "caption", 22, Kind::Str},
    {4, "align", 26, Kind::U8},     {4, "font", 27, Kind::U8},         {4, "ticks", 29, Kind::U8},
    {4, "colour", 32, Kind::Colour}, {4, "value", 34, Kind::Reg},      {4, "value-length", 36, Kind::U8},
    {4, "label-font", 37, Kind::U8}, {4, "min", 40, Kind::U32},        {4, "max", 44, Kind::U32},
    {9, "background", 18, Kind::Colour}, {9, "line", 20, Kind::Colour}, {9, "caption", 22, Kind::Str},
    {9, "align", 26, Kind::U8},     {9, "font", 27, Kind::U8},         {9, "ticks", 29, Kind::U8},
    {9, "needle", 32, Kind::Colour}, {9, "value", 34, Kind::Reg},      {9, "value-length", 36, Kind::U8},
    {9, "label-font", 37, Kind::U8}, {9, "meter-flags", 38, Kind::U16}, {9, "min", 40, Kind::U32},
    {9, "max", 44, Kind::U32},
    {11, "background", 18, Kind::Colour}, {11, "line", 20, Kind::Colour}, {11, "caption", 22, Kind::Str},
    {11, "align", 26, Kind::U8},    {11, "font", 27, Kind::U8},        {11, "buttons", 28, Kind::U8},
    {11, "on", 32, Kind::Colour},   {11, "off", 34, Kind::Colour},     {11, "remote", 36, Kind::Reg},
    {11, "remote-length", 38, Kind::U8}, {11, "cycle", 39, Kind::U8},  {11, "layout", 40, Kind::U16},
    {11, "position", 42, Kind::Reg}, {11, "position-length", 44, Kind::U8}, {11, "text-align", 46, Kind::U8},
    {11, "text-font", 47, Kind::U8},
    // SLIDE, ROT, NOTE, BMP; the METER and ROT extensions.
    {14, "background", 18, Kind::Colour}, {14, "line", 20, Kind::Colour}, {14, "caption", 22, Kind::Str},
    {14, "align", 26, Kind::U8},    {14, "font", 27, Kind::U8},        {14, "ticks", 29, Kind::U8},
    {14, "thumb", 32, Kind::Colour}, {14, "value", 34, Kind::Reg},     {14, "value-length", 36, Kind::U8},
    {14, "label-font", 37, Kind::U8}, {14, "min", 40, Kind::U32},      {14, "max", 44, Kind::U32},
    {24, "colour", 20, Kind::Colour}, {24, "pen-style", 26, Kind::U8}, {24, "pen-width", 27, Kind::U8},
    {24, "value", 34, Kind::Reg},   {24, "value-length", 36, Kind::U8}, {24, "pointer-flags", 38, Kind::U16},
    {24, "min", 40, Kind::U32},     {24, "max", 44, Kind::U32},        {24, "start", 56, Kind::Float},
    {24, "end", 60, Kind::Float},   {24, "percent", 64, Kind::Source},
    {24, "hub", 4, Kind::U16, kRotExt}, {24, "readout", 6, Kind::U16, kRotExt}, {24, "dial-bpp", 34, Kind::U8, kRotExt},
    {24, "dial-bitmap", 36, Kind::Picture, kRotExt}, {24, "readout-colour", 40, Kind::Colour, kRotExt},
    {24, "pointer", 48, Kind::U8, kRotExt},
    {9, "dial", 4, Kind::U16, kMeterExt}, {9, "dial-bpp", 10, Kind::U8, kMeterExt},
    {9, "dial-bitmap", 12, Kind::Picture, kMeterExt},
    {15, "background", 18, Kind::Colour}, {15, "frame", 20, Kind::Colour}, {15, "status", 36, Kind::Reg},
    {15, "status-length", 38, Kind::U8},
    {8, "pictures", 28, Kind::U8},  {8, "foreground", 32, Kind::Colour}, {8, "background", 34, Kind::Colour},
    {8, "select", 36, Kind::Reg},   {8, "select-length", 38, Kind::U8}, {8, "row-bytes", 39, Kind::U8},
    {8, "bpp", 40, Kind::U8},
    // EDIT: a data field.
    {2, "fill", 18, Kind::Colour},  {2, "border", 20, Kind::Colour},   {2, "caption", 22, Kind::Str},
    {2, "align", 26, Kind::U8},     {2, "caption-font", 27, Kind::U8}, {2, "colour", 32, Kind::Colour},
    {2, "register", 34, Kind::Reg}, {2, "bits", 36, Kind::U8},         {2, "recipe", 38, Kind::U16},
    {2, "min", 40, Kind::U32},      {2, "max", 44, Kind::U32},         {2, "table", 48, Kind::Table},
    {2, "word4", 52, Kind::U32},    {2, "kind", 56, Kind::U16},        {2, "field-flags", 58, Kind::U8},
    {2, "width", 59, Kind::U8},     {2, "decimals", 60, Kind::U8},     {2, "font", 61, Kind::U8},
    {2, "suffix", 62, Kind::Str},
    // MENU: a user menu (its pages are menupage lines).
    {3, "fill", 18, Kind::Colour},  {3, "pen", 20, Kind::Colour},      {3, "title", 22, Kind::Str},
    {3, "title-align", 26, Kind::U8}, {3, "title-font", 27, Kind::U8}, {3, "pages", 28, Kind::U8},
    {3, "row-font", 29, Kind::U8},  {3, "record-length", 30, Kind::U16}, {3, "page-register", 32, Kind::Reg},
    {3, "page-bits", 34, Kind::U8}, {3, "system", 35, Kind::U8},       {3, "first-page", 36, Kind::U16},
    // System screens: touch calibration, media status button.
    {19, "fill", 18, Kind::Colour}, {19, "frame", 20, Kind::Colour},
    {21, "colour", 18, Kind::Colour}, {21, "frame", 20, Kind::Colour},  {21, "title", 22, Kind::Str},
    {21, "align", 26, Kind::U8},    {21, "font", 27, Kind::U8},        {21, "path", 32, Kind::Str},
    {21, "trigger", 36, Kind::Reg}, {21, "trigger-length", 38, Kind::U8}, {21, "permissions", 39, Kind::U8},
    {21, "missing", 40, Kind::Colour}, {21, "full", 42, Kind::Colour}, {21, "threshold", 44, Kind::U8},
    // LOGIN
    {34, "fill", 18, Kind::Colour}, {34, "border", 20, Kind::Colour},  {34, "caption", 22, Kind::Str},
    {34, "align", 26, Kind::U8},    {34, "caption-font", 27, Kind::U8}, {34, "colour", 32, Kind::Colour},
    {34, "field-flags", 58, Kind::U8}, {34, "font", 61, Kind::U8},
    // ALM (the viewer, ALOG, reads the same record)
    {17, "background", 18, Kind::Colour}, {17, "frame", 20, Kind::Colour}, {17, "title", 22, Kind::Str},
    {17, "align", 26, Kind::U8},    {17, "font", 27, Kind::U8},        {17, "trigger", 32, Kind::Reg},
    {17, "trigger-bits", 34, Kind::U8}, {17, "form", 35, Kind::U8},    {17, "source", 36, Kind::U16},
    {17, "date", 38, Kind::U16},    {17, "time", 40, Kind::U16},       {17, "state", 42, Kind::U16},
    {17, "list-font", 44, Kind::U8}, {17, "unacknowledged", 45, Kind::U8}, {17, "groups", 46, Kind::U16},
    // GRAPH: the trend chart; four pens of 8 bytes from 68, then the extension block.
    {10, "background", 18, Kind::Colour}, {10, "foreground", 20, Kind::Colour}, {10, "caption", 22, Kind::Str},
    {10, "align", 26, Kind::U8},    {10, "font", 27, Kind::U8},        {10, "pens", 28, Kind::U8},
    {10, "time-caption", 32, Kind::Str}, {10, "value-caption", 36, Kind::Str}, {10, "unit", 40, Kind::U8},
    {10, "scale-font", 41, Kind::U8}, {10, "time-divisions", 42, Kind::U8}, {10, "value-divisions", 43, Kind::U8},
    {10, "period", 44, Kind::U16},  {10, "samples", 46, Kind::U16},    {10, "run", 48, Kind::Reg},
    {10, "run-length", 50, Kind::U8}, {10, "graph-flags", 51, Kind::U8}, {10, "min", 52, Kind::I32},
    {10, "max", 56, Kind::I32},     {10, "left-label", 60, Kind::Str},  {10, "right-label", 64, Kind::Str},
    {10, "pen1-colour", 68, Kind::Colour, 0, 1}, {10, "pen1-style", 70, Kind::U16, 0, 1}, {10, "pen1", 72, Kind::Reg, 0, 1},
    {10, "pen1-length", 74, Kind::U8, 0, 1},
    {10, "pen2-colour", 76, Kind::Colour, 0, 2}, {10, "pen2-style", 78, Kind::U16, 0, 2}, {10, "pen2", 80, Kind::Reg, 0, 2},
    {10, "pen2-length", 82, Kind::U8, 0, 2},
    {10, "pen3-colour", 84, Kind::Colour, 0, 3}, {10, "pen3-style", 86, Kind::U16, 0, 3}, {10, "pen3", 88, Kind::Reg, 0, 3},
    {10, "pen3-length", 90, Kind::U8, 0, 3},
    {10, "pen4-colour", 92, Kind::Colour, 0, 4}, {10, "pen4-style", 94, Kind::U16, 0, 4}, {10, "pen4", 96, Kind::Reg, 0, 4},
    {10, "pen4-length", 98, Kind::U8, 0, 4},
    {10, "ext-flags", 4, Kind::U32, 0, 0, true}, {10, "value-caption-font", 8, Kind::U8, 0, 0, true},
    {10, "label-font", 9, Kind::U8, 0, 0, true}, {10, "scale-label-font", 10, Kind::U8, 0, 0, true},
    {10, "folder", 12, Kind::Str, 0, 0, true},
    // VIDPS: a video window. The file is a text of the strings, or (options bit 1)
    // the register that holds the name; the camera input a number or (bit 0) a register.
    {33, "options", 40, Kind::U16}, {33, "source", 44, Kind::U16},   {33, "status", 48, Kind::Source},
    {33, "spare", 52, Kind::U16},   {33, "camera", 56, Kind::U16},   {33, "camera-register", 56, Kind::Reg},
    {33, "rate", 60, Kind::U16},    {33, "command", 64, Kind::Source}, {33, "file", 68, Kind::Str},
    {33, "file-register", 68, Kind::Source},
};

uint32_t Width(Kind k) {
  switch (k) {
    case Kind::U8: return 1;
    case Kind::U16:
    case Kind::Reg:
    case Kind::I16:
    case Kind::Colour: return 2;
    default: return 4;
  }
}

int ClassByName(const std::string& name) {
  for (int i = 0; i < 37; ++i)
    if (name == kClasses[i].name) return i;
  int64_t v = 0;
  if (ParseNumber(name, &v) && v >= 0 && v < 4096) return static_cast<int>(v);
  return -1;
}

std::string ClassName(int cls) { return cls < 37 ? kClasses[cls].name : std::to_string(cls); }

const FieldInfo* FindField(int cls, const std::string& name) {
  for (const FieldInfo& f : kFields)
    if (f.cls == cls && name == f.name) return &f;
  return nullptr;
}

// Angles: a float in radians, or degrees with a "deg" suffix; the value holds the float's bits.
bool ParseAngle(const std::string& text, int64_t* bits) {
  std::string t = text;
  bool degrees = false;
  if (t.size() > 3 && t.compare(t.size() - 3, 3, "deg") == 0) {
    degrees = true;
    t.resize(t.size() - 3);
  }
  if (t.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (*end || !std::isfinite(v)) return false;
  if (degrees) v = v * M_PI / 180;
  const float f = static_cast<float>(v);
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  *bits = b;
  return true;
}
// The float as text that ParseAngle reads back to the same bits; empty when there is none.
std::string FormatAngle(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  if (!std::isfinite(f)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
  int64_t back = 0;
  return ParseAngle(buf, &back) && static_cast<uint32_t>(back) == bits ? buf : "";
}

// ---------------------------------------------------------------------------
// Pictures of the bitmap set from files: PNG pictures packed at 16, 8 or 4 bits
// per pixel (plain or run-length), JPEG files stored as they are.

// Nearest entry of a colour table (RGB565 entries), by the distance of the 8-bit channels.
uint32_t Nearest(uint16_t c, const uint16_t* table, uint32_t n) {
  auto rgb = [](uint16_t v, int out[3]) {
    uint8_t b[3];
    Png_565ToRgb(v, b);
    for (int i = 0; i < 3; ++i) out[i] = b[i];
  };
  int want[3];
  rgb(c, want);
  uint32_t best = 0;
  int64_t bestD = INT64_MAX;
  for (uint32_t i = 0; i < n; ++i) {
    int have[3];
    rgb(table[i], have);
    int64_t d = 0;
    for (int k = 0; k < 3; ++k) d += static_cast<int64_t>(want[k] - have[k]) * (want[k] - have[k]);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// The display's 16- and 256-colour tables (index bits RRRGGGBB for 256).
const uint16_t* Palette(uint32_t n) {
  static uint16_t p16[16] = {0x0000, 0x000F, 0x03E0, 0x03EF, 0x7800, 0x780F, 0x7BE0, 0x7BEF,
                             0xC618, 0x001F, 0x07E0, 0x07FF, 0xF800, 0xF81F, 0xFFE0, 0xFFFF};
  static uint16_t p256[256];
  static const bool filled = [] {
    static constexpr uint16_t kBlue[4] = {0x00, 0x08, 0x10, 0x1F};
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t r = i >> 5, g = (i >> 2) & 7;
      p256[i] = static_cast<uint16_t>((r == 7 ? 0xF800 : r * 0x2000) | (g == 7 ? 0x07E0 : g * 0x100) | kBlue[i & 3]);
    }
    p256[0xDB] = 0xC618;
    return true;
  }();
  (void)filled;
  return n == 16 ? p16 : p256;
}

// Run-length forms: a control byte 0x80 | (n - 3) repeats the next unit n times
// (3..129), c < 0x80 copies the next c + 1 units; 0xFF ends the data.
Bytes RunLength(const Bytes& in, size_t unit) {
  Bytes out;
  const size_t n = in.size() / unit;
  auto same = [&](size_t a, size_t b) { return std::equal(in.begin() + a * unit, in.begin() + (a + 1) * unit, in.begin() + b * unit); };
  size_t i = 0;
  while (i < n) {
    size_t run = 1;
    while (i + run < n && run < 129 && same(i, i + run)) ++run;
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(0x80 | (run - 3)));
      out.insert(out.end(), in.begin() + i * unit, in.begin() + (i + 1) * unit);
      i += run;
      continue;
    }
    size_t lit = 0;
    while (i + lit < n && lit < 128) {
      size_t r = 1;
      while (i + lit + r < n && r < 3 && same(i + lit, i + lit + r)) ++r;
      if (r >= 3) break;
      ++lit;
    }
    out.push_back(static_cast<uint8_t>(lit - 1));
    out.insert(out.end(), in.begin() + i * unit, in.begin() + (i + lit) * unit);
    i += lit;
  }
  out.push_back(0xFF);
  return out;
}

bool EndsWith(std::string s, const char* tail) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The stored form of a picture file: its packing type and data.
bool LoadPicture(const std::string& path, int64_t bpp, bool rle, uint8_t* type, Bytes* data, std::string* error) {
  if (EndsWith(path, ".jpg") || EndsWith(path, ".jpeg")) {
    std::string bytes;
    if (!LadAsm_ReadFile(path, &bytes, error)) return false;
    if (bytes.size() < 4 || static_cast<uint8_t>(bytes[0]) != 0xFF || static_cast<uint8_t>(bytes[1]) != 0xD8) {
      *error = path + " is not a JPEG file";
      return false;
    }
    *type = 4;
    data->assign(bytes.begin(), bytes.end());
    return true;
  }
  if (!EndsWith(path, ".png")) {
    *error = path + ": pictures are PNG or JPEG files";
    return false;
  }
  Rgb565Image img;
  if (!Png_Read565(path, &img, error)) return false;
  const uint32_t w = img.width, h = img.height;
  Bytes px;
  if (bpp == 16) {
    for (uint16_t c : img.px) Append16(px, c);
  } else if (bpp == 8) {
    for (uint16_t c : img.px) px.push_back(static_cast<uint8_t>(Nearest(c, Palette(256), 256)));
  } else {
    const uint32_t row = (w + 1) / 2;
    px.assign(static_cast<size_t>(row) * h, 0);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint32_t v = Nearest(img.px[static_cast<size_t>(y) * w + x], Palette(16), 16);
        px[y * row + x / 2] |= static_cast<uint8_t>(x % 2 ? v : v << 4);
      }
  }
  *type = rle ? (bpp == 16 ? 3 : 2) : 0;
  *data = rle ? RunLength(px, bpp == 16 ? 2 : 1) : px;
  return true;
}

// ---------------------------------------------------------------------------
// The parsed source.

struct FieldSrc {
  int line;
  Kind kind;
  uint32_t off;
  uint32_t ext = 0;  // counted from the start of the record's last `ext` bytes
  int64_t value = 0;
  std::string name;  // Str / Table by name
  Bytes bytes;       // `bytes OFF ..`
  bool isBytes = false;
  bool graphExt = false;  // offset into GRAPH's extension block
};

// A picture entry of a BMP record: the picture (name or offset), and with the
// 8-byte form its transparent colour and flags.
struct ImageSrc {
  int line;
  int64_t offset = 0;
  std::string name;
  bool wide = false;
  int64_t colour = 0, flags = 0;
};

struct ObjectSrc {
  int line;
  int cls;
  int64_t rect[4];
  int64_t level = 0;
  bool gradient = false;
  int64_t flags = 0, mask = 0, control = 0;
  int64_t length = -1;
  std::vector<FieldSrc> fields;
  std::vector<ImageSrc> images;
};

struct PageSrc {
  int line;
  int64_t number = 0, status = 0, background = 0, kind = 0, extref = 0, scanlist = 0, spare = 0, options = 0;
  int64_t gradient[4] = {0, 0, 0, 0};
  std::vector<ObjectSrc> objects;
};

struct TextSrc {
  int line = 0;
  bool raw = false;
  int64_t group = -1;  // an alarm text: its group in front instead of a line count
  std::vector<std::string> lines;
  Bytes bytes;  // raw: the whole slot, line count first
};

struct TableEntry {
  int line;
  int64_t value;
  std::string name;
  int64_t number = 0;
};
struct TableSrc {
  int line;
  std::string name;
  int64_t form = 0;
  std::vector<TableEntry> entries;
  bool raw = false;
  Bytes bytes;
};

struct UserSrc {
  int line;
  bool raw = false;
  Bytes bytes;  // raw record
  bool fixed = true;
  std::string name, password;
  int64_t level = 0, slot = 0, nameReg = 0, passwordReg = 0;
};

struct Source {
  // screens
  bool screens = false;
  int homeLine = 0;  // the line that gave `home`
  Header header;
  std::string captureName;  // text name of the capture file (or captureNameOffset)
  std::vector<PageSrc> pages;
  MenuSrc menus;
  Bytes screensTail;
  AlarmSrc alarms;
  // strings
  bool strings = false;
  std::vector<std::string> textNames;
  std::vector<std::vector<TextSrc>> sets;
  int64_t pad = 0;
  // text tables
  bool tablesPresent = false;
  std::vector<TableSrc> tables;
  // bitmaps (pictures by name: their offset in the bitmap set), fonts
  std::map<int64_t, Bytes> bitmaps;
  std::map<std::string, uint32_t> pictures;
  bool fonts = false;
  Bytes fontBytes;
  // login
  bool login = false;
  int64_t loginOptions = 0, timeout = 0, counter = 0, web = 0;
  std::vector<UserSrc> users;
  int64_t userCount = -1;
  Bytes loginTail;
};

class Parser {
 public:
  // Picture files are read relative to `baseDir`; without one they are refused.
  Parser(Source* s, std::string baseDir) : s_(s), baseDir_(std::move(baseDir)) {}
  bool Run(std::string_view text, std::string* error);

 private:
  bool Fail(const Line& l, const std::string& what) {
    error_ = "line " + std::to_string(l.number) + ": " + what;
    return false;
  }
  bool Num(const Line& l, size_t i, int64_t lo, int64_t hi, int64_t* v, const char* what);
  bool Reg(const Line& l, size_t i, int64_t* v, const char* what);
  bool HexBytes(const Line& l, size_t from, Bytes* out);
  bool Screens(const Line& l);
  bool Page(const Line& l);
  bool Object(const Line& l);
  bool ObjectField(const Line& l);
  bool Text(const Line& l);
  bool Login(const Line& l);
  bool User(const Line& l);
  bool Table(const Line& l);
  bool Entry(const Line& l);
  bool Picture(const Line& l);
  bool Image(const Line& l, ObjectSrc* o);

  Source* s_;
  std::string baseDir_;
  std::string error_;
  enum class Sec { None, Screens, Strings, Set, Tables, Table, Bitmap, Fonts, Login, Alarms } sec_ = Sec::None;
  int64_t bitmap_ = 0;
  std::set<std::string> setNames_;
  bool inMenu_ = false;  // item lines go to the last menupage
};

bool Parser::Num(const Line& l, size_t i, int64_t lo, int64_t hi, int64_t* v, const char* what) {
  if (i >= l.tokens.size() || l.tokens[i].quoted) return Fail(l, std::string(what) + " needs a number");
  if (!ParseNumber(l.tokens[i].text, v) || *v < lo || *v > hi)
    return Fail(l, std::string(what) + ": \"" + l.tokens[i].text + "\" is not a number " + std::to_string(lo) + ".." +
                       std::to_string(hi));
  return true;
}

// A register name (%R1, %SR5, @0x8000) or a plain bit address.
bool Parser::Reg(const Line& l, size_t i, int64_t* v, const char* what) {
  if (i >= l.tokens.size() || l.tokens[i].quoted) return Fail(l, std::string(what) + " needs a register");
  uint32_t a = 0;
  if (LadAsm_Address(l.tokens[i].text, a)) {
    *v = a;
    return true;
  }
  if (ParseNumber(l.tokens[i].text, v) && *v >= 0) return true;
  return Fail(l, std::string(what) + ": \"" + l.tokens[i].text + "\" names no register");
}

bool Parser::HexBytes(const Line& l, size_t from, Bytes* out) {
  for (size_t i = from; i < l.tokens.size(); ++i) {
    const std::string& t = l.tokens[i].text;
    int64_t v = 0;
    if (l.tokens[i].quoted || t.size() != 2 || !ParseNumber("0x" + t, &v))
      return Fail(l, "\"" + t + "\" is not a hex byte (two hex digits)");
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

bool Parser::Run(std::string_view text, std::string* error) {
  std::vector<Line> lines;
  if (!Tokenize(text, &lines, error)) return false;
  for (const Line& l : lines) {
    const std::string& w = l.tokens[0].text;
    bool ok = true;
    if (l.tokens[0].quoted) ok = Fail(l, "a line starts with a keyword, not a quoted text");
    else if (w == "alarms" && l.tokens.size() == 1) {
      if (s_->alarms.present) ok = Fail(l, "a second alarms section");
      s_->alarms.present = true;
      s_->alarms.line = l.number;
      sec_ = Sec::Alarms;
      inMenu_ = false;
    } else if (w == "screens") ok = Screens(l);
    else if (w == "page") ok = Page(l), inMenu_ = false;
    else if (w == "object") ok = Object(l), inMenu_ = false;
    else if (w == "menupage" || w == "menuvalue" || (w == "item" && inMenu_ && sec_ == Sec::Screens)) {
      std::string why;
      if (sec_ != Sec::Screens) ok = Fail(l, w + " belongs in the screens section");
      else ok = Menu_ParseLine(l, &s_->menus, &why) || Fail(l, why);
      if (w == "menupage") inMenu_ = true;
    }
    else if (w == "strings") {
      if (s_->strings) ok = Fail(l, "a second strings section");
      s_->strings = true;
      sec_ = Sec::Strings;
      if (ok && l.tokens.size() != 1) ok = Fail(l, "strings takes no arguments");
    } else if (w == "set") {
      if (sec_ != Sec::Strings && sec_ != Sec::Set) ok = Fail(l, "set belongs in the strings section");
      else if (l.tokens.size() != 1) ok = Fail(l, "set takes no arguments");
      else {
        s_->sets.emplace_back();
        setNames_.clear();
        sec_ = Sec::Set;
      }
    } else if (w == "text") ok = Text(l);
    else if (w == "pad") {
      if (sec_ != Sec::Set) ok = Fail(l, "pad belongs in the strings section after the sets");
      else ok = Num(l, 1, 0, 0x7F000, &s_->pad, "pad");
    } else if (w == "texttables") {
      if (s_->tablesPresent) ok = Fail(l, "a second texttables section");
      s_->tablesPresent = true;
      sec_ = Sec::Tables;
    } else if (w == "texttable") ok = Table(l);
    else if (w == "entry") ok = Entry(l);
    else if (w == "bitmap") {
      ok = Num(l, 1, 0, proglink::kBitmapSlots - 1, &bitmap_, "bitmap slot");
      if (ok && s_->bitmaps.count(bitmap_)) ok = Fail(l, "bitmap slot " + std::to_string(bitmap_) + " given twice");
      if (ok) {
        s_->bitmaps[bitmap_];
        sec_ = Sec::Bitmap;
      }
    } else if (w == "picture" && sec_ == Sec::Bitmap) {
      ok = Picture(l);
    } else if (w == "fonts") {
      if (s_->fonts) ok = Fail(l, "a second fonts section");
      s_->fonts = true;
      sec_ = Sec::Fonts;
    } else if (w == "hex") {
      if (sec_ == Sec::Bitmap) ok = HexBytes(l, 1, &s_->bitmaps[bitmap_]);
      else if (sec_ == Sec::Fonts) ok = HexBytes(l, 1, &s_->fontBytes);
      else if (sec_ == Sec::Screens) ok = HexBytes(l, 1, &s_->screensTail);
      else if (sec_ == Sec::Login) ok = HexBytes(l, 1, &s_->loginTail);
      else if (sec_ == Sec::Tables || sec_ == Sec::Table) {
        TableSrc t;
        t.line = l.number;
        t.raw = true;
        ok = HexBytes(l, 1, &t.bytes);
        s_->tables.push_back(std::move(t));
        sec_ = Sec::Tables;
      } else ok = Fail(l, "hex lines belong to a bitmap, fonts, texttables, login or screens section");
    } else if (w == "login") ok = Login(l);
    else if (w == "user") ok = User(l);
    else if (sec_ == Sec::Screens && inMenu_) ok = Fail(l, "unknown menu line \"" + w + "\"");
    else if (sec_ == Sec::Alarms) {
      std::string why;
      ok = Alarms_ParseLine(l, &s_->alarms, &why) || Fail(l, why);
    } else if (sec_ == Sec::Screens && !s_->pages.empty()) ok = ObjectField(l);
    else if (sec_ == Sec::Screens) {
      std::string why;
      std::vector<std::string> words;
      for (const Token& t : l.tokens) words.push_back(t.text);
      ok = Header_Parse(words, &s_->header, &s_->captureName, &why) || Fail(l, why);
      if (ok && w == "home") s_->homeLine = l.number;
    } else ok = Fail(l, "unknown keyword \"" + w + "\"");
    if (!ok) {
      *error = error_;
      return false;
    }
  }
  return true;
}

bool Parser::Screens(const Line& l) {
  if (s_->screens) return Fail(l, "a second screens section");
  if (l.tokens.size() != 1) return Fail(l, "screens takes no arguments (header fields follow on their own lines)");
  s_->screens = true;
  sec_ = Sec::Screens;
  return true;
}

// page NUMBER [background C] [status N] [kind K] [extref OFF] [scanlist OFF] [spare N]
//      [options N] [gradient START END IN OUT]
bool Parser::Page(const Line& l) {
  if (sec_ != Sec::Screens) return Fail(l, "page belongs in the screens section");
  PageSrc p;
  p.line = l.number;
  if (!Num(l, 1, 0, kMaxPages - 1, &p.number, "page number")) return false;
  for (size_t i = 2; i < l.tokens.size(); i += 2) {
    const std::string& k = l.tokens[i].text;
    bool ok;
    if (k == "background") ok = Num(l, i + 1, -32768, 65535, &p.background, "background");
    else if (k == "status") ok = Num(l, i + 1, -32768, 32767, &p.status, "status");
    else if (k == "kind") ok = Num(l, i + 1, 0, 65535, &p.kind, "kind");
    else if (k == "extref") ok = Num(l, i + 1, 0, 0xFFFFFFFFll, &p.extref, "extref");
    else if (k == "scanlist") ok = Num(l, i + 1, 0, 0xFFFFFFFFll, &p.scanlist, "scanlist");
    else if (k == "spare") ok = Num(l, i + 1, 0, 0xFFFFFFFFll, &p.spare, "spare");
    else if (k == "options") ok = Num(l, i + 1, 0, 65535, &p.options, "options");
    else if (k == "gradient") {
      ok = true;
      for (int g = 0; g < 4 && ok; ++g) ok = Num(l, i + 1 + g, 0, 65535, &p.gradient[g], "gradient");
      i += 3;
      if (p.kind < 2) p.kind = 2;
      p.options |= 1;
    } else return Fail(l, "page: unknown field \"" + k + "\"");
    if (!ok) return false;
  }
  if (p.kind < 1 && (p.scanlist || p.spare)) return Fail(l, "page: scanlist and spare need kind 1 or above");
  if (p.kind < 2 && p.options) return Fail(l, "page: options and gradient need kind 2 or above");
  for (const PageSrc& q : s_->pages)
    if (q.number == p.number) return Fail(l, "page " + std::to_string(p.number) + " is given twice");
  s_->pages.push_back(std::move(p));
  return true;
}

// object CLASS LEFT TOP RIGHT BOTTOM
bool Parser::Object(const Line& l) {
  if (sec_ != Sec::Screens || s_->pages.empty()) return Fail(l, "object belongs to a page");
  ObjectSrc o;
  o.line = l.number;
  if (l.tokens.size() != 6) return Fail(l, "object takes CLASS LEFT TOP RIGHT BOTTOM");
  o.cls = ClassByName(l.tokens[1].text);
  if (o.cls < 0) return Fail(l, "\"" + l.tokens[1].text + "\" is not a class name or id 0..4095");
  for (int i = 0; i < 4; ++i)
    if (!Num(l, 2 + static_cast<size_t>(i), -32768, 32767, &o.rect[i], "rectangle")) return false;
  if (s_->pages.back().objects.size() >= kMaxObjects)
    return Fail(l, "a page holds at most " + std::to_string(kMaxObjects) + " objects");
  s_->pages.back().objects.push_back(std::move(o));
  return true;
}

bool Parser::ObjectField(const Line& l) {
  if (s_->pages.back().objects.empty()) return Fail(l, "\"" + l.tokens[0].text + "\" needs an object first");
  ObjectSrc& o = s_->pages.back().objects.back();
  const std::string& k = l.tokens[0].text;
  const size_t n = l.tokens.size();
  if (k == "level") return n == 2 ? Num(l, 1, 0, 7, &o.level, "level") : Fail(l, "level takes one number 0..7");
  if (k == "gradient") {
    if (n != 1) return Fail(l, "gradient takes no arguments");
    o.gradient = true;
    return true;
  }
  if (k == "flags") return n == 2 ? Num(l, 1, 0, 0xFFFFFFFFll, &o.flags, "flags") : Fail(l, "flags takes one number");
  if (k == "mask") return n == 2 ? Num(l, 1, 0, 65535, &o.mask, "mask") : Fail(l, "mask takes one number");
  if (k == "control") return n == 2 ? Num(l, 1, 0, 65535, &o.control, "control") : Fail(l, "control takes one number");
  if (k == "length") return n == 2 ? Num(l, 1, 32, 65535, &o.length, "length") : Fail(l, "length takes one number");
  if (k == "image") {
    if (o.cls != 8) return Fail(l, "image lines belong to a BMP object");
    return Image(l, &o);
  }
  if (k == "texts") {
    // A selector's button texts: a table of text offsets from byte 48.
    if (o.cls != 11) return Fail(l, "texts belong to a SELCT object");
    if (n < 2 || n > 256) return Fail(l, "texts takes 1..255 text names");
    for (size_t i = 1; i < n; ++i) {
      FieldSrc t;
      t.line = l.number;
      t.kind = Kind::Str;
      t.off = static_cast<uint32_t>(48 + 4 * (i - 1));
      if (l.tokens[i].quoted || !ParseNumber(l.tokens[i].text, &t.value)) t.name = l.tokens[i].text;
      o.fields.push_back(std::move(t));
    }
    return true;
  }
  FieldSrc f;
  f.line = l.number;
  // "table NAME" and "string NAME" name a class field where the class has one; with
  // an offset they are the raw forms.
  const bool named = n == 2 && FindField(o.cls, k);
  if (!named && (k == "u8" || k == "u16" || k == "u32" || k == "string" || k == "table" || k == "bytes")) {
    int64_t off = 0;
    if (!Num(l, 1, 18, 65534, &off, "offset")) return false;
    f.off = static_cast<uint32_t>(off);
    if (k == "bytes") {
      f.isBytes = true;
      if (n < 3) return Fail(l, "bytes takes OFFSET and hex bytes");
      return HexBytes(l, 2, &f.bytes) && (o.fields.push_back(std::move(f)), true);
    }
    if (n != 3) return Fail(l, k + " takes OFFSET VALUE");
    f.kind = k == "u8" ? Kind::U8 : k == "u16" ? Kind::U16 : k == "u32" ? Kind::U32 : k == "string" ? Kind::Str : Kind::Table;
  } else {
    const FieldInfo* fi = FindField(o.cls, k);
    if (!fi) return Fail(l, "class " + ClassName(o.cls) + " has no field \"" + k + "\" (u8/u16/u32/string/table/bytes OFFSET ...)");
    if (n != 2) return Fail(l, k + " takes one value");
    f.kind = fi->kind;
    f.off = fi->off;
    f.ext = fi->ext;
    f.graphExt = fi->graphExt;
  }
  const Token& v = l.tokens.back();
  if ((f.kind == Kind::Str || f.kind == Kind::Table || f.kind == Kind::Picture) && !v.quoted &&
      !ParseNumber(v.text, &f.value)) {
    f.name = v.text;
  } else if (f.kind == Kind::Picture) {
    if (f.value < 0 || f.value > 0xFFFFFFFFll) return Fail(l, k + ": not a picture name or offset");
  } else if (f.kind == Kind::Float) {
    if (!ParseAngle(v.text, &f.value)) return Fail(l, k + ": \"" + v.text + "\" is not a number (radians, or degrees as 90deg)");
  } else if (f.kind == Kind::Source) {
    if (!Reg(l, n - 1, &f.value, k.c_str())) return false;
    if (f.value > 0xFFFFFFFFll) return Fail(l, k + ": beyond 32 bits");
  } else if (f.kind == Kind::Reg) {
    if (!Reg(l, n - 1, &f.value, k.c_str())) return false;
    if (f.value > 65535)
      return Fail(l, k + ": " + l.tokens[n - 1].text +
                         " lies beyond a 16-bit reference: a screen's register fields reach bit addresses up to "
                         "0xFFFF, that is %R1..%R2048, %AI, %AQ, %AIG, %AQG, %I, %Q, %S, %IG and %QG (not %SR, %M, %T "
                         "or %R2049 and above)");
  } else {
    int64_t lo = f.kind == Kind::I16 || f.kind == Kind::Colour ? -32768 : 0;
    int64_t hi = Width(f.kind) == 1 ? 255 : Width(f.kind) == 2 ? 65535 : 0xFFFFFFFFll;
    if (f.kind == Kind::I32) lo = -2147483648ll, hi = 2147483647ll;
    if (!Num(l, n - 1, lo, hi, &f.value, k.c_str())) return false;
  }
  o.fields.push_back(std::move(f));
  return true;
}

// picture NAME FILE [bpp 16|8|4] [rle]: the picture's header (packing type, 0,
// u32 stored length) and data, at an even position of the slot.
bool Parser::Picture(const Line& l) {
  if (l.tokens.size() < 3 || l.tokens[1].quoted) return Fail(l, "picture takes NAME FILE [bpp 16|8|4] [rle]");
  const std::string& name = l.tokens[1].text;
  if (s_->pictures.count(name)) return Fail(l, "picture \"" + name + "\" is given twice");
  int64_t bpp = 16;
  bool rle = false;
  for (size_t i = 3; i < l.tokens.size(); ++i) {
    const std::string& k = l.tokens[i].text;
    if (k == "rle") rle = true;
    else if (k == "bpp") {
      if (!Num(l, ++i, 4, 16, &bpp, "bpp")) return false;
      if (bpp != 4 && bpp != 8 && bpp != 16) return Fail(l, "bpp is 16, 8 or 4");
    } else return Fail(l, "picture: unknown word \"" + k + "\"");
  }
  if (baseDir_.empty()) return Fail(l, "picture files are read next to the source file (scrgen build)");
  const std::string& file = l.tokens[2].text;
  const std::string path = !file.empty() && file[0] == '/' ? file : baseDir_ + "/" + file;
  uint8_t type = 0;
  Bytes data;
  std::string why;
  if (!LoadPicture(path, bpp, rle, &type, &data, &why)) return Fail(l, why);
  Bytes& slot = s_->bitmaps[bitmap_];
  if (slot.size() % 2) slot.push_back(0);
  slot.push_back(type);
  slot.push_back(0);
  Append32(slot, static_cast<uint32_t>(data.size()));
  s_->pictures[name] = static_cast<uint32_t>(bitmap_ * proglink::kBitmapSlotSize + slot.size());
  slot.insert(slot.end(), data.begin(), data.end());
  if (slot.size() > proglink::kBitmapSlotSize) return Fail(l, "the pictures overflow bitmap slot " + std::to_string(bitmap_));
  return true;
}

// image PICTURE [transparent COLOUR] | image PICTURE colour COLOUR flags N
bool Parser::Image(const Line& l, ObjectSrc* o) {
  ImageSrc im;
  im.line = l.number;
  const size_t n = l.tokens.size();
  if (n < 2) return Fail(l, "image takes a picture name or offset");
  if (l.tokens[1].quoted || !ParseNumber(l.tokens[1].text, &im.offset)) im.name = l.tokens[1].text;
  else if (im.offset < 0 || im.offset > 0xFFFFFFFFll) return Fail(l, "image: offsets are 0..0xFFFFFFFF");
  if (n == 4 && l.tokens[2].text == "transparent") {
    im.wide = true;
    im.flags = 1;
    if (!Num(l, 3, -32768, 65535, &im.colour, "transparent")) return false;
  } else if (n == 6 && l.tokens[2].text == "colour" && l.tokens[4].text == "flags") {
    im.wide = true;
    if (!Num(l, 3, -32768, 65535, &im.colour, "colour") || !Num(l, 5, 0, 65535, &im.flags, "flags")) return false;
  } else if (n != 2) {
    return Fail(l, "image PICTURE [transparent COLOUR | colour COLOUR flags N]");
  }
  if (o->images.size() >= 255) return Fail(l, "a BMP object holds at most 255 pictures");
  o->images.push_back(std::move(im));
  return true;
}

// text NAME "line" ["line" ...] | text NAME hex BYTES
bool Parser::Text(const Line& l) {
  if (sec_ != Sec::Set) return Fail(l, "text belongs to a set of the strings section");
  if (l.tokens.size() < 2 || l.tokens[1].quoted) return Fail(l, "text takes NAME and its lines");
  const std::string& name = l.tokens[1].text;
  if (!setNames_.insert(name).second) return Fail(l, "text \"" + name + "\" twice in one set");
  TextSrc t;
  t.line = l.number;
  if (l.tokens.size() >= 3 && !l.tokens[2].quoted && l.tokens[2].text == "group") {
    // An alarm text: its group 0..16 where other texts keep their line count.
    if (l.tokens.size() != 5 || !l.tokens[4].quoted) return Fail(l, "text NAME group G \"one line\"");
    if (!Num(l, 3, 0, 16, &t.group, "group")) return false;
    for (unsigned char c : l.tokens[4].text)
      if (c <= 3) return Fail(l, "text lines cannot hold the characters 0..3 (they end lines)");
    t.lines.push_back(l.tokens[4].text);
  } else if (l.tokens.size() >= 3 && !l.tokens[2].quoted && l.tokens[2].text == "hex") {
    t.raw = true;
    if (!HexBytes(l, 3, &t.bytes)) return false;
    if (t.bytes.empty()) return Fail(l, "a hex text needs its line count at least");
  } else {
    for (size_t i = 2; i < l.tokens.size(); ++i) {
      if (!l.tokens[i].quoted) return Fail(l, "text lines are quoted");
      for (unsigned char c : l.tokens[i].text)
        if (c <= 3) return Fail(l, "text lines cannot hold the characters 0..3 (they end lines)");
      t.lines.push_back(l.tokens[i].text);
    }
    if (t.lines.size() > 255) return Fail(l, "a text holds at most 255 lines");
  }
  std::vector<TextSrc>& set = s_->sets.back();
  if (s_->sets.size() == 1) {
    s_->textNames.push_back(name);
    set.push_back(std::move(t));
    return true;
  }
  const auto it = std::find(s_->textNames.begin(), s_->textNames.end(), name);
  if (it == s_->textNames.end()) return Fail(l, "text \"" + name + "\" is not in the first set");
  const size_t idx = static_cast<size_t>(it - s_->textNames.begin());
  if (set.size() != idx) return Fail(l, "the texts of every set follow the first set's order");
  set.push_back(std::move(t));
  return true;
}

// login [options N] [timeout S] [counter REG] [web N] [users N]
bool Parser::Login(const Line& l) {
  if (s_->login) return Fail(l, "a second login section");
  s_->login = true;
  sec_ = Sec::Login;
  for (size_t i = 1; i < l.tokens.size(); ++i) {
    const std::string& k = l.tokens[i].text;
    bool ok = true;
    if (k == "enabled") s_->loginOptions |= 0x02;
    else if (k == "extended") s_->loginOptions |= 0x10;
    else if (k == "options") ok = Num(l, ++i, 0, 255, &s_->loginOptions, "options");
    else if (k == "timeout") ok = Num(l, ++i, 0, 65535, &s_->timeout, "timeout");
    else if (k == "counter") ok = Reg(l, ++i, &s_->counter, "counter");
    else if (k == "web") ok = Num(l, ++i, 0, 0xFFFFFFFFll, &s_->web, "web");
    else if (k == "users") ok = Num(l, ++i, 0, 255, &s_->userCount, "users");
    else return Fail(l, "login: unknown field \"" + k + "\"");
    if (!ok) return false;
  }
  if (!(s_->loginOptions & 0x10) && (s_->counter || s_->web))
    return Fail(l, "login: counter and web need the extended form");
  return true;
}

// user fixed NAME PASSWORD level N [slot N] | user register slot N name REG password REG
//      (level REG | level N) | user hex BYTES
bool Parser::User(const Line& l) {
  if (sec_ != Sec::Login) return Fail(l, "user belongs in the login section");
  UserSrc u;
  u.line = l.number;
  if (l.tokens.size() < 2) return Fail(l, "user takes fixed, register or hex");
  const std::string& k = l.tokens[1].text;
  if (k == "hex") {
    u.raw = true;
    if (!HexBytes(l, 2, &u.bytes)) return false;
    if (u.bytes.size() != 36) return Fail(l, "a user record is 36 bytes");
  } else if (k == "fixed") {
    if (l.tokens.size() < 6 || !l.tokens[2].quoted || !l.tokens[3].quoted || l.tokens[4].text != "level")
      return Fail(l, "user fixed \"NAME\" \"PASSWORD\" level N [slot N]");
    u.name = l.tokens[2].text;
    u.password = l.tokens[3].text;
    if (u.name.empty() || u.name.size() > 16) return Fail(l, "a user name has 1..16 characters");
    if (u.password.empty() || u.password.size() > 12) return Fail(l, "a fixed user's password has 1..12 characters");
    if (!Num(l, 5, 0, 255, &u.level, "level")) return false;
    if (l.tokens.size() == 8 && l.tokens[6].text == "slot") {
      if (!Num(l, 7, 0, 65535, &u.slot, "slot")) return false;
    } else if (l.tokens.size() != 6) return Fail(l, "user fixed \"NAME\" \"PASSWORD\" level N [slot N]");
  } else if (k == "register") {
    u.fixed = false;
    if (l.tokens.size() != 10 || l.tokens[2].text != "slot" || l.tokens[4].text != "name" ||
        l.tokens[6].text != "password" || l.tokens[8].text != "level")
      return Fail(l, "user register slot N name REG password REG level (REG | N)");
    if (!Num(l, 3, 0, 254, &u.slot, "slot") || !Reg(l, 5, &u.nameReg, "name") ||
        !Reg(l, 7, &u.passwordReg, "password") || !Reg(l, 9, &u.level, "level"))
      return false;
  } else return Fail(l, "user takes fixed, register or hex, not \"" + k + "\"");
  s_->users.push_back(std::move(u));
  if (s_->users.size() > 255) return Fail(l, "at most 255 users");
  return true;
}

// texttable NAME [form N]
bool Parser::Table(const Line& l) {
  if (sec_ != Sec::Tables && sec_ != Sec::Table) return Fail(l, "texttable belongs in the texttables section");
  TableSrc t;
  t.line = l.number;
  if (l.tokens.size() < 2 || l.tokens[1].quoted) return Fail(l, "texttable takes NAME [form N]");
  t.name = l.tokens[1].text;
  if (l.tokens.size() == 4 && l.tokens[2].text == "form") {
    if (!Num(l, 3, 0, 65535, &t.form, "form")) return false;
  } else if (l.tokens.size() != 2) return Fail(l, "texttable takes NAME [form N]");
  for (const TableSrc& o : s_->tables)
    if (!o.raw && o.name == t.name) return Fail(l, "texttable \"" + t.name + "\" is given twice");
  s_->tables.push_back(std::move(t));
  sec_ = Sec::Table;
  return true;
}

// entry VALUE TEXT|NUMBER
bool Parser::Entry(const Line& l) {
  if (sec_ != Sec::Table) return Fail(l, "entry belongs to a texttable");
  TableEntry e;
  e.line = l.number;
  if (l.tokens.size() != 3) return Fail(l, "entry takes VALUE and a text name or number");
  if (!Num(l, 1, -2147483648ll, 0xFFFFFFFFll, &e.value, "value")) return false;
  if (!ParseNumber(l.tokens[2].text, &e.number)) e.name = l.tokens[2].text;
  if (s_->tables.back().entries.size() >= 65535) return Fail(l, "a text table holds at most 65535 entries");
  s_->tables.back().entries.push_back(std::move(e));
  return true;
}

// ---------------------------------------------------------------------------
// Building.

struct Builder {
  const Source& s;
  std::string error;
  std::map<std::string, uint32_t> textOffset;   // offset of the first character
  std::map<std::string, uint32_t> tableOffset;  // in the text-table block
  uint32_t unit = 1;                            // bytes per character

  bool Fail(int line, const std::string& what) {
    error = "line " + std::to_string(line) + ": " + what;
    return false;
  }

  Bytes EncodeText(const TextSrc& t) const {
    if (t.raw) return t.bytes;
    Bytes b;
    auto put = [&](uint32_t c) {
      b.push_back(static_cast<uint8_t>(c));
      if (unit == 2) b.push_back(static_cast<uint8_t>(c >> 8));
    };
    put(static_cast<uint32_t>(t.group >= 0 ? t.group : static_cast<int64_t>(t.lines.size())));
    for (const std::string& line : t.lines) {
      for (size_t i = 0; i < line.size();) {
        uint32_t c = static_cast<unsigned char>(line[i++]);
        if (unit == 2 && c >= 0xC0) {  // UTF-8 to one 16-bit character
          const int more = c >= 0xE0 ? 2 : 1;
          c &= more == 2 ? 0x0F : 0x1F;
          for (int k = 0; k < more && i < line.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(line[i++]) & 0x3F);
        }
        put(c);
      }
      put(0);
    }
    return b;
  }

  // The string sets, each the same size; offsets of every text.
  bool Strings(Bytes* sets, uint32_t* setSize) {
    const size_t n = s.textNames.size();
    for (size_t k = 1; k < s.sets.size(); ++k)
      if (s.sets[k].size() != n) return Fail(s.sets[k].empty() ? 0 : s.sets[k].back().line, "every set lists every text of the first set");
    std::vector<Bytes> out(s.sets.size());
    uint32_t at = 0;
    for (size_t i = 0; i < n; ++i) {
      std::vector<Bytes> enc;
      size_t width = 0;
      for (const auto& set : s.sets) {
        enc.push_back(EncodeText(set[i]));
        width = std::max(width, enc.back().size());
      }
      textOffset[s.textNames[i]] = at + unit;
      for (size_t k = 0; k < enc.size(); ++k) {
        enc[k].resize(width, 0);
        out[k].insert(out[k].end(), enc[k].begin(), enc[k].end());
      }
      at += static_cast<uint32_t>(width);
    }
    sets->clear();
    for (Bytes& b : out) {
      b.resize(b.size() + static_cast<size_t>(s.pad), 0);
      sets->insert(sets->end(), b.begin(), b.end());
    }
    *setSize = at + static_cast<uint32_t>(s.pad);
    return true;
  }

  bool Tables(Bytes* out) {
    for (const TableSrc& t : s.tables) {
      if (t.raw) {
        out->insert(out->end(), t.bytes.begin(), t.bytes.end());
        continue;
      }
      tableOffset[t.name] = static_cast<uint32_t>(out->size());
      Append16(*out, static_cast<uint32_t>(t.form));
      Append16(*out, static_cast<uint32_t>(t.entries.size()));
      for (const TableEntry& e : t.entries) {
        Append32(*out, static_cast<uint32_t>(e.value));
        uint32_t v = static_cast<uint32_t>(e.number);
        if (!e.name.empty()) {
          const auto it = textOffset.find(e.name);
          if (it == textOffset.end()) return Fail(e.line, "no text \"" + e.name + "\" in the strings section");
          v = it->second;
        }
        Append32(*out, v);
      }
    }
    return true;
  }

  bool PictureOffset(int line, const std::string& name, uint32_t* v) {
    const auto it = s.pictures.find(name);
    if (it == s.pictures.end()) return Fail(line, "no picture \"" + name + "\" in the bitmap sections");
    *v = it->second;
    return true;
  }

  bool Record(const ObjectSrc& o, Bytes* rec) {
    // A BMP record with picture entries is as long as they need unless its length is given.
    const uint32_t entry = std::any_of(o.images.begin(), o.images.end(), [](const ImageSrc& i) { return i.wide; }) ? 8 : 4;
    int64_t length = o.length;
    if (length < 0 && !o.images.empty()) length = 42 + static_cast<int64_t>(entry * o.images.size());
    if (length > 65535) return Fail(o.line, "the record grows past 65535 bytes");
    const uint32_t size = length >= 0 ? static_cast<uint32_t>(length) : (o.cls < 37 ? kClasses[o.cls].size : 0);
    if (size == 0) return Fail(o.line, "class " + std::to_string(o.cls) + " has no default size: give its length");
    rec->assign(size, 0);
    Bytes& r = *rec;
    Put16(r, 0, static_cast<uint32_t>(o.cls) | static_cast<uint32_t>(o.level) << 12 | (o.gradient ? 0x8000u : 0));
    uint32_t flags = static_cast<uint32_t>(o.flags);
    if (length >= 0) flags |= 0x1000;
    else if (flags & 0x1000) return Fail(o.line, "flag 0x1000 means the record carries its length: give length");
    Put32(r, 2, flags);
    Put16(r, 6, static_cast<uint32_t>(o.mask));
    Put16(r, 8, static_cast<uint32_t>(o.control));
    for (int i = 0; i < 4; ++i) Put16(r, 10 + 2 * static_cast<size_t>(i), static_cast<uint32_t>(o.rect[i]));
    if (length >= 0) Put16(r, 30, size);
    if (!o.images.empty()) {
      if (42 + entry * o.images.size() > size) return Fail(o.line, "the picture entries lie past the record's length");
      r[28] = static_cast<uint8_t>(o.images.size());
      for (size_t i = 0; i < o.images.size(); ++i) {
        const ImageSrc& im = o.images[i];
        uint32_t v = static_cast<uint32_t>(im.offset);
        if (!im.name.empty() && !PictureOffset(im.line, im.name, &v)) return false;
        const size_t at = 42 + entry * i;
        Put32(r, at, v);
        if (entry == 8) {
          Put16(r, at + 4, static_cast<uint32_t>(im.colour));
          Put16(r, at + 6, static_cast<uint32_t>(im.flags));
        }
      }
    }
    // GRAPH's extension-block fields last: their place follows the pen count.
    std::vector<FieldSrc> fields;
    for (const FieldSrc& f : o.fields)
      if (!f.graphExt) fields.push_back(f);
    for (const FieldSrc& f : o.fields)
      if (f.graphExt) fields.push_back(f);
    for (const FieldSrc& f : fields) {
      const uint32_t w = f.isBytes ? static_cast<uint32_t>(f.bytes.size()) : Width(f.kind);
      uint32_t off = f.graphExt ? f.off + kGraphExt + 8u * r[28] : f.off;
      if (f.ext) {
        // Extension fields count from the record's end.
        if (length < 0 || size < f.ext + 32) return Fail(f.line, "an extension field needs the record's length (at least " + std::to_string(f.ext + 32) + ")");
        off = size - f.ext + f.off;
      }
      if (off + w > size)
        return Fail(f.line, "offset " + std::to_string(off) + " lies past the record's " + std::to_string(size) +
                                " bytes (give a larger length)");
      if (length >= 0 && off < 32 && off + w > 30) return Fail(f.line, "bytes 30..31 hold the record length");
      if (f.isBytes) {
        std::copy(f.bytes.begin(), f.bytes.end(), r.begin() + off);
        continue;
      }
      uint32_t v = static_cast<uint32_t>(f.value);
      if (!f.name.empty() && f.kind == Kind::Picture) {
        if (!PictureOffset(f.line, f.name, &v)) return false;
      } else if (!f.name.empty()) {
        const auto& map = f.kind == Kind::Str ? textOffset : tableOffset;
        const auto it = map.find(f.name);
        if (it == map.end())
          return Fail(f.line, std::string("no ") + (f.kind == Kind::Str ? "text" : "texttable") + " \"" + f.name + "\"");
        v = it->second;
      }
      if (w == 1) r[off] = static_cast<uint8_t>(v);
      else if (w == 2) Put16(r, off, v);
      else Put32(r, off, v);
    }
    return true;
  }

  bool Pages(Bytes* out) {
    for (const PageSrc& p : s.pages) {
      Append16(*out, static_cast<uint32_t>(p.number));
      Append16(*out, static_cast<uint32_t>(p.status));
      Append16(*out, static_cast<uint32_t>(p.objects.size()));
      Append16(*out, static_cast<uint32_t>(p.background));
      Append16(*out, static_cast<uint32_t>(p.kind));
      Append32(*out, static_cast<uint32_t>(p.extref));
      if (p.kind >= 1) {
        Append32(*out, static_cast<uint32_t>(p.scanlist));
        Append32(*out, static_cast<uint32_t>(p.spare));
      }
      if (p.kind >= 2) {
        Append16(*out, static_cast<uint32_t>(p.options));
        if (p.options & 1)
          for (int64_t g : p.gradient) Append16(*out, static_cast<uint32_t>(g));
      }
      for (const ObjectSrc& o : p.objects) {
        Bytes rec;
        if (!Record(o, &rec)) return false;
        out->insert(out->end(), rec.begin(), rec.end());
      }
    }
    return true;
  }
};

// ---------------------------------------------------------------------------
// Disassembling.

struct Writer {
  std::string out;
  void Line(const std::string& s) { out += s + "\n"; }
};

std::string Num(int64_t v) { return std::to_string(v); }

std::string RegName(uint32_t a) {
  const std::string n = LadAsm_Name(a);
  return n.empty() ? std::to_string(a) : n;
}

// Length of the text at `at` (line count, lines ended by a unit 0..3); 0 when it
// runs past `end`.
size_t TextLength(const Bytes& b, size_t at, size_t end, uint32_t unit, bool* canonical) {
  auto get = [&](size_t p) { return unit == 2 ? Get16(b, p) : b[p]; };
  if (at + unit > end) return 0;
  const uint32_t lines = get(at);
  size_t p = at + unit;
  *canonical = true;
  for (uint32_t i = 0; i < lines; ++i) {
    for (;;) {
      if (p + unit > end) return 0;
      const uint32_t c = get(p);
      p += unit;
      if (c <= 3) {
        if (c != 0) *canonical = false;
        break;
      }
      if (unit == 2 && (c >= 0xD800 && c <= 0xDFFF)) *canonical = false;
    }
  }
  return p - at;
}

// Length of an alarm text at `at` (its group 0..16, one line ended by 0); 0 when
// it is not one.
size_t GroupTextLength(const Bytes& b, size_t at, size_t end, uint32_t unit) {
  auto get = [&](size_t p) { return unit == 2 ? Get16(b, p) : b[p]; };
  if (at + unit > end || get(at) > 16) return 0;
  for (size_t p = at + unit; p + unit <= end; p += unit) {
    const uint32_t c = get(p);
    if (c == 0) return p + unit - at;
    if (c <= 3 || (unit == 2 && c >= 0xD800 && c <= 0xDFFF)) return 0;
  }
  return 0;
}

std::string TextLines(const Bytes& b, size_t at, uint32_t unit);

// The line of an alarm text, quoted.
std::string GroupTextLine(const Bytes& b, size_t at, uint32_t unit) {
  Bytes one(b.begin() + static_cast<long>(at), b.end());
  if (unit == 2) Put16(one, 0, 1);
  else one[0] = 1;
  return TextLines(one, 0, unit);
}

std::string TextLines(const Bytes& b, size_t at, uint32_t unit) {
  auto get = [&](size_t p) { return unit == 2 ? Get16(b, p) : b[p]; };
  const uint32_t lines = get(at);
  size_t p = at + unit;
  std::string s;
  for (uint32_t i = 0; i < lines; ++i) {
    std::string line;
    for (;;) {
      const uint32_t c = get(p);
      p += unit;
      if (c <= 3) break;
      if (unit == 1 || c < 0x80) line.push_back(static_cast<char>(c));
      else if (c < 0x800) {
        line.push_back(static_cast<char>(0xC0 | (c >> 6)));
        line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        line.push_back(static_cast<char>(0xE0 | (c >> 12)));
        line.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    s += " " + Quote(line);
  }
  return s;
}

class Disassembler {
 public:
  Disassembler(const std::map<int, Bytes>& items) : items_(items) {}
  bool Run(std::string* text, std::string* error);

 private:
  bool Fail(const std::string& what) {
    error_ = what;
    return false;
  }
  const Bytes* Item(int n) const {
    const auto it = items_.find(n);
    return it == items_.end() ? nullptr : &it->second;
  }
  bool Strings(const Bytes& b);
  bool Tables(const Bytes& b);
  bool Screens(const Bytes& b);
  bool Page(const Bytes& b, size_t* at, size_t end);
  bool Object(const Bytes& b, size_t at, size_t size);
  bool Login(const Bytes& b);
  std::string TextRef(uint32_t off) const {
    const auto it = textNames_.find(off);
    return it == textNames_.end() ? Num(off) : it->second;
  }

  const std::map<int, Bytes>& items_;
  Writer w_;
  std::string error_;
  uint32_t unit_ = 1;
  uint32_t stringSets_ = 1;
  std::map<uint32_t, std::string> textNames_;   // offset of the first character -> name
  std::map<uint32_t, std::string> tableNames_;
  std::set<uint32_t> pageNumbers_;
  std::set<uint32_t> alarmTexts_;  // texts with their group in front
};

bool Disassembler::Run(std::string* text, std::string* error) {
  if (items_.empty()) {
    *error = "no items";
    return false;
  }
  w_.Line("# Screen program (scrgen). Build: scrgen build THIS.scr OUTDIR");
  const Bytes* screens = Item(7);
  Header h;
  if (screens && !Header_Decode(*screens, &h, &error_)) {
    *error = "item 7: " + error_;
    return false;
  }
  unit_ = screens && Header_Unicode(h) ? 2 : 1;
  if (screens && h.alarms)
    for (uint32_t off : Alarms_TextOffsets(*screens, h.alarms)) alarmTexts_.insert(off);
  bool ok = true;
  if (const Bytes* b = Item(8)) ok = Strings(*b);
  if (ok) {
    if (const Bytes* b = Item(10)) ok = Tables(*b);
  }
  if (ok && screens) ok = Screens(*screens);
  if (ok) {
    if (const Bytes* b = Item(9)) {
      std::vector<proglink::BitmapSlot> slots;
      if (!proglink::BitmapItem_Parse(*b, &slots, &error_)) ok = Fail("item 9: " + error_);
      for (const auto& s : slots) {
        w_.Line("");
        w_.Line("bitmap " + Num(s.slot));
        for (size_t i = 0; i < s.data.size(); i += 32)
          w_.Line("  hex " + Hex(s.data.data() + i, std::min<size_t>(32, s.data.size() - i)));
      }
    }
  }
  if (ok) {
    if (const Bytes* b = Item(11)) {
      w_.Line("");
      w_.Line("fonts");
      for (size_t i = 0; i < b->size(); i += 32) w_.Line("  hex " + Hex(b->data() + i, std::min<size_t>(32, b->size() - i)));
    }
  }
  if (ok) {
    if (const Bytes* b = Item(29)) ok = Login(*b);
  }
  for (const auto& [n, b] : items_)
    if (ok && std::find(std::begin(kItems), std::end(kItems), n) == std::end(kItems))
      ok = Fail("item " + Num(n) + " is not an item of a screen program");
  if (!ok) {
    *error = error_;
    return false;
  }
  *text = w_.out;
  return true;
}

bool Disassembler::Strings(const Bytes& b) {
  StringsLayout l;
  if (!Strings_Decode(b, &l, &error_)) return Fail("item 8: " + error_);
  stringSets_ = l.sets;
  w_.Line("");
  w_.Line("strings");
  const size_t sets = l.sets, size = l.setSize;
  size_t p = 0;
  std::vector<std::vector<std::string>> lines(sets);
  while (p < size) {
    bool zeros = true;
    for (size_t k = 0; k < sets && zeros; ++k)
      for (size_t i = p; i < size && zeros; ++i) zeros = b[l.first + k * size + i] == 0;
    if (zeros && p + 1 < size) {
      for (size_t k = 0; k < sets; ++k) lines[k].push_back("  pad " + Num(static_cast<int64_t>(size - p)));
      break;
    }
    size_t width = 0;
    std::vector<size_t> len(sets);
    std::vector<bool> canon(sets);
    bool group = alarmTexts_.count(static_cast<uint32_t>(p + unit_)) != 0;
    for (int pass = 0; pass < 2; ++pass) {
      width = 0;
      bool whole = true;
      for (size_t k = 0; k < sets; ++k) {
        bool c = true;
        const size_t at = l.first + k * size + p, end = l.first + (k + 1) * size;
        len[k] = group ? GroupTextLength(b, at, end, unit_) : TextLength(b, at, end, unit_, &c);
        canon[k] = c && len[k] > 0;
        whole &= len[k] > 0;
        width = std::max(width, len[k]);
      }
      // An alarm text that is not one in every set: read as the plain text it is.
      if (!group || whole) break;
      group = false;
    }
    if (width == 0) width = size - p;  // a text running past the set: the rest as bytes
    const std::string name = "t" + Num(static_cast<int64_t>(p + unit_));
    textNames_[static_cast<uint32_t>(p + unit_)] = name;
    for (size_t k = 0; k < sets; ++k) {
      const size_t at = l.first + k * size + p;
      bool padded = canon[k];
      for (size_t i = len[k]; i < width && padded; ++i) padded = b[at + i] == 0;
      if (padded && group)
        lines[k].push_back("  text " + name + " group " + Num(unit_ == 2 ? Get16(b, at) : b[at]) + GroupTextLine(b, at, unit_));
      else if (padded) lines[k].push_back("  text " + name + TextLines(b, at, unit_));
      else lines[k].push_back("  text " + name + " hex " + Hex(b.data() + at, width));
    }
    p += width;
  }
  for (size_t k = 0; k < sets; ++k) {
    w_.Line("set");
    for (const std::string& s : lines[k]) {
      if (k + 1 < sets && s.rfind("  pad", 0) == 0) continue;  // once, after the last set
      w_.Line(s);
    }
  }
  return true;
}

bool Disassembler::Tables(const Bytes& b) {
  w_.Line("");
  w_.Line("texttables");
  size_t p = 0;
  while (p < b.size()) {
    if (p + 4 <= b.size()) {
      const uint32_t form = Get16(b, p), count = Get16(b, p + 2);
      if (p + 4 + 8ull * count <= b.size()) {
        const std::string name = "tt" + Num(static_cast<int64_t>(p));
        tableNames_[static_cast<uint32_t>(p)] = name;
        w_.Line("texttable " + name + (form ? " form " + Num(form) : ""));
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t v = Get32(b, p + 4 + 8 * i), s = Get32(b, p + 8 + 8 * i);
          w_.Line("  entry " + Num(v) + " " + (form == 0xFFFF ? Num(s) : TextRef(s)));
        }
        p += 4 + 8ull * count;
        continue;
      }
    }
    for (; p < b.size(); p += 32) w_.Line("hex " + Hex(b.data() + p, std::min<size_t>(32, b.size() - p)));
  }
  return true;
}

bool Disassembler::Screens(const Bytes& b) {
  Header h;
  Header_Decode(b, &h, &error_);
  // The pages first (into a second writer): the header lines need the capture block.
  Writer header;
  std::swap(header, w_);
  size_t at = h.pagesAt;
  for (uint32_t i = 0; i < h.pages; ++i)
    if (!Page(b, &at, b.size())) return false;
  std::swap(header, w_);
  size_t tail = Header_TakeCapture(b, at, &h);
  AlarmSrc alarms;
  size_t alarmLen = 0;
  if (h.alarms && h.alarms == tail && h.length >= 20 && Alarms_Decode(b, tail, &alarms, &alarmLen)) {
    tail += alarmLen;
    h.alarms = 0;  // placed by the alarms section
  }
  std::vector<std::string> menus;
  size_t menusEnd = 0;
  const auto tableName = [&](uint32_t off) { return tableNames_.count(off) ? tableNames_[off] : std::string(); };
  if (h.menus && h.menus == tail &&
      Menu_Decode(b, tail, [&](uint32_t off) { return TextRef(off); }, tableName, &menus, &menusEnd)) {
    h.menuBlock = true;
    tail = menusEnd;
  }
  w_.Line("");
  w_.Line("screens");
  for (const std::string& s : Header_Print(h, stringSets_, [&](uint32_t off) { return TextRef(off); }))
    w_.Line("  " + s);
  w_.out += header.out;
  if (!menus.empty()) w_.Line("");
  for (const std::string& m : menus) w_.Line(m);
  if (tail < b.size()) w_.Line("");
  for (size_t p = tail; p < b.size(); p += 32) w_.Line("hex " + Hex(b.data() + p, std::min<size_t>(32, b.size() - p)));
  if (alarms.present) {
    w_.Line("");
    w_.Line("alarms");
    for (const std::string& s : Alarms_Print(alarms, [&](uint32_t off) { return TextRef(off); })) w_.Line("  " + s);
  }
  return true;
}

bool Disassembler::Page(const Bytes& b, size_t* atp, size_t end) {
  size_t at = *atp;
  if (at + 14 > end) return Fail("item 7: page header at byte " + Num(static_cast<int64_t>(at)) + " runs past the pages");
  const uint32_t number = Get16(b, at), kind = Get16(b, at + 8);
  const int16_t status = static_cast<int16_t>(Get16(b, at + 2)), count = static_cast<int16_t>(Get16(b, at + 4));
  const uint32_t background = Get16(b, at + 6), extref = Get32(b, at + 10);
  if (number >= kMaxPages) return Fail("item 7: page number " + Num(number) + " is not below " + Num(kMaxPages));
  if (!pageNumbers_.insert(number).second) return Fail("item 7: page " + Num(number) + " appears twice");
  if (count < 0 || static_cast<uint32_t>(count) > kMaxObjects)
    return Fail("item 7: page " + Num(number) + " counts " + Num(count) + " objects");
  std::string line = "page " + Num(number) + " background " + HexNumber(background);
  if (status) line += " status " + Num(status);
  if (kind) line += " kind " + Num(kind);
  if (extref) line += " extref " + Num(extref);
  at += 14;
  if (kind >= 1) {
    if (at + 8 > end) return Fail("item 7: page " + Num(number) + " header runs past the pages");
    if (Get32(b, at)) line += " scanlist " + Num(Get32(b, at));
    if (Get32(b, at + 4)) line += " spare " + HexNumber(Get32(b, at + 4));
    at += 8;
  }
  if (kind >= 2) {
    if (at + 2 > end) return Fail("item 7: page " + Num(number) + " header runs past the pages");
    const uint32_t options = Get16(b, at);
    at += 2;
    if (options & ~1u) line += " options " + HexNumber(options);
    if (options & 1) {
      if (at + 8 > end) return Fail("item 7: page " + Num(number) + " gradient runs past the pages");
      line += " gradient";
      for (int g = 0; g < 4; ++g) line += " " + (g < 2 ? HexNumber(Get16(b, at + 2 * g)) : Num(Get16(b, at + 2 * g)));
      at += 8;
    }
  }
  w_.Line("");
  w_.Line(line);
  for (int i = 0; i < count; ++i) {
    if (at + 32 > end && at + 18 > end) return Fail("item 7: page " + Num(number) + " object " + Num(i) + " runs past the pages");
    const uint32_t cls = Get16(b, at) & 0xFFF;
    const uint32_t flags = at + 6 <= end ? Get32(b, at + 2) : 0;
    uint32_t size = cls < 37 ? kClasses[cls].size : 0;
    if (flags & 0x1000) {
      if (at + 32 > end) return Fail("item 7: page " + Num(number) + " object " + Num(i) + " runs past the pages");
      size = Get16(b, at + 30);
      if (size < 32) return Fail("item 7: page " + Num(number) + " object " + Num(i) + " gives a length below 32");
    }
    if (size == 0) return Fail("item 7: page " + Num(number) + " object " + Num(i) + " has class " + Num(cls) + ", not a class");
    if (at + size > end) return Fail("item 7: page " + Num(number) + " object " + Num(i) + " runs past the pages");
    if (!Object(b, at, size)) return false;
    at += size;
  }
  *atp = at;
  return true;
}

bool Disassembler::Object(const Bytes& b, size_t at, size_t size) {
  const Bytes r(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + size));
  const uint32_t cw = Get16(r, 0), cls = cw & 0xFFF, flags = Get32(r, 2);
  w_.Line("  object " + ClassName(cls) + " " + Num(static_cast<int16_t>(Get16(r, 10))) + " " +
          Num(static_cast<int16_t>(Get16(r, 12))) + " " + Num(static_cast<int16_t>(Get16(r, 14))) + " " +
          Num(static_cast<int16_t>(Get16(r, 16))));
  if ((cw >> 12) & 7) w_.Line("    level " + Num((cw >> 12) & 7));
  if (cw & 0x8000) w_.Line("    gradient");
  if (flags & ~0x1000u) w_.Line("    flags " + HexNumber(flags & ~0x1000u));
  if (Get16(r, 6)) w_.Line("    mask " + HexNumber(Get16(r, 6)));
  if (Get16(r, 8)) w_.Line("    control " + Num(Get16(r, 8)));
  std::vector<bool> done(size, false);
  for (size_t i = 0; i < 18; ++i) done[i] = true;
  if (flags & 0x1000) {
    w_.Line("    length " + Num(static_cast<int64_t>(size)));
    done[30] = done[31] = true;
  }
  // The extensions the classes read at the record's end.
  const uint32_t pflags = size >= 40 ? Get16(r, 38) : 0;
  auto extension = [&](uint32_t ext) {
    if (!(flags & 0x1000)) return false;
    if (cls == 9) return ext == kMeterExt && (pflags & 0x20) && size >= 32 + kMeterExt;
    if (cls == 24) return ext == kRotExt && (pflags & 0x60) && size >= 68 + kRotExt;
    return false;
  };
  const uint32_t pens = size > 28 ? r[28] : 0;
  for (const FieldInfo& f : kFields) {
    if (f.cls != static_cast<int>(cls)) continue;
    if (f.ext && !extension(f.ext)) continue;
    if (f.pen && f.pen > pens) continue;
    if (f.graphExt && !(size > 51 && (r[51] & 0x10))) continue;
    const uint32_t off = f.ext ? static_cast<uint32_t>(size) - f.ext + f.off
                         : f.graphExt ? kGraphExt + 8 * pens + f.off : f.off;
    if (off + Width(f.kind) > size) continue;
    bool clash = false;
    for (uint32_t i = 0; i < Width(f.kind); ++i) clash |= done[off + i];
    if (clash) continue;
    uint32_t v = Width(f.kind) == 1 ? r[off] : Width(f.kind) == 2 ? Get16(r, off) : Get32(r, off);
    if (v == 0) {
      for (uint32_t i = 0; i < Width(f.kind); ++i) done[off + i] = true;
      continue;
    }
    std::string s;
    if (f.kind == Kind::Colour) s = HexNumber(v);
    else if (f.kind == Kind::Str) s = TextRef(v);
    else if (f.kind == Kind::Table) s = tableNames_.count(v) ? tableNames_[v] : Num(v);
    else if (f.kind == Kind::Float) s = FormatAngle(v);
    else if (f.kind == Kind::I32) s = Num(static_cast<int32_t>(v));
    else if (f.kind == Kind::Source) s = v > 1024 ? RegName(v) : Num(v);
    else if (f.kind == Kind::Reg) s = RegName(v);
    else s = Num(v);
    if (s.empty()) continue;  // left to the raw bytes
    for (uint32_t i = 0; i < Width(f.kind); ++i) done[off + i] = true;
    w_.Line(std::string("    ") + f.name + " " + s);
  }
  // A selector's button texts.
  if (cls == 11 && size >= 52) {
    const uint32_t n = r[28] == 1 ? r[39] : r[28];
    const uint32_t fit = std::min<uint32_t>(n, static_cast<uint32_t>((size - 48) / 4));
    std::string line = "    texts";
    uint32_t shown = 0;
    for (uint32_t i = 0; i < fit && !done[48 + 4 * i]; ++i, ++shown) line += " " + TextRef(Get32(r, 48 + 4 * i));
    if (shown) {
      for (size_t i = 48; i < 48 + 4 * shown; ++i) done[i] = true;
      w_.Line(line);
    }
  }
  // A BMP record's picture entries, when they fill it exactly.
  if (cls == 8 && (flags & 0x1000) && size > 42 && r[28] > 0 && (size - 42) % r[28] == 0) {
    const size_t entry = (size - 42) / r[28];
    if (entry == 4 || entry == 8) {
      for (size_t i = 0; i < r[28]; ++i) {
        const size_t at = 42 + entry * i;
        std::string line = "    image " + Num(Get32(r, at));
        if (entry == 8) line += " colour " + HexNumber(Get16(r, at + 4)) + " flags " + HexNumber(Get16(r, at + 6));
        w_.Line(line);
      }
      for (size_t i = 42; i < size; ++i) done[i] = true;
    }
  }
  for (size_t i = 18; i < size;) {
    if (done[i] || r[i] == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < size && !done[j] && (r[j] != 0 || (j + 1 < size && !done[j + 1] && r[j + 1] != 0))) ++j;
    w_.Line("    bytes " + Num(static_cast<int64_t>(i)) + " " + Hex(r.data() + i, j - i));
    i = j;
  }
  return true;
}

bool Disassembler::Login(const Bytes& b) {
  w_.Line("");
  if (b.size() < 4) {
    w_.Line("login users 0");
    w_.Line("  hex " + Hex(b.data(), b.size()));  // shorter than the fixed fields
    return Fail("item 29: a login configuration has at least 4 bytes");
  }
  const uint32_t count = b[0], options = b[1], timeout = Get16(b, 2);
  const bool ext = (options & 0x10) != 0;
  const size_t first = ext ? 12 : 4;
  if (b.size() < first) return Fail("item 29: the extended form needs 12 bytes before its users");
  const size_t fit = (b.size() - first) / 36;
  const size_t shown = std::min<size_t>(count, fit);
  std::string line = "login options " + HexNumber(options) + " timeout " + Num(timeout);
  if (ext) {
    if (Get32(b, 4)) line += " counter " + RegName(Get32(b, 4));
    if (Get32(b, 8)) line += " web " + Num(Get32(b, 8));
  }
  if (shown != count) line += " users " + Num(count);
  w_.Line(line);
  for (size_t u = 0; u < shown; ++u) {
    const size_t at = first + 36 * u;
    const Bytes r(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 36));
    const uint32_t kind = Get16(r, 0);
    bool canonical = false;
    std::string s;
    if (kind == 2) {
      const std::string name(reinterpret_cast<const char*>(&r[8]), strnlen(reinterpret_cast<const char*>(&r[8]), 16));
      const std::string pw(reinterpret_cast<const char*>(&r[24]), strnlen(reinterpret_cast<const char*>(&r[24]), 12));
      Bytes again(36, 0);
      Put16(again, 0, 2);
      Put16(again, 2, Get16(r, 2));
      again[4] = r[4];
      std::copy(name.begin(), name.end(), again.begin() + 8);
      std::copy(pw.begin(), pw.end(), again.begin() + 24);
      canonical = again == r && !name.empty() && !pw.empty();
      s = "  user fixed " + Quote(name) + " " + Quote(pw) + " level " + Num(r[4]);
      if (Get16(r, 2)) s += " slot " + Num(Get16(r, 2));
    } else if (kind == 1 && Get16(r, 2) < 255) {
      canonical = true;
      for (size_t i = 12; i < 24; ++i) canonical &= r[i] == 0;
      for (size_t i = 28; i < 36; ++i) canonical &= r[i] == 0;
      s = "  user register slot " + Num(Get16(r, 2)) + " name " + RegName(Get32(r, 8)) + " password " +
          RegName(Get32(r, 24)) + " level " + (Get32(r, 4) > 1024 ? RegName(Get32(r, 4)) : Num(Get32(r, 4)));
    }
    w_.Line(canonical ? s : "  user hex " + Hex(r.data(), 36));
  }
  const size_t tail = first + 36 * shown;
  for (size_t p = tail; p < b.size(); p += 32) w_.Line("  hex " + Hex(b.data() + p, std::min<size_t>(32, b.size() - p)));
  return true;
}

}  // namespace

BuildResult Build(std::string_view source, const std::string& baseDir, int screenWidth, int screenHeight) {
  BuildResult r;
  Source s;
  Parser p(&s, baseDir);
  if (!p.Run(source, &r.error)) return r;
  // The page the controller shows first must be one of the pages.
  if (screenWidth > 0 && s.screens && s.homeLine) {
    bool found = false;
    std::string have;
    for (const PageSrc& pg : s.pages) {
      found = found || pg.number == static_cast<int64_t>(s.header.home);
      have += (have.empty() ? "" : ", ") + std::to_string(pg.number);
    }
    if (!found) {
      r.error = "line " + std::to_string(s.homeLine) + ": home " + std::to_string(s.header.home) +
                ": no page " + std::to_string(s.header.home) + " is defined (pages: " + (have.empty() ? "none" : have) + ")";
      return r;
    }
  }
  // Objects lie on the display: an object beyond its edge cannot be seen or touched.
  for (const PageSrc& pg : s.pages)
    for (const ObjectSrc& o : pg.objects) {
      if (screenWidth <= 0) break;
      const int64_t l = o.rect[0], t = o.rect[1], rt = o.rect[2], b = o.rect[3];
      if (l < 0 || t < 0 || rt >= screenWidth || b >= screenHeight || rt < l || b < t) {
        r.error = "line " + std::to_string(o.line) + ": object " + ClassName(o.cls) + " " + std::to_string(l) + " " +
                  std::to_string(t) + " " + std::to_string(rt) + " " + std::to_string(b) +
                  (rt < l || b < t ? ": the right or bottom edge lies before the left or top one"
                                   : ": lies outside the " + std::to_string(screenWidth) + " x " +
                                         std::to_string(screenHeight) + " screen (x 0.." +
                                         std::to_string(screenWidth - 1) + ", y 0.." +
                                         std::to_string(screenHeight - 1) + "; --screen WxH for another display)");
        return r;
      }
    }
  // A PAGE button's fixed target counts screens (page + 1): its own screen switches nowhere.
  constexpr int kPageClass = 5;
  constexpr uint32_t kTargetOff = 36;
  for (const PageSrc& pg : s.pages)
    for (const ObjectSrc& o : pg.objects) {
      if (o.cls != kPageClass || (o.flags & 0x20)) continue;
      const FieldSrc* target = nullptr;
      for (const FieldSrc& f : o.fields)
        if (f.off == kTargetOff && f.kind == Kind::U16 && !f.ext && !f.graphExt && !f.isBytes) target = &f;
      if (!target || target->value >= 1024 || target->value != pg.number + 1) continue;
      r.warnings.push_back("line " + std::to_string(target->line) + ": target " + std::to_string(target->value) +
                           " is the screen of page " + std::to_string(pg.number) +
                           ", which this button stands on: it switches nowhere (targets count screens, page + 1: "
                           "target " + std::to_string(pg.number + 2) + " is page " + std::to_string(pg.number + 1) +
                           ")");
    }
  Builder b{s, {}, {}, {}, Header_Unicode(s.header) ? 2u : 1u};
  if (s.strings) {
    if (s.sets.empty()) {
      r.error = "the strings section has no set";
      return r;
    }
    Bytes sets;
    uint32_t setSize = 0;
    if (!b.Strings(&sets, &setSize)) {
      r.error = b.error;
      return r;
    }
    (void)setSize;
    r.items[8] = Strings_Encode(sets, static_cast<uint32_t>(s.sets.size()));
  }
  if (s.tablesPresent) {
    Bytes t;
    if (!b.Tables(&t)) {
      r.error = b.error;
      return r;
    }
    r.items[10] = std::move(t);
  }
  if (s.screens) {
    Bytes pages;
    if (!b.Pages(&pages)) {
      r.error = b.error;
      return r;
    }
    Header h = s.header;
    if (!s.captureName.empty()) {
      const auto it = b.textOffset.find(s.captureName);
      if (it == b.textOffset.end()) {
        r.error = "capture: no text \"" + s.captureName + "\" in the strings section";
        return r;
      }
      h.captureName = it->second;
    }
    if (!h.pagesGiven) h.pages = static_cast<uint32_t>(s.pages.size());
    if (!h.setsGiven && s.strings) h.sets = static_cast<uint32_t>(s.sets.size());
    std::string why;
    // After the pages and the capture block: the alarm block, then the menu block.
    Bytes tail = s.screensTail;
    const uint32_t afterPages = static_cast<uint32_t>(h.length + pages.size() + Header_BlocksSize(h));
    size_t alarmBytes = 0;
    if (s.alarms.present) {
      if (h.alarms) {
        r.error = "line " + std::to_string(s.alarms.line) + ": the alarms section and the screens field alarms both place the block";
        return r;
      }
      Bytes block;
      auto text = [&](const std::string& name, uint32_t* off) {
        const auto it = b.textOffset.find(name);
        if (it == b.textOffset.end()) return false;
        *off = it->second;
        return true;
      };
      if (!Alarms_Encode(s.alarms, text, &block, &why)) {
        r.error = why;
        return r;
      }
      h.alarms = afterPages;
      alarmBytes = block.size();
      tail.insert(tail.begin(), block.begin(), block.end());
    }
    if (!s.menus.values.empty() && !s.menus.Present()) {
      r.error = "line " + std::to_string(s.menus.values[0].line) + ": menuvalue without a menupage";
      return r;
    }
    if (s.menus.Present()) {
      if (h.menus) {
        r.error = "screens: the menus offset and menupage lines both place the menu block";
        return r;
      }
      h.menus = static_cast<uint32_t>(afterPages + alarmBytes);
      h.menuBlock = true;
      Bytes block;
      int line = 0;
      const auto text = [&](const std::string& n, uint32_t* v) {
        const auto it = b.textOffset.find(n);
        return it != b.textOffset.end() && (*v = it->second, true);
      };
      const auto table = [&](const std::string& n, uint32_t* v) {
        const auto it = b.tableOffset.find(n);
        return it != b.tableOffset.end() && (*v = it->second, true);
      };
      if (!Menu_Encode(s.menus, h.menus, text, table, &block, &line, &r.error)) {
        r.error = "line " + std::to_string(line) + ": " + r.error;
        return r;
      }
      tail.insert(tail.begin() + static_cast<long>(alarmBytes), block.begin(), block.end());
    }
    Bytes item;
    if (!Header_Encode(h, pages, tail, &item, &why)) {
      r.error = "screens: " + why;
      return r;
    }
    r.items[7] = std::move(item);
  } else if (s.alarms.present) {
    r.error = "line " + std::to_string(s.alarms.line) + ": the alarm block belongs to the screens item: give a screens section";
    return r;
  }
  if (!s.bitmaps.empty()) {
    std::vector<proglink::BitmapSlot> slots;
    for (const auto& [slot, data] : s.bitmaps) {
      if (data.empty() || data.size() > proglink::kBitmapSlotSize) {
        r.error = "bitmap " + std::to_string(slot) + ": a slot holds 1.." + std::to_string(proglink::kBitmapSlotSize) + " bytes";
        return r;
      }
      slots.push_back({static_cast<uint32_t>(slot), data});
    }
    r.items[9] = proglink::BitmapItem_Build(slots);
  }
  if (s.fonts) r.items[11] = s.fontBytes;
  if (s.login) {
    Bytes l;
    l.push_back(static_cast<uint8_t>(s.userCount >= 0 ? s.userCount : static_cast<int64_t>(s.users.size())));
    l.push_back(static_cast<uint8_t>(s.loginOptions));
    Append16(l, static_cast<uint32_t>(s.timeout));
    if (s.loginOptions & 0x10) {
      Append32(l, static_cast<uint32_t>(s.counter));
      Append32(l, static_cast<uint32_t>(s.web));
    }
    for (const UserSrc& u : s.users) {
      if (u.raw) {
        l.insert(l.end(), u.bytes.begin(), u.bytes.end());
        continue;
      }
      Bytes rec(36, 0);
      Put16(rec, 0, u.fixed ? 2 : 1);
      Put16(rec, 2, static_cast<uint32_t>(u.slot));
      if (u.fixed) {
        rec[4] = static_cast<uint8_t>(u.level);
        std::copy(u.name.begin(), u.name.end(), rec.begin() + 8);
        std::copy(u.password.begin(), u.password.end(), rec.begin() + 24);
      } else {
        Put32(rec, 4, static_cast<uint32_t>(u.level));
        Put32(rec, 8, static_cast<uint32_t>(u.nameReg));
        Put32(rec, 24, static_cast<uint32_t>(u.passwordReg));
      }
      l.insert(l.end(), rec.begin(), rec.end());
    }
    l.insert(l.end(), s.loginTail.begin(), s.loginTail.end());
    r.items[29] = std::move(l);
  }
  if (r.items.empty()) {
    r.error = "the source has no section (screens, strings, texttables, bitmap, fonts, login)";
    return r;
  }
  r.ok = true;
  return r;
}

bool Disassemble(const std::map<int, Bytes>& items, std::string* text, std::string* error) {
  Disassembler d(items);
  return d.Run(text, error);
}

}  // namespace scr
