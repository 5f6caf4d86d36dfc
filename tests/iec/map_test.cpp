// The variable map and symbol references on a built database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmstr.h"
#include "iec_fixture.h"

namespace {

// Plain variables: D1..D3 are DINT indexes 2..4 (Count is 1), S1 and S2 strings 1 and 2.
const char kApp[] = R"(app Map
var Count DINT = 7
var D1 DINT = 10
var D2 DINT = 20
var D3 DINT = 30
var Flag BOOL
var Half INT = 300
var Ratio REAL = -2.75
var Big LINT = -5
var S1 STRING cap 5 = "abc"
var S2 STRING cap 5 = "xyz"
task Main P
program P
  ADD Count Count 1
end
)";

// The Put helpers overwrite bytes already in the image, while Append, AppendText and the Le
// helpers grow it. Positions are offsets because growth can move the vector's storage.
void Put16(std::vector<u8>& b, size_t at, u32 v) { T5_Set16(b.data() + at, static_cast<u16>(v)); }
void Put32(std::vector<u8>& b, size_t at, u32 v) { T5_Set32(b.data() + at, v); }
u32 Get32(const std::vector<u8>& b, size_t at) { return T5_Get32(b.data() + at); }
size_t Append(std::vector<u8>& b, std::initializer_list<u8> bytes) {
  const size_t at = b.size();
  b.insert(b.end(), bytes);
  return at;
}
// The + 1 copies the terminating NUL as well, so whatever is appended next starts right after the
// string's end.
size_t AppendText(std::vector<u8>& b, const char* s) {
  const size_t at = b.size();
  b.insert(b.end(), s, s + std::strlen(s) + 1);
  return at;
}
void Le16(std::vector<u8>& b, u32 v) { b.push_back(v & 0xFF); b.push_back((v >> 8) & 0xFF); }
void Le32(std::vector<u8>& b, u32 v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); }

// One map record to be written. A dim of 0 marks a single variable, and a nonzero tag also sets
// flag 0x2. The two offsets are written for T5C_COMPLEX entries alone.
struct Def {
  const char* symbol;
  u16 type, index, dim, maxLen, tag;
  u32 ctOffset = 0, typeOffset = 0;  // complex variables
};

