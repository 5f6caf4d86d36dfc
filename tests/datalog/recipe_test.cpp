// Recipe files through the card manager: the ladder RECIPE instruction and the
// step machines, against files python writes and reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "card_pump.h"
#include "core/nvram.h"
#include "datalog/recipe.h"
#include "core/nvram.h"
#include "ladder/logic.h"
#include "tools/ladasm/ladasm.h"
#include "support/recipe_table.h"

namespace {

const char kTable[] =
    "recipe name=Cakes file=A:\\RECIPES\\CAKE.CSV select=%R300\n"
    "column kind=numeric reg=%R310 format=1 width=6\n"
    "column kind=numeric reg=%R311 format=2 width=6\n"
    "column kind=text reg=%R320 width=20\n"
    "recipe name=ByNumber file=A:\\RECIPES\\CAKE.CSV select=%R301 by-number\n"
    "column kind=numeric reg=%R312 format=1 width=6\n";

class Recipes : public CardPump {
 protected:
  void SetUp() override {
    CardPump::SetUp();
    Recipe_Reset();
    std::string err;
    ASSERT_TRUE(InstallRecipeTable(kTable, &err)) << err;
    ASSERT_TRUE(RecipeTable_Check({recipe_tbl + 8, RECIPE_BL_SIZE - 8}));
  }
  void Python(const std::string& code) {
    const std::string cmd = "cd '" + Card("RECIPES") + "' && /usr/bin/python3 -c '" + code + "'";
    std::filesystem::create_directories(Card("RECIPES"));
    ASSERT_EQ(std::system(cmd.c_str()), 0) << code;
  }
  // Runs one request of a user to its end through the card manager.
  i16 Run(RecipeRequest r) {
    req_ = r;
    i16 st = RecipeGraphicsBlock(&req_, 0);
    for (int k = 0; k < 50 && st == -2; ++k) {
      Pump();
      st = RecipeGraphicsBlock(&req_, 1);
    }
    return st;
  }
  static RecipeRequest Named(u16 command, const char* name, u16 recipe = 0) {
    RecipeRequest r{};
    r.command = command;
    r.recipe = recipe;
    std::snprintf(r.selector.name, sizeof r.selector.name, "%s", name);
    return r;
  }
  // The ladder program of a test, and one scan of it (the first one latched).
  void Ladder(const std::string& text) {
    const LadAsmResult prog = LadAsm_Assemble(text);
    ASSERT_TRUE(prog.ok) << prog.error;
    block_ = LadAsm_Block(prog.words, prog.compact);
    NV_EditorFeatures = prog.compact ? 0x8000 : 0;
    S_Put(1, true);
  }
  void Scan() { LogicUpdate(reinterpret_cast<const u16*>(block_.data() + 8)); }
  RecipeRequest req_{};
  std::vector<u8> block_;
};

TEST_F(Recipes, LadderLoadsAPythonWrittenRowAndPythonReadsTheSave) {
  Python("import csv\nw=csv.writer(open(\"CAKE.CSV\",\"w\",newline=\"\"),lineterminator=\"\\n\")\n"
         "w.writerow([\"Recipe\",\"Sugar\",\"Flour\",\"Note\"])\nw.writerow([\"BREAD\",\"5\",\"-7\",\"plain\"])\n"
         "w.writerow([\"CAKE\",\"120\",\"-450\",\"sweet\"])");
  Ladder(".compact\nC %I4; RECIPE 0, 0, 0, %R300, %R330; OUT %Q4\nEND\n");
  SetText(Reg(300), "CAKE");
  Scan();  // rung off: the status goes idle
  EXPECT_EQ(static_cast<i16>(Word(Reg(330))), -4);
  plc_reg[(ADDR_I - 1024) / 8] = 0x08;  // %I4
  for (int k = 0; k < 20 && static_cast<i16>(Word(Reg(330))) != 1; ++k) {
    Scan();
    Pump();
  }
  EXPECT_EQ(static_cast<i16>(Word(Reg(330))), 1);
  EXPECT_EQ(Word(Reg(310)), 120);
  EXPECT_EQ(static_cast<i16>(Word(Reg(311))), -450);
  EXPECT_EQ(Text(Reg(320)), "sweet");
  plc_reg[(ADDR_I - 1024) / 8] = 0;
  Scan();
  EXPECT_EQ(static_cast<i16>(Word(Reg(330))), -4);

  SetWord(Reg(310), 130);
  SetText(Reg(320), "rich, dark");
  EXPECT_EQ(Run(Named(5, "CAKE")), 1);
  Python("import csv\nr=list(csv.reader(open(\"CAKE.CSV\")))\n"
         "assert r[2]==[\"CAKE\",\"130\",\"-450\",\"rich  dark\"], r\nassert r[1][0]==\"BREAD\", r");
  EXPECT_FALSE(Exists("RECIPES/CAKE.t1p"));
}

TEST_F(Recipes, StatusesOfTheEdgeCases) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note\nCAKE,1,2,x\n");
  const std::string before = Get("RECIPES/CAKE.CSV");
  EXPECT_EQ(Run(Named(5, "PIE")), 8);  // missing row: file unchanged
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), before);
  EXPECT_EQ(Run(Named(1, "PIE")), 8);
  EXPECT_EQ(Run(Named(0, "CAKE")), 86);
  EXPECT_EQ(Run(Named(8, "CAKE")), 86);
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note\n" + std::string(33, 'N') + ",1,2,x\nCAKE,1,2,x\n");
  EXPECT_EQ(Run(Named(1, "CAKE")), 10);  // a 33-character name
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note\nCAKE,abc,2,x\n");
  EXPECT_EQ(Run(Named(1, "CAKE")), 11);
  std::filesystem::remove(Card("RECIPES/CAKE.CSV"));
  EXPECT_EQ(Run(Named(1, "CAKE")), CF_NOT_FOUND);
}

