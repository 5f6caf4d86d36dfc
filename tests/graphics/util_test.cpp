// Drawing utilities: words, scaling, shades, strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "graphics/fonts.h"
#include "graphics/util.h"

namespace {

// Checks the drawing helpers by feeding them small inputs and comparing exact results, mostly from
// tables. The scaling table holds function pointers so that signed, unsigned and reverse scaling
// share one loop. Multi-line byte strings carry their line count in the byte before the text, so
// callers pass a pointer one past the start of the buffer and get one back in the same form.
struct ScaleCase {
  const char* what;
  // Arguments run in the order value, size, max, min, span, with the maximum before the minimum.
  u16 (*fn)(u16, u16, u16, u16, u16);
  i32 value, size, max, min, span;
  i32 want;  // compared as a signed 16-bit value
};

TEST(Util, ScalingTable) {
  // Plain scaling is (150 - 100) * 50 / (200 - 100) = 25, and unscaling 25 gives 25 * 100 / 50 +
  // 100 = 150. A signed range that straddles zero is measured from zero instead of the minimum:
  // -50 * 200 / 200 = -50.
  const ScaleCase cases[] = {
      {"u16 mid", UTIL_U16Scale, 150, 16, 200, 100, 50, 25},
      {"u16 above max gives span", UTIL_U16Scale, 260, 16, 200, 100, 50, 50},
      {"u16 below min gives 0", UTIL_U16Scale, 50, 16, 200, 100, 50, 0},
      {"u16 size 32 gives 0", UTIL_U16Scale, 150, 32, 200, 100, 50, 0},
      {"u16 empty range", UTIL_U16Scale, 150, 16, 100, 100, 50, 0},
      {"s16 straddling zero", UTIL_S16Scale, -50, 16, 100, -100, 200, -50},
      {"s16 all negative", UTIL_S16Scale, -150, 16, -100, -200, 100, 50},
      {"s16 positive", UTIL_S16Scale, 150, 16, 200, 100, 50, 25},
      {"s16 clamped to min", UTIL_S16Scale, -300, 16, -100, -200, 100, 0},
      {"s16 size 8", UTIL_S16Scale, 150, 8, 200, 100, 50, 0},
      {"unscale", UTIL_U16Unscale, 25, 16, 200, 100, 50, 150},
      {"unscale above span", UTIL_U16Unscale, 90, 16, 200, 100, 50, 200},
      {"unscale span 0 refused", UTIL_U16Unscale, 10, 16, 200, 100, 0, 0},
  };
  // The signed inputs are passed as their 16-bit patterns, and the result is turned back into a
  // signed value before comparing.
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<i16>(c.fn(static_cast<u16>(c.value), static_cast<u16>(c.size), static_cast<u16>(c.max),
                                     static_cast<u16>(c.min), static_cast<u16>(c.span))),
              c.want)
        << c.what;
  EXPECT_FLOAT_EQ(UTIL_F32Scale(150, 16, 200, 100, 1.0f), 0.5f);
  EXPECT_FLOAT_EQ(UTIL_F32Scale(50, 16, 200, 100, 1.0f), 0.0f);
  EXPECT_FLOAT_EQ(UTIL_F32Scale(150, 16, 100, 100, 1.0f), 0.0f);
}

TEST(Util, WordValues) {
  u16 w[4] = {0x5678, 0x1234};
  // The low word comes first in memory.
  EXPECT_EQ(UTIL_GetDword(w), 0x12345678u);
  u16 back[2];
  UTIL_PutDword(back, 0x12345678u);
  EXPECT_EQ(back[0], 0x5678);
  EXPECT_EQ(back[1], 0x1234);
  u16 d[4];
  UTIL_PutDouble(d, 1.0);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[1], 0);
  EXPECT_EQ(d[2], 0);
  // 1.0 is 0x3FF0000000000000, so only the last and highest word is not zero.
  EXPECT_EQ(d[3], 0x3FF0);
  for (double v : {-2.5, 1e300, 3.14159}) {
    UTIL_PutDouble(d, v);
    // Exact comparison is right here because the bits are only moved, not recalculated.
    EXPECT_EQ(UTIL_GetDouble(d), v);
  }
  const u16 f[2] = {0x0000, 0x3FC0};  // 1.5f
  EXPECT_EQ(UTIL_GetFloat(f), 1.5f);
}