// The builder's image with a complex type section, a 64-byte CT segment and a map of
// its own: a structure Pt {X: DINT; Arr: DINT[3]} at CT 0, a 2x3 matrix M at CT 32,
// "A.B" published over D1..D3 and "SS" over S1..S2.
std::vector<u8> MapImage() {
  std::vector<u8> b = Assemble(kApp);
  const size_t types = b.size();
  // Type references are relative to the start of the type section, hence the subtraction. Later
  // descriptors name DINT through this offset, so it has to be appended before them.
  const u32 tDint = static_cast<u32>(AppendText(b, "DINT") - types);
  Append(b, {1, T5C_DINT});
  const u32 tArr = static_cast<u32>(AppendText(b, "DINT[3]") - types);
  Append(b, {2});
  // Element type, element size 4, then the count 3. The matrix below has the same layout with two
  // counts, 2 and 3.
  Le16(b, tDint); Le32(b, 4); Le32(b, 3);
  const u32 tMat = static_cast<u32>(AppendText(b, "MAT") - types);
  Append(b, {3});
  Le16(b, tDint); Le32(b, 4); Le32(b, 2); Le32(b, 3);
  const u32 tPoint = static_cast<u32>(AppendText(b, "POINT") - types);
  Append(b, {5});
  Le16(b, 2);
  // The member list's offset is unknown until this field itself has been written, so a zero holds
  // its place and is patched once the list's start is reached.
  const size_t listField = b.size();
  Le16(b, 0);
  Put16(b, listField, static_cast<u32>(b.size() - types));
  // Each member has its name, the byte 6, its type and its byte offset inside the structure. X
  // fills bytes 0 to 3, so Arr starts at 4 and the structure ends at 16, clear of M at 32.
  AppendText(b, "X"); Append(b, {6}); Le16(b, tDint); Le32(b, 0);
  AppendText(b, "Arr"); Append(b, {6}); Le16(b, tArr); Le32(b, 4);
  while (b.size() % 4) b.push_back(0);
  // The image holds at 36 the position of a block whose field at + 28 locates the types. Unlike
  // the references inside the section, the value stored is an offset from the start of the image.
  Put32(b, Get32(b, 36) + 28, static_cast<u32>(types));

  const size_t ct = b.size();
  Le32(b, 64); Le32(b, 64); b.push_back(0);
  while (b.size() % 4) b.push_back(0);
  Put32(b, Get32(b, 40) + 36, static_cast<u32>(ct));

  // Order matters: item numbers follow this table, and DescriptionsAndArrays expects Count as item
  // 0 and nothing at 9. Ratio has index 5 because REAL shares the 32-bit numbering with the DINTs,
  // which take 1 to 4.
  const Def defs[] = {
      {"Count", T5C_DINT, 1, 0, 0, 500},
      {"A.B", T5C_DINT, 2, 3, 0, 0},
      {"SS", T5C_STRING, 1, 2, 5, 0},
      {"Flag", T5C_BOOL, 1, 0, 0, 0},
      {"Half", T5C_INT, 1, 0, 0, 0},
      {"Ratio", T5C_REAL, 5, 0, 0, 0},
      {"Big", T5C_LINT, 1, 0, 0, 0},
      {"Pt", T5C_COMPLEX, 0, 0, 0, 0, 0, tPoint},
      {"M", T5C_COMPLEX, 0, 0, 0, 0, 32, tMat},
  };
  const size_t vm = b.size();
  Le16(b, 16); Le16(b, std::size(defs)); Le16(b, std::size(defs)); Le16(b, 0);
  Le32(b, 1234); Le16(b, 0); Le16(b, 0x8000);
  for (const Def& d : defs) {
    const size_t at = b.size();
    const size_t symEnd = 16 + std::strlen(d.symbol) + 1;
    // Rounds the end of the symbol up to an even offset. "Flag" ends at 16 + 4 + 1 = 21 and
    // becomes 22; "Count" ends at 22 and stays. A complex record has its two 32-bit offsets from
    // there, so "Pt" takes 20 + 8 = 28 bytes.
    const size_t extra = (symEnd + 1) & ~size_t{1};
    const size_t size = extra + (d.type == T5C_COMPLEX ? 8 : 0);
    // Zero filling supplies the symbol's NUL and the padding byte, which is why the memcpy below
    // can stop at strlen.
    b.resize(at + size, 0);
    u16 flags = 0x1 | (d.tag ? 0x2 : 0) | (d.type == T5C_COMPLEX ? 0x100 : 0);
    Put16(b, at, static_cast<u32>(size));
    Put16(b, at + 2, d.type);
    Put16(b, at + 4, d.index);
    Put16(b, at + 6, d.dim);
    Put16(b, at + 8, d.maxLen);
    Put16(b, at + 10, static_cast<u32>(extra));
    Put16(b, at + 12, d.tag);
    Put16(b, at + 14, flags);
    std::memcpy(&b[at + 16], d.symbol, std::strlen(d.symbol));
    if (d.type == T5C_COMPLEX) {
      Put32(b, at + extra, d.ctOffset);
      Put32(b, at + extra + 4, d.typeOffset);
    }
  }
  // A zero where the next record's size would stand closes the list.
  Le16(b, 0);
  while (b.size() % 4) b.push_back(0);
  // Redirects the image from the builder's map to this one. The builder's records stay in the
  // bytes but are no longer what offset 64 leads to.
  Put32(b, 64, static_cast<u32>(vm));
  return b;
}

// Every test gets its own freshly built database, so values written or locks set in one are not
// seen by another.
struct Map : ::testing::Test {
  BuiltDB d{MapImage()};
  u8* db() { return d.p(); }
  u8* Seg(u32 s) { return T5VM_Section(d.p(), s); }
  u8* Item(const char* name) { return T5Map_GetBySymbol(db(), name); }
};