// A recipe file named as the card's FAT volume cannot name it (a copy from another
// system holds one): a save answers 86, writes nothing under that name or another, and
// the file stays as it was.
TEST_F(Recipes, ASaveToANameTheCardsVolumeDoesNotTakeWritesNothing) {
  for (const char* file : {"CAKE.C*V", "CA<E.CSV"}) {
    SCOPED_TRACE(file);
    std::string err;
    ASSERT_TRUE(InstallRecipeTable(std::string("recipe name=Cakes file=A:\\RECIPES\\") + file +
                                       " select=%R300\ncolumn kind=numeric reg=%R310 format=1 width=6\n",
                                   &err))
        << err;
    std::filesystem::remove_all(Card("RECIPES"));
    Put(std::string("RECIPES/") + file, "Recipe,Sugar\nCAKE,1\n");
    SetWord(Reg(310), 7);
    EXPECT_EQ(Run(Named(5, "CAKE")), CF_INVALID);
    EXPECT_EQ(Get(std::string("RECIPES/") + file), "Recipe,Sugar\nCAKE,1\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Card("RECIPES")), {}), 1);
  }
}

// Temporary files that interrupted saves left behind (any of the nine names, also
// across a restart) are removed by the next save, which then succeeds.
TEST_F(Recipes, LeftoverTemporaryFilesAreRemovedBySaving) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note\nCAKE,1,2,x\n");
  for (int k = 1; k <= 9; ++k) Put("RECIPES/CAKE.t" + std::to_string(k) + "p", "stale");
  Put("RECIPES/CAKE.t0p", "not ours");
  SetWord(Reg(310), 7);
  EXPECT_EQ(Run(Named(5, "CAKE")), 1);
  EXPECT_NE(Get("RECIPES/CAKE.CSV").find("CAKE,7,"), std::string::npos) << Get("RECIPES/CAKE.CSV");
  for (int k = 1; k <= 9; ++k) EXPECT_FALSE(Exists("RECIPES/CAKE.t" + std::to_string(k) + "p")) << k;
  EXPECT_EQ(Get("RECIPES/CAKE.t0p"), "not ours");
  // Saves cut short, each followed by a restart, never pile up into a refusal.
  RsSelector sel{};
  std::snprintf(sel.name, sizeof sel.name, "CAKE");
  for (int cut = 0; cut < 12; ++cut) {
    for (int k = 0; k < 3; ++k) RsWriteFileCmd(0, "A:\\RECIPES\\CAKE.CSV", 5, &sel, nullptr);
    Recipe_Reset();
  }
  SetWord(Reg(310), 8);
  EXPECT_EQ(Run(Named(5, "CAKE")), 1);
  EXPECT_NE(Get("RECIPES/CAKE.CSV").find("CAKE,8,"), std::string::npos) << Get("RECIPES/CAKE.CSV");
  for (int k = 1; k <= 9; ++k) EXPECT_FALSE(Exists("RECIPES/CAKE.t" + std::to_string(k) + "p")) << k;
}

