// The screen authoring tool: source text to items and back, its errors, and the
// example's screens on the controller's own loader.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "hmi/usrmgr.h"
#include "platform/syslink.h"
#include "core/progstore/controller_proc.h"
#include "support/on_controller.h"
#include "support/temp_root.h"
#include "support/wait_until.h"
#include "tests/tools/screens/scrgen_expect.h"
#include "tools/ladasm/ladasm.h"
#include "tools/screens/scrgen.h"
#include "tools/screenshot/pngio.h"
#include "tools/tool_run.h"
#include "support/read_text.h"

namespace {

using scr::Bytes;


// Every section and field form: readable where the tool knows the layout, raw
// bytes elsewhere.
const char kFull[] = R"(
strings
set
  text cap "Caption"
  text two "one" "two"
  text raw hex 01 41 02 00      # a line ended by 2
  text file "SHOT"
set
  text cap "Titel, laenger"
  text two "eins" "zwei\x7F"
  text raw hex 00 00 00 00
  text file "BILD"
  pad 6

texttables
texttable modes
  entry 0 cap
  entry 10 two
texttable plain form 0xFFFF
  entry 1 77
  entry -1 0x123

screens
  home 2
  asterisk
  flags 0x4000
  selector %R100
  alarms 7
  touch-sense %R200
  reserved30 9
  capture register %R300 format 1 name file

page 2 background 0xFFDF status -1 kind 2 gradient 0x1F 0xF800 3 4
  object SHAPE 0 0 799 479
    gradient
    flags 0x45
    mask 0xF1
    control 5
    fill 0x0010
    pen 0xFFFF
    style 1
    width 3
    shape 4
    length 40
    bytes 32 01 02 00 04 05
  object TEXT 10 10 100 40
    level 2
    flags 0x801
    caption cap
    u16 28 0xBEEF
  object EDIT 10 50 200 80
    table 48 modes
    string 22 two
  object 40 0 0 1 1
    length 34
    u8 33 0x5A
page 7 kind 1 scanlist 100 extref 12
  object NULL22 0 0 0 0
  object PAGE -5 -5 5 5
    target 1000
    remote-length 8

hex DE AD BE EF

bitmap 3
  hex 01 02 03 04 05
bitmap 0
  hex FF

fonts
  hex 01 00 00 00 AA BB CC DD

login extended enabled timeout 300 counter %R400 web 1 users 4
  user fixed "OP" "pw" level 2 slot 9
  user register slot 7 name %R500 password %R510 level %R520
  user register slot 8 name %R500 password %R510 level 4
  user hex 03 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 20 21 22
)";

}  // namespace

// Text -> items -> text -> the same items, for every section and field form.
TEST(Scrgen, RoundTripGivesTheSameBytes) {
  for (const std::string& source : {std::string(kFull), ReadText(SOURCE_DIR "/tools/example/screens.scr")}) {
    // The example's pictures are read next to its source.
    const scr::BuildResult a = scr::Build(source, SOURCE_DIR "/tools/example");
    ASSERT_TRUE(a.ok) << a.error;
    std::string text, error;
    ASSERT_TRUE(scr::Disassemble(a.items, &text, &error)) << error;
    const scr::BuildResult b = scr::Build(text);
    ASSERT_TRUE(b.ok) << b.error << "\n" << text;
    EXPECT_EQ(a.items, b.items) << text;
    std::string again;
    ASSERT_TRUE(scr::Disassemble(b.items, &again, &error));
    EXPECT_EQ(again, text);
  }
}

