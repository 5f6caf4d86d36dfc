// The HTTP server's pieces in process: MD5 against RFC 1321's test suite, URL
// decoding and parameters, and register names of the register pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comm/http/http_server.h"
#include "comm/http/nx_md5.h"

namespace {

TEST(NxMd5, Rfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Each text is hashed twice, in one call and through the initialize, update and calculate
  // sequence, and both must give the same digest.
  for (const Case& c : cases) {
    char hex[33];
    Md5_Hex(c.text, static_cast<u32>(std::strlen(c.text)), hex);
    EXPECT_STREQ(hex, c.hex) << c.text;
    // The same in pieces of 7.
    NX_MD5 m;
    _nx_md5_initialize(&m);
    // MD5 works on 64-byte blocks, which 7 does not divide. In the 80-byte text the piece from 63
    // to 69 crosses the block boundary, and the last piece has 3 bytes. The empty text gets no
    // update call at all.
    for (size_t at = 0; at < std::strlen(c.text); at += 7)
      _nx_md5_update(&m, reinterpret_cast<const u8*>(c.text) + at, static_cast<u32>(std::min<size_t>(7, std::strlen(c.text) - at)));
    u8 d[16];
    _nx_md5_digest_calculate(&m, d);
    char h2[33];
    // Each call writes two digits and a terminator that the next one overwrites; the last
    // terminator lands in h2[32].
    for (int i = 0; i < 16; ++i) std::snprintf(h2 + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(h2, c.hex) << c.text;
  }
}

TEST(HttpUrl, DecodingAndParameters) {
  // Incomplete or non-hex escapes stay as they are instead of being dropped or refused.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a+b", "a b"}, {"%41%4a%4A", "AJJ"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"", ""}};
  for (const Case& c : cases) {
    // UrlDecode changes its argument in place, so the literal is copied into a writable buffer
    // first.
    char t[32];
    std::snprintf(t, sizeof t, "%s", c.in);
    UrlDecode(t);
    EXPECT_STREQ(t, c.out) << c.in;
  }
  NX_HTTP_REQUEST r{};
  std::snprintf(r.data, sizeof r.data, "GET /readreg.htm?reg-R1&fmt-BOOL-on-off&fnt-3-Arial HTTP/1.1\r\n\r\n");
  r.length = static_cast<u32>(std::strlen(r.data));
  char n[65], a[65], b[65], c[65];
  // Parameters count from 0, so 1 is "fmt-BOOL-on-off", split at the dashes into a name and three
  // values.
  ASSERT_TRUE(UrlParamGet(&r, 1, n, a, b, c));
  EXPECT_STREQ(n, "fmt");
  EXPECT_STREQ(a, "BOOL");
  EXPECT_STREQ(b, "on");
  EXPECT_STREQ(c, "off");
  ASSERT_TRUE(UrlParamGet(&r, 2, n, a, b, c));
  // "fnt-3-Arial" has no third value. c still held "off" from the call before, so this shows that
  // unused outputs are cleared.
  EXPECT_STREQ(c, "");
  EXPECT_FALSE(UrlParamGet(&r, 3, n, a, b, c));
}

TEST(HttpRegisters, NamesFormatsAndLengths) {
  // A refused name gives address 0 and 0 bits. Otherwise the address counts bits: R2.16 is 0x8000
  // + 16 + 15 = 0x801F, and AQ3 lies two 16-bit words past 0x6000. ASCII takes 8 bits a character,
  // so the limit of 31, also used when no length is given, makes 248.
  struct Case {
    const char *reg, *fmt, *len;
    u32 address, bits;
  } cases[] = {
      {"R1", "", "", 0x8000, 16},          {"R1", "DINT", "", 0x8000, 32},     {"R2.16", "BOOL", "", 0x801F, 1},
      {"R1.17", "BOOL", "", 0, 0},         {"I1", "BOOL", "", 0x2000, 1},      {"I1.1", "BOOL", "", 0, 0},
      {"R1", "ASCII", "31", 0x8000, 248},  {"R1", "ASCII", "32", 0, 0},        {"R1", "ASCII", "", 0x8000, 248},
      {"R49999", "", "", 0x8000 + 16 * 49998, 16}, {"R50000", "", "", 0, 0}, {"R0", "", "", 0, 0},
      {"AQ3", "HEX", "", 0x6020, 16},      {"Q2", "INT", "", 0, 0},            {"RR1", "", "", 0, 0},
      {"R1x", "", "", 0, 0},               {"R1", "WORD", "", 0, 0},           {"r1", "", "", 0x8000, 16},
  };
  for (const Case& c : cases) {
    const RegBlock b = MakeRegBlock(c.reg, c.fmt, c.len);
    EXPECT_EQ(b.address, c.address) << c.reg << " " << c.fmt << " " << c.len;
    EXPECT_EQ(b.bits, c.bits) << c.reg << " " << c.fmt << " " << c.len;
  }
}

}  // namespace
