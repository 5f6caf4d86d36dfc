// Web variable names, reads and writes through the register file, the start-up
// configuration text, and the controller clock as a time stamp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cstring>
#include <string>

#include "core/plc_regs.h"
#include "ladder/logic.h"
#include "web/sdk/tovia_sdk.h"
#include "web/tovia.h"
#include "web/webvars.h"

namespace {

// Drives the web callbacks directly, with no session behind them, and checks their answers against
// the bits that PlcReg_Get finds in the register file. Address and name parsing work without a
// subscription; the read and write tests subscribe through Sub first, because a register name
// without a record answers 301. Write and Read then send one request each and hand back the answer
// text. The record table, the registers, RegTokLen_16b and the configuration values are globals
// that outlive a test, so the tests that subscribe empty the table at their start and end.
TEST(WebVars, RegisterAddresses) {
  struct Case {
    // Number and bit both count from 1. For type 14 the address is 32768 + (number - 1) * 16 +
    // (bit - 1), so register 1 bit 3 gives 32770. Number 0, number 50241, bit 0 and bit 17 are
    // refused.
    u32 type, number, bit;
    u32 ok, want;
  } cases[] = {
      {14, 1, 1, 1, 32768},         {14, 1, 3, 1, 32770},         {6, 449, 1, 1, 0x10030000},
      {17, 17, 4, 1, 0x10030103},   {10, 5, 1, 1, 12292},         {15, 5, 1, 1, 0x10008004},
      {0, 256, 1, 1, 1279},         {14, 50240, 16, 1, 32768 + 50239 * 16 + 15},
      {14, 50241, 1, 0, 0},         {14, 0, 1, 0, 0},             {18, 1, 1, 0, 0},
      {14, 1, 17, 0, 0},            {14, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    u32 a = 0;
    EXPECT_EQ(EtnRdsPlcReg_Adr(&a, c.type, c.number, c.bit), c.ok) << c.type << " " << c.number;
    if (c.ok) {
      EXPECT_EQ(a, c.want) << c.type << " " << c.number;
    }
  }
}

TEST(WebVars, RegisterNames) {
  struct Case {
    const char* name;
    // Picks where a @T_ name lands: @T_5_0_BOOL is 12292 with 1 and 0x10008004 with 0.
    u8 tokens16;
    int ok;
    u32 ref;
    // For CHAR the width counts characters, 1 to 128, and the name must carry it as a suffix; for
    // the other types it counts bits, and the one such name here with a suffix, INT16_4, is
    // refused.
    u8 type, width;
  } cases[] = {
      {"@R_1_0_INT16", 1, 1, 32768, WT_INT16, 16},    {"@R_1_3_BOOL", 1, 1, 32770, WT_BOOL, 1},
      {"@SR_449_0_UINT16", 1, 1, 0x10030000, WT_UINT16, 16}, {"@T_5_0_BOOL", 1, 1, 12292, WT_BOOL, 1},
      {"@T_5_0_BOOL", 0, 1, 0x10008004, WT_BOOL, 1},  {"@R_20_0_CHAR_16", 1, 1, 32768 + 19 * 16, WT_CHAR, 16},
      {"@R_20_0_CHAR_128", 1, 1, 32768 + 19 * 16, WT_CHAR, 128}, {"@R_5_0_TIME", 1, 1, 32768 + 64, WT_TIME, 48},
      {"@R_20_0_CHAR_129", 1, 0, 0, 0, 0},            {"@R_20_0_CHAR_0", 1, 0, 0, 0, 0},
      {"@R_20_0_CHAR", 1, 0, 0, 0, 0},                {"@R_1_17_BOOL", 1, 0, 0, 0, 0},
      {"@R_1_0_INT17", 1, 0, 0, 0, 0},                {"@X_1_0_INT16", 1, 0, 0, 0, 0},
      {"@R_1_0", 1, 0, 0, 0, 0},                      {"@R_x_0_INT16", 1, 0, 0, 0, 0},
      {"@R_1_0_INT16_4", 1, 0, 0, 0, 0},              {"", 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Must be set before the parse, which takes the address of a @T_ name from it.
    RegTokLen_16b = c.tokens16;
    WebVar v{};
    EXPECT_EQ(tovia_parse_parameterized_variable(c.name, &v), c.ok) << c.name;
    // Refused rows hold only zeros as placeholders, so there is nothing more to compare.
    if (!c.ok) continue;
    EXPECT_EQ(v.ref, c.ref) << c.name;
    EXPECT_EQ(v.dataType, c.type) << c.name;
    EXPECT_EQ(v.width, c.width) << c.name;
  }
  RegTokLen_16b = 1;
}

// Subscribes through the SDK's callback with no session behind the item.
struct Sub {
  // There is no destructor that unsubscribes: the record stays in the table after the Sub is gone,
  // and tests rely on that when they subscribe in a loop or through a temporary.
  explicit Sub(const char* name) {
    tovia_subscribe_data_cb(reinterpret_cast<tovia_sub_item*>(0), nullptr, name, &id, &flag, &error);
  }
  // These initialisers run before the constructor's body, although they stand below it, so they
  // don't overwrite what the callback stores.
  void* id = nullptr;
  u32 flag = 0, error = 0;
};

std::string g_answer;

std::string Write(const char* name, const char* value) {
  tovia_buffer* b = tovia_buffer_get(TB_MEMORY, 256, 1 << 20, 0);
  tovia_request_context ctx{TRC_WRITE, b, 0, nullptr, nullptr, 0};
  tovia_write_data_simple_cb(&ctx, nullptr, name, value, static_cast<u32>(std::strlen(value)));
  // The answer is copied out by its length before the buffer goes back; b must not be used after
  // the return.
  std::string s(reinterpret_cast<char*>(b->data), b->length);
  tovia_buffer_return(b);
  return s;
}

std::string Read(const char* name) {
  tovia_buffer* b = tovia_buffer_get(TB_MEMORY, 256, 1 << 20, 0);
  tovia_request_context ctx{TRC_READ, b, 0, nullptr, nullptr, 0};
  tovia_read_data_simple_cb(&ctx, nullptr, name);
  std::string s(reinterpret_cast<char*>(b->data), b->length);
  tovia_buffer_return(b);
  return s;
}

TEST(WebVars, WritesAndReads) {
  WebVars_Clear();
  PlcRegClear();
  RegTokLen_16b = 1;
  // CHAR_4 and FLOAT32 each fill two registers, hence the gaps in the numbering: 302 covers 303 as
  // well, and 304 covers 305.
  const char* names[] = {"@R_300_0_INT16", "@R_301_2_BOOL", "@R_302_0_CHAR_4", "@R_304_0_FLOAT32", "@R_306_0_INT8"};
  for (const char* n : names) {
    Sub s(n);
    EXPECT_EQ(s.error, 0u) << n;
    EXPECT_EQ(s.flag, 1u);
  }
  u16 r;
  struct Case {
    const char* name;
    const char* value;
    const char* answer;
  } cases[] = {
      {"@R_300_0_INT16", "-2", "{\"error\":0}"},
      {"@R_301_2_BOOL", "true", "{\"error\":0}"},
      {"@R_302_0_CHAR_4", "abcd", "{\"error\":0}"},
      {"@R_302_0_CHAR_4", "abcde", "{\"error\":304,\"errorstring\":\"Buffer overflow\"}"},
      {"@R_302_0_CHAR_4", "a\x01", "{\"error\":10000,\"errorstring\":\"Invalid Data\"}"},
      {"@R_304_0_FLOAT32", "1.5", "{\"error\":0}"},
      {"@R_306_0_INT8", "-1", "{\"error\":0}"},
      {"@R_999_0_INT16", "1", "{\"error\":301,\"errorstring\":\"Address not found\"}"},
      {"KeepAliveVar", "x", "{\"error\":0}"},
  };
  // The rows run in order and build on each other: "abcd" must be stored before the two refused
  // texts, which have to leave it alone. Register 999 is a valid address but has no record, so it
  // answers 301, while KeepAliveVar is accepted without one.
  for (const Case& c : cases) EXPECT_EQ(Write(c.name, c.value), c.answer) << c.name << " " << c.value;
  // Register 300 starts at 32768 + 299 * 16, and -2 in 16 bits is 0xFFFE.
  PlcReg_Get(&r, 32768 + 299 * 16, 16);
  EXPECT_EQ(r, 0xFFFE);
  // Starts at 9 so that a get that stores nothing can't pass for a 0 or a 1.
  u8 bit = 9;
  PlcReg_Get(&bit, 32768 + 300 * 16 + 1, 1);
  EXPECT_EQ(bit, 1);
  char text[5] = {};
  PlcReg_Get(text, 32768 + 301 * 16, 32);
  EXPECT_STREQ(text, "abcd");  // the long text left it as it was
  // Text other than a true value is no error for a BOOL: "yes" stores 0. The bit was 1 from the
  // row above, so the change shows.
  EXPECT_EQ(Write("@R_301_2_BOOL", "yes"), "{\"error\":0}");
  PlcReg_Get(&bit, 32768 + 300 * 16 + 1, 1);
  EXPECT_EQ(bit, 0);
  struct ReadCase {
    const char* name;
    const char* value;
  } reads[] = {{"@R_300_0_INT16", "\"value\":-2,"}, {"@R_301_2_BOOL", "\"value\":false,"},
               {"@R_302_0_CHAR_4", "\"value\":\"abcd\","}, {"@R_304_0_FLOAT32", "\"value\":1.5,"},
               {"@R_306_0_INT8", "\"value\":-1,"}, {"@R_1_0_INT16", "{\"value\":null,\"error\":301"}};
  // Only part of the answer is compared; the comma closing each value keeps -2 from matching -20.
  for (const ReadCase& c : reads) EXPECT_NE(Read(c.name).find(c.value), std::string::npos) << c.name << Read(c.name);
  // A second subscription of a name keeps its record.
  Sub again("@R_300_0_INT16");
  Sub first("@R_300_0_INT16");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(variable_pointer_list.count, 5u);
  u32 out = 1;
  // Records aren't counted per subscriber: this name was subscribed three times, yet one
  // unsubscribe removes it and the next read answers 301.
  tovia_unsubscribe_data_cb(first.id, &out);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(variable_pointer_list.count, 4u);
  EXPECT_NE(Read("@R_300_0_INT16").find("301"), std::string::npos);
  WebVars_Clear();
}

// A value outside what the variable holds, or no number at all, is refused with
// 10000 and leaves the register as it was; the edges of each range are written.
TEST(WebVars, OutOfRangeWritesAreRefusedAndStoreNothing) {
  WebVars_Clear();
  PlcRegClear();
  RegTokLen_16b = 1;
  struct Case {
    const char* name;
    const char* value;
    bool ok;
    // Blanks around a number are accepted, and a TIME drops its fraction, so 1500.7 stores 1500. A
    // TIME has 48 bits, which makes 281474976710655 (2^48 - 1) its largest value.
    u64 stored;  // the register's bits after the write (the preset 0x5A5A... when refused)
  } cases[] = {
      {"@R_700_0_INT16", "70000", false, 0},       {"@R_700_0_INT16", "-32769", false, 0},
      {"@R_700_0_INT16", "12x", false, 0},         {"@R_700_0_INT16", "", false, 0},
      {"@R_700_0_INT16", "1.5", false, 0},         {"@R_700_0_INT16", "-32768", true, 0x8000},
      {"@R_700_0_INT16", " 32767 ", true, 0x7FFF}, {"@R_702_0_INT8", "128", false, 0},
      {"@R_702_0_INT8", "-128", true, 0x80},       {"@R_704_0_INT32", "2147483648", false, 0},
      {"@R_704_0_INT32", "-2147483648", true, 0x80000000},
      {"@R_706_0_UINT16", "-1", false, 0},         {"@R_706_0_UINT16", "65536", false, 0},
      {"@R_706_0_UINT16", "65535", true, 0xFFFF},  {"@R_708_0_UINT8", "256", false, 0},
      {"@R_710_0_UINT32", "4294967296", false, 0}, {"@R_710_0_UINT32", "-1", false, 0},
      {"@R_710_0_UINT32", "4294967295", true, 0xFFFFFFFF},
      {"@R_712_0_FLOAT32", "1e39", false, 0},      {"@R_712_0_FLOAT32", "nan", false, 0},
      {"@R_712_0_FLOAT32", "-2", true, 0xC0000000},
      {"@R_714_0_LREAL64", "1e400", false, 0},     {"@R_714_0_LREAL64", "inf", false, 0},
      {"@R_714_0_LREAL64", "0.5", true, 0x3FE0000000000000},
      {"@R_9_0_TIME", "1e92", false, 0},           {"@R_9_0_TIME", "-1", false, 0},
      {"@R_9_0_TIME", "281474976710656", false, 0}, {"@R_9_0_TIME", "281474976710655", true, 0xFFFFFFFFFFFF},
      {"@R_9_0_TIME", "1500.7", true, 1500},
  };
  for (const Case& c : cases) {
    Sub s(c.name);
    ASSERT_EQ(s.error, 0u) << c.name;
    // The parse supplies the address and the width in bits, so the rows needn't repeat them. A
    // CHAR row would not fit here, as its width counts characters.
    WebVar probe{};
    ASSERT_EQ(tovia_parse_parameterized_variable(c.name, &probe), 1);
    const u32 bits = probe.width;
    // A shift by 64 is undefined for a 64-bit value, so that width takes the full mask. For 16
    // bits the preset is 0x5A5A, which no accepted row stores.
    const u64 preset = 0x5A5A5A5A5A5A5A5Aull & (bits == 64 ? ~0ull : (1ull << bits) - 1);
    PlcReg_Set(probe.ref, &preset, bits);
    EXPECT_EQ(Write(c.name, c.value), c.ok ? "{\"error\":0}" : "{\"error\":10000,\"errorstring\":\"Invalid Data\"}")
        << c.name << " " << c.value;
    // Zeroed first, because a get of fewer than 64 bits has to leave the upper ones at 0 for the
    // comparison.
    u64 now = 0;
    PlcReg_Get(&now, probe.ref, bits);
    EXPECT_EQ(now, c.ok ? c.stored : preset) << c.name << " " << c.value;
  }
  WebVars_Clear();
}

// The text a read gives is a text a write takes back to the same bits, at the
// edges of each type as well: the largest and smallest values, denormals, -0.
TEST(WebVars, ReadValuesWriteBackToTheSameBits) {
  WebVars_Clear();
  PlcRegClear();
  RegTokLen_16b = 1;
  // Cuts the value out of an answer: 8 is the length of "value": with its quotes and colon. A bare
  // number ends at the next comma, a quoted one at its closing quote; an answer without a value
  // gives an empty string.
  auto value = [](const std::string& answer) {
    const size_t at = answer.find("\"value\":");
    if (at == std::string::npos) return std::string();
    size_t from = at + 8, to = answer.find(',', from);
    if (answer[from] == '"') to = answer.find('"', ++from);
    return answer.substr(from, to - from);
  };
  const double doubles[] = {DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 0x1.23456789abcdep-1030, 0.1, -0.0, 1e22,
                            1.0 / 3, 2.0 / 3, 123456789.12345679, 9007199254740993.0};
  Sub l("@R_720_0_LREAL64");
  ASSERT_EQ(l.error, 0u);
  for (double d : doubles) {
    PlcReg_Set(32768 + 719 * 16, &d, 64);
    const std::string text = value(Read("@R_720_0_LREAL64"));
    ASSERT_FALSE(text.empty()) << d;
    const double zero = 0;
    // Clears the register so that only the write can bring the bits back. For -0.0 this also means
    // the sign bit has to return.
    PlcReg_Set(32768 + 719 * 16, &zero, 64);
    EXPECT_EQ(Write("@R_720_0_LREAL64", text.c_str()), "{\"error\":0}") << text;
    double back = 1;
    PlcReg_Get(&back, 32768 + 719 * 16, 64);
    // Compares bytes, since == takes -0.0 and 0.0 as equal.
    EXPECT_EQ(std::memcmp(&back, &d, 8), 0) << text << " read back as " << back;
  }
  const float floats[] = {FLT_MAX, -FLT_MAX, FLT_MIN, FLT_TRUE_MIN, 0.1f, -0.0f, 1e22f, 1.0f / 3, 16777217.0f, 3.4028234e38f};
  Sub f("@R_724_0_FLOAT32");
  ASSERT_EQ(f.error, 0u);
  for (float x : floats) {
    PlcReg_Set(32768 + 723 * 16, &x, 32);
    const std::string text = value(Read("@R_724_0_FLOAT32"));
    ASSERT_FALSE(text.empty()) << x;
    const float zero = 0;
    PlcReg_Set(32768 + 723 * 16, &zero, 32);
    EXPECT_EQ(Write("@R_724_0_FLOAT32", text.c_str()), "{\"error\":0}") << text;
    float back = 1;
    PlcReg_Get(&back, 32768 + 723 * 16, 32);
    EXPECT_EQ(std::memcmp(&back, &x, 4), 0) << text << " read back as " << back;
  }
  WebVars_Clear();
}

TEST(WebVars, FullTableAnswers464) {
  WebVars_Clear();
  char name[32];
  for (u32 i = 0; i < kWebVars; ++i) {
    // Register numbers start at 1, so i + 1 gives a valid and distinct name for each record.
    std::snprintf(name, sizeof name, "@R_%u_0_INT16", i + 1);
    ASSERT_EQ(Sub(name).error, 0u) << name;
  }
  // Register 5000 must not be among the names just filled in, so this needs kWebVars below 5000.
  EXPECT_EQ(Sub("@R_5000_0_INT16").error, 464u);
  EXPECT_EQ(Sub("@R_1_0_INT16").error, 0u);  // a name already there still joins
  WebVars_Clear();
}

TEST(WebVars, ClockStampAndConfiguration) {
  struct Case {
    u16 clock[6];  // second, minute, hour, day, month, year
    u32 want;
  } cases[] = {{{0, 0, 0, 1, 1, 2000}, 946684800}, {{5, 4, 3, 1, 3, 2024}, 1709262245}, {{59, 59, 23, 31, 12, 2023}, 1704067199}};
  for (const Case& c : cases) {
    // Registers 44 to 49 take second to year in the order of the array. The second row, 2024-03-01
    // 03:04:05, lies just past a leap day.
    for (u32 k = 0; k < 6; ++k) SR_Put(44 + k, c.clock[k]);
    EXPECT_EQ(tovia_Conversion_to_UTC_Time_func(), c.want) << c.clock[5];
  }
  struct Cfg {
    const char* text;
    // Expected values after the text is applied. InactivityTimeOut:10 gives 600, a factor of 60; a
    // key that is absent leaves its preset of 60 or 300, and an unknown authentication word gives
    // 2, as Digest does.
    u32 keep, session, auth;
  } cfgs[] = {{"KeepAlive:30\r\nInactivityTimeOut:10\r\nAuthentication:Basic realm\r\n", 30, 600, 1},
              {"Authentication:Digest\nKeepAlive:0\n", 0, 300, 2},
              {"Authentication:other", 60, 300, 2}};
  // A long file is read up to its 249th byte: a setting beyond is not seen.
  char path[] = "/tmp/toviacfg.XXXXXX";
  // mkstemp writes the chosen name into path, which is why path is an array and not a pointer to a
  // literal.
  const int fd = ::mkstemp(path);
  // 240 line feeds and 13 characters make 253 bytes. The cut at 249 falls right after the word
  // KeepAlive, before its colon, so the 30 is lost and ConnectionTimeOut stays at 60 below.
  const std::string longText = std::string(240, '\n') + "KeepAlive:30\n";
  ASSERT_EQ(::write(fd, longText.data(), longText.size()), static_cast<ssize_t>(longText.size()));
  ::close(fd);
  const std::string read = tovia_read_global_config(path);
  ::unlink(path);
  EXPECT_EQ(read, longText.substr(0, 249));
  ConnectionTimeOut = 60;
  tovia_update_global_config_parameters(read.c_str());
  EXPECT_EQ(ConnectionTimeOut, 60u);
  EXPECT_EQ(tovia_read_global_config("/nonexistent/ToviaGlobal.cfg"), "");
  for (const Cfg& c : cfgs) {
    // Preset again for each row, because a key missing from the text would otherwise show the
    // value of the row before.
    ConnectionTimeOut = 60;
    SessionTimeOut = 300;
    tovia_authentication_method = 0;
    tovia_update_global_config_parameters(c.text);
    EXPECT_EQ(ConnectionTimeOut, c.keep) << c.text;
    EXPECT_EQ(SessionTimeOut, c.session) << c.text;
    EXPECT_EQ(tovia_authentication_method, c.auth) << c.text;
  }
}

}  // namespace