// The alarm configuration: a section of its own whose block the alarm manager
// takes, alarm texts with their group in front, the list object's named fields.
TEST(Scrgen, AlarmConfigurationBothWays) {
  const char* source = R"(
strings
set
  text title "Alarms"
  text pump group 1 "Pump fault"
  text tank group 16 "Tank high"
set
  text title "Alarme"
  text pump group 1 "Pumpenstoerung"
  text tank group 16 "Tank voll"

screens
  capture register %R300 format 1 name title
page 1
  object ALM 10 10 400 200
    flags 0x80D
    background 0xC638
    title title
    source 1
    date 1
    time 2
    state 1
    list-font 2
    groups 0xFFFF
    form 0x80

alarms
  input %R400
  options 0x11
  colours 0xF800 0x001F 0x07E0
  buttons 1 2 3 4 5 6
  remote-ack %R410
  remote-clear %R420
  flags 2
  alarm pump
  alarm tank
  alarm pump
)";
  const scr::BuildResult a = scr::Build(source);
  ASSERT_TRUE(a.ok) << a.error;
  const Bytes& s7 = a.items.at(7);
  const Bytes& s8 = a.items.at(8);
  auto get16 = [](const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
  auto get32 = [&](const Bytes& b, size_t at) { return get16(b, at) | get16(b, at + 2) << 16; };
  // The block follows the page and the capture block; the header points at it.
  const uint32_t at = get32(s7, 16);
  ASSERT_EQ(at, 56u + 14 + 48 + 12);
  ASSERT_EQ(s7.size(), at + 176 + 3 * 4);
  const std::span<const u8> block(s7.data() + at, s7.size() - at);
  AlarmConfig cfg;
  ASSERT_TRUE(AlarmConfig_Decode(block, &cfg));
  EXPECT_EQ(cfg.count, 3);
  EXPECT_EQ(cfg.inputReg, ADDR_R + 16 * 399);
  EXPECT_EQ(cfg.options, 0x11);
  EXPECT_EQ(cfg.flags, 2);
  EXPECT_EQ(cfg.remoteAck, ADDR_R + 16 * 409);
  EXPECT_EQ(cfg.remoteClr, ADDR_R + 16 * 419);
  EXPECT_EQ(get16(s7, at + 6), 0xF800u);
  EXPECT_EQ(get16(s7, at + 22), 6u);
  // Each alarm's text: its group in front of the first character, in every set.
  const uint32_t setSize = static_cast<uint32_t>((s8.size() - 4) / 2);
  const uint32_t pump = get32(s7, at + 176), tank = get32(s7, at + 180);
  EXPECT_EQ(get32(s7, at + 184), pump);
  for (uint32_t set = 0; set < 2; ++set) {
    const uint8_t* base = s8.data() + 4 + set * setSize;
    EXPECT_EQ(base[pump - 1], 1);
    EXPECT_EQ(base[tank - 1], 16);
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(s8.data() + 4 + pump), "Pump fault");
  EXPECT_STREQ(reinterpret_cast<const char*>(s8.data() + 4 + setSize + tank), "Tank voll");
  // The list object's fields.
  const size_t rec = 56 + 14;
  EXPECT_EQ(get16(s7, rec + 36), 1u);
  EXPECT_EQ(get16(s7, rec + 40), 2u);
  EXPECT_EQ(s7[rec + 44], 2);
  EXPECT_EQ(s7[rec + 35], 0x80);
  // And back: the same bytes, the readable forms.
  std::string text, error;
  ASSERT_TRUE(scr::Disassemble(a.items, &text, &error)) << error;
  for (const char* want : {"\nalarms\n", "  input %R400\n", "  alarm t", "group 16 \"Tank voll\"", "    source 1\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  const scr::BuildResult b = scr::Build(text);
  ASSERT_TRUE(b.ok) << b.error << "\n" << text;
  EXPECT_EQ(a.items, b.items) << text;
  // A block the section cannot write (a byte it has no field for) stays bytes.
  std::map<int, Bytes> odd = a.items;
  odd[7][at + 29] = 1;
  ASSERT_TRUE(scr::Disassemble(odd, &text, &error)) << error;
  EXPECT_EQ(text.find("\nalarms\n"), std::string::npos);
  const scr::BuildResult c = scr::Build(text);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.items, odd);
  // Mistakes.
  const std::string longName = "screens\npage 1\nalarms\n  log-file \"" + std::string(132, 'x') + "\"\n";
  struct Case {
    const char* source;
    const char* error;
  } cases[] = {
      {"screens\npage 1\nalarms\n  alarm nope\n", "line 4: no text \"nope\""},
      {"screens\npage 1\nalarms\n  input %R3000\n", "line 4: input takes a register up to 65535"},
      {"screens\npage 1\nalarms\n  colours 1 2\n", "line 4: colours takes 3 colours"},
      {longName.c_str(), "line 4: log-file"},
      {"screens\n  alarms 7\npage 1\nalarms\n", "line 4: the alarms section and the screens field"},
      {"strings\nset\n  text a \"x\"\nalarms\n  alarm a\n", "line 4: the alarm block belongs to the screens item"},
      {"strings\nset\n  text a group 17 \"x\"\n", "line 3: group"},
      {"screens\npage 1\nalarms\n  frob 1\n", "line 4: unknown alarms field"},
  };
  for (const Case& k : cases) ExpectRefused(k.source, k.error);
}

// EDIT's text table by name (the raw form is "table OFFSET VALUE") both ways.
TEST(Scrgen, EditTextTableByName) {
  const char* source =
      "strings\nset\n  text a \"A\"\ntexttables\ntexttable first\n  entry 0 a\ntexttable second\n  entry 1 a\n"
      "screens\npage 1\n  object EDIT 0 0 10 10\n    table second\n";
  const scr::BuildResult a = scr::Build(source);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.items.at(7)[56 + 14 + 48], 12);  // the second table's offset
  std::string text, error;
  ASSERT_TRUE(scr::Disassemble(a.items, &text, &error)) << error;
  const scr::BuildResult b = scr::Build(text);
  ASSERT_TRUE(b.ok) << b.error << "\n" << text;
  EXPECT_EQ(a.items, b.items);
}

// The widgets' named fields put the same bytes as raw offsets would, registers by name.
TEST(Scrgen, WidgetFieldsLandAtTheirOffsets) {
  const std::string head = "strings\nset\n  text cap \"Pump\"\n\nscreens\n  home 2\n\npage 1\n";
  const std::string named = head +
                            "  object SWTCH 10 10 89 69\n    flags 0x19\n    caption cap\n    on 0x07E0\n"
                            "    remote %R2\n    style 0x0013\n    output %R1\n    output-length 16\n    lamp %R6\n"
                            "  object LITE 100 10 159 69\n    lamp %R3\n    lamp-length 16\n    style 4\n"
                            "  object BAR 10 100 29 199\n    ticks 5\n    value %R4\n    min 0xFFFFFF9C\n    max 100\n"
                            "  object METER 40 100 239 249\n    needle 0xF800\n    meter-flags 0x20\n"
                            "  object SELCT 0 300 199 359\n    buttons 3\n    cycle 4\n    layout 1\n    position %R5\n";
  const std::string raw = head +
                          "  object SWTCH 10 10 89 69\n    flags 0x19\n    string 22 cap\n    u16 32 0x07E0\n"
                          "    u16 36 32784\n    u16 40 0x0013\n    u16 42 32768\n    u8 44 16\n    u16 56 32848\n"
                          "  object LITE 100 10 159 69\n    u16 36 32800\n    u8 38 16\n    u16 40 4\n"
                          "  object BAR 10 100 29 199\n    u8 29 5\n    u16 34 32816\n    u32 40 0xFFFFFF9C\n    u32 44 100\n"
                          "  object METER 40 100 239 249\n    u16 32 0xF800\n    u16 38 0x20\n"
                          "  object SELCT 0 300 199 359\n    u8 28 3\n    u8 39 4\n    u16 40 1\n    u16 42 32832\n";
  scr::BuildResult a;
  ASSERT_NO_FATAL_FAILURE(ExpectSameBuild(named, raw, &a));
  const scr::BuildResult bad = scr::Build(head + "  object SWTCH 10 10 89 69\n    output %Q\n");
  EXPECT_FALSE(bad.ok);
}

