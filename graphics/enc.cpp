// Baseline JPEG encoder: AAN fixed-point forward DCT, quality-75 tables of the
// standard, 4:4:4 sampling, one image at a time.
#include "graphics/enc.h"

#include <cmath>
#include <cstring>

namespace {

// Turns a 16-bit RGB picture into a complete JPEG in the caller's buffer. The first JpegCompress
// call fills the shared tables in g_t; Headers then writes the segments that describe those same
// tables to a decoder. After that the picture is taken in 8x8 units, left to right and top to
// bottom, and each unit passes through EncodeBlock as Y, Cb and Cr: transform, quantize,
// Huffman-code. The bits collect in Out, which remembers an overflow so that the result becomes 0.
// The order of blocks matters, as each DC value is coded as a difference from the previous one of
// its component.
constexpr u8 kStdLum[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                            14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                            18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                            49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr u8 kStdChr[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
                            99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Natural position -> zig-zag index.
constexpr u8 kZigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
                            41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
                            46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// Entry n - 1 is the number of codes that are n bits long. The counts add up to the size of the
// value list, here 12.
constexpr u8 kDcLumBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 kDcChrBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr u8 kDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr u8 kAcLumBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
// Each symbol holds the run of zeros before a coefficient in its high four bits and the
// coefficient's bit count in the low four. 0x00 ends a block and 0xF0 stands for 16 zeros.
constexpr u8 kAcLumVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr u8 kAcChrBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr u8 kAcChrVals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

struct Code {
  u16 code;
  u8 len;
};

// AAN scale table: 16384 x s(row) x s(column), s(0) = 1, s(k) = cos(k pi / 16) sqrt 2.
struct Aan {
  // The largest entry, at row 1 and column 1, is about 31521, so 16 bits are enough.
  u16 v[64];
};
Aan MakeAan() {
  Aan a{};
  const double pi = 3.14159265358979323846;
  auto s = [&](int k) { return k == 0 ? 1.0 : std::cos(k * pi / 16) * std::sqrt(2.0); };
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) a.v[r * 8 + c] = static_cast<u16>(std::lround(16384.0 * s(r) * s(c)));
  return a;
}

// All tables, built before the image.
struct Tables {
  u8 dqtLum[64], dqtChr[64];  // zig-zag order, as written
  u32 divLum[64], divChr[64];  // natural order
  Code dcLum[12], dcChr[12], acLum[256], acChr[256];
  // Covers -32767 to 32767, hence 65535 entries; values must be clamped to that range before the
  // lookup.
  u8 category[65535];  // index v + 32767
  u16 bits[65535];
  i32 yR[256], yG[256], yB[256], cbR[256], cbG[256], cbB[256], crR[256], crG[256], crB[256];
};
Tables g_t;
bool g_ready = false;

// Gives out codes in rising order within a length and appends a zero bit on moving to the next.
// For the luminance DC table, symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets
// 1110. A decoder rebuilds the same codes from the counts and values in the header, so both must
// come from the same arrays.
void BuildHuffman(const u8 counts[16], const u8* vals, Code* out) {
  u16 code = 0;
  int k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < counts[len - 1]; ++i) out[vals[k++]] = {code++, static_cast<u8>(len)};
    code = static_cast<u16>(code << 1);
  }
}