TEST_F(Map, LookupsBySymbolIndexTagAndData) {
  ASSERT_EQ(d.result, 0u);
  u8* count = Item("Count");
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(Item("COUNT"), count);
  EXPECT_EQ(Item("count"), count);
  EXPECT_EQ(Item("Missing"), nullptr);
  EXPECT_EQ(T5Map_GetByIndex(db(), T5C_UDINT, 1), count) << "unsigned codes fold onto signed";
  EXPECT_EQ(T5Map_GetByIndex(db(), T5C_REAL, 1), nullptr);
  EXPECT_EQ(T5Map_GetByNumTag(db(), 500), count);
  // Count has index 1 and the cells are 4 bytes wide, so its data is at + 4 and the cell of index
  // 0 comes before it.
  EXPECT_EQ(T5Map_GetByData(db(), Seg(T5S_D32) + 4), count);
  EXPECT_EQ(T5Map_GetByData(db(), nullptr), nullptr);
  EXPECT_EQ(T5Map_CheckPointer(db(), count), 1u);
  EXPECT_EQ(T5Map_CheckPointer(db(), count + 1), 0u);
  // GetFirst and GetNext share pos as their cursor, so it must be left alone between calls. The 9
  // items are the entries of defs.
  u16 pos = 0, n = 0;
  for (u8* it = T5Map_GetFirst(db(), &pos); it; it = T5Map_GetNext(db(), &pos)) ++n;
  EXPECT_EQ(n, 9);
  EXPECT_STREQ(T5Map_GetTypeName(db(), Item("Half")), "INT");
  EXPECT_STREQ(T5Map_GetTypeName(db(), Item("Pt")), "POINT");
}

TEST_F(Map, ValueAccessorsConvertAndLocksRefuse) {
  EXPECT_EQ(T5Map_GetLongValue(db(), Item("Count")), 7);
  EXPECT_EQ(T5Map_GetLongValue(db(), Item("Ratio")), -2) << "truncated toward zero";
  EXPECT_EQ(T5Map_GetDWordValue(db(), Item("Ratio")), 0u) << "saturated at the unsigned floor";
  EXPECT_EQ(T5Map_GetLIntValue(db(), Item("Big")), -5);
  EXPECT_EQ(T5Map_SetLongValue(db(), Item("Half"), 70000), 0u);
  EXPECT_EQ(T5Map_GetLongValue(db(), Item("Half")), 70000 - 65536) << "16-bit keeps the low bits";
  EXPECT_EQ(T5Map_SetLRealValue(db(), Item("Flag"), 0.0), 0u);
  EXPECT_EQ(T5Map_GetLongValue(db(), Item("Flag")), 0);
  // A BOOL takes any nonzero value as 1; converting 0.5 to an integer first would have given 0.
  EXPECT_EQ(T5Map_SetLRealValue(db(), Item("Flag"), 0.5), 0u);
  EXPECT_EQ(T5Map_GetLongValue(db(), Item("Flag")), 1);
  EXPECT_EQ(T5Map_SetDWordValue(db(), Item("Big"), 0xFFFFFFFFu), 0u);
  EXPECT_EQ(T5Map_GetLIntValue(db(), Item("Big")), 0xFFFFFFFFll) << "zero-extended from unsigned";
  EXPECT_EQ(T5Map_SetLongValue(db(), Item("Big"), -1), 0u);
  EXPECT_EQ(T5Map_GetLIntValue(db(), Item("Big")), -1) << "sign-extended from signed";
  // The call reports success although the text is cut: SS begins at string 1, S1, whose capacity
  // is 5.
  EXPECT_EQ(T5Map_SetStringValue(db(), Item("SS"), "toolong", 0), 0u);
  u8 len = 0;
  const char* text = T5Map_GetStringValue(db(), Item("SS"), &len);
  EXPECT_EQ(std::string(text, len), "toolo");
  EXPECT_EQ(T5Map_SetLongValue(db(), Item("SS"), 1), 1u) << "no number into a STRING";

  // The lock segment has a byte per index and a bit per storage class, so Count and Flag, both
  // index 1, share this byte. A locked variable can still be read; the write returns 1 and leaves
  // 7 in place.
  Seg(T5S_LOCK)[1] |= 0x04;  // force the 32-bit class at index 1
  EXPECT_EQ(T5Map_IsLocked(db(), Item("Count")), 1u);
  EXPECT_EQ(T5Map_SetLongValue(db(), Item("Count"), 99), 1u);
  EXPECT_EQ(T5Map_GetLongValue(db(), Item("Count")), 7);
  EXPECT_EQ(T5Map_IsLocked(db(), Item("Flag")), 0u) << "another class at the same index";
}