// The video window's named fields: 32-bit register references reach every register.
TEST(Scrgen, VideoFieldsLandAtTheirOffsets) {
  const std::string head = "strings\nset\n  text clip \"A:\\\\CLIP.AVI\"\n\nscreens\n  home 1\n\npage 1\n";
  const std::string named = head +
                            "  object VIDPS 100 50 419 289\n    flags 0x5\n    options 2\n    source 1\n"
                            "    status %R50000\n    spare 7\n    camera 3\n    rate 25\n    command %R300\n"
                            "    file-register %R400\n"
                            "  object VIDPS 0 0 99 99\n    file clip\n    camera-register %R5\n";
  const std::string raw = head +
                          "  object VIDPS 100 50 419 289\n    flags 0x5\n    u16 40 2\n    u16 44 1\n"
                          "    u32 48 832752\n    u16 52 7\n    u16 56 3\n    u16 60 25\n    u32 64 37552\n"
                          "    u32 68 39152\n"
                          "  object VIDPS 0 0 99 99\n    string 68 clip\n    u16 56 32832\n";
  scr::BuildResult a;
  ASSERT_NO_FATAL_FAILURE(ExpectSameBuild(named, raw, &a));
  ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(a));
  EXPECT_FALSE(scr::Build(head + "  object VIDPS 0 0 9 9\n    camera-register %R50000\n").ok) << "16 bits only";
}

// A trend chart's fields: pens at 68 + 8i, the extension block right after the pens
// (wherever the pen count puts it), a negative scale minimum.
TEST(Scrgen, GraphFieldsLandAtTheirOffsets) {
  const std::string head = "strings\nset\n  text f \"\\\\TRENDS\"\n\nscreens\n  home 2\n\npage 1\n";
  const std::string named = head +
                            "  object GRAPH 0 0 399 239\n    length 100\n    folder f\n    ext-flags 0x1D\n"
                            "    pens 2\n    min -500\n    max 1000\n    run %R20\n    graph-flags 0x1E\n"
                            "    pen1 %R1\n    pen1-length 16\n    pen2-colour 0x001F\n    pen2 %R2\n    samples 600\n";
  const std::string raw = head +
                          "  object GRAPH 0 0 399 239\n    length 100\n    string 96 f\n    u32 88 0x1D\n"
                          "    u8 28 2\n    u32 52 0xFFFFFE0C\n    u32 56 1000\n    u16 48 33072\n    u8 51 0x1E\n"
                          "    u16 72 32768\n    u8 74 16\n    u16 76 0x001F\n    u16 80 32784\n    u16 46 600\n";
  scr::BuildResult a;
  ASSERT_NO_FATAL_FAILURE(ExpectSameBuild(named, raw, &a));
  std::string text, error;
  ASSERT_TRUE(scr::Disassemble(a.items, &text, &error)) << error;
  EXPECT_NE(text.find("    folder t1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    min -500\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("pen3"), std::string::npos) << text;  // a two-pen record has no third pen
  // With one pen the same extension fields move 8 bytes up.
  const scr::BuildResult one = scr::Build(head + "  object GRAPH 0 0 399 239\n    length 92\n    pens 1\n    ext-flags 4\n");
  ASSERT_TRUE(one.ok) << one.error;
  const scr::BuildResult oneRaw = scr::Build(head + "  object GRAPH 0 0 399 239\n    length 92\n    u8 28 1\n    u32 80 4\n");
  EXPECT_EQ(one.items, oneRaw.items);
  EXPECT_FALSE(scr::Build(head + "  object GRAPH 0 0 399 239\n    length 92\n    pens 2\n    folder f\n").ok);
}

// The bytes the layout fixes: header fields, page and object heads, string sets of
// one size, the capture block after the pages, text tables, the login block.
TEST(Scrgen, ItemsFollowTheControllersLayout) {
  const scr::BuildResult r = scr::Build(kFull);
  ASSERT_TRUE(r.ok) << r.error;
  const Bytes& s = r.items.at(7);
  auto u16 = [](const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](const Bytes& b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); };
  EXPECT_EQ(u16(s, 0), 2u);        // pages
  EXPECT_EQ(u16(s, 2), 2u);        // home
  EXPECT_EQ(u16(s, 8), 56u);       // header length
  EXPECT_EQ(u16(s, 14), 0x4200u);  // flags: asterisk and the raw bit
  EXPECT_EQ(u32(s, 16), 7u);
  EXPECT_EQ(u32(s, 24), 32768u + 16 * 99);  // %R100
  EXPECT_EQ(u16(s, 28), 2u);                // string sets
  EXPECT_EQ(u16(s, 30), 9u);
  // Page 2: kind 2 with a gradient, objects from byte 32 of the page.
  EXPECT_EQ(u16(s, 56), 2u);
  EXPECT_EQ(static_cast<int16_t>(u16(s, 58)), -1);
  EXPECT_EQ(u16(s, 60), 4u);
  EXPECT_EQ(u16(s, 56 + 22), 1u);
  EXPECT_EQ(u16(s, 56 + 30), 4u);
  const size_t shape = 56 + 32;
  EXPECT_EQ(u16(s, shape), 0x8000u);  // SHAPE with a gradient block
  EXPECT_EQ(u32(s, shape + 2), 0x1045u);
  EXPECT_EQ(u16(s, shape + 30), 40u);
  EXPECT_EQ(s[shape + 36], 5);
  const size_t text = shape + 40;
  EXPECT_EQ(u16(s, text), 0x2001u);
  // Strings: the u32 number of sets, then two sets of the same size.
  const Bytes& st = r.items.at(8);
  ASSERT_EQ(u32(st, 0), 2u);
  const size_t set = (st.size() - 4) / 2;
  EXPECT_EQ((st.size() - 4) % 2, 0u);
  EXPECT_EQ(u32(s, text + 22), 1u);  // "cap" right after its line count
  EXPECT_EQ(st[4], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&st[5])), "Caption");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&st[4 + set + 1])), "Titel, laenger");
  EXPECT_EQ(std::vector<uint8_t>(st.end() - 6, st.end()), Bytes(6, 0));  // pad
  // Capture block right after the pages, its offset in the header.
  const uint32_t cap = u32(s, 36);
  ASSERT_EQ(cap + 12 + 4, s.size());
  EXPECT_EQ(u32(s, cap), 32768u + 16 * 299);
  EXPECT_EQ(s[cap + 5], 1);
  EXPECT_EQ(u32(s, cap + 8), 33u);  // "file": after cap (16 wide), two (12) and raw (4)
  // Text tables: form, count, {value, string offset}.
  const Bytes& tt = r.items.at(10);
  EXPECT_EQ(u16(tt, 0), 0u);
  EXPECT_EQ(u16(tt, 2), 2u);
  EXPECT_EQ(u32(tt, 12), 10u);
  EXPECT_EQ(u32(tt, 16), 17u);  // "two"
  EXPECT_EQ(u16(tt, 20), 0xFFFFu);
  // Login: extended form, users from byte 12 of the payload (20 of the block).
  const Bytes& lg = r.items.at(29);
  EXPECT_EQ(lg[0], 4);
  EXPECT_EQ(lg[1], 0x12);
  EXPECT_EQ(u16(lg, 2), 300u);
  EXPECT_EQ(u32(lg, 4), 32768u + 16 * 399);
  EXPECT_EQ(lg.size(), 12u + 4 * 36);
  EXPECT_EQ(u16(lg, 12), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&lg[12 + 8])), "OP");
}

