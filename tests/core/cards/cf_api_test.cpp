// The removable-volume file API over the simulated cards.
#include <functional>
#include <string>
#include <vector>

#include "card_fixture.h"
#include "core/cfm_image.h"

namespace {

using CfApi = CardTest;

// A name's base and its extension are matched separately, so no pattern here contains a dot. "?"
// takes one character or the end of the name: "DATA?" fits DATA1 and DATA, but DATA12 has a
// character left over. "*" takes the whole rest, and an empty pattern fits any name.
TEST(CfPattern, NamePartsMatchByWildcardAndAnyCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"DATA?", "DATA1", true},   {"DATA?", "DATA12", false}, {"DATA?", "DATA", true},
      {"*", "ANYTHING", true},    {"", "X", true},            {"D*", "DOG", true},
      {"CSV", "CSV", true},       {"CSV", "CS", false},       {"CSV", "csv", true},
      {"LOG", "LOGS", false},     {"A?C", "ABC", true},       {"A?C", "ABD", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CfPatternCmp(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(CfStatusTable, EmulationStatusesTranslate) {
  // Several emulation statuses share one card status, for example 11 and 15 both give 81, so the
  // translation cannot be turned back. One result, for 9, is negative, hence the signed type.
  const std::pair<u32, i16> cases[] = {{0, 0},   {1, 5},   {4, 66},  {5, 73},  {6, 77},  {8, 92},  {9, -1},
                                       {11, 81}, {12, 86}, {13, 66}, {15, 81}, {16, 92}, {17, 2},  {25, 86},
                                       {30, 5},  {35, 92}, {36, 86}, {137, 86}};
  for (auto [fx, cf] : cases) EXPECT_EQ(CfStatusFrom(fx, 0), cf) << fx;
  EXPECT_EQ(CfStateDecode(0), 2);
  EXPECT_EQ(CfStateDecode(1), 4);
  EXPECT_EQ(CfStateDecode(2), 1);
  // 82 passes through unchanged, while 3, which has no translation of its own, falls to 0.
  EXPECT_EQ(CfStateDecode(82), 82);
  EXPECT_EQ(CfStateDecode(3), 0);
}

TEST_F(CfApi, StatusFollowsTheCard) {
  EXPECT_EQ(CF_GetStatus(0), CF_NO_CARD);
  std::string err;
  ASSERT_TRUE(SimVolume_Insert(0, true, &err));
  // Nothing but the query itself runs after the insertion, so the mounting must happen inside
  // CF_GetStatus.
  EXPECT_EQ(CF_GetStatus(0), CF_OK) << "a newly inserted card is mounted";
  // A non-zero thread id marks a format operation as running. Together with a drive that is not
  // mounted it gives busy, where the status would otherwise speak of the card.
  RmFormatOpsThreadId = 1;
  MntDrive[1].mounted = 0;
  EXPECT_EQ(CF_GetStatus(1), CF_BUSY);
  // Must be back at 0 before the next query, or the removed card could be reported as busy.
  RmFormatOpsThreadId = 0;
  ASSERT_TRUE(SimVolume_Remove(0, &err));
  EXPECT_EQ(CF_GetStatus(0), CF_NO_CARD);
}

TEST_F(CfApi, OpenCreatesTruncatesAndAppends) {
  Insert(0);
  Insert(1);
  Put("LOG/X.CSV", "old contents", "usb");
  FX_FILE f{-1, 0, 0, 0, 0};
  u32 n = 0;
  // Append keeps the old contents and writes behind them; the create mode further down opens the
  // same file and empties it.
  ASSERT_EQ(CF_Open(&f, "B:\\LOG\\X.CSV", CF_MODE_APPEND), CF_OK);
  EXPECT_EQ(CF_Write(&f, "+", 1, &n), CF_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(CF_Close(&f), CF_OK);
  EXPECT_EQ(Get("LOG/X.CSV", "usb"), "old contents+");
  ASSERT_EQ(CF_Open(&f, "B:\\log\\x.csv", CF_MODE_CREATE), CF_OK) << "any case finds the file";
  EXPECT_EQ(CF_Close(&f), CF_OK);
  EXPECT_EQ(Get("LOG/X.CSV", "usb"), "") << "create truncates";
  ASSERT_EQ(CF_Open(&f, "A:\\new.txt", CF_MODE_CREATE), CF_OK);
  CF_Close(&f);
  EXPECT_TRUE(Exists("NEW.TXT")) << "created names are upper case";
  char buf[8];
  EXPECT_EQ(CF_Open(&f, "A:\\NOPE.TXT", CF_MODE_READ), CF_NOT_FOUND);
  // The bad paths are a drive without a name, an empty path, a name starting with a dot, and two
  // that climb out of the card by "..". The last one would end up as X beside the card folders,
  // which is what the check below looks for.
  for (const char* bad : {"A:\\", "", "A:\\.hidden", "A:\\..\\..\\etc\\passwd", "A:\\a\\..\\..\\x"})
    EXPECT_NE(CF_Open(&f, bad, CF_MODE_CREATE), CF_OK) << bad;
  EXPECT_FALSE(std::filesystem::exists(root.path("/sim/cards/X"))) << "nothing outside the card";
  ASSERT_EQ(CF_Open(&f, "A:\\NEW.TXT", CF_MODE_READ), CF_OK);
  // The file was created and closed without a write, so the very first read meets the end and
  // reports it as a status of its own, not as a success with 0 bytes.
  EXPECT_EQ(CF_Read(&f, buf, sizeof buf, &n), CF_EOF);
  CF_Close(&f);
}

TEST_F(CfApi, DeleteRenameAndFolders) {
  Insert(0);
  Insert(1);
  Put("DATA1.CSV", "1");
  Put("data2.csv", "2");
  Put("DATA12.CSV", "12");
  Put("KEEP.TXT", "k");
  EXPECT_EQ(CF_DeleteFile(0, "A:\\*.TMP"), CF_NOT_FOUND);
  // One call deletes every match: DATA1 and data2 fit the single "?", DATA12 is one character too
  // long.
  EXPECT_EQ(CF_DeleteFile(0, "A:\\DATA?.CSV"), CF_OK);
  EXPECT_FALSE(Exists("DATA1.CSV"));
  EXPECT_FALSE(Exists("data2.csv")) << "lower-case host names match";
  EXPECT_TRUE(Exists("DATA12.CSV"));
  // A rename cannot move a file to the other drive. It is refused with the source untouched, which
  // the next rename relies on.
  EXPECT_EQ(CF_RenameFile(0, "A:\\KEEP.TXT", "B:\\KEEP.TXT"), CF_INVALID);
  EXPECT_EQ(CF_RenameFile(0, "A:\\KEEP.TXT", "A:\\MOVED.TXT"), CF_OK);
  EXPECT_EQ(Get("MOVED.TXT"), "k");

  // Missing upper folders are made along the way, and the names come out in upper case.
  EXPECT_EQ(CF_MakeDir(0, "\\a\\b\\c"), CF_OK);
  EXPECT_TRUE(std::filesystem::is_directory(Card("A/B/C")));
  // 17 levels: the removal stops at the 17th with 96 and keeps the upper levels.
  std::string deep = "\\D";
  // Adds L0 to L16 below D, one folder deeper than the removal goes.
  for (int i = 0; i < 17; ++i) deep += "\\L" + std::to_string(i);
  ASSERT_EQ(CF_MakeDir(0, deep.c_str()), CF_OK);
  EXPECT_EQ(CF_RemoveDir(0, "\\D"), CF_TOO_DEEP);
  EXPECT_TRUE(std::filesystem::is_directory(Card("D/L0")));
  Put("A/B/C/F.TXT", "x");
  Put("A/B/G.TXT", "y");
  // The folder goes with the files on both of its levels, and the path works without a leading
  // backslash too.
  EXPECT_EQ(CF_RemoveDir(0, "A"), CF_OK);
  EXPECT_FALSE(Exists("A"));
}

TEST_F(CfApi, WalksRestoreTheFolderAndCopiesMatchAnyCase) {
  Insert(0);
  Put("LOGS/a1.csv", "one");
  Put("LOGS/A2.CSV", "two");
  Put("LOGS/B.TXT", "bee");
  // A marker that no walk below would set by itself. It must still be there after a walk that ran
  // to its end and after one whose folder does not exist.
  std::snprintf(Cf_Media.currentFolder, sizeof Cf_Media.currentFolder, "%s", "KEEP/");
  CfSearch s{};
  std::vector<std::string> seen;
  for (i16 st = CF_GetFirst(0, &s, "A:\\LOGS\\A*.CSV"); st == CF_OK; st = CF_GetNext(0, &s)) seen.push_back(s.base);
  // The order in which a folder lists its files is not fixed, so the names are sorted before they
  // are compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"A1", "A2"}));
  EXPECT_STREQ(Cf_Media.currentFolder, "KEEP/");
  EXPECT_EQ(CF_GetFirst(0, &s, "A:\\NOFOLDER\\*.*"), CF_NOT_FOUND);
  EXPECT_STREQ(Cf_Media.currentFolder, "KEEP/");
  // The card has no KEEP folder, so the marker is taken out again before the copies start.
  Cf_Media.currentFolder[0] = 0;

  // With a wildcard source the target is a folder, made if missing, and each match keeps its name
  // in it. With a single source the target is the new file's own path, as the ONE\COPY.TXT case
  // shows.
  EXPECT_EQ(CF_CopyFile(0, "A:\\LOGS\\a?.CSV", "A:\\BACK"), CF_OK);
  EXPECT_EQ(Get("BACK/A1.CSV"), "one") << "copies are created upper case";
  EXPECT_EQ(Get("BACK/A2.CSV"), "two");
  EXPECT_FALSE(Exists("BACK/B.TXT"));
  EXPECT_EQ(CF_CopyFile(0, "A:\\LOGS\\B.TXT", "A:\\ONE\\COPY.TXT"), CF_OK);
  EXPECT_EQ(Get("ONE/COPY.TXT"), "bee");
  EXPECT_EQ(CF_CopyFile(0, "A:\\LOGS\\*.BIN", "A:\\BACK"), CF_NOT_FOUND);
}

// A name the card's FAT volume does not take reaches the volume by no call that makes
// a name: each answers 86 and nothing is made, under that name or another; the same
// calls make a name it takes, at its longest.
TEST_F(CfApi, NoCallMakesANameTheCardsVolumeDoesNotTake) {
  Insert(0);
  Insert(1);
  // 251 letters and the four of ".CSV" make 255 characters, the longest name accepted. The refused
  // list ends with the same name one letter longer, at 256.
  const std::string longest = std::string(251, 'L') + ".CSV";
  struct Call {
    const char* what;
    std::function<i16(const std::string&)> make;  // the name is put behind the volume's folder
  } const calls[] = {
      {"create", [](const std::string& n) {
         FX_FILE f{-1, 0, 0, 0, 0};
         const i16 st = CF_Open(&f, n.c_str(), CF_MODE_CREATE);
         if (st == CF_OK) CF_Close(&f);
         return st;
       }},
      {"replace whole", [](const std::string& n) {
         // Commits without writing any data: only the name matters here, and a refused one must
         // already fail at the begin.
         CfAtomicFile f;
         i16 st = CF_AtomicBegin(&f, n.c_str(), false);
         return st == CF_OK ? CF_AtomicCommit(&f) : st;
       }},
      {"folder", [](const std::string& n) { return CF_MakeDir(-1, n.c_str()); }},
      {"rename", [](const std::string& n) {
         // The first two characters of the target are its drive, so the source is taken from the
         // same card and the call cannot fail for crossing drives.
         return CF_RenameFile(-1, (n.substr(0, 2) + "\\IN\\SRC.CSV").c_str(), n.c_str());
       }},
      {"copy", [](const std::string& n) { return CF_CopyFile(-1, (n.substr(0, 2) + "\\IN\\SRC.CSV").c_str(), n.c_str()); }},
      {"data file (ladder, IEC)", [](const std::string& n) { return WriteDataFile(-1, n.c_str()); }},
      {"screen capture", [](const std::string& n) {
         std::vector<u16> px(4);
         const CfmImageRequest image{2, 2, px.data(), 0, 0};
         return SaveBitmap(n.c_str(), &image);
       }},
  };
  // Covers wildcards in the base and in the extension, other reserved characters, a tab, a dot or
  // space at the end, and a name that is too long.
  const std::vector<std::string> refused = {"PU*MPS.CSV", "A?B.CSV", "A:B.CSV",  "A<B>.CSV", "A|B.CSV",
                                            "A\"B.CSV",   "A\tB.CSV", "AB.",      "A.B ",     "X.C*V",
                                            std::string(252, 'L') + ".CSV"};
  // What a card's OUT folder holds, emptied for the next call.
  auto made = [&](const char* card) {
    std::vector<std::string> names;
    // Passing an error code keeps the iterator from throwing when OUT does not exist yet, as on
    // the first call for each card.
    std::error_code none;
    for (const auto& e : std::filesystem::directory_iterator(Card("OUT", card), none)) names.push_back(e.path().filename());
    std::filesystem::remove_all(Card("OUT", card));
    std::filesystem::create_directories(Card("OUT", card));
    // The source is written anew each time because a rename that succeeds takes it away.
    Put("IN/SRC.CSV", "rows\r\n", card);
    return names;
  };
  // These two calls only prepare the folders; their results are of no interest.
  made("sd");
  made("usb");
  for (const Call& c : calls) {
    for (const auto& [drive, card] : {std::pair{"A:", "sd"}, std::pair{"B:", "usb"}}) {
      for (const std::string& name : refused) {
        SCOPED_TRACE(std::string(c.what) + " " + drive + name.substr(0, 20));
        EXPECT_EQ(c.make(std::string(drive) + "\\OUT\\" + name), CF_INVALID);
        // An empty folder also rules out a leftover temporary file or the same data under a
        // shortened name.
        EXPECT_EQ(made(card), std::vector<std::string>{});
      }
      EXPECT_EQ(c.make(std::string(drive) + "\\OUT\\" + longest), CF_OK) << c.what << " " << drive;
      // Exactly this one entry: the long name was not cut, and no temporary file stayed beside it.
      EXPECT_EQ(made(card), std::vector<std::string>{longest}) << c.what << " " << drive;
    }
  }
}

TEST_F(CfApi, BufferedWritesFillWholeBlocks) {
  Insert(0);
  FX_FILE f{-1, 0, 0, 0, 0};
  ASSERT_EQ(CF_Open(&f, "A:\\BUF.BIN", CF_MODE_CREATE), CF_OK);
  // The block buffer is shared between files, so bytes left by an earlier writer would otherwise
  // go out ahead of these.
  CfWriteBufferedReset();
  std::string all;
  // 100 pieces of 13 bytes are 1300 bytes: two blocks of 512 reach the file and 276 bytes wait in
  // the buffer. As 13 does not divide 512, pieces also get split across a block's end.
  for (int i = 0; i < 100; ++i) {
    const std::string piece(13, static_cast<char>('a' + i % 26));
    EXPECT_EQ(CfWriteBuffered(&f, piece.data(), static_cast<u32>(piece.size())), 13);
    all += piece;
  }
  EXPECT_EQ(f.size, 512u * 2) << "only whole 512-byte blocks so far";
  // An empty write flushes the waiting 276 bytes. It has to come before the close, or the file
  // would end at 1024 bytes.
  EXPECT_EQ(CfWriteBuffered(&f, nullptr, 0), 0);
  CF_Close(&f);
  EXPECT_EQ(Get("BUF.BIN"), all);
}

TEST_F(CfApi, FreeSpaceOfTheCard) {
  Insert(0);
  BackTsk_Publish();
  u32 total = 0, free = 0;
  // The size of the simulated card is not fixed by the test, so only a non-zero total and free
  // space within it are checked.
  EXPECT_EQ(CF_GetFreeSpace(0, &total, &free), CF_OK);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free, total);
}

}  // namespace
