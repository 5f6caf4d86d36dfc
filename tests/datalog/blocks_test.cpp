// blockgen's data-log and recipe text: back and forth to the same item, errors
// named by line, and items the controller's decoders accept.
#include <gtest/gtest.h>

#include "datalog/logger.h"
#include "tools/blocks/datalog_block.h"

namespace {

// The round trip compares items, not text: the first item comes from the hand-written text, the
// second from the text generated out of it. The writer may therefore spell a line differently, as
// long as it reads back to the same bytes.
TEST(BlockText, DatalogAndRecipeRoundTrip) {
  struct Case {
    bool (*from)(const std::string&, blocks::Bytes*, std::string*);
    bool (*to)(const blocks::Bytes&, std::string*, std::string*);
    const char* text;
  } cases[] = {
      {blocks::DatalogFromText, blocks::DatalogToText,
       "enable %I3\nstatus %R400\nlog name=T folder=A:\\L period=5 minutes trigger=%I1 status=%R410 date=4 time=2\n"
       "var %R1 int16 A\nvar %R2 real Flow\nvar %I9 bit On\nlog name=U folder=B:\\X period=0\nvar %R20 text Note\n"},
      {blocks::RecipeFromText, blocks::RecipeToText,
       "recipe name=Cakes file=A:\\R\\CAKE.CSV select=%R300\ncolumn kind=numeric reg=%R310 format=2 unit=kg keep\n"
       "column kind=text reg=%R320 width=20 hidden\ncolumn reg=%R330 format=15 bits=64 dlow=-1.5 dhigh=1e300\nrecipe name=N file=A:\\R\\N.CSV select=%R301 by-number\n"},
  };
  for (const Case& c : cases) {
    blocks::Bytes a, b;
    std::string err, text;
    // Each step feeds the next, so a failure ends the whole test, and the recipe case does not run
    // after a failed data-log case.
    ASSERT_TRUE(c.from(c.text, &a, &err)) << err;
    ASSERT_TRUE(c.to(a, &text, &err)) << err;
    ASSERT_TRUE(c.from(text, &b, &err)) << err << "\n" << text;
    EXPECT_EQ(a, b) << text;
  }
  // A mistake made alike in both directions would survive the round trip, so the data-log item
  // also goes through LogTable_Decode. Indexes count from 0: vars[1] of logs[0] is the %R2 line,
  // "Flow".
  blocks::Bytes item;
  std::string err;
  ASSERT_TRUE(blocks::DatalogFromText(cases[0].text, &item, &err));
  LogTable t;
  ASSERT_EQ(LogTable_Decode(item, &t), 0);
  EXPECT_EQ(t.nlogs, 2u);
  EXPECT_STREQ(t.logs[0].vars[1].name, "Flow");
  EXPECT_EQ(t.logs[0].unitFlag, 1u);
}

TEST(BlockText, ErrorsNameTheirLine) {
  struct Case {
    bool datalog;
    const char* text;
    const char* error;
  } cases[] = {
      {true, "var %R1 int16\n", "line 1: var before any log"},
      {true, "log name=A\nvar %R1 float\n", "line 2: unknown type float"},
      {true, "log name=A date=12\n", "line 1: date=0..11"},
      {false, "recipe name=A select=%R1\n", "line 1: a recipe needs file="},
      {false, "recipe file=A:\\X.CSV select=%R1\ncolumn kind=list reg=%R2\n", "line 2: kind=numeric|text|time|enum"},
  };
  for (const Case& c : cases) {
    // Both are new for each case, so a message left by an earlier one cannot satisfy the
    // comparison.
    blocks::Bytes item;
    std::string err;
    EXPECT_FALSE((c.datalog ? blocks::DatalogFromText : blocks::RecipeFromText)(c.text, &item, &err)) << c.text;
    EXPECT_EQ(err, c.error);
  }
}

}  // namespace