// The login panel's record: its named fields land where the class reads them.
TEST(Scrgen, LoginPanelRecord) {
  const char src[] = R"(
strings
set
  text cap "Sign in"
screens
page 0
  object LOGIN 100 40 600 400
    flags 0x901
    fill 0xFFFF
    border 0x001F
    caption cap
    align 33
    caption-font 4
    colour 0x0000
    field-flags 0x40
    font 3
)";
  const scr::BuildResult r = scr::Build(src);
  ASSERT_TRUE(r.ok) << r.error;
  const Bytes& s = r.items.at(7);
  auto u16 = [](const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
  const size_t o = u16(s, 8) + 14;  // first page, kind 0: objects after 14 bytes
  ASSERT_GE(s.size(), o + 66);
  struct Case {
    size_t at, width;
    uint32_t value;
  } cases[] = {{0, 2, 34}, {18, 2, 0xFFFF}, {20, 2, 0x001F}, {22, 2, 1}, {26, 1, 33},
               {27, 1, 4}, {32, 2, 0}, {58, 1, 0x40}, {61, 1, 3}};
  for (const Case& c : cases) EXPECT_EQ(c.width == 1 ? s[o + c.at] : u16(s, o + c.at), c.value) << c.at;
  std::string text, error;
  ASSERT_TRUE(scr::Disassemble(r.items, &text, &error)) << error;
  EXPECT_NE(text.find("field-flags 64"), std::string::npos) << text;
  const scr::BuildResult again = scr::Build(text);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.items, r.items);
}

// A user menu: the MENU record, its pages, items and value descriptors.
const char kMenus[] = R"(
strings
set
  text menu "Menu"
  text go "Settings"
  text jump "To page 2"
  text speed "Speed"
  text mode "Mode"
  text off "Off"
  text on "On"
texttables
texttable onoff
  entry 0 off
  entry 1 on
texttable yesno
  entry 0 on
  entry 1 off
screens
  home 1
page 0
  object EDIT 400 0 599 40
    table yesno          # the field's named table (its raw form: table 48 NAME)
    kind 7
  object MENU 0 0 399 299
    flags 0x90D
    fill 0xFFDF
    title menu
    title-font 2
    pages 3
    row-font 2
    record-length 38
    page-register %R50
    page-bits 16
menupage top bar
  item link label go page sub
  item jump label jump screen 2 push
  item jump label jump screen %R60
  item show label speed value speed
menupage sub visible %R70
  item edit label speed value speed
  item edit label mode value mode right
  item show bits 0x4003 target 9 label speed value lr
