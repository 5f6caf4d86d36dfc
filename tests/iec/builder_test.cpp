// The code-image builder: text to image and item 0, and back to the same bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "iec_fixture.h"

namespace {

// Runs application texts through T5Img_Assemble and holds the results against what the runtime
// accepts. An accepted text is followed through its image and bind slots: T5Img_Disassemble turns
// them into text, a second assembly must give equal bytes, and T5Img_Item0 and T5Img_SplitItem0
// must carry both parts unchanged. BuiltDB and T5VMCode_CheckCode stand for the runtime's side. A
// refused text must give its complete error message, line number included, so a change of wording
// in the builder has to be made here too.
std::string ExampleText() {
  std::ifstream in(EXAMPLE_T5);
  // A file that cannot be opened yields an empty text here, without an error of its own.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Builder, EachImageDisassemblesAndReassemblesToTheSameBytes) {
  const std::string texts[] = {
      kSmallApp,
      ExampleText(),
      "app Empty\n",
      "app Heaps\nheap 4096\n",
      "app Mallocs\nheap -1\n",
      "app Loop\ncycle 20000\npaused\nstamp 77\nvar X DINT\nprogram P\nstart:\n  ADD X X 1\n  word 9\n  word @start\n"
      "  imm32 0x12345678\nend\ntask Main P\n",
      "app Wide\nvar A LREAL = 0.1\nvar B ULINT = 18446744073709551615\nvar C SINT = -128\nvar D UINT = 65535\n"
      "var E REAL retain = -3.5e-7\nvar F STRING retain cap 255 = \"\"\nbind 6463 A\nbind 7 E\nbind 8 0x20000001\n",
      "app Ext\nxv 4 A S U\nct 16 12\nctinit 0 1 2\nctinit 8 255\nvar A DINT\nvar S STRING\nvar U USINT\n",
      "app Share\nvar A DINT\nvar R LREAL\nvar S STRING\nvar C INT\nvar K USINT\nvar T TIME\nvar D UDINT\n"
      "publish A 1 10 -5\npublish S 2\npublish R 3 0.5 0.25\n"
      "exchange 10.0.0.2 9100 pairnext\nimport A 4\nimport S 2\nlinkstatus C code\nremotetime T\n"
      "exchange 10.0.0.3 9000 pairprev anystamp\nlinkstatus K bit 6\nlinkstatus D number\nremotedate D\n",
  };
  for (const std::string& text : texts) {
    const T5ImgResult a = T5Img_Assemble(text);
    ASSERT_EQ(a.error, "") << text;
    std::string error;
    const std::string back = T5Img_Disassemble(a.image, a.slots, &error);
    ASSERT_EQ(error, "") << text;
    // The printed text need not look like the one that went in, so the comparison is made on the
    // second assembly's bytes and slots.
    const T5ImgResult b = T5Img_Assemble(back);
    ASSERT_EQ(b.error, "") << back;
    EXPECT_EQ(b.image, a.image) << back;
    EXPECT_EQ(b.slots, a.slots) << back;
    // Item 0 carries the same image and slots.
    std::vector<uint8_t> image;
    std::vector<uint32_t> slots;
    ASSERT_TRUE(T5Img_SplitItem0(T5Img_Item0(a), &image, &slots));
    EXPECT_EQ(image, a.image);
    EXPECT_EQ(slots, a.slots);
    // And the runtime takes every one of them.
    BuiltDB d(a.image);
    EXPECT_EQ(d.result, 0u) << text;
  }
}

TEST(Builder, RetainedVariablesComeFirstAndBindsNameThem) {
  const T5ImgResult r = T5Img_Assemble("app R\nvar A DINT\nvar B DINT retain\nvar S STRING retain\nbind 3 A\nbind 4 B\nbind 5 S\n");
  ASSERT_EQ(r.error, "");
  // A slot value holds the table kind from bit 26 up and an index counted from 1 below it. A is
  // declared first, but the retained B takes index 1, so A becomes 2 and its slot reads
  // 0x08000002.
  EXPECT_EQ(r.slots[3], (2u << 26) | 2);  // A after the retained B
  EXPECT_EQ(r.slots[4], (2u << 26) | 1);
  EXPECT_EQ(r.slots[5], (4u << 26) | 1);  // string kind 4
}

TEST(Builder, RefusedTextsNameTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"app A\nvar X FLOAT\n", "line 2: unknown type FLOAT"},
      {"var X DINT\nvar X BOOL\n", "line 2: variable declared twice: X"},
      {"var X BOOL = 2\n", "line 1: bad initial value 2"},
      {"var S STRING cap 2 = \"abc\"\n", "line 1: initial text longer than the capacity"},
      {"program P\n  JUMP 1\nend\n", "line 2: unknown instruction JUMP"},
      {"program P\n  ADD 1 2\nend\n", "line 2: ADD takes 3 operands"},
      {"program P\n  word @nowhere\nend\n", "line 3: unknown label nowhere"},
      {"program P\n", "line 1: program without end"},
      {"task Main Q\n", "line 1: unknown program Q"},
      {"bind 6464 X\n", "line 1: slot beyond 6463"},
      {"task a\ntask b\ntask c\ntask d\ntask e\ntask f\ntask g\ntask h\ntask i\n", "line 9: more than 8 tasks"},
      {"app ThisNameIsTooLong\n", "line 1: application name longer than 15"},
      {"var A DINT\npublish A 0\n", "line 2: bad publish identifier"},
      {"var A DINT\npublish A 1\npublish A 1\n", "line 3: identifier 1 published twice"},
      {"publish B 1\n", "line 1: unknown variable B"},
      {"var A BOOL\npublish A 1 1 1\n", "line 2: bad hysteresis for A"},
      {"var A DINT\nimport A 1\n", "line 2: import before any exchange"},
      {"exchange host 9000\n", "line 1: bad address host"},
      {"exchange 10.0.0.1 0\n", "line 1: bad port"},
      {"var K INT\nexchange 10.0.0.1 9000\nlinkstatus K bit 7\n", "line 3: linkstatus VAR code|number|bit N (N 0..6)"},
      {"var S STRING\nexchange 10.0.0.1 9000\nlinkstatus S code\n", "line 3: a status is not a STRING: S"},
  };
  for (auto [text, error] : cases) EXPECT_EQ(T5Img_Assemble(text).error, error) << text;
}