// A card without room for the save, already over its size or just above its
// files: the file stays byte for byte, the save says "no room" and the console
// says so once; with room again the save goes through.
TEST_F(Recipes, FullCardLeavesTheFileUnchanged) {
  std::string rows = "Recipe,Sugar,Flour,Note\n";
  for (int k = 0; k < 200; ++k) rows += "ROW" + std::to_string(k) + ",1,2,some text here\n";
  rows += "CAKE,1,2,x\n";
  struct Case {
    const char* what;
    bool overFiles;  // the capacity is below what the card holds
    unsigned long long bytes;
  } cases[] = {{"a card over its size", true, 4096}, {"a card just above its files", false, 16}};
  auto fullLines = [&] {
    const std::string log = root.read("/sim/console.log");
    size_t n = 0;
    for (size_t at = log.find("SD card full"); at != std::string::npos; at = log.find("SD card full", at + 1)) ++n;
    return n;
  };
  size_t lines = 0;
  for (const Case& c : cases) {
    Put("RECIPES/CAKE.CSV", rows);
    SimVolume_SetCapacity(0, c.overFiles ? c.bytes : CardBytes() + c.bytes);
    SetWord(Reg(310), 130);
    EXPECT_EQ(Run(Named(5, "CAKE")), CF_WRITE_FAILED) << c.what;
    EXPECT_EQ(Run(Named(5, "CAKE")), CF_WRITE_FAILED) << c.what << ", again";
    EXPECT_EQ(Get("RECIPES/CAKE.CSV"), rows) << c.what;
    EXPECT_FALSE(Exists("RECIPES/CAKE.t1p")) << c.what;
    EXPECT_EQ(fullLines(), ++lines) << c.what << ": one line for the condition\n" << root.read("/sim/console.log");
    SimVolume_SetCapacity(0, 0);
    EXPECT_EQ(Run(Named(5, "CAKE")), 1) << c.what << ", with room again";
    EXPECT_NE(Get("RECIPES/CAKE.CSV").find("\nCAKE,130,"), std::string::npos) << c.what;
  }
}

// A save keeps the line ending the file uses, on the row it writes too, and a load
// reads either.
TEST_F(Recipes, ASaveKeepsTheFilesLineEnding) {
  for (const std::string eol : {"\n", "\r\n"}) {
    const std::string head = "Recipe,Sugar,Flour,Note" + eol + "BREAD,5,-7,plain" + eol;
    Put("RECIPES/CAKE.CSV", head + "CAKE,120,-450,sweet" + eol + "PIE,1,2,x" + eol);
    SetWord(Reg(310), 130);
    SetWord(Reg(311), static_cast<u16>(-450));
    SetText(Reg(320), "rich");
    EXPECT_EQ(Run(Named(5, "CAKE")), 1);
    EXPECT_EQ(Get("RECIPES/CAKE.CSV"), head + "CAKE,130,-450,rich" + eol + "PIE,1,2,x" + eol) << "eol " << eol.size();
    // Loaded back, the last column's text ends where the line does.
    SetText(Reg(320), "");
    SetWord(Reg(310), 0);
    EXPECT_EQ(Run(Named(1, "CAKE")), 1);
    EXPECT_EQ(Word(Reg(310)), 130);
    EXPECT_EQ(Text(Reg(320)), "rich") << "eol " << eol.size();
  }
}