menupage media special 20
menuvalue speed kind 1 width 5 max 99999 bits 16 register %R10
menuvalue mode kind 7 width 3 table yesno bits 16 register %R11
menuvalue lr kind 15 width 3 decimals 2 bits 64 register %R12 lmin -1000 lmax 1000.5 label16 go
)";

TEST(Scrgen, MenuBlockFollowsThePagesAndRoundTrips) {
  const scr::BuildResult r = scr::Build(kMenus);
  ASSERT_TRUE(r.ok) << r.error;
  const Bytes& s = r.items.at(7);
  auto u16 = [](const Bytes& b, size_t at) { return static_cast<uint32_t>(b[at] | (b[at + 1] << 8)); };
  auto u32 = [&](const Bytes& b, size_t at) { return u16(b, at) | (u16(b, at + 2) << 16); };
  auto reg = [](uint32_t n) { return 32768u + 16 * (n - 1); };
  const size_t edit = 56 + 14, menu = edit + 66;
  EXPECT_EQ(u32(s, edit + 48), 20u) << "the second text table";
  EXPECT_EQ(u16(s, menu), 3u);
  EXPECT_EQ(u16(s, menu + 30), 38u);
  EXPECT_EQ(u16(s, menu + 32), reg(50));
  EXPECT_EQ(s[menu + 34], 16);
  EXPECT_EQ(s[menu + 28], 3);
  // The block right after the one page: table offset, three page offsets, the pages.
  const uint32_t m = u32(s, 52);
  ASSERT_EQ(m, menu + 44);
  EXPECT_EQ(u32(s, m), m + 4);
  const uint32_t p0 = u32(s, m + 4), p1 = u32(s, m + 8), p2 = u32(s, m + 12);
  EXPECT_EQ(p0, m + 16);
  EXPECT_EQ(p1, p0 + 4 + 4 * 12);
  EXPECT_EQ(p2, p1 + 4 + 3 * 12 + 4);
  EXPECT_EQ(u16(s, p0), 0x2000u);
  EXPECT_EQ(u16(s, p0 + 2), 4u);
  struct Item {
    uint32_t at, kind, target;
  } items[] = {{p0 + 4, 2, 1}, {p0 + 16, 0x8004, 2}, {p0 + 28, 4, reg(60)}, {p0 + 40, 0, 0},
               {p1 + 4, 1, 0}, {p1 + 16, 0x101, 0}, {p1 + 28, 0x4003, 9}};
  for (const Item& it : items) {
    EXPECT_EQ(u16(s, it.at), it.kind) << it.at;
    EXPECT_EQ(u16(s, it.at + 2), it.target) << it.at;
  }
  EXPECT_EQ(u32(s, p0 + 8), 7u) << "\"Settings\" after \"Menu\" (6 bytes with its count and end)";
  EXPECT_EQ(u16(s, p1), 2u);
  EXPECT_EQ(u32(s, p1 + 40), reg(70)) << "the visibility register after the items";
  EXPECT_EQ(u16(s, p2), 1u);
  EXPECT_EQ(u16(s, p2 + 2), 20u) << "a special page names its class";
  // Descriptors after the pages, 36 bytes each, in the order given.
  const uint32_t d = p2 + 4;
  EXPECT_EQ(u32(s, p0 + 40 + 8), d);
  EXPECT_EQ(u32(s, p1 + 16 + 8), d + 36);
  EXPECT_EQ(u32(s, p1 + 28 + 8), d + 72);
  ASSERT_EQ(s.size(), d + 3 * 36);
  EXPECT_EQ(s[d], 1);
  EXPECT_EQ(s[d + 2], 5);
  EXPECT_EQ(u32(s, d + 8), 99999u);
  EXPECT_EQ(s[d + 13], 16);
  EXPECT_EQ(u16(s, d + 14), reg(10));
  EXPECT_EQ(u32(s, d + 36 + 4), 20u) << "the text table's offset";
  EXPECT_EQ(u32(s, d + 72 + 16), 7u) << "the 16-bit label";
  double lmax;
  std::memcpy(&lmax, &s[d + 72 + 28], 8);
  EXPECT_EQ(lmax, 1000.5);

  std::string text, error;
  ASSERT_TRUE(scr::Disassemble(r.items, &text, &error)) << error;
  for (const char* line : {"menupage m0 bar", "  item link page m1 label t7", "page-register %R50", "  item jump screen 2 push label",
                           "menupage m1 visible %R70", "  item show bits 0x4003 target 9", "menupage m2 special 20",
                           "menuvalue v1 kind 7 width 3 table tt20", "    table tt20", "lmin -1000 lmax 1000.5"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(text.find("menus "), std::string::npos) << "the block's offset is not a header line";
  const scr::BuildResult b = scr::Build(text);
  ASSERT_TRUE(b.ok) << b.error << "\n" << text;
  EXPECT_EQ(b.items, r.items);
  std::string again;
  ASSERT_TRUE(scr::Disassemble(b.items, &again, &error));
  EXPECT_EQ(again, text);
}

// Whatever byte of the menu block is changed, the dump still builds the same
// bytes: a block the tool cannot read as menus stays raw.
TEST(Scrgen, DamagedMenuBlockRoundTripsByteExactly) {
  const scr::BuildResult good = scr::Build(kMenus);
  ASSERT_TRUE(good.ok) << good.error;
  const Bytes& s = good.items.at(7);
  const size_t m = s[52] | s[53] << 8;
  for (size_t at = 52; at < s.size(); at = at == 55 ? m : at + 1) {
    for (uint8_t v : {uint8_t{0}, uint8_t{0xFF}, static_cast<uint8_t>(s[at] + 1)}) {
      std::map<int, Bytes> items = good.items;
      items[7][at] = v;
      std::string text, error;
      ASSERT_TRUE(scr::Disassemble(items, &text, &error)) << "byte " << at << ": " << error;
      const scr::BuildResult back = scr::Build(text);
      ASSERT_TRUE(back.ok) << "byte " << at << " = " << int{v} << ": " << back.error << "\n" << text;
      EXPECT_EQ(back.items, items) << "byte " << at << " = " << int{v} << "\n" << text;
    }
  }
}

// A login item written by the tool is what the user manager reads.
TEST(Scrgen, LoginItemLogsTheUserIn) {
  const scr::BuildResult r = scr::Build("login enabled timeout 60\n  user fixed \"ADMIN\" \"1234\" level 3\n");
  ASSERT_TRUE(r.ok) << r.error;
  const Bytes& l = r.items.at(29);
  std::memset(login_tbl, 0, 64);
  std::memcpy(login_tbl + 8, l.data(), l.size());
  Blk_SetHeader(login_tbl, 0, static_cast<u32>(l.size()));
  SYS_ResetRCBs(1);
  USRMGR_Init();
  EXPECT_EQ(UserGotAccess(3), 0);
  EXPECT_EQ(ValidateUser("ADMIN", "1234"), 1);
  EXPECT_EQ(UserGotAccess(3), 1);
  USRMGR_logout();
}

TEST(Scrgen, SourceErrorsNameTheirLine) {
  struct Case {
    const char* source;
    const char* error;
  } cases[] = {
      {"screens\npage 1\n  object TEXT 0 0 1\n", "line 3: object takes CLASS"},
      {"screens\npage 1\n  object WIDGET 0 0 1 1\n", "line 3: \"WIDGET\" is not a class"},
      {"screens\npage 1\n  object TEXT 0 0 1 1\n  target 3\n", "line 4: class TEXT has no field \"target\""},
      {"screens\npage 1\n  object TEXT 0 0 1 1\n  u16 31 1\n", "line 4: offset 31 lies past the record's 32 bytes"},
      {"screens\npage 1\n  object TEXT 0 0 1 1\n  caption nope\n", "line 4: no text \"nope\""},
      {"screens\npage 1\npage 1\n", "line 3: page 1 is given twice"},
      {"screens\npage 1024\n", "line 2: page number"},
      {"screens\n  header-length 20\n  selector %R1\n", "selector lies past the header"},
      {"screens\n  object TEXT 0 0 1 1\n", "line 2: object belongs to a page"},
      {"strings\nset\n  text a \"x\"\nset\n  text b \"y\"\n", "line 5: text \"b\" is not in the first set"},
      {"strings\nset\n  text a \"x\x01\"\n", "line 3: text lines cannot hold"},
      {"strings\nset\n  text a \"x\n", "line 3: a quoted text is not closed"},
      {"login\n  user fixed \"A\" \"0123456789abc\" level 1\n", "line 2: a fixed user's password has 1..12"},
      {"login\n  user register slot 255 name %R1 password %R2 level 1\n", "line 2: slot"},
      {"bitmap 64\n", "line 1: bitmap slot"},
      {"texttables\n  entry 1 2\n", "line 2: entry belongs to a texttable"},
      {"screens\nmenupage a\n  item link label 0\n", "line 3: a link item needs its page"},
      {"screens\nmenupage a\n  item show value nope\n", "line 3: no menuvalue \"nope\""},
      {"screens\nmenupage a\n  item link page b\n", "line 3: no menupage \"b\""},
      {"screens\n  menus 100\nmenupage a\n", "the menus offset and menupage lines both"},
      {"screens\nmenupage a special 20\n  item show\n", "line 3: a special menupage holds no items"},
      {"screens\nmenupage a\n  fill 3\n", "line 3: unknown menu line"},
      {"screens\nmenupage a\nmenuvalue v width 3\n", "line 3: menuvalue v needs its kind"},
      {"screens\nmenuvalue v kind 1\n", "line 2: menuvalue without a menupage"},
      {"menupage a\n", "line 1: menupage belongs in the screens section"},
      {"frobnicate\n", "line 1: unknown keyword"},
      {"", "the source has no section"},
  };
  for (const Case& c : cases) ExpectRefused(c.source, c.error);
}

// A PAGE button's target counts screens (page + 1): one naming the screen it stands on
// switches nowhere, which builds with a warning naming its line; the next page, a
// target read from a register (flag 0x20) and the screen before build silently.
TEST(Scrgen, APageButtonThatTargetsItsOwnScreenIsWarnedOf) {
  const std::string head = "screens\npage 2\n  object PAGE 0 0 9 9\n";
  const struct {
    std::string object;
    const char* warning;  // "" when none
  } cases[] = {
      {"    target 3\n", "line 4: target 3 is the screen of page 2, which this button stands on: it switches nowhere "
                         "(targets count screens, page + 1: target 4 is page 3)"},
      {"    u16 36 3\n", "line 4: target 3 is the screen of page 2"},
      {"    target 4\n", ""},
      {"    target 2\n", ""},
      {"    flags 0x20\n    target 3\n", ""},
  };
  for (const auto& c : cases) {
    const scr::BuildResult r = scr::Build(head + c.object);
    ASSERT_TRUE(r.ok) << c.object << r.error;
    if (!*c.warning) {
      EXPECT_TRUE(r.warnings.empty()) << c.object << r.warnings.front();
      continue;
    }
    ASSERT_EQ(r.warnings.size(), 1u) << c.object;
    EXPECT_EQ(r.warnings[0].rfind(c.warning, 0), 0u) << r.warnings[0];
  }
  // The tool says it and builds the items all the same.
  TempRoot root;
  const std::string source = root.dir() + "/own.scr";
  std::ofstream(source) << head << "    target 3\n";
  const ToolResult t = RunTool({SCRGEN_BINARY, "build", source, root.dir() + "/out"}, root.dir());
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_NE(t.err.find("scrgen: " + source + ": warning: line 4: target 3 is the screen of page 2"), std::string::npos)
      << t.err;
  struct stat st {};
  EXPECT_EQ(::stat((root.dir() + "/out/item-7.bin").c_str(), &st), 0);
}

// Items the tool cannot read are refused with a reason; whatever it reads, it
// writes back as text that builds the same bytes.
TEST(Scrgen, DamagedItemsAreRefusedOrRoundTrip) {
  const scr::BuildResult good = scr::Build(kFull);
  ASSERT_TRUE(good.ok);
  struct Case {
    int item;
    size_t at;
    uint8_t value;
    bool readable;
  } cases[] = {
      {7, 8, 200, false},   // header length past 56
      {7, 8, 15, false},    // odd header length
      {7, 0, 9, false},     // more pages than the item holds
      {7, 60, 0xFF, false}, // an object count past 1024
      {7, 56 + 32 + 2 + 1, 0, false},  // the SHAPE loses its own length: default 32, the next record misread
      {7, 56 + 32, 40, true},          // class 40 with its own length: shown as a number
      {8, 0, 3, false},     // sets that do not divide the strings
      {8, 0, 0, false},
      {10, 2, 0xFF, true},  // a text table count past the item: the rest as bytes
      {29, 0, 200, true},   // more users than fit: the count kept as given
      {29, 12, 1, true},    // a fixed user turned register user: raw record
  };
  for (const Case& c : cases) {
    std::map<int, Bytes> items = good.items;
    items[c.item][c.at] = c.value;
    std::string text, error;
    const bool ok = scr::Disassemble(items, &text, &error);
    EXPECT_EQ(ok, c.readable) << "item " << c.item << " byte " << c.at << ": " << error;
    if (!ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    const scr::BuildResult back = scr::Build(text);
    ASSERT_TRUE(back.ok) << back.error << "\n" << text;
    EXPECT_EQ(back.items, items) << "item " << c.item << " byte " << c.at;
  }
}

TEST(Scrgen, CommandLine) {
  TempRoot root;
  const std::string dir = root.dir();
  ToolResult r = RunTool({SCRGEN_BINARY, "--help"}, dir);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("exit codes"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;
  } cases[] = {
      {{}, 2, "a command is needed"},
      {{"make"}, 2, "unknown command"},
      {{"build", "x.scr"}, 2, "build takes SOURCE.scr OUTDIR"},
      {{"--frob"}, 2, "unknown option"},
      {{"build", dir + "/none.scr", dir + "/out"}, 1, "cannot read"},
      {{"dump", dir + "/none"}, 1, "is not a folder"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {SCRGEN_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    r = RunTool(argv, dir);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  std::string error;
  ASSERT_TRUE(LadAsm_WriteFile(dir + "/bad.scr", Bytes{'p', 'a', 'g', 'e', '\n'}, &error));
  r = RunTool({SCRGEN_BINARY, "build", dir + "/bad.scr", dir + "/out"}, dir);
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("line 1"), std::string::npos) << r.err;
  // build, dump, build again: the same files.
  const std::string example = SOURCE_DIR "/tools/example/screens.scr";
  ASSERT_EQ(RunTool({SCRGEN_BINARY, "build", example, dir + "/a"}, dir).code, 0);
  ASSERT_EQ(RunTool({SCRGEN_BINARY, "dump", dir + "/a", dir + "/a.scr"}, dir).code, 0);
  ASSERT_EQ(RunTool({SCRGEN_BINARY, "build", dir + "/a.scr", dir + "/b"}, dir).code, 0);
  for (const char* f : {"/item-7.bin", "/item-8.bin", "/item-9.bin", "/item-29.bin"}) {
    std::string x, y;
    ASSERT_TRUE(LadAsm_ReadFile(dir + "/a" + f, &x, &error)) << error;
    ASSERT_TRUE(LadAsm_ReadFile(dir + "/b" + f, &y, &error)) << error;
    EXPECT_EQ(x, y) << f;
  }
  ASSERT_TRUE(LadAsm_WriteFile(dir + "/a/item-7.bin", Bytes(20, 0xFF), &error));
  r = RunTool({SCRGEN_BINARY, "dump", dir + "/a"}, dir);
  EXPECT_EQ(r.code, 4);
  EXPECT_NE(r.err.find("item 7"), std::string::npos) << r.err;
}

// The example's screens, downloaded with proglink, load on the controller: no
// "user graphics invalid" bit, and %SR1 shows the home page's screen number.
TEST(Scrgen, ExampleScreensLoadOnTheController) {
  TempRoot root;
  const std::string dir = root.dir() + "/screens";
  ASSERT_EQ(RunTool({SCRGEN_BINARY, "build", SOURCE_DIR "/tools/example/screens.scr", dir}, root.dir()).code, 0);
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  const ToolResult r = RunTool({PROGLINK_BINARY, "--port", ctl.Port(), "--timeout", "30000", "--quiet", "download", dir}, root.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  proglink::Link link;
  ASSERT_TRUE(ctl.Connect(link));
  auto sr = [&](u32 n) { return OnCtl_Sr(link, n); };
  EXPECT_TRUE(WaitUntil([&] { return sr(1) == 2; })) << "%SR1 = " << sr(1);
  EXPECT_EQ(sr(4) & 0x4000, 0);
  // Page 1 as reviewed (GOLDEN_UPDATE=1 writes the picture anew; look at it before committing).
  const std::string golden = std::string(GOLDEN_DIR) + "/example_page1.png";
  const std::string shot = root.path("/shot.png");  // where OnCtl_Shot grabs the display
  Rgb565Image want, got;
  std::string error;
  auto samePicture = [&] {
    return OnCtl_Shot(root, &got) && got.width == want.width && got.height == want.height && got.px == want.px;
  };
  if (const char* upd = std::getenv("GOLDEN_UPDATE"); upd && *upd == '1') {
    WaitUntil([&] { return RunTool({SCREENSHOT_BINARY, root.dir(), golden}, root.dir()).code == 0; });
  } else {
    ASSERT_TRUE(Png_Read565(golden, &want, &error)) << error;
    EXPECT_TRUE(WaitUntil(samePicture)) << "the display differs from " << golden << "; this run drew " << shot;
  }
  proglink::Bytes header;
  ASSERT_EQ(link.Upload(29, {1}, &header), proglink::Status::Ok);
  ASSERT_EQ(header.size(), 8u);
  EXPECT_EQ(header[4], 4 + 2 * 36);  // the login block as built: two users

  // The operator's touches: PAGE 2 shows page 2, Back page 1 again. The panel's
  // first raw axis is the display's vertical one.
  // The release waits until the screen took the press (its beep is logged).
  auto beeps = [&] { return OnCtl_Beeps(root).size(); };
  auto tap = [&](int x, int y) {
    const std::string xs = std::to_string(x), ys = std::to_string(y);
    const auto before = beeps();
    EXPECT_EQ(RunTool({BOARD_BINARY, "touch", ys, xs}, root.dir()).code, 0);
    EXPECT_TRUE(WaitUntil([&] { return beeps() > before; }));
    EXPECT_EQ(RunTool({BOARD_BINARY, "touch", ys, xs, "up"}, root.dir()).code, 0);
  };
  tap(160, 400);
  EXPECT_TRUE(WaitUntil([&] { return sr(1) == 3; })) << "PAGE 2 leads to screen 3; %SR1 = " << sr(1);
  // Page 2's buttons take touches once it is drawn: the picture is no longer page 1's.
  EXPECT_TRUE(WaitUntil([&] { return OnCtl_Shot(root, &got) && got.px != want.px; }));
  tap(160, 400);
  EXPECT_TRUE(WaitUntil([&] { return sr(1) == 2; })) << "Back returns to screen 2; %SR1 = " << sr(1);
  EXPECT_TRUE(WaitUntil(samePicture)) << "page 1 again";
  // The level-3 button without a login: refused with a beep, the screen stays.
  tap(640, 400);
  // The key clicks are short; the refusal's beep lasts about 125 ms.
  auto longBeep = [&] {
    for (unsigned len : OnCtl_Beeps(root))
      if (len >= 100) return true;
    return false;
  };
  EXPECT_TRUE(WaitUntil(longBeep)) << ReadText(root.path("/sim/beeper.log"));
  EXPECT_EQ(sr(1), 2);
}

// The capture block's file-name counters and the card-manager configuration's
// chosen-name register: where they land, and back again beside an alarm block.
TEST(Scrgen, CountersAndTheChosenNameRegister) {
  const std::string source = R"(strings
set
  text file "A:\\SHOT$1u4.BMP"
  text pump group 1 "Pump"

screens
  capture register %R300 format 0 name file
  counter 1 register %R10 flags 1 max 9999
  counter 3 register %R20 flags 3 max 5
  select %R100
page 1

alarms
  input %R400
  alarm pump
)";
  const scr::BuildResult a = scr::Build(source);
  ASSERT_TRUE(a.ok) << a.error;
  const Bytes& s7 = a.items.at(7);
  auto get32 = [&](size_t at) { return static_cast<uint32_t>(s7[at] | s7[at + 1] << 8 | s7[at + 2] << 16 | s7[at + 3] << 24); };
  const uint32_t capture = get32(36);
  ASSERT_EQ(capture, 56u + 14);
  EXPECT_EQ(get32(capture + 12), ADDR_R + 16 * 9);
  EXPECT_EQ(get32(capture + 16), 1u);
  EXPECT_EQ(get32(capture + 20), 9999u);
  EXPECT_EQ(get32(capture + 24), 0u) << "counter 2 unused";
  EXPECT_EQ(get32(capture + 36), ADDR_R + 16 * 19);
  EXPECT_EQ(get32(capture + 40), 3u);
  EXPECT_EQ(get32(capture + 44), 5u);
  EXPECT_EQ(get32(40), capture + 60) << "the configuration follows the counters";
  EXPECT_EQ(get32(capture + 60), ADDR_R + 16 * 99);
  EXPECT_EQ(get32(16), capture + 64) << "the alarm block follows the configuration";
  ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(a));
  ExpectRefused("screens\n  counter 1 register %R10\npage 1\n", "counter lines belong to a capture line");
  ExpectRefused("screens\n  counter 5 register %R10\npage 1\n", "counter N register REG");
  ExpectRefused("screens\n  header-length 40\n  select %R1\npage 1\n", "cfm lies past the header's 40 bytes");
}