void BuildTables() {
  const Aan aan = MakeAan();
  // Halves the standard entry with rounding: 16 gives 850 / 100 = 8, and 11 gives 600 / 100 = 6.
  // The lower limit keeps a divisor from becoming 0, the upper one keeps it within a byte.
  auto q = [](u8 std) {
    int v = (std * 50 + 50) / 100;
    if (v <= 0) v = 1;
    if (v > 255) v = 255;
    return v;
  };
  for (int i = 0; i < 64; ++i) {
    const int ql = q(kStdLum[i]), qc = q(kStdChr[i]);
    g_t.dqtLum[kZigzag[i]] = static_cast<u8>(ql);
    g_t.dqtChr[kZigzag[i]] = static_cast<u8>(qc);
    // Fdct leaves each coefficient too large by 8 x s(row) x s(column). Folding that factor into
    // the divisor lets one division both rescale and quantize: the first entry, with step 8,
    // becomes 64.
    g_t.divLum[i] = (static_cast<u32>(aan.v[i]) * ql + 1024) >> 11;
    g_t.divChr[i] = (static_cast<u32>(aan.v[i]) * qc + 1024) >> 11;
  }
  BuildHuffman(kDcLumBits, kDcVals, g_t.dcLum);
  BuildHuffman(kDcChrBits, kDcVals, g_t.dcChr);
  BuildHuffman(kAcLumBits, kAcLumVals, g_t.acLum);
  BuildHuffman(kAcChrBits, kAcChrVals, g_t.acChr);
  for (i32 v = -32767; v <= 32767; ++v) {
    const i32 a = v < 0 ? -v : v;
    u8 c = 0;
    while ((a >> c) != 0) ++c;
    g_t.category[v + 32767] = c;
    // A negative value is stored as v + 2^c - 1, so its top bit is 0: -5 has c = 3 and gives 2
    // (010), while +5 gives 101.
    g_t.bits[v + 32767] = static_cast<u16>(v >= 0 ? v : ((1 << c) - 1) + v);
  }
  for (i32 i = 0; i < 256; ++i) {
    // Weights are scaled by 65536. The three for Y add up to exactly 65536, so equal R, G and B
    // give that same value as Y after the shift.
    g_t.yR[i] = i * 19595;
    g_t.yG[i] = i * 38470;
    g_t.yB[i] = i * 7471;
    g_t.cbR[i] = i * -11058;
    g_t.cbG[i] = i * -21708;
    g_t.cbB[i] = i * 32768;
    g_t.crR[i] = i * 32768;
    g_t.crG[i] = i * -27438;
    g_t.crB[i] = i * -5328;
  }
  g_ready = true;
}

// Output with a bound: once full, nothing more is written and the result is 0.
struct Out {
  u8* dst;
  u32 cap;
  u32 pos = 0;
  bool overflow = false;
  u32 acc = 0;  // pending bits, most significant first
  int nacc = 0;
  void Byte(u8 b) {
    if (pos >= cap) {
      overflow = true;
      return;
    }
    dst[pos++] = b;
  }
  void Word(u16 w) {
    Byte(static_cast<u8>(w >> 8));
    Byte(static_cast<u8>(w));
  }
  void Bits(u32 code, int len) {
    // At most 7 bits are left over from the call before, so a 16-bit code still fits. Older bits
    // above the pending ones do no harm, as the cast to a byte below cuts them off.
    acc = (acc << len) | (code & ((1u << len) - 1));
    nacc += len;
    while (nacc >= 8) {
      const u8 b = static_cast<u8>(acc >> (nacc - 8));
      Byte(b);
      // In the coded data an FF byte would read as the start of a marker; a zero after it marks it
      // as plain data.
      if (b == 0xFF) Byte(0);
      nacc -= 8;
    }
  }
  void Flush() {
    // Fills the last byte with ones: with 3 bits pending, five 1 bits are added.
    if (nacc > 0) Bits((1u << (8 - nacc)) - 1, 8 - nacc);
  }
};