TEST_F(Recipes, RowsSpanningChunksAndByNumber) {
  std::string rows = "Recipe,Sugar,Flour,Note\n";
  for (int k = 0; k < 60; ++k) rows += "ROW" + std::to_string(k) + "," + std::to_string(k) + ",2,padding text\n";
  Put("RECIPES/CAKE.CSV", rows);
  EXPECT_EQ(Run(Named(1, "ROW47")), 1);
  EXPECT_EQ(Word(Reg(310)), 47);
  RecipeRequest r{};
  r.command = 1;
  r.recipe = 1;
  r.selector.byNumber = 1;
  r.selector.row = 33;
  EXPECT_EQ(Run(r), 1);
  EXPECT_EQ(Word(Reg(312)), 33);
  // Ladder by number: 0 and 1024 are refused without touching the card.
  Ladder(".compact\nC %I4; RECIPE 1, 1, 1, %R301, %R331\nEND\n");
  plc_reg[(ADDR_I - 1024) / 8] = 0x08;
  for (u16 n : {0, 1024}) {
    SetWord(Reg(331), static_cast<u16>(-4));
    SetWord(Reg(301), n);
    Scan();
    EXPECT_EQ(static_cast<i16>(Word(Reg(331))), 12) << n;
  }
}

TEST_F(Recipes, SecondUserSeesOccupiedUntilTheFirstIsDone) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note\nCAKE,1,2,x\n");
  Ladder(".compact\nC %I4; RECIPE 0, 0, 0, %R300, %R330\nC %I4; RECIPE 0, 0, 0, %R300, %R331\nEND\n");
  SetText(Reg(300), "CAKE");
  SetWord(Reg(330), static_cast<u16>(-4));
  SetWord(Reg(331), static_cast<u16>(-4));
  plc_reg[(ADDR_I - 1024) / 8] = 0x08;
  Scan();
  EXPECT_EQ(static_cast<i16>(Word(Reg(330))), -2);
  EXPECT_EQ(static_cast<i16>(Word(Reg(331))), -3);
  for (int k = 0; k < 20 && static_cast<i16>(Word(Reg(331))) != 1; ++k) {
    Pump();
    Scan();
  }
  EXPECT_EQ(static_cast<i16>(Word(Reg(330))), 1);
  EXPECT_EQ(static_cast<i16>(Word(Reg(331))), 1);
}

