// An IEC application holding every instruction form the builder writes, downloaded,
// uploaded from the controller and disassembled: the text is the program as it was
// written, and it builds the same bytes again.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tools/proglink_running.h"

namespace {

using proglink_running::Running;

// The mnemonics with their guarded twins and operands, by the class each operand names.
struct Form {
  const char* name;
  int guarded;
  const char* operands;
};
constexpr Form kForms[] = {
    {"ADD", 117, "D1 D2 D3"},  {"SUB", 120, "D1 D2 D3"},  {"MUL", 113, "D1 D2 D3"},  {"DIV", 115, "D1 D2 D3"},
    {"NEG", 110, "D1 D2"},     {"ADDR", 118, "R1 R2 R3"}, {"SUBR", 121, "R1 R2 R3"}, {"MULR", 114, "R1 R2 R3"},
    {"DIVR", 116, "R1 R2 R3"}, {"NEGR", 111, "R1 R2"},    {"ADDT", 283, "T1 T2 T3"}, {"SUBT", 284, "T1 T2 T3"},
    {"CAT", 119, "S1 S2 S3"},  {"GT", 126, "B1 D1 D2"},   {"GE", 134, "B1 D1 D2"},   {"EQ", 138, "B1 D1 D2"},
    {"NE", 143, "B1 D1 D2"},   {"NOT", 112, "B1 B2"},     {"OR8", 148, "B1 B2 B3"},  {"AND8", 149, "B1 B2 B3"},
    {"XOR8", 150, "B1 B2 B3"}, {"COPY8", 151, "B1 B2"},   {"COPY", 152, "D1 D2"},    {"COPYT", 155, "T1 T2"},
    {"COPYS", 154, "S1 S2"},
};

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(T5imgUpload, AnUploadedApplicationDisassemblesAsItsOwnTextAndBuildsTheSameBytes) {
  // Jumps (conditional relative, absolute, relative), a literal, a standard function and
  // a block instance's call (their untyped operands as numbers), every mnemonic and its
  // guarded twin.
  std::string program =
      "  op 65 B1 ~L3\n"
      "L3:\n"
      "  op 528 &L5\n"
      "L5:\n"
      "  op 67 ~L7\n"
      "L7:\n"
      "  op 408 S1 \"ab c#d\"\n"
      "  op 285 47 2 1 1\n"
      "  op 287 I1 4 1 1 1 2\n";
  for (const Form& f : kForms) {
    program += std::string("  ") + f.name + " " + f.operands + "\n";
    program += "  op " + std::to_string(f.guarded) + " " + f.operands + "\n";
  }
  const std::string text =
      "app Forms\nclass AVERAGE\ninstance I1 AVERAGE\n"
      "var D1 DINT\nvar D2 DINT = 7\nvar D3 DINT = 2\nvar R1 REAL\nvar R2 REAL = 1.5\nvar R3 REAL = 2\n"
      "var T1 TIME\nvar T2 TIME\nvar T3 TIME\nvar S1 STRING\nvar S2 STRING = \"x\"\nvar S3 STRING = \"y\"\n"
      "var B1 BOOL\nvar B2 BOOL\nvar B3 BOOL\ntask Main P\nprogram P\n" + program + "end\n";
  Running r;
  ASSERT_TRUE(r.ctl.Start());
  const ToolResult down = r.DownloadAndRunIec("forms", text);
  ASSERT_EQ(down.code, 0) << down.err;
  const std::string up = r.root.path("/up0.bin");
  ASSERT_EQ(r.Proglink({"upload", "0", up}).code, 0);

  const ToolResult dis = RunTool({T5IMG_BINARY, "dis", up}, r.root.dir());
  ASSERT_EQ(dis.code, 0) << dis.err;
  const size_t from = dis.out.find("program P1\n"), to = dis.out.find("end\n", from);
  ASSERT_NE(from, std::string::npos) << dis.out;
  EXPECT_EQ(dis.out.substr(from + 11, to - from - 11), program);

  // The text builds the bytes the controller holds.
  const ToolResult again = RunTool({T5IMG_BINARY, "asm", r.File("again.t5", dis.out), r.root.path("/again")}, r.root.dir());
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Read(r.root.path("/again/item-0.bin")), Read(up));
}

}  // namespace
