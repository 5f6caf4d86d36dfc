// XML trees, parser and writer, their blocks and the operator menu.
#include <cstring>

#include "iec/library/t5pfb.h"
#include "iec/library/t5xml.h"
#include "iec/library/t5xs.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5vmstr.h"
#include "ieclib_fixture.h"
#include "pfb_by_name.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace xml_test {

namespace {

// Checks the XML element tree twice over: through its direct functions, then through the named
// blocks a program would call. Each test gets a fresh program instance, and elements are u32
// handles into that instance's heap, so handles mean nothing in another instance. Tests parse or
// build a tree, compare what Text writes back, and look at the error code, the element count and
// the heap. Block tests first fill numbered variables through Str and db, then call Run and read
// the results from other variables.
struct Xml : ::testing::Test {
  LibDB db{Assemble("heap 65536\n" + LibApp())};
  void SetUp() override { ASSERT_EQ(db.result, 0u); }
  u8* p() { return db.p(); }
  std::string Text(u32 root) {
    std::string s;
    EXPECT_TRUE(T5XML_WriteText(p(), root, &s));
    return s;
  }
  // The ops are variable numbers, not values, and each operand's type picks the bank: {2, 2, 3}
  // for XMLFIRSTCHILD means D2, S2 and D3. Only a block that keeps state between calls needs inst.
  void Run(const char* name, std::vector<u16> ops, u8* inst = nullptr) { Pfb(name)(0, p(), nullptr, inst, ops.data()); }
  void Str(u32 i, const char* t) { T5VMStr_AscForceC(p(), i, t); }
  std::string Str(u32 i) { return T5VMStr_GetText(p(), i); }
};

constexpr char kHeader[] = "<?xml version=\"1.0\" standalone=\"yes\"?>";

TEST_F(Xml, ParsesAttributesMixedTextAndChildren) {
  // The closing tag differs in case on purpose: names match without regard to case, here and in
  // the lookup of "X" below.
  const u32 r = T5XML_ParseText(p(), "<a x=\"1\">t<b/>u</A>");
  ASSERT_NE(r, 0u);
  EXPECT_EQ(T5XML_GetError(p()), 0u);
  std::string v;
  EXPECT_EQ(T5XML_GetTagAttrib(p(), r, "X", &v), 1u);
  EXPECT_EQ(v, "1");
  // Text on both sides of the child is joined into one string, so the child's position within the
  // text is lost.
  EXPECT_TRUE(T5XML_GetTagContents(p(), r, &v));
  EXPECT_EQ(v, "tu");
  const u32 b = T5XML_FirstChild(p(), r, "");
  ASSERT_NE(b, 0u);
  EXPECT_TRUE(T5XML_GetTagName(p(), b, &v));
  EXPECT_EQ(v, "b");
  EXPECT_EQ(T5XML_NextChild(p(), r, b, ""), 0u);
  EXPECT_EQ(T5XML_GetParent(p(), b), r);
  // Children only: the contents are not written.
  EXPECT_EQ(Text(r), std::string(kHeader) + "<a x=\"1\"><b/></a>");
  EXPECT_EQ(T5XML_Count(p()), 2u);
  // Freeing the root takes its descendants with it: one call brings the count from 2 to 0.
  EXPECT_EQ(T5XML_Free(p(), r), 1u);
  EXPECT_EQ(T5XML_Count(p()), 0u);
}

TEST_F(Xml, SkipsDeclarationsAndCommentsAndDecodesEntities) {
  // Text after the root's closing tag is ignored rather than refused.
  const u32 r = T5XML_ParseText(p(),
                                "<?xml version=\"1.0\"?>\n<!-- note -->\n<r k=\"&lt;&quot;&amp;\">a&gt;b&apos;</r> trailing");
  ASSERT_NE(r, 0u);
  std::string v;
  T5XML_GetTagAttrib(p(), r, "k", &v);
  EXPECT_EQ(v, "<\"&");
  T5XML_GetTagContents(p(), r, &v);
  EXPECT_EQ(v, "a>b'");
  EXPECT_EQ(Text(r), std::string(kHeader) + "<r k=\"&lt;&quot;&amp;\">a&gt;b&apos;</r>");
}

TEST_F(Xml, NumericReferencesCutTheTextSinceTheLastFlush) {
  // The parse still succeeds, but the contents end before the reference: neither an "A" nor "cd"
  // follows "ab".
  const u32 r = T5XML_ParseText(p(), "<r>ab&#65;cd</r>");
  ASSERT_NE(r, 0u);
  std::string v;
  T5XML_GetTagContents(p(), r, &v);
  EXPECT_EQ(v, "ab");
}

TEST_F(Xml, SyntaxErrorsLeaveNothingAllocated) {
  const char* bad[] = {"<a x='1'/>", "<a><b></a>", "<a>", "<a x=\"1>", "", "no element", "<a &foo;=\"1\"/>",
                       "<a></b>", "<a x=\"&bogus;\"/>", "<a/ >"};
  for (const char* t : bad) {
    EXPECT_EQ(T5XML_ParseText(p(), t), 0u) << t;
    EXPECT_EQ(T5XML_GetError(p()), 7u) << t;
    EXPECT_EQ(T5XML_Count(p()), 0u) << t;
  }
  // The count covers elements only; this also catches names, values or text buffers left behind by
  // one of the ten inputs.
  EXPECT_EQ(T5Heap_NbAlloc(T5VM_GetHeap(p())), 0u);
}

TEST_F(Xml, NestingBeyond64LevelsIsRefused) {
  auto nest = [](int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += "<e>";
    for (int k = 0; k < n; ++k) s += "</e>";
    return s;
  };
  // 64 open elements is the deepest nesting accepted; one more gives the same error 7 as bad
  // syntax.
  const u32 ok = T5XML_ParseText(p(), nest(64));
  EXPECT_NE(ok, 0u);
  T5XML_Free(p(), ok);
  EXPECT_EQ(T5XML_ParseText(p(), nest(65)), 0u);
  EXPECT_EQ(T5XML_GetError(p()), 7u);
  // Far past the limit, the parser must stop early instead of using stack or heap in proportion to
  // the depth.
  EXPECT_EQ(T5XML_ParseText(p(), nest(100000)), 0u);
  EXPECT_EQ(T5XML_Count(p()), 0u);
}

TEST_F(Xml, LongNamesAndValues) {
  const std::string n511(511, 'n'), n512(512, 'n');
  // 511 characters is the longest element name accepted; 512 fails the whole parse.
  u32 r = T5XML_ParseText(p(), "<" + n511 + "/>");
  EXPECT_NE(r, 0u);
  T5XML_Free(p(), r);
  EXPECT_EQ(T5XML_ParseText(p(), "<" + n512 + "/>"), 0u);
  // Long contents are gathered across flushes.
  const std::string body(3000, 'c');
  r = T5XML_ParseText(p(), "<r>" + body + "</r>");
  std::string v;
  T5XML_GetTagContents(p(), r, &v);
  EXPECT_EQ(v, body);
}

TEST_F(Xml, BuildWriteAndFreeKeepSiblings) {
  const u32 r = T5XML_Alloc(p(), "r");
  EXPECT_EQ(Text(r), std::string(kHeader) + "<r/>");
  const u32 a = T5XML_AddChild(p(), r, "a");
  const u32 b = T5XML_AddChild(p(), r, "b");
  const u32 c = T5XML_AddChild(p(), r, "c");
  T5XML_SetTagContents(p(), c, "x<y");
  T5XML_SetTagAttrib(p(), a, "k", "1");
  T5XML_SetTagAttrib(p(), a, "K", "2");  // replaces, names without regard to case
  T5XML_SetTagAttrib(p(), a, "m", "");
  // Removing the middle child must link a to c, or the written text and the sibling search below
  // would lose c.
  EXPECT_EQ(T5XML_Free(p(), b), 1u);
  EXPECT_EQ(Text(r), std::string(kHeader) + "<r><a k=\"2\" m=\"\"/><c>x&lt;y</c></r>");
  EXPECT_EQ(T5XML_NextChild(p(), r, a, "C"), c);
  EXPECT_EQ(T5XML_FirstChild(p(), r, "c"), c);
  std::string v;
  // A missing attribute returns 0 yet leaves the error at 0, so callers can tell it from a bad
  // handle, which sets 4.
  EXPECT_EQ(T5XML_GetTagAttrib(p(), a, "none", &v), 0u);
  EXPECT_EQ(T5XML_GetError(p()), 0u);
  // Stale and foreign handles.
  for (u32 bad : {b, 0u, 12345u, 0xFFFFFFFFu}) {
    EXPECT_EQ(T5XML_AddChild(p(), bad, "z"), 0u);
    EXPECT_EQ(T5XML_GetError(p()), 4u);
    EXPECT_EQ(T5XML_SetTagContents(p(), bad, "z"), 0u);
  }
  EXPECT_EQ(T5XML_NextChild(p(), c, a, ""), 0u);  // a is not c's child
  EXPECT_EQ(T5XML_GetError(p()), 4u);
  // A text-buffer handle is not an element.
  const u32 t = T5XS_Alloc(p(), 32, nullptr);
  EXPECT_EQ(T5XML_AddChild(p(), t, "z"), 0u);
  EXPECT_EQ(T5XML_GetError(p()), 4u);
  // The header alone is 38 characters, more than the 32 passed at allocation, yet the whole
  // document must come back through the same handle.
  EXPECT_EQ(T5XML_WriteToXS(p(), r, t), 1u);
  char out[200];
  T5XS_Get(p(), t, out, sizeof out);
  EXPECT_EQ(std::string(out), Text(r));
  EXPECT_EQ(T5XML_ParseXS(p(), t) != 0, true);
}

TEST_F(Xml, ExhaustedHeapBuildsNothingHalf) {
  LibDB small(Assemble("heap 600\n" + LibApp()));
  ASSERT_EQ(small.result, 0u);
  const std::string doc = "<r><a x=\"1\">hello</a><b>world</b><c/><d/><e/><f/><g/><h/><i/></r>";
  const u32 r = T5XML_ParseText(small.p(), doc);
  EXPECT_EQ(r, 0u);
  // Error 5 marks a full heap, as opposed to 7 for syntax. The elements built before the failure
  // must be released too, hence the two zero checks.
  EXPECT_EQ(T5XML_GetError(small.p()), 5u);
  EXPECT_EQ(T5XML_Count(small.p()), 0u);
  EXPECT_EQ(T5Heap_NbAlloc(T5VM_GetHeap(small.p())), 0u);
}

TEST_F(Xml, BlocksReadValuesByType) {
  db.D(1, static_cast<i32>(T5XS_Alloc(p(), 0, "<cfg><speed unit=\"rpm\">1500</speed><name>pump</name></cfg>")));
  Run("XMLPARSEDOCTXB", {1, 2});
  ASSERT_NE(db.D(2), 0);
  Str(2, "speed");
  Run("XMLFIRSTCHILD", {2, 2, 3});
  // The leading type code says which bank receives the value: with T5C_DINT the text "1500"
  // becomes the number 1500 in D4, and B1 reports success.
  Run("XMLGETTAGCONT", {T5C_DINT, 3, 4, 1});
  EXPECT_EQ(db.D(4), 1500);
  EXPECT_EQ(db.B(1), 1);
  Str(2, "UNIT");
  Run("XMLGETTAGATTRIB", {T5C_STRING, 3, 2, 3, 1});
  EXPECT_EQ(Str(3), "rpm");
  Str(2, "none");
  // S3 still holds "rpm" from the call before, so this shows that a failed read clears its output.
  Run("XMLGETTAGATTRIB", {T5C_STRING, 3, 2, 3, 1});
  EXPECT_EQ(db.B(1), 0);
  EXPECT_EQ(Str(3), "");
  db.F(5, 2.5f);
  Str(2, "ratio");
  Run("XMLSETTAGATTRIB", {T5C_REAL, 3, 2, 5, 1});
  Run("XMLCHECKTAGNAME", {3, 4, 1});
  EXPECT_EQ(db.B(1), 0);
  Str(4, "SPEED");
  Run("XMLCHECKTAGNAME", {3, 4, 1});
  EXPECT_EQ(db.B(1), 1);
  Run("XMLMANAGER", {1, 6, 7});
  // Three live elements: cfg, speed and name.
  EXPECT_EQ(db.D(6), 3);
  std::string out;
  T5XML_WriteText(p(), static_cast<u32>(db.D(2)), &out);
  EXPECT_EQ(out, std::string(kHeader) +
                     "<cfg><speed unit=\"rpm\" ratio=\"2.5\">1500</speed><name>pump</name></cfg>");
  Run("XMLFREEDOC", {2, 1});
  // D3 still holds the handle of speed, which went away with its document.
  Run("XMLGETTAGNAME", {3, 3});  // stale
  EXPECT_EQ(Str(3), "");
  Run("XMLLASTERROR", {8});
  EXPECT_EQ(db.D(8), 4);
}

TEST_F(Xml, SymbolValuesAsText) {
  Str(1, "D9");
  Str(2, "-77");
  // S1 names the variable and S2 holds its new value as text; D10 receives 1 on success and 0 for
  // an unknown name.
  Run("XMLSETSYBVALUE", {1, 2, 0, 10});
  EXPECT_EQ(db.D(10), 1);
  EXPECT_EQ(db.D(9), -77);
  Run("XMLGETSYBVALUE", {1, 0, 3});
  EXPECT_EQ(Str(3), "-77");
  Str(1, "NOSUCH");
  Run("XMLSETSYBVALUE", {1, 2, 0, 10});
  EXPECT_EQ(db.D(10), 0);
  Run("XMLGETSYBVALUE", {1, 0, 3});
  EXPECT_EQ(Str(3), "");
}

TEST_F(Xml, OperatorMenuWalk) {
  // Root "Main" with items A (12), B (13) and a sub-menu "Sub" holding C (7).
  Str(1, "Main");
  Run("HMINEWMENU", {0, 1, 1});
  const i32 root = db.D(1);
  const char* labels[] = {"A", "B"};
  for (int k = 0; k < 2; ++k) {
    Str(2, labels[k]);
    db.D(3, 12 + k);
    Run("HMINEWMENUITEM", {1, 2, 3, 4});
  }
  // The parent handle goes in D5, so the new sub-menu hangs under root and its own handle lands in
  // D6.
  db.D(5, root);
  Str(2, "Sub");
  Run("HMINEWMENU", {5, 2, 6});
  Str(2, "C");
  db.D(3, 7);
  Run("HMINEWMENUITEM", {6, 2, 3, 4});
  // Command 3 returns the size of the instance data the caller must provide; it starts zeroed and
  // must persist across the calls below.
  std::vector<u8> inst(Pfb("HMIMENU")(3, p(), nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(inst.size(), 660u);
  // up B1, down B2, enter B3, back B4, root D5; id D7, index D8, title S3, items S4.
  const std::vector<u16> ops{1, 2, 3, 4, 5, 7, 8, 3, 4};
  // A key acts when it goes from 0 to 1, so each press needs a second call with the key released
  // before the next can count.
  auto press = [&](u32 b) {
    db.B(b, 1);
    Run("HMIMENU", ops, inst.data());
    db.B(b, 0);
    Run("HMIMENU", ops, inst.data());
  };
  Run("HMIMENU", ops, inst.data());
  EXPECT_EQ(Str(3), "Main");
  EXPECT_EQ(Str(4), "A|B|Sub");
  EXPECT_EQ(db.D(8), 1);
  // Three steps down go 1, 2, 3 and wrap to 1; one step up from 1 then wraps to 3.
  for (int k = 0; k < 3; ++k) press(2);
  EXPECT_EQ(db.D(8), 1);
  press(1);
  EXPECT_EQ(db.D(8), 3);
  press(2);  // back to A
  // Enter is driven by hand because press would also make the release call, which resets the id to
  // 0 before it could be read.
  db.B(3, 1);
  Run("HMIMENU", ops, inst.data());
  EXPECT_EQ(db.D(7), 12);  // for that one call
  db.B(3, 0);
  Run("HMIMENU", ops, inst.data());
  EXPECT_EQ(db.D(7), 0);
  press(1);  // to Sub
  press(3);  // enter the sub-menu
  EXPECT_EQ(Str(3), "Sub");
  EXPECT_EQ(Str(4), "C");
  press(4);  // back
  EXPECT_EQ(Str(3), "Main");
  // Going back selects the first item again, not the "Sub" entry at index 3.
  EXPECT_EQ(db.D(8), 1);
}

}  // namespace

}  // namespace xml_test