TEST_F(Recipes, TableFunctionsAndColumns) {
  char name[33];
  const char* path = nullptr;
  EXPECT_EQ(GetRecipeNamePath(0, name, &path, 1), 1);
  EXPECT_STREQ(name, "Cakes");
  EXPECT_STREQ(path, "A:\\RECIPES\\CAKE.CSV");
  EXPECT_EQ(GetRecipeNamePath(0, name, nullptr, 0), 1);
  EXPECT_STREQ(name, "None");
  SetWord(Reg(301), 7);
  EXPECT_EQ(GetRecipeNamePath(1, name, nullptr, 0), 1);
  EXPECT_STREQ(name, "7");
  EXPECT_EQ(GetRecipeNamePath(2, name, nullptr, 1), 0);
  EXPECT_EQ(RecipeUpdateIngCount(0), 3);
  EXPECT_EQ(RecipeUpdateIngCount(2), 0);
  char text[513] = "12x3";
  RsColumn c{0, 1, text, 1};
  EXPECT_EQ(RsLoadIngValue(c), 1);
  EXPECT_EQ(Word(Reg(310)), 123);
  std::snprintf(text, sizeof text, "%s", std::string(40, 'a').c_str());
  c.column = 3;
  EXPECT_EQ(RsLoadIngValue(c), 1);
  EXPECT_EQ(Text(Reg(320)).size(), 33u);
  FCB f{};
  u8 shown[64] = {};
  c.column = 1;
  ASSERT_EQ(RsLoadFCB(&f, c, shown, sizeof shown), 1);
  EXPECT_EQ(f.kind, FK_UDEC);
  EXPECT_EQ(f.curValue, 123u);
  EXPECT_EQ(RsCallFLDUpdate(&f, f.curValue, c, 0), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(shown), "123");
  f.width = 255;
  c.column = 3;
  std::snprintf(reinterpret_cast<char*>(shown), sizeof shown, "x");
  ASSERT_EQ(RsLoadFCB(&f, c, shown, sizeof shown), 1);
  EXPECT_EQ(f.kind, FK_TEXT);
  EXPECT_EQ(f.width, 21);
  u64 v = 0;
  RsCallFLDUpdate(&f, 0, c, 1);
  // A comma would split the field in the file: refused without shift.
  EXPECT_EQ(RsCallFLDEdit(&f, &v, c, ','), 4);
  EXPECT_EQ(RsCallFLDEdit(&f, &v, c, 'y'), 3);
  EXPECT_EQ(RsCallFLDEdit(&f, &v, c, 13), 1);
}

}  // namespace

namespace {

// A power cut at every step of a save: the recipe file is always the old one or
// the new one, and the next save after a cut completes.
TEST_F(Recipes, CutAtAnyStepOfASaveLeavesTheOldOrTheNewFile) {
  std::string old = "Recipe,Sugar,Flour,Note\n";
  for (int k = 0; k < 40; ++k) old += "ROW" + std::to_string(k) + ",1,2,text of the row\n";
  old += "CAKE,1,2,x\n";
  SetWord(Reg(310), 99);
  SetText(Reg(320), "new note");
  RsSelector sel{};
  std::snprintf(sel.name, sizeof sel.name, "CAKE");
  const char* path = "A:\\RECIPES\\CAKE.CSV";
  auto clean = [&] {
    Recipe_Reset();
    for (int k = 1; k <= 9; ++k) std::filesystem::remove(Card("RECIPES/CAKE.t" + std::to_string(k) + "p"));
    Put("RECIPES/CAKE.CSV", old);
  };
  clean();
  i16 st;
  int steps = 0;
  while ((st = RsWriteFileCmd(0, path, 5, &sel, nullptr)) == -2) ++steps;
  ASSERT_EQ(st, 0);
  const std::string saved = Get("RECIPES/CAKE.CSV");
  ASSERT_NE(saved, old);
  ASSERT_NE(saved.find("CAKE,99,0,new note\n"), std::string::npos) << saved;
  ASSERT_GT(steps, 3);
  for (int cut = 1; cut <= steps; ++cut) {
    clean();
    for (int k = 0; k < cut; ++k) RsWriteFileCmd(0, path, 5, &sel, nullptr);
    Recipe_Reset();  // the power goes: open files are dropped, the machine starts over
    const std::string now = Get("RECIPES/CAKE.CSV");
    EXPECT_TRUE(now == old || now == saved) << "cut after step " << cut;
    while ((st = RsWriteFileCmd(0, path, 5, &sel, nullptr)) == -2) {
    }
    EXPECT_EQ(st, 0) << "cut after step " << cut;
    EXPECT_EQ(Get("RECIPES/CAKE.CSV"), saved) << "cut after step " << cut;
  }
}

}  // namespace