TEST_F(Map, ReferencesResolveOrFail) {
  u8* d32 = Seg(T5S_D32);
  u32 ctSize = T5VM_SectionSize(T5VM_Rec(db(), T5S_CT));
  // The expected addresses below reach into this segment, so a wrong size stops the test before
  // they are compared.
  ASSERT_EQ(ctSize, 64u);
  u8* ct = Seg(T5S_CT);
  struct Case {
    const char* ref;
    u8* want;
    u8 type;
  };
  const std::string tooLong(256, 'A');
  // Worked addresses: A.B starts at index 2, so element 2 is index 4, at 4 * 4 = 16. M[2,1] is 2 *
  // 2 + 1 = 5 cells past 32, at 52. The value 65538 is 65536 + 2, which would pass as the valid
  // index 2 if it were cut to 16 bits.
  const Case cases[] = {
      {"Count", d32 + 4, T5C_DINT},
      {"count", d32 + 4, T5C_DINT},
      {"Count[0]", nullptr, 0},            // a single variable takes no index
      {"A.B[2]", d32 + 16, T5C_DINT},     // the dotted name is found as published
      {"A.B[3]", nullptr, 0},             // beyond its dimension
      {"A.B[65538]", nullptr, 0},         // past 16 bits: not wrapped onto element 2
      {"pt.arr[65538]", nullptr, 0},
      {"M[65538,1]", nullptr, 0},
      {"A.B[1] ", nullptr, 0},            // a blank after the bracket
      {"A.B", nullptr, 0},                // an array needs its index
      {"Pt.X", ct, T5C_DINT},
      {"pt.arr[2]", ct + 4 + 8, T5C_DINT},
      {"Pt.Arr[3]", nullptr, 0},
      {"Pt.Y", nullptr, 0},
      {"Pt.Arr", nullptr, 0},             // a whole array is no single value
      {"M[2,1]", ct + 32 + 4 * (2 * 2 + 1), T5C_DINT},
      {"M[1,2]", nullptr, 0},             // the second index checks the first stored count
      {"M[0]", nullptr, 0},
      {tooLong.c_str(), nullptr, 0},
  };
  for (const Case& c : cases) {
    u8 type = 0;
    EXPECT_EQ(T5VmSyb_ParseSingle(db(), c.ref, &type), c.want) << c.ref;
    // The type is compared for references that resolve; for the others a null result is all that
    // is required.
    if (c.want) {
      EXPECT_EQ(type, c.type) << c.ref;
    }
  }
  u8 type = 0;
  u8* s2 = T5VmSyb_ParseSingle(db(), "SS[1]", &type);
  EXPECT_EQ(type, T5C_STRING);
  EXPECT_EQ(s2, T5VMStr_Get(db(), 2)) << "element 1 is the next string's buffer";
  const char* typeName = nullptr;
  // Parse accepts the whole array that ParseSingle refuses, and reports it as complex with the
  // name from its type descriptor.
  EXPECT_EQ(T5VmSyb_Parse(db(), "Pt.Arr", &type, &typeName), ct + 4);
  EXPECT_EQ(type, T5C_COMPLEX);
  EXPECT_STREQ(typeName, "DINT[3]");
}