// The builder holds an application to the variables the runtime reads from its map:
// the most it takes builds into an image the runtime's check passes, one more is
// refused with its line.
TEST(Builder, TheMostVariablesTheRuntimeTakesAndNoMore) {
  std::string text = "app Many\n";
  for (int i = 1; i <= 65535; ++i) text += "var S" + std::to_string(i) + " STRING cap 1\n";
  const T5ImgResult most = T5Img_Assemble(text);
  ASSERT_EQ(most.error, "");
  std::string why;
  EXPECT_EQ(T5VMCode_CheckCode(T5CodeImage{most.image.data(), static_cast<u32>(most.image.size())}, &why), 0u) << why;
  text += "var S65536 STRING cap 1\n";
  EXPECT_EQ(T5Img_Assemble(text).error,
            "line 65537: more than 65535 variables, the most the controller takes in one application: split it");
}

// A named instruction reads and writes its operands as the classes it works on: a
// variable of another class is refused with the line, not built into code that
// writes past another table (a comparison into a DINT stopped the application at
// its first cycle). Numbers and the raw `op` form stay as written.
TEST(Builder, NamedInstructionsTakeOnlyVariablesOfTheirOperandsClasses) {
  const std::string vars = "var High BOOL\nvar Wide DINT\nvar Temp DINT\nvar Limit DINT\nvar Half INT\nvar T TIME\n"
                           "var S STRING\nvar R REAL\n";
  // Operands are counted from 1. For GT and EQ the first is the result, an 8-bit variable, and the
  // other two are 32-bit values, so Wide is refused as operand 1 and the INT Half as operand 2.
  const std::pair<const char*, const char*> cases[] = {
      {"  GT Wide Temp Limit\n", "line 10: GT operand 1 is an 8-bit variable (BOOL, SINT, USINT): Wide is DINT"},
      {"  EQ High Half Limit\n", "line 10: EQ operand 2 is a 32-bit variable (DINT, REAL, UDINT): Half is INT"},
      {"  ADD Temp Temp High\n", "line 10: ADD operand 3 is a 32-bit variable (DINT, REAL, UDINT): High is BOOL"},
      {"  COPYS S Temp\n", "line 10: COPYS operand 2 is a STRING variable: Temp is DINT"},
      {"  ADDT T T Temp\n", "line 10: ADDT operand 3 is a TIME variable: Temp is DINT"},
      {"  NOT High Temp\n", "line 10: NOT operand 2 is an 8-bit variable (BOOL, SINT, USINT): Temp is DINT"},
      {"  GT High Temp Limit\n", ""},
      {"  ADDR R R R\n", ""},
      {"  ADD Temp Temp 1\n", ""},
      {"  op 19 Wide Temp Limit\n", ""},
  };
  for (auto [line, error] : cases) {
    const std::string text = vars + "program P\n" + line + "end\n";
    EXPECT_EQ(T5Img_Assemble(text).error, error) << line;
  }
}

TEST(Builder, ItemZeroLayout) {
  const T5ImgResult r = T5Img_Assemble("app I\nvar X BOOL\nbind 2 X\n");
  const auto item = T5Img_Item0(r);
  // 16 bytes of header, the image, then 6464 slots of 4 bytes, 25856 in all. The slot table is
  // written in full even though this application binds only slot 2.
  ASSERT_EQ(item.size(), 16 + r.image.size() + 4 * 6464);
  EXPECT_EQ(T5_Get16(item.data()), 74);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.data() + 4)), "XTI");
  EXPECT_EQ(T5_Get32(item.data() + 8), r.image.size());
  // The slots start right after the image, so slot 2 lies 2 * 4 = 8 bytes further on.
  EXPECT_EQ(T5_Get32(item.data() + 16 + r.image.size() + 8), 1u);  // slot 2: BOOL index 1
  std::vector<uint8_t> image;
  std::vector<uint32_t> slots;
  auto shortItem = item;
  // One byte less than the layout above must be enough for the split to refuse the item.
  shortItem.pop_back();
  EXPECT_FALSE(T5Img_SplitItem0(shortItem, &image, &slots));
}

}  // namespace