namespace {

TEST_F(Recipes, WindowFindAndMediaStatus) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note\nBREAD,5,-7,plain\nCAKE,120,-450,sweet\n");
  char text[128] = {};
  RecipeRequest r = Named(2, "CAKE");
  r.window = RsWindow{1, 2, 0, text, sizeof text};
  EXPECT_EQ(Run(r), 1);
  EXPECT_EQ(req_.window.read, 2);
  EXPECT_STREQ(text, "120");
  EXPECT_STREQ(text + 4, "-450");
  // Find: the selector register names the row; a numeric selector gets row + 1.
  SetText(Reg(300), "CAKE");
  EXPECT_EQ(Run(Named(3, "")), 1);
  EXPECT_EQ(Text(Reg(300)), "CAKE");
  SetWord(Reg(301), 1);
  RecipeRequest byNo{};
  byNo.command = 4;
  byNo.recipe = 1;
  EXPECT_EQ(Run(byNo), 1);
  EXPECT_EQ(Word(Reg(301)), 1);
  // While a request waits and the card is gone, its media status ends the wait.
  SR_Put(175, 2);
  RecipeRequest load = Named(1, "CAKE");
  EXPECT_EQ(RecipeGraphicsBlock(&load, 0), -2);
  EXPECT_EQ(RecipeGraphicsBlock(&load, 1), 2);
  SR_Put(175, 0);
  Pump();
}

}  // namespace

namespace {

TEST_F(Recipes, IecBlocksSeeTheirOwnStatusAndStoreARowText) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note\nCAKE,1,2,x\n");
  i16 a = -4, b = -4;
  const T5RecipeParams pa{0, 0, 0, 0, "CA\x01KE", &a, &a};
  const T5RecipeParams pb{0, 1, 1, 1024, nullptr, &b, &b};
  EXPECT_EQ(T5RecipeLadderBlock(pa, true), 0);
  EXPECT_EQ(a, -2);
  EXPECT_EQ(T5RecipeLadderBlock(pb, true), 0);
  EXPECT_EQ(b, -3);  // the first block's request holds the client
  for (int k = 0; k < 20 && a != 1; ++k) {
    Pump();
    T5RecipeLadderBlock(pa, true);
  }
  EXPECT_EQ(T5RecipeLadderBlock(pa, true), 1);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(Word(Reg(310)), 1);
  T5RecipeLadderBlock(pb, true);
  EXPECT_EQ(b, 12);  // row 1024: refused without a request
  EXPECT_EQ(T5RecipeLadderBlock(pa, false), 0);
  EXPECT_EQ(a, -4);
  // Store a row text (command 6): the row is replaced whole.
  RecipeRequest r = Named(6, "CAKE");
  r.row = "CAKE,7,8,y";
  EXPECT_EQ(Run(r), 1);
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), "Recipe,Sugar,Flour,Note\nCAKE,7,8,y\n");
}

}  // namespace

namespace {

// Every split of a file into 512-byte chunks reads and rewrites the same: the row
// sought starts at each offset around the first chunk's edge.
TEST_F(Recipes, RowsAcrossTheChunkEdge) {
  for (int pad = 490; pad <= 515; ++pad) {
    std::string file = "Recipe,Sugar,Flour,Note\n";
    file += "PAD," + std::string(static_cast<size_t>(pad) - file.size() - 5, 'x') + "\n";
    ASSERT_EQ(file.size(), static_cast<size_t>(pad));
    file += "CAKE,42,-3,a note\nLAST,1,1,z\n";
    RsSelector sel{};
    std::snprintf(sel.name, sizeof sel.name, "CAKE");
    const std::span<const u8> bytes(reinterpret_cast<const u8*>(file.data()), file.size());
    SetWord(Reg(310), 0);
    EXPECT_EQ(RsParseFile(0, 1, sel, bytes, nullptr), 0) << pad;
    EXPECT_EQ(Word(Reg(310)), 42) << pad;
    EXPECT_EQ(Text(Reg(320)), "a note") << pad;
    SetWord(Reg(310), 43);
    SetText(Reg(320), std::string(300, 'n'));
    std::string out;
    EXPECT_EQ(RsRewriteFile(0, 5, sel, nullptr, bytes, &out), 0) << pad;
    std::string want = file;
    want.replace(want.find("CAKE,42,-3,a note"), 17, "CAKE,43,-3," + std::string(300, 'n'));
    EXPECT_EQ(out, want) << pad;
  }
}

}  // namespace