void Headers(Out& o, u16 w, u16 h) {
  static constexpr u8 kApp0[] = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  o.Word(0xFFD8);
  for (u8 b : kApp0) o.Byte(b);
  o.Word(0xFFDB);
  // Segment lengths count their own two bytes: 2 + 2 x (1 + 64) = 132 for both quantization
  // tables.
  o.Word(132);
  o.Byte(0);
  for (u8 b : g_t.dqtLum) o.Byte(b);
  o.Byte(1);
  for (u8 b : g_t.dqtChr) o.Byte(b);
  o.Word(0xFFC0);
  o.Word(17);
  o.Byte(8);
  // The frame header wants the height before the width.
  o.Word(h);
  o.Word(w);
  o.Byte(3);
  // Three bytes per component: its id, 1x1 sampling, and its quantization table (0 for Y, 1 for
  // both colour components).
  const u8 comps[9] = {1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  for (u8 b : comps) o.Byte(b);
  o.Word(0xFFC4);
  // 2 + 2 x (17 + 12) + 2 x (17 + 162) = 418, where 17 is the id byte plus 16 counts. It has to
  // change along with the tables.
  o.Word(418);
  auto table = [&](u8 id, const u8* counts, const u8* vals, int n) {
    o.Byte(id);
    for (int i = 0; i < 16; ++i) o.Byte(counts[i]);
    for (int i = 0; i < n; ++i) o.Byte(vals[i]);
  };
  table(0x00, kDcLumBits, kDcVals, 12);
  table(0x10, kAcLumBits, kAcLumVals, 162);
  table(0x01, kDcChrBits, kDcVals, 12);
  table(0x11, kAcChrBits, kAcChrVals, 162);
  // Y uses Huffman tables 0 and the colour components tables 1, which must match what EncodeBlock
  // is given.
  static constexpr u8 kSos[] = {0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  for (u8 b : kSos) o.Byte(b);
}

// Multiplies by a constant scaled by 65536 and rounds; 46341 stands for 0.7071. The 64-bit product
// is needed because it can exceed 32 bits.
inline i32 Mul(i32 a, i32 c) { return static_cast<i32>((static_cast<i64>(a) * c + 32768) >> 16); }

// Transforms the block in place, rows in the first pass and columns in the second. A flat block of
// 100 ends with 6400 in the first place and 0 elsewhere; divided by 64 that gives a quantized DC
// of 100.
void Fdct(i32* d) {
  for (int pass = 0; pass < 2; ++pass) {
    const int step = pass == 0 ? 1 : 8, next = pass == 0 ? 8 : 1;
    for (int k = 0; k < 8; ++k) {
      i32* p = d + k * next;
      const i32 t0 = p[0] + p[7 * step], t7 = p[0] - p[7 * step];
      const i32 t1 = p[step] + p[6 * step], t6 = p[step] - p[6 * step];
      const i32 t2 = p[2 * step] + p[5 * step], t5 = p[2 * step] - p[5 * step];
      const i32 t3 = p[3 * step] + p[4 * step], t4 = p[3 * step] - p[4 * step];
      i32 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
      p[0] = t10 + t11;
      p[4 * step] = t10 - t11;
      const i32 z1 = Mul(t12 + t13, 46341);
      p[2 * step] = t13 + z1;
      p[6 * step] = t13 - z1;
      t10 = t4 + t5;
      t11 = t5 + t6;
      t12 = t6 + t7;
      const i32 z5 = Mul(t10 - t12, 25080);
      const i32 z2 = Mul(t10, 35468) + z5;
      const i32 z4 = Mul(t12, 85627) + z5;
      const i32 z3 = Mul(t11, 46341);
      const i32 z11 = t7 + z3, z13 = t7 - z3;
      p[5 * step] = z13 + z2;
      p[3 * step] = z13 - z2;
      p[step] = z11 + z4;
      p[7 * step] = z11 - z4;
    }
  }
}

// Overwrites the block. The caller keeps one predictor per component, and this call replaces it
// with the block's own DC value.
void EncodeBlock(Out& o, i32* block, const u32* div, const Code* dc, const Code* ac, i16* pred) {
  Fdct(block);
  i32 zz[64];
  for (int i = 0; i < 64; ++i) {
    const i32 v = block[i], d = static_cast<i32>(div[i]);
    // Rounds to nearest, the same way for both signs: with d = 64, 100 gives 2 and -100 gives -2.
    i32 q = v >= 0 ? (v + d / 2) / d : -((d / 2 - v) / d);
    if (q > 32767) q = 32767;
    if (q < -32767) q = -32767;
    zz[kZigzag[i]] = q;
  }
  const i32 diff = zz[0] - *pred;
  *pred = static_cast<i16>(zz[0]);
  // No difference is category 0, whose code has no value bits after it.
  if (diff == 0) {
    o.Bits(dc[0].code, dc[0].len);
  } else {
    const i32 dv = diff > 32767 ? 32767 : (diff < -32767 ? -32767 : diff);
    const u8 cat = g_t.category[dv + 32767];
    o.Bits(dc[cat].code, dc[cat].len);
    o.Bits(g_t.bits[dv + 32767], cat);
  }
  int last = 63;
  while (last > 0 && zz[last] == 0) --last;
  // Only the DC value is left, so the end-of-block code finishes the block.
  if (last == 0) {
    o.Bits(ac[0].code, ac[0].len);
    return;
  }
  int zeros = 0;
  for (int i = 1; i <= last; ++i) {
    if (zz[i] == 0) {
      ++zeros;
      continue;
    }
    // A symbol has room for a run of at most 15. A run of 20 is sent as one 0xF0 and a rest of 4,
    // so a 3-bit coefficient then uses symbol 0x43.
    while (zeros >= 16) {
      o.Bits(ac[0xF0].code, ac[0xF0].len);
      zeros -= 16;
    }
    const u8 cat = g_t.category[zz[i] + 32767];
    const u8 sym = static_cast<u8>(zeros * 16 + cat);
    o.Bits(ac[sym].code, ac[sym].len);
    o.Bits(g_t.bits[zz[i] + 32767], cat);
    zeros = 0;
  }
  // A block whose last coefficient is not zero is already full, and an end code there would be
  // taken as part of the next block.
  if (last != 63) o.Bits(ac[0].code, ac[0].len);
}

}  // namespace

// Returns the number of bytes written, or 0 for a null pointer, an empty picture or a buffer that
// is too small. Rows of src must follow each other without padding, width pixels each.
u32 JpegCompress(u8* dst, u32 capacity, const u16* src, u16 width, u16 height, u8 format) {
  if (!dst || !src || width == 0 || height == 0) return 0;
  if (!g_ready) BuildTables();
  Out o{dst, capacity};
  Headers(o, width, height);
  i16 pred[3] = {0, 0, 0};
  i32 y[64], cb[64], cr[64];
  for (u32 by = 0; by < height; by += 8) {
    for (u32 bx = 0; bx < width; bx += 8) {
      for (u32 r = 0; r < 8; ++r) {
        // Units over a partial edge repeat the edge pixels.
        const u32 sy = by + r < height ? by + r : height - 1u;
        const u16* row = src + static_cast<size_t>(sy) * width;
        for (u32 c = 0; c < 8; ++c) {
          const u32 sx = bx + c < width ? bx + c : width - 1u;
          const u16 p = row[sx];
          u32 R, G, B;
          // Format 1 is read as 5-6-5 bits, anything else as 5-5-5. The low bits stay 0, so full
          // red becomes 248, not 255.
          if (format == 1) {
            R = (p >> 8) & 0xF8;
            G = (p >> 3) & 0xFC;
            B = (p << 3) & 0xF8;
          } else {
            R = (p >> 7) & 0xF8;
            G = (p >> 2) & 0xF8;
            B = (p << 3) & 0xF8;
          }
          const int i = static_cast<int>(r * 8 + c);
          // The transform works on values around 0, so Y is moved down by 128. Cb and Cr are
          // already centred there, as their weights nearly cancel out.
          y[i] = ((g_t.yR[R] + g_t.yG[G] + g_t.yB[B]) >> 16) - 128;
          cb[i] = (g_t.cbR[R] + g_t.cbG[G] + g_t.cbB[B]) >> 16;
          cr[i] = (g_t.crR[R] + g_t.crG[G] + g_t.crB[B]) >> 16;
        }
      }
      // Y, Cb, Cr is the component order announced in the scan header.
      EncodeBlock(o, y, g_t.divLum, g_t.dcLum, g_t.acLum, &pred[0]);
      EncodeBlock(o, cb, g_t.divChr, g_t.dcChr, g_t.acChr, &pred[1]);
      EncodeBlock(o, cr, g_t.divChr, g_t.dcChr, g_t.acChr, &pred[2]);
      if (o.overflow) return 0;
    }
  }
  // Must come before the end marker, because Word writes bytes directly and would overtake the
  // bits still pending.
  o.Flush();
  o.Word(0xFFD9);
  // Checks again, since the padding and the end marker may be what fills the buffer.
  return o.overflow ? 0 : o.pos;
}