TEST(Util, ColourTable) {
  EXPECT_EQ(UTIL_IsBright(0x07E0), 1);
  EXPECT_EQ(UTIL_IsBright(0x001F), 0);
  EXPECT_EQ(UTIL_InvertIntensity(0x0000), static_cast<i16>(0xC638));
  const u16 mid = 8 << 11 | 16 << 5 | 8;
  // Red, green and blue 8, 16, 8 become 16, 31, 16, while full white is halved to 15, 31, 15.
  EXPECT_EQ(UTIL_InvertIntensity(mid), static_cast<i16>(16 << 11 | 31 << 5 | 16));
  EXPECT_EQ(UTIL_InvertIntensity(0xFFFF), 0x7BEF);
  struct {
    u32 mode;
    u16 colour;
    u16 light, dark;
    // Modes 1 and 2 swap the light and dark shades that mode 0 gives, for a sunken look.
    u32 result;
  } const shades[] = {
      {0, 0xFFFF, 0xC638, 0x7BEF, 0},
      {0, 0x0000, 0xFFDF, 0x7BEF, 1},
      {1, 0x0000, 0x7BEF, 0xFFDF, 1},
      // Bright red (class 1): halved dark.
      {0, 0xF800, 0xFFDF, 15 << 11, 0},
      // Medium blue (class 2): doubled light, black dark; sunken gives 0.
      {0, 12, 24, 0x0000, 0},
      {2, 12, 0x0000, 24, 0},
  };
  for (const auto& s : shades) {
    // The value 1 is no expected shade, so an output left unwritten is noticed.
    u16 l = 1, d = 1;
    EXPECT_EQ(UTIL_3DShades(s.mode, s.colour, &l, &d), s.result) << std::hex << s.colour;
    EXPECT_EQ(l, s.light) << std::hex << s.colour;
    EXPECT_EQ(d, s.dark) << std::hex << s.colour;
  }
}

TEST(Util, WordStrings) {
  std::vector<u16> longs(1100, 'a');  // no terminator within 1024
  // The length stops at 1024, which bounds the read on text without a terminator.
  EXPECT_EQ(UTIL_WordStrLen(longs.data()), 1024);
  std::vector<u16> dst(1100, 0xEEEE);
  UTIL_WordStrCpy(dst.data(), longs.data());
  EXPECT_EQ(dst[1023], 'a');
  // The copy takes 1024 characters and adds a terminator, so a destination needs room for 1025
  // words.
  EXPECT_EQ(dst[1024], 0);
  EXPECT_EQ(dst[1025], 0xEEEE);
  u16 a[16] = {'a', 'b', 0};
  const u16 b[] = {'c', 'd', 'e', 0};
  UTIL_WordStrNCat(a, b, 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(a)), u"abcd");
  u16 conv[] = {9, 'x', 255, 32, 254, 0};
  ConvertToWord(conv);
  // Codes 9 and 255 become spaces, while 254 is kept.
  EXPECT_EQ(conv[0], 32);
  EXPECT_EQ(conv[2], 32);
  EXPECT_EQ(conv[3], 32);
  EXPECT_EQ(conv[4], 254);
}

// Source multi-line byte string: count byte then the lines.
std::string Limit(const std::string& text, u8 lines, i32 maxLines, i32 maxChars) {
  // The line count goes in front of the text, where the called function looks for it.
  std::string src(1, static_cast<char>(lines));
  src += text;
  src.push_back('\0');
  // The filler is not zero, so a terminator the function failed to write would show in the result.
  std::vector<u8> dst(64, 0xAA);
  const u8* out = UTIL_ByteLimitMultiStr(dst.data(), reinterpret_cast<const u8*>(src.data()) + 1, maxLines, maxChars);
  EXPECT_EQ(out, dst.data() + 1);
  return std::string(reinterpret_cast<const char*>(out));
}

TEST(Util, LimitMultiStrTable) {
  // The zero is added as a character because a literal with a zero inside would be cut short when
  // converted.
  const std::string two = std::string("hello") + '\0' + "world";
  struct {
    std::string text;
    u8 lines;
    i32 L, W;
    const char* want;
  } const cases[] = {
      {two, 2, 1, 20, "hello world"},
      {two, 2, 1, 10, "hello ..."},
      {two, 2, 1, 8, "..."},
      {two, 2, 1, 2, ""},
      {two, 2, 0, 20, ""},
      {"short", 1, 1, 20, "short"},
      {"one two three", 1, 1, 9, "one ..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Limit(c.text, c.lines, c.L, c.W), c.want) << c.text << " W=" << c.W;
}

TEST(Util, LimitMultiStrWrapsEarlierLines) {
  // Two allowed lines: the first wraps at the last space, the second ends in "...".
  std::string src = "\x01" "alpha beta gamma delta";
  src.push_back('\0');
  u8 dst[64];
  const u8* out = UTIL_ByteLimitMultiStr(dst, reinterpret_cast<const u8*>(src.data()) + 1, 2, 11);
  EXPECT_STREQ(reinterpret_cast<const char*>(out), "alpha beta");
  // The second line starts after ten characters and a terminator. "gamma delta" has exactly 11
  // characters and is still shortened at a limit of 11.
  EXPECT_STREQ(reinterpret_cast<const char*>(out) + 11, "gamma ...");
  // The count byte before the result is updated to the number of lines written.
  EXPECT_EQ(dst[0], 2);
  // A word longer than the line empties it.
  std::string word = "\x01" "abcdefghijkl";
  word.push_back('\0');
  out = UTIL_ByteLimitMultiStr(dst, reinterpret_cast<const u8*>(word.data()) + 1, 2, 5);
  EXPECT_STREQ(reinterpret_cast<const char*>(out), "");
}

TEST(Util, StringWidthOfNoLinesIsZero) {
  const u8 s[] = {0, 'a', 'b', 0};
  // The count byte is 0, so the result does not depend on the null first argument.
  EXPECT_EQ(UTIL_StringWidth(nullptr, s + 1), 0);
}

}  // namespace
