// The JPEG encoder against Debian's libjpeg-turbo tools: its tables equal
// cjpeg's at quality 75 without subsampling, djpeg reads what it writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "graphics/enc.h"
#include "support/temp_dir.h"

namespace {

std::vector<u8> ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void WriteFile(const std::string& p, const std::vector<u8>& d) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

struct Rgb {
  int w = 0, h = 0;
  std::vector<u8> px;  // 3 bytes a pixel
};

// Reads a binary PPM (P6, maxval 255).
bool ReadPpm(const std::string& p, Rgb* img) {
  std::ifstream f(p, std::ios::binary);
  std::string magic;
  int maxval;
  if (!(f >> magic >> img->w >> img->h >> maxval) || magic != "P6") return false;
  // Extraction stops right after the digits of maxval, so exactly one whitespace byte stands
  // before the pixels. Skipping whitespace with >> instead could also swallow pixel bytes that
  // happen to equal 0x20 or 0x0A.
  f.get();
  img->px.resize(static_cast<size_t>(img->w) * img->h * 3);
  f.read(reinterpret_cast<char*>(img->px.data()), static_cast<std::streamsize>(img->px.size()));
  // A file with fewer than w * h * 3 pixel bytes sets failbit in read(), so a truncated picture is
  // reported as a failure.
  return bool(f);
}

Rgb From565(const std::vector<u16>& src, int w, int h) {
  Rgb img{w, h, {}};
  // The low bits stay zero instead of repeating the high ones, so 0xFFFF becomes 248, 252, 248.
  // The all-white case depends on this: against 255, 255, 255 the PSNR would be about 32.6, below
  // its limit of 40.
  for (u16 p : src) {
    img.px.push_back(static_cast<u8>((p >> 8) & 0xF8));
    img.px.push_back(static_cast<u8>((p >> 3) & 0xFC));
    img.px.push_back(static_cast<u8>((p << 3) & 0xF8));
  }
  return img;
}

// Both images must have the same size, since the loop runs over a's bytes and indexes b with them;
// callers compare width and height first. The u8 operands promote to int, so a negative difference
// does not wrap. Identical images give 99 in place of a division by zero.
double Psnr(const Rgb& a, const Rgb& b) {
  double se = 0;
  for (size_t i = 0; i < a.px.size(); ++i) se += (a.px[i] - b.px[i]) * double(a.px[i] - b.px[i]);
  const double mse = se / a.px.size();
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Encodes, lets djpeg decode, returns the decoded image (empty on failure).
Rgb RoundTrip(const TempDir& d, const std::vector<u16>& src, int w, int h, u8 format, std::vector<u8>* file) {
  std::vector<u8> out(200000 + w * h * 4);
  const u32 n = JpegCompress(out.data(), static_cast<u32>(out.size()), src.data(), static_cast<u16>(w),
                             static_cast<u16>(h), format);
  // ASSERT_GT needs a void function, so a zero result carries on: the file is written empty, and a
  // failed decode returns a 0 x 0 image that the caller's size checks catch.
  EXPECT_GT(n, 0u);
  out.resize(n);
  if (file) *file = out;
  WriteFile(d.dir + "/a.jpg", out);
  Rgb dec;
  if (std::system(("djpeg -pnm -outfile " + d.dir + "/a.ppm " + d.dir + "/a.jpg").c_str()) != 0) return {};
  if (!ReadPpm(d.dir + "/a.ppm", &dec)) return {};
  return dec;
}

std::vector<u16> Scene(int w, int h) {
  std::vector<u16> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      u16 c = static_cast<u16>((x * 31 / (w - 1 ? w - 1 : 1)) << 11 | (y * 63 / (h - 1 ? h - 1 : 1)) << 5 | 8);
      // White tiles of 40 x 40 break up the gradient, and the blue box below overrides them. At 13
      // x 11 the whole picture lies in tile (0, 0), so it is white except for blue at columns 7 to
      // 12, rows 6 to 10.
      if ((x / 40 + y / 40) % 5 == 0) c = 0xFFFF;
      if (x > w / 2 && y > h / 2 && x < w / 2 + 60 && y < h / 2 + 40) c = 0x001F;
      px[y * w + x] = c;
    }
  return px;
}

// Table segments of a JPEG file: DQT by id, DHT by class/id.
std::map<int, std::vector<u8>> Tables(const std::vector<u8>& f) {
  std::map<int, std::vector<u8>> t;
  // Starts after the two-byte SOI marker. Each segment length counts its own two bytes but not the
  // marker, hence end = i + 2 + len.
  size_t i = 2;
  while (i + 4 <= f.size() && f[i] == 0xFF) {
    const u8 m = f[i + 1];
    const size_t len = static_cast<size_t>(f[i + 2]) << 8 | f[i + 3];
    // Entropy-coded data follows the scan header and has no segment lengths to step by.
    if (m == 0xDA) break;
    size_t p = i + 4, end = i + 2 + len;
    if (m == 0xDB) {
      // One segment may hold several tables, so the result is the same whether a writer packs them
      // together or gives each its own segment.
      while (p < end) {
        t[f[p] & 15] = std::vector<u8>(f.begin() + p + 1, f.begin() + p + 65);
        p += 65;
      }
    }
    if (m == 0xC4) {
      while (p < end) {
        // The 0x100 keeps Huffman keys such as 0x100 and 0x111 apart from quantisation ids 0 and
        // 1.
        const int id = 0x100 | f[p];
        size_t count = 0;
        // The 16 counts give the number of codes of each length; their sum is the number of symbol
        // bytes that follow.
        for (int k = 0; k < 16; ++k) count += f[p + 1 + k];
        t[id] = std::vector<u8>(f.begin() + p + 1, f.begin() + p + 17 + count);
        p += 17 + count;
      }
    }
    i = end;
  }
  return t;
}

TEST(JpegEncoder, TablesEqualCjpegAtQuality75) {
  TempDir d("jpegtest");
  const std::vector<u16> src = Scene(64, 48);
  const Rgb rgb = From565(src, 64, 48);
  {
    // The enclosing block closes the stream, which flushes it before cjpeg opens the file.
    std::ofstream ppm(d.dir + "/in.ppm", std::ios::binary);
    ppm << "P6\n64 48\n255\n";
    ppm.write(reinterpret_cast<const char*>(rgb.px.data()), static_cast<std::streamsize>(rgb.px.size()));
  }
  ASSERT_EQ(std::system(("cjpeg -quality 75 -sample 1x1 -outfile " + d.dir + "/ref.jpg " + d.dir + "/in.ppm").c_str()), 0);
  std::vector<u8> ours;
  RoundTrip(d, src, 64, 48, 1, &ours);
  const auto ref = Tables(ReadFile(d.dir + "/ref.jpg")), got = Tables(ours);
  ASSERT_EQ(ref.size(), 6u);  // two quantisation and four Huffman tables
  EXPECT_EQ(got, ref);
  // Fixed layout of the header: JFIF 1.1, one DQT of 132 and one DHT of 418 bytes.
  ASSERT_GT(ours.size(), 20u);
  EXPECT_EQ(std::vector<u8>(ours.begin(), ours.begin() + 20),
            (std::vector<u8>{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(ours[20], 0xFF);
  EXPECT_EQ(ours[21], 0xDB);
  // 2 length bytes plus two tables of 1 + 64 bytes make 132.
  EXPECT_EQ(ours[22] << 8 | ours[23], 132);
  EXPECT_EQ(ours[ours.size() - 2], 0xFF);
  EXPECT_EQ(ours[ours.size() - 1], 0xD9);
}

struct Case {
  const char* what;
  int w, h;
  u8 format;
  std::vector<u16> px;
  double minPsnr;
};

std::vector<u16> Fill(int w, int h, u16 c) { return std::vector<u16>(static_cast<size_t>(w) * h, c); }

// Only the highest-frequency coefficient of the luminance: a checkerboard of
// 2x2-free alternating pixels; then a flat block after it.
std::vector<u16> HighFrequency() {
  std::vector<u16> px(16 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      if (x >= 8) {
        px[y * 16 + x] = 0x8410;
        continue;
      }
      // The cosine product peaks near 0.96, so v stays between about 32 and 224 and g needs no
      // clamping.
      const double v = 128 + 100 * std::cos((2 * x + 1) * 7 * M_PI / 16) * std::cos((2 * y + 1) * 7 * M_PI / 16);
      const int g = static_cast<int>(std::lround(v));
      px[y * 16 + x] = static_cast<u16>((g >> 3) << 11 | (g >> 2) << 5 | (g >> 3));
    }
  return px;
}

std::vector<u16> To555(std::vector<u16> px) {
  // Drops green's lowest bit and closes the gap: 0xFFFF becomes 0x7FFF.
  for (u16& p : px) p = static_cast<u16>((p & 0x1F) | ((p & 0xFFC0) >> 1));
  return px;
}

TEST(JpegEncoder, DjpegReadsWhatItWrites) {
  TempDir d("jpegtest");
  const Case cases[] = {
      {"scene RGB565", 800, 480, 1, Scene(800, 480), 30},
      {"scene RGB555", 800, 480, 0, To555(Scene(800, 480)), 30},
      {"all black", 64, 64, 1, Fill(64, 64, 0x0000), 40},
      {"all white", 64, 64, 1, Fill(64, 64, 0xFFFF), 40},
      {"partial units repeat the edge", 13, 11, 1, Scene(13, 11), 28},
      {"coefficient 63 only, then a flat unit", 16, 8, 1, HighFrequency(), 30},
  };
  for (const auto& c : cases) {
    std::vector<u8> file;
    const Rgb dec = RoundTrip(d, c.px, c.w, c.h, c.format, &file);
    ASSERT_EQ(dec.w, c.w) << c.what;
    ASSERT_EQ(dec.h, c.h) << c.what;
    // The reference is rebuilt from the 555 pixels, 0x7FFF giving 0xFFDF, so the green bit lost in
    // To555 does not count against the encoder.
    const std::vector<u16> as565 = c.format == 1 ? c.px : [&] {
      std::vector<u16> v;
      for (u16 p : c.px) v.push_back(static_cast<u16>((p & 0x1F) | ((p & 0x7FE0) << 1)));
      return v;
    }();
    EXPECT_GE(Psnr(From565(as565, c.w, c.h), dec), c.minPsnr) << c.what;
    if (c.w == 64) {
      EXPECT_LT(file.size(), 4096u) << c.what;
    }
    // Entropy data: every 0xFF byte is followed by 0x00 up to the end marker.
    size_t sos = 0;
    for (size_t i = 0; i + 1 < file.size(); ++i)
      if (file[i] == 0xFF && file[i + 1] == 0xDA) {
        sos = i;
        break;
      }
    // Zero means no scan header was found, as offset 0 holds the SOI marker.
    ASSERT_GT(sos, 0u);
    // The scan header for three components takes 14 bytes with its marker. The bound leaves out
    // the last two bytes, where the end marker's own 0xFF stands.
    for (size_t i = sos + 14; i + 2 < file.size(); ++i) {
      if (file[i] == 0xFF) {
        EXPECT_EQ(file[i + 1], 0x00) << c.what << " at " << i;
      }
    }
  }
}

TEST(JpegEncoder, OutputIsBounded) {
  const std::vector<u16> px = Scene(64, 64);
  // Larger than any capacity passed below, so bytes past the limit can be checked for the 0xA5
  // filler.
  std::vector<u8> out(8192, 0xA5);
  const u32 full = JpegCompress(out.data(), 8000, px.data(), 64, 64, 1);
  ASSERT_GT(full, 600u);
  // The capacities run from nothing at all, through a cut inside the 20-byte JFIF header, to a
  // single byte too few.
  for (u32 cap : {0u, 10u, 600u, full - 1}) {
    std::fill(out.begin(), out.end(), 0xA5);
    EXPECT_EQ(JpegCompress(out.data(), cap, px.data(), 64, 64, 1), 0u) << cap;
    for (size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "written past " << cap;
  }
  EXPECT_EQ(JpegCompress(out.data(), full, px.data(), 64, 64, 1), full);
  EXPECT_EQ(JpegCompress(out.data(), 8000, px.data(), 0, 64, 1), 0u);
}

}  // namespace