namespace {

// The recipe popup's requests: the row count and the current row, a page of row
// names, a row's fields with the header's names, a load that makes its row the
// current one.
TEST_F(Recipes, PopupRequestsCountNameAndApply) {
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar,Flour,Note\nBREAD,5,-7,plain\nCAKE,120,-450,sweet\nPIE,1,2\n");
  char text[256] = {};
  SetText(Reg(300), "CAKE");
  RecipeRequest count{};
  count.command = 4;
  count.window = RsWindow{0, 0, 0, nullptr, 0};
  EXPECT_EQ(Run(count), 1);
  EXPECT_EQ(req_.window.rows, 3);
  EXPECT_EQ(req_.selector.row, 1);
  // A selector that names no row is no error: there is no current row.
  SetText(Reg(300), "NONE");
  EXPECT_EQ(Run(count), 1);
  EXPECT_EQ(req_.window.rows, 3);
  EXPECT_EQ(req_.selector.row, 0xFFFF);
  EXPECT_EQ(Text(Reg(300)), "NONE");

  RecipeRequest names{};
  names.command = 3;
  names.window = RsWindow{1, 5, 0, text, sizeof text};
  EXPECT_EQ(Run(names), 1);
  EXPECT_EQ(req_.window.read, 2);
  EXPECT_EQ(req_.window.rows, 3);
  EXPECT_STREQ(text, "CAKE");
  EXPECT_STREQ(text + 5, "PIE");

  RecipeRequest fields{};
  fields.command = 2;
  fields.selector.byNumber = 1;
  fields.selector.row = 1;
  fields.window = RsWindow{1, 4, 0, text, sizeof text, 1};
  EXPECT_EQ(Run(fields), 1);
  // Four names (the header has three of them), then the row's three fields.
  const char* want[] = {"Sugar", "Flour", "Note", "", "120", "-450", "sweet"};
  ASSERT_EQ(req_.window.read, 7);
  const char* p = text;
  for (const char* w : want) {
    EXPECT_STREQ(p, w);
    p += std::strlen(p) + 1;
  }

  RecipeRequest load{};
  load.command = 1;
  load.selector.byNumber = 1;
  load.selector.row = 2;
  load.selector.apply = 1;
  EXPECT_EQ(Run(load), 1);
  EXPECT_EQ(Word(Reg(310)), 1);
  EXPECT_EQ(Text(Reg(300)), "PIE");
  load.recipe = 1;  // selected by number: the register gets the row number
  load.selector.row = 0;
  EXPECT_EQ(Run(load), 1);
  EXPECT_EQ(Word(Reg(301)), 1);
  EXPECT_EQ(Word(Reg(312)), 5);
}

// Storing a text over some columns of a row (the popup's single value and rename)
// keeps the other columns, pads a short row and never splits a column.
TEST_F(Recipes, StoredTextReplacesItsColumns) {
  struct Case {
    u16 first, count;
    const char* text;
    const char* row;
    const char* want;
  } cases[] = {
      {2, 1, "99", "CAKE,120,-450,sweet", "CAKE,120,99,sweet"},
      {0, 1, "TORTE", "CAKE,120,-450,sweet", "TORTE,120,-450,sweet"},
      {3, 1, "a, b", "CAKE,120,-450,sweet", "CAKE,120,-450,a  b"},
      {1, 2, "7,8", "CAKE,120,-450,sweet", "CAKE,7,8,sweet"},
      {3, 1, "x", "CAKE", "CAKE,,,x"},
      {2, 1, "x", "CAKE,1", "CAKE,1,x"},
      {1, 1, "line\nbreak", "CAKE,1,2,3", "CAKE,line break,2,3"},
      {0, 0, "CAKE,7,8,y", "CAKE,1,2,3", "CAKE,7,8,y"},
  };
  RsSelector sel{};
  std::snprintf(sel.name, sizeof sel.name, "CAKE");
  // Each in a file of "\n" lines and one of "\r\n" lines: the rows it writes end
  // as the file's own do.
  auto ending = [](std::string s, const std::string& eol) {
    for (size_t at = s.find('\n'); at != std::string::npos; at = s.find('\n', at + eol.size())) s.replace(at, 1, eol);
    return s;
  };
  for (const Case& c : cases) {
    for (const std::string eol : {"\n", "\r\n"}) {
      for (const char* end : {"\n", ""}) {
        const std::string file =
            ending(std::string("Recipe,Sugar,Flour,Note\nBREAD,5\n") + c.row + end + (*end ? "LAST,1\n" : ""), eol);
        const std::string want =
            ending(std::string("Recipe,Sugar,Flour,Note\nBREAD,5\n") + c.want + (*end ? "\nLAST,1\n" : ""), eol);
        const RsWindow cols{c.first, c.count, 0, nullptr, 0};
        std::string out;
        const std::span<const u8> bytes(reinterpret_cast<const u8*>(file.data()), file.size());
        EXPECT_EQ(RsRewriteFile(0, 6, sel, c.text, bytes, &out, &cols), 0) << c.want;
        // A whole-row store ends its row with a newline of its own.
        if (c.count == 0 && !*end) EXPECT_EQ(out, want + eol) << "eol " << eol.size();
        else EXPECT_EQ(out, want) << "last line" << (*end ? " with" : " without") << " its newline, eol " << eol.size();
      }
    }
  }
  // A new name longer than the name column: refused before the card is touched.
  Put("RECIPES/CAKE.CSV", "Recipe,Sugar\nCAKE,1\n");
  RecipeRequest rename = Named(7, "CAKE");
  const std::string longName(33, 'N');
  rename.row = longName.c_str();
  rename.window = RsWindow{0, 1, 0, nullptr, 0};
  EXPECT_EQ(Run(rename), 10);
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), "Recipe,Sugar\nCAKE,1\n");
  rename.row = "TORTE";
  EXPECT_EQ(Run(rename), 1);
  EXPECT_EQ(Get("RECIPES/CAKE.CSV"), "Recipe,Sugar\nTORTE,1\n");
}

// A column's text converted without touching its register, the column's flags,
// and a value formatted for the file from the editor's value.
TEST_F(Recipes, ConvertedValuesStayOutOfTheRegisters) {
  SetWord(Reg(311), 77);
  char text[513] = "-45x0";
  u64 v = 0;
  u8 flags = 0xFF;
  RsColumn c{0, 2, text, 0, &v, &flags};
  EXPECT_EQ(RsLoadIngValue(c), 1);
  EXPECT_EQ(static_cast<i16>(v), -450);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(Word(Reg(311)), 77);
  v = static_cast<u64>(-12);
  EXPECT_EQ(RsSaveOneIngValue(c), 1);
  EXPECT_STREQ(text, "-12");
  c.column = 0;  // the name column: a text, editable
  std::snprintf(text, sizeof text, "NEW, NAME");
  EXPECT_EQ(RsLoadIngValue(c), 1);
  EXPECT_EQ(flags, 0xA1);
  EXPECT_EQ(RsSaveOneIngValue(c), 1);
  EXPECT_STREQ(text, "NEW  NAME");
  EXPECT_EQ(Text(Reg(300)), "");
}

}  // namespace