TEST_F(Map, MembersAreEnumeratedUntilTheBufferIsFull) {
  std::vector<std::string> seen;
  // The lambda captures nothing, so it can serve as a plain callback; the vector travels through
  // the user pointer. Storing std::string copies keeps the names independent of the buffer.
  auto collect = [](const char* name, u16, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(name); };
  char buf[64];
  EXPECT_EQ(T5VmSyb_EnumCTMembers(db(), Item("Pt"), buf, sizeof buf, collect, &seen), 1u);
  EXPECT_EQ(seen, (std::vector<std::string>{".X", ".Arr[0]", ".Arr[1]", ".Arr[2]"}));
  seen.clear();
  // Six bytes hold ".X" and its NUL, but ".Arr[0]" needs eight. The 0 returned tells that the
  // enumeration was incomplete.
  char small[6];
  EXPECT_EQ(T5VmSyb_EnumCTMembers(db(), Item("Pt"), small, sizeof small, collect, &seen), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{".X"})) << "the structure goes on after a member that does not fit";
  EXPECT_EQ(T5VmSyb_EnumCTMembers(db(), Item("Count"), buf, sizeof buf, collect, &seen), 0u);
}

TEST_F(Map, DescriptionsAndArrays) {
  u8 out[12 + 256];
  EXPECT_EQ(T5Map_GetDesc(db(), 0, out), 17u);
  // Multi-byte fields come out high byte first. Flags 0x1 | 0x2, the second for tag 500, give the
  // 0, 3 before the length 5. Ten header bytes, the length, five letters and a NUL make 17.
  const u8 want[] = {0, 2, 0, 1, 0, 0, 0, 0, 0, 3, 5, 'C', 'o', 'u', 'n', 't', 0};
  EXPECT_EQ(std::vector<u8>(out, out + 17), std::vector<u8>(want, want + 17));
  EXPECT_EQ(T5Map_GetDescLength(db(), 0), 17u);
  EXPECT_EQ(T5Map_GetDesc(db(), 9, out), 12u);
  EXPECT_EQ(std::vector<u8>(out, out + 12), std::vector<u8>(12, 0)) << "an item number at the count";
  u16 count = 0, type = 0;
  // The array's address is that of its first element, D1 at index 2, hence + 8.
  EXPECT_EQ(T5Map_IsArrayOfSingleVar(db(), Item("A.B"), &count, &type), Seg(T5S_D32) + 8);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(type, T5C_DINT);
  EXPECT_EQ(T5Map_IsArrayOfSingleVar(db(), Item("Count"), &count, &type), nullptr);
  EXPECT_EQ(T5VMMap_CanHotRestart(db(), d.code), 0u);
  EXPECT_EQ(T5VMMap_HotRestart(db(), d.code), 0u);
  // The map is searched by whole published names. "A.B" is such a name, while "Pt.X" is a path
  // that the reference parser works out from the type section.
  EXPECT_EQ(Item("Pt.X"), nullptr);
  EXPECT_NE(Item("A.B"), nullptr) << "rebuilt on line";
}

// The builder's own map (every variable with its symbol) answers too.
TEST(MapOfBuilderImage, EveryVariableIsPublished) {
  // Uses the assembled image without MapImage's changes, so D3, S1 and S2 have entries of their
  // own here instead of being reached as elements of A.B and SS.
  BuiltDB d{Assemble(kApp)};
  ASSERT_EQ(d.result, 0u);
  for (const char* name : {"Count", "D3", "Flag", "Half", "Ratio", "Big", "S1", "S2"})
    EXPECT_NE(T5Map_GetBySymbol(d.p(), name), nullptr) << name;
  u8 type = 0;
  EXPECT_EQ(T5VmSyb_ParseSingle(d.p(), "S2", &type), T5VMStr_Get(d.p(), 2));
  EXPECT_EQ(T5Map_GetLongValue(d.p(), T5Map_GetBySymbol(d.p(), "D2")), 20);
}

}  // namespace
