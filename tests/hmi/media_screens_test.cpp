// The media directory (system menu page 13 and the status button's popup), the
// clone dialog's card side and the media status button, on the card manager
// with a simulated SD card.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/cf_api.h"
#include "core/dpram.h"
#include "graphics/vdr.h"
#include "hmi/cls_cf.h"
#include "hmi/cls_cfd.h"
#include "hmi/media_dir.h"
#include "hmi/strmgr.h"
#include "graphics/vidmgr.h"
#include "ladder/file.h"
#include "platform/fx_api.h"
#include "platform/syslink.h"
#include "sim/volumes.h"
#include "support/fx_state.h"
#include "support/wait_until.h"
#include "tests/hmi/sysscreens_fixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture for tests that work the media screens as an operator does: the helpers put files on the
// simulated card from outside, tap at places computed from the dialog's own rectangles, and run
// passes so that it reacts. The tests then read the dialog's state from This_Data.
class Media : public SysScreensTest {
 protected:
  void SetUp() override {
    SysScreensTest::SetUp();
    FxTestState_Reset();
    RmFormatOpsThreadId = 0;
    CF_Init();
    SYS_ResetRCBs(2);
    CFM_CreateQueues();
    Dpram_Init();
    CFM_Open();
    serveCards_ = true;
    PlainProgram();
  }
  void TearDown() override {
    // Workers a test started finish before the next test's root.
    WaitUntil([] { return !RmDelFromObjOpsThreadId && !RmDelAllOpsThreadId && !RmFormatOpsThreadId; });
    // Some tests set these job ids and results by hand with no thread behind them. Nothing would
    // clear such an id, so they are reset here instead of being part of the wait above.
    RmCopyOpsThreadId = RmDeleteOpsThreadId = 0;
    RmBlockDataCopy = RmBlockData{};
    RmBlockDataDelete = RmBlockData{};
    CopyRet = DeleteRet = 65532;
    StillOpened = 0;
    SysScreensTest::TearDown();
  }
  // An ASSERT in here leaves this helper but not the test that called it, so after a failed insert
  // the test still runs on and reports follow-up failures.
  void Insert(int slot = 0) {
    std::string err;
    ASSERT_TRUE(SimVolume_Insert(slot, true, &err)) << err;
    ASSERT_EQ(Cf_Check(slot), 3);
    BackTsk_Publish();
  }
  std::string Card(const std::string& rel) { return root_.path("/sim/cards/sd/") + rel; }
  // Writes straight to the card's directory on the host, creating missing folders and replacing an
  // existing file. The dialog is not told, so a file added while it is open appears with its next
  // listing.
  void Put(const std::string& rel, const std::string& text = "x") {
    fs::create_directories(fs::path(Card(rel)).parent_path());
    std::ofstream(Card(rel), std::ios::binary) << text;
  }
  // Opens the media directory from the system menu and waits for its listing.
  void OpenMenuPage13() {
    SR_Put(3, 13);
    Passes(4);
    Settle();
  }
  // Passes until no card request is pending.
  void Settle() {
    // Runs no pass at all if nothing is pending. The limit of 50 keeps a request that is never
    // answered from hanging the test; the helper then returns without complaint and the caller's
    // next expectation fails.
    for (int i = 0; i < 50 && (This_Data.state == MS_POST || This_Data.state == MS_POLL); ++i) Passes(1);
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    for (u32 i = 0; i < This_Data.count; ++i) {
      std::string n = pEntryTbl[i]->name;
      // The dot is added just for entries with an extension, so folders and ".." come out bare.
      if (pEntryTbl[i]->ext[0]) n += std::string(".") + pEntryTbl[i]->ext;
      names.push_back(n);
    }
    return names;
  }
  void PressKey(u32 k) {
    const GDI_Rect r = Media_KeyRect(k);
    Tap((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  }
  void Select(u32 row) {
    // The row counts from the top of the visible list, not from the first entry. The tap lands 40
    // pixels in from the left and a few pixels below the row's upper edge.
    Tap(This_Data.list.left + 40, This_Data.list.top + 1 + static_cast<i32>(row) * This_Data.rowHeight + 2);
  }
  void ConfirmOk() { Tap((This_Data.cfmOk.left + This_Data.cfmOk.right) / 2, (This_Data.cfmOk.top + This_Data.cfmOk.bottom) / 2); }
  // Gives an empty string when no command has been logged yet, because a file that cannot be
  // opened adds nothing to the stream.
  std::string Commands() {
    std::ifstream in(root_.path("/sim/commands.log"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Passes until the condition holds (the workers run on their own threads).
  bool PassUntil(const std::function<bool()>& ok) {
    // One pass runs before each look at the condition, so the dialog keeps moving while a worker
    // is busy. The number of passes depends on thread timing; tests that count passes call Passes
    // directly.
    return WaitUntil([&] {
      Passes(1);
      return ok();
    });
  }
};

// Key numbers as Media_KeyRect and This_Data.keyState count them, so the order here must follow
// the dialog's.
enum { kEnter, kUp, kDown, kDel, kDelAll, kFormat, kSave, kEsc };

TEST_F(Media, ListsTheCardEntersFoldersAndComesBackUp) {
  Insert();
  Put("LOGS/DAY1.CSV");
  Put("README.TXT");
  OpenMenuPage13();
  EXPECT_EQ(CFD_Permissions(), 0xCF) << "from the system menu: all but file select";
  EXPECT_EQ(Listed(), (std::vector<std::string>{"LOGS", "README.TXT"})) << "folders first, no \"..\" at the root";
  PressKey(kEnter);  // LOGS is selected
  Settle();
  EXPECT_STREQ(pathname, "LOGS");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"..", "DAY1.CSV"}));
  PressKey(kEnter);  // ".."
  Settle();
  EXPECT_STREQ(pathname, "");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"LOGS", "README.TXT"}));
  // Row 0 is LOGS, so row 1 is README.TXT.
  Select(1);
  PressKey(kEnter);
  EXPECT_EQ(This_Data.state, MS_IDLE) << "a text file with no file-select permission only beeps";
}

TEST_F(Media, TheOpenListFollowsTheCardOnceASecond) {
  Insert();
  Put("SUB/A.TXT");
  OpenMenuPage13();
  PressKey(kEnter);
  Settle();
  ASSERT_STREQ(pathname, "SUB");
  Put("SUB/B.TXT");
  // A pass stands for 100 ms, so 12 passes are 1.2 s, enough to cross the one-second refresh.
  Passes(12);
  Settle();
  EXPECT_EQ(Listed(), (std::vector<std::string>{"..", "A.TXT", "B.TXT"}));
  // SUB was the root's one entry, so removing it tests two things at once: the fall back to the
  // root and the empty listing found there.
  fs::remove_all(Card("SUB"));
  Passes(12);
  Settle();
  EXPECT_STREQ(pathname, "") << "a folder that went away sends the browser to the root";
  EXPECT_EQ(This_Data.listError, 1002) << "an empty root: \"Directory Empty\"";
}

// The open browser reads its folder again once a second. A key tapped (or a
// program key sent) while that read is pending, before or after the busy dial
// shows, acts once the listing is in: the operator sees the list standing still
// and the key is not lost.
TEST_F(Media, AKeyWhileTheListIsReadAgainStillCounts) {
  struct Case {
    const char* what;
    int heldPasses;  // passes the card manager leaves the read pending
    bool programKey;
    u32 key;
  };
  const Case cases[] = {
      {"down, tapped as the read starts", 1, false, kDown},
      {"down, tapped under the busy dial", 12, false, kDown},
      {"enter, tapped under the busy dial", 12, false, kEnter},
      {"down, a program key", 12, true, kDown},
      {"enter, a program key", 12, true, kEnter},
  };
  Insert();
  Put("LOGS/DAY1.CSV");
  Put("PIC.JPG");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Closing the page first makes each case start from a newly opened browser, with LOGS selected
    // and the root listed, whatever the case before it did.
    SR_Put(3, 0);
    Passes(2);
    serveCards_ = true;
    OpenMenuPage13();
    ASSERT_EQ(Listed(), (std::vector<std::string>{"LOGS", "PIC.JPG"}));
    // LOGS selected; the card manager stops serving until the next refresh has begun.
    serveCards_ = false;
    ASSERT_TRUE(PassUntil([] { return This_Data.state == MS_POST || This_Data.state == MS_POLL; }));
    Passes(c.heldPasses);
    ASSERT_TRUE(This_Data.state == MS_POST || This_Data.state == MS_POLL);
    // Held for one pass the read does not show the dial yet; held for 12 it does. This proves that
    // each case taps in the phase its text names.
    ASSERT_EQ(This_Data.busy != 0, c.heldPasses > 1) << "the busy dial";
    if (c.programKey) {
      // A program-driven press leaves PressKeyON set besides queuing its code, so the test sets
      // both by hand. Code 31 is down and 13 is Enter.
      PressKeyON = 1;
      Key(c.key == kDown ? 31 : 13);
    } else {
      PressKey(c.key);
    }
    serveCards_ = true;
    Settle();
    Passes(1);  // the key's pass
    // Enter on LOGS starts a second listing, which has to finish before the path is compared.
    Settle();
    if (c.key == kDown) {
      // The top visible entry plus the row within the view gives the entry's index in the whole
      // list: LOGS is 0 and PIC.JPG is 1.
      EXPECT_EQ(This_Data.top + This_Data.row, 1) << "PIC.JPG selected";
      EXPECT_EQ(This_Data.state, MS_IDLE);
    } else {
      EXPECT_STREQ(pathname, "LOGS") << "the folder entered";
    }
  }
}

TEST_F(Media, ANameOf37CharactersScrollsInTheMarqueeOneOf36DoesNot) {
  Insert();
  // With ".TXT" the names are 32 + 4 = 36 and 33 + 4 = 37 characters long. The letters a and b fix
  // their order, so the shorter one is selected first.
  const std::string n36 = std::string(32, 'a') + ".TXT", n37 = std::string(33, 'b') + ".TXT";
  Put(n36);
  Put(n37);
  OpenMenuPage13();
  ASSERT_EQ(Listed(), (std::vector<std::string>{n36, n37}));
  Passes(1);
  EXPECT_EQ(Media_MarqueeText(), n36);
  Passes(100);  // 10 s
  EXPECT_EQ(Media_MarqueeText(), n36);
  PressKey(kDown);
  Passes(1);
  EXPECT_EQ(Media_MarqueeText(), n37.substr(0, 36));
  // A window of 36 over 37 characters has two positions, offset 0 and offset 1. The counts stay
  // clear of the 3 s edges: 1 + 27 = 28 passes is before the first, 3 more make 31 and pass it, 28
  // more make 59, just before the second, and the last 3 cross it at 62.
  Passes(27);  // 2.8 s: still
  EXPECT_EQ(Media_MarqueeText(), n37.substr(0, 36));
  Passes(3);  // past 3 s: one character on
  EXPECT_EQ(Media_MarqueeText(), n37.substr(1, 36));
  Passes(28);  // 3 s at the end
  EXPECT_EQ(Media_MarqueeText(), n37.substr(1, 36));
  Passes(3);  // then from the start again
  EXPECT_EQ(Media_MarqueeText(), n37.substr(0, 36));
}

TEST_F(Media, DeleteRemovesTheSelectedFileOnAWorker) {
  Insert();
  Put("KEEP.TXT");
  Put("OLD.TXT");
  OpenMenuPage13();
  Select(1);
  PressKey(kDel);
  ASSERT_EQ(This_Data.state, MS_CONFIRM);
  ConfirmOk();
  EXPECT_TRUE(PassUntil([&] { return !fs::exists(Card("OLD.TXT")); }));
  EXPECT_TRUE(fs::exists(Card("KEEP.TXT")));
  // A second wait is needed because the file is gone from the card before the dialog has listed
  // the folder again.
  EXPECT_TRUE(PassUntil([&] { return Listed() == std::vector<std::string>{"KEEP.TXT"}; }));
}

TEST_F(Media, DeleteDuringALadderCopyOnTheDriveGives83) {
  Insert();
  Put("OLD.TXT");
  OpenMenuPage13();
  // A ladder copy job holds drive A:.
  RmBlockDataCopy.driveMask = 0x10;
  // A nonzero id is enough to make the job count as running; no thread is started. The mask above
  // ties it to A:, the drive being deleted from.
  RmCopyOpsThreadId = 1;
  PressKey(kDel);
  ConfirmOk();
  Passes(2);
  EXPECT_EQ(This_Data.state, MS_RESULT);
  EXPECT_EQ(This_Data.error, 83);
  char text[64];
  EXPECT_STREQ(Media_ErrorText(This_Data.error, text, sizeof text), "Busy with another operation");
  EXPECT_TRUE(fs::exists(Card("OLD.TXT")));
}

TEST_F(Media, DeleteAllNamesEveryFileWithoutAShellPattern) {
  Insert();
  // Each name would break a command line put together carelessly: the blank splits an unquoted
  // argument, the leading dash reads as an option, and $(x) is a command substitution in a shell.
  Put("DIR/a b.txt");
  Put("DIR/-rf");
  Put("DIR/$(x)");
  OpenMenuPage13();
  PressKey(kEnter);
  Settle();
  PressKey(kDelAll);
  ConfirmOk();
  EXPECT_TRUE(PassUntil([&] { return fs::is_empty(Card("DIR")); }));
  const std::string log = Commands();
  // A pattern would also empty the folder, so the result on the card is not proof enough. The log
  // must hold no asterisk and must show the name with the blank under its full path.
  EXPECT_EQ(log.find('*'), std::string::npos) << log;
  EXPECT_NE(log.find("/mnt/USB0/DIR/a b.txt"), std::string::npos) << log;
}

TEST_F(Media, FormatLogsMkfsAndStopsOnlyThisDrivesJobs) {
  Insert();
  Put("OLD.TXT");
  OpenMenuPage13();
  // A ladder delete on A: and a copy on B: run.
  RmBlockDataDelete.driveMask = 0x10;
  RmDeleteOpsThreadId = 1;
  DeleteRet = 65534;
  // Mask 0x04 is drive B: and 0x10 is A:. Both jobs start with the same result, 65534, so a change
  // in one of them shows which job the format stopped.
  RmBlockDataCopy.driveMask = 0x04;
  RmCopyOpsThreadId = 1;
  CopyRet = 65534;
  PressKey(kFormat);
  ConfirmOk();
  Passes(2);
  EXPECT_EQ(DeleteRet, 2) << "the drive's own job is stopped";
  EXPECT_EQ(RmDeleteOpsThreadId, 0u);
  EXPECT_EQ(CopyRet, 65534) << "the other drive's job goes on";
  EXPECT_EQ(RmCopyOpsThreadId, 1u);
  // The format runs on its own thread, which clears this id at the end. Reading the log or the
  // card earlier could miss the command or still find the old file.
  EXPECT_TRUE(WaitUntil([] { return RmFormatOpsThreadId == 0; }));
  EXPECT_NE(Commands().find("mkfs.vfat"), std::string::npos) << Commands();
  EXPECT_FALSE(fs::exists(Card("OLD.TXT")));
}

TEST_F(Media, WithoutACardOnlyEscActs) {
  OpenMenuPage13();
  EXPECT_EQ(This_Data.listError, 2);
  // Esc is left out of the loop because it closes the popup, after which the other keys would have
  // nothing to act on.
  for (u32 k : {kEnter, kUp, kDown, kDel, kDelAll, kFormat, kSave}) {
    PressKey(k);
    Passes(1);
    EXPECT_EQ(This_Data.state, MS_IDLE) << "key " << k;
  }
  PressKey(kEsc);
  Passes(2);
  EXPECT_EQ(morfIndex, 0) << "Esc closes the popup";
}

TEST_F(Media, SaveIsOfferedOnAnEmptyCardAndTheListShowsDirectoryEmpty) {
  Insert();
  OpenMenuPage13();
  EXPECT_EQ(This_Data.listError, 1002);
  PressKey(kDel);
  EXPECT_EQ(This_Data.state, MS_IDLE);
  PressKey(kSave);
  Passes(1);
  EXPECT_EQ(This_Data.state, MS_CONFIRM);
  // The target is already filled in while the question is showing: the default program name in the
  // root of the card.
  EXPECT_STREQ(filespec, "A:\\DEFAULT.PGM");
}

TEST_F(Media, APictureShowsFullScreenUntilTouched) {
  Insert();
  // A 16-bit bitmap of the screen's size, every pixel 0x7C00 (red in 5-5-5).
  std::string bmp(54 + 800 * 480 * 2, '\0');
  // Stores the value low byte first, as the BMP format requires, whatever the byte order of the
  // host.
  auto put32 = [&](size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>(v >> (8 * i));
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  // The pixels start at 54, after a 14-byte file header and a 40-byte info header. A row takes 800
  // * 2 = 1600 bytes, a multiple of 4, so no row padding is needed.
  put32(2, static_cast<u32>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, 800);
  put32(22, 480);
  bmp[26] = 1;
  bmp[28] = 16;
  for (size_t i = 54; i < bmp.size(); i += 2) bmp[i + 1] = 0x7C;
  Put("RED.BMP", bmp);
  OpenMenuPage13();
  PressKey(kEnter);
  ConfirmOk();
  Settle();
  ASSERT_EQ(This_Data.state, MS_IMAGE);
  EXPECT_EQ(StillOpened, 1);
  // The picture may be on either of two surfaces, so the test reads the one that the active frame
  // number points to.
  GDI_DC* shown = VDR_GetActiveFrame() == 0 && pBitDC ? pBitDC : pDC;
  // The middle pixel, row 240 and column 400. Full red is 31 << 10 = 0x7C00 in the file's 5-5-5
  // layout and becomes 31 << 11 = 0xF800 in the screen's 5-6-5.
  EXPECT_EQ(reinterpret_cast<const u16*>(shown->page)[240 * 800 + 400], 0xF800);
  Tap(400, 240);
  EXPECT_EQ(This_Data.state, MS_IDLE);
  EXPECT_EQ(StillOpened, 0);
}

// The status button's record: drive and start folder from its path text,
// permissions from byte 39, its title; the save key hidden.
class MediaRecord : public Media {
 protected:
  // Builds a program with one status button and taps it. The string set starts with one extra
  // byte, so the path text begins at index 1, which is the value stored at offset 32 of the
  // record. The tap at 700, 430 lies inside the button's rectangle.
  void OpenOverRecord(const std::string& path, u8 perm) {
    std::string set;
    set += '\x01';
    set += path;
    set += '\0';
    InstallStrings({set}, 256);
    STR_Init(0, 1);
    ProgBuilder b(56, 1);
    b.Page(0, 0);
    b.Page(1, 1);
    const size_t at = b.Object(CLS_CF, OF_VISIBLE | OF_DIRECT | 0x0008, 600, 400, 790, 470, 46);
    b.Put32(at + 32, 1);  // the path text's first character
    b.bytes()[at + 39] = perm;
    b.Put16(at + 18, 0x07E0);
    b.Install();
    PGM_Create(1);
    Passes(2);
    Tap(700, 430);
    Passes(3);
    Settle();
  }
};

TEST_F(MediaRecord, TheStatusButtonOpensTheBrowserAtItsFolderWithItsPermissions) {
  Insert();
  Put("DATA/LOG1.CSV");
  // The drive letter and the folder are in lower case and the slash leans forward, while the card
  // holds DATA. The browser must find the folder all the same and keep the record's spelling in
  // cwdname.
  OpenOverRecord("a:/data", 0x21);
  ASSERT_EQ(morfIndex, 1);
  EXPECT_EQ(CFD_Permissions(), 0x21);
  EXPECT_EQ(RmSlot, 0);
  EXPECT_STREQ(cwdname, "data");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"LOG1.CSV"})) << "no \"..\" above the start folder";
  EXPECT_EQ(This_Data.keyState[kSave], MKS_HIDDEN);
  EXPECT_EQ(This_Data.keyState[kDel], MKS_DISABLED);
  // File select: a full path, blank-padded to 128 characters.
  PressKey(kEnter);
  ASSERT_EQ(This_Data.state, MS_CONFIRM);
  // "A:\data\LOG1.CSV" has 16 characters, and 112 blanks fill it up to 128.
  EXPECT_EQ(std::string(fileselectfn), (std::string("A:\\data\\LOG1.CSV") + std::string(112, ' ')));
  ConfirmOk();
  EXPECT_EQ(This_Data.state, MS_RESULT);
  EXPECT_EQ(This_Data.error, 2500) << "no file-select configuration in this program";
}

TEST_F(MediaRecord, ALongPathIsHandedOverWhole) {
  Insert();
  const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e');
  Put(deep + "/" + std::string(20, 'f') + ".CSV");
  OpenOverRecord("A:\\" + deep, 0x20);
  PressKey(kEnter);
  // The length is 3 + 60 + 1 + 60 + 1 + 24 = 149, beyond the 128 to which shorter paths are
  // padded. The name must arrive uncut and without blanks added.
  const std::string want = "A:\\" + std::string(60, 'd') + "\\" + std::string(60, 'e') + "\\" + std::string(20, 'f') + ".CSV";
  ASSERT_GT(want.size(), 128u);
  EXPECT_EQ(std::string(fileselectfn), want);
}

TEST_F(MediaRecord, ALowerCaseBSelectsTheUsbStick) {
  OpenOverRecord("b:\\", 0x01);
  EXPECT_EQ(RmSlot, 1);
  EXPECT_EQ(This_Data.listError, 2) << "no stick";
}

TEST(MediaStatus, DriveStateFollowsStatusTotalAndThreshold) {
  u8 rec[46] = {};
  LE_Put16(rec, CLS_CF);
  struct Case {
    u8 threshold;
    u32 freeKb, totalKb;
    i32 status;
    u8 state;
  };
  // At threshold 90, 100 KB free of 1000 is exactly 90 % used and counts as full, while 101 KB
  // free is 89.9 % and does not. A nonzero status wins over the space figures, and a total of 0
  // gives state 0 even at threshold 100.
  const Case cases[] = {
      {90, 500, 1000, 0, 0},  {90, 100, 1000, 0, 2},  {90, 101, 1000, 0, 0}, {90, 0, 0, 0, 0},
      {90, 500, 1000, 2, 1},  {90, 500, 1000, -1, 1},
      // The threshold is the share of used space: 0 is passed by any card, 100
      // only by a full one.
      {0, 1000, 1000, 0, 2},  {100, 1, 1000, 0, 0},   {100, 0, 1000, 0, 2},  {100, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    rec[44] = c.threshold;
    EXPECT_EQ(CF_DriveState(rec, c.freeKb, c.totalKb, c.status), c.state)
        << "threshold " << int(c.threshold) << " free " << c.freeKb << " total " << c.totalKb << " status " << c.status;
  }
}

TEST_F(MediaRecord, TheButtonShowsReadyMissingAndFullInItsColours) {
  std::string set = std::string("\x01") + "A:\\" + '\0';
  InstallStrings({set}, 64);
  STR_Init(0, 1);
  ProgBuilder b(56, 1);
  b.Page(0, 0);
  b.Page(1, 1);
  const size_t at = b.Object(CLS_CF, OF_VISIBLE, 600, 400, 790, 470, 46);
  b.Put32(at + 32, 1);
  // The record holds three colours: ready at 18, missing at 40 and full at 42. The byte at 44 is
  // the threshold in percent of used space.
  b.Put16(at + 18, 0x07E0);
  b.Put16(at + 40, 0xF800);
  b.Put16(at + 42, 0xFFE0);
  b.bytes()[at + 44] = 50;
  b.Install();
  PGM_Create(1);
  Passes(3);
  // Reads the centre of the button, x = (600 + 790) / 2 = 695 and y = (400 + 470) / 2 = 435,
  // afresh on each call.
  auto colour = [&] { return reinterpret_cast<const u16*>(pDC->page)[435 * 800 + 695]; };
  EXPECT_EQ(colour(), 0xF800) << "no card";
  Insert();
  Passes(3);
  EXPECT_EQ(colour(), 0x07E0) << "ready";
  SimVolume_SetCapacity(0, 1 << 20);
  // 600 KB on a card of 1024 KB is about 59 % used, above the threshold of 50.
  Put("BIG.BIN", std::string(600 * 1024, 'x'));
  BackTsk_Publish();
  Passes(3);
  EXPECT_EQ(colour(), 0xFFE0) << "more than half used";
  SimVolume_SetCapacity(0, 0);
}

TEST(MediaText, ResultCodesReadAsTheOperatorSeesThem) {
  struct Case {
    i32 code;
    const char* text;
  };
  // The text for code 2006 ends with this number, so it is set to a known value for the table and
  // cleared afterwards.
  MCMD_Errno = 40;
  const Case cases[] = {
      {3201, "CLONING FAILED:Less free space"}, {3300, "SUCCESS: MAKE CLONE operation"},
      {2001, "Invalid Password."},               {2006, "Internal Error - 40"},
      {-1, "Attempt to read past file."},        {1001, "Path exceeds buffer space"},
      {12345, "Media Error - Unknown: 12345"},
  };
  char buf[64];
  for (const Case& c : cases) EXPECT_STREQ(Media_ErrorText(c.code, buf, sizeof buf), c.text) << c.code;
  MCMD_Errno = 0;
}

// The clone dialog on the card: without a card only Esc acts; an empty card
// still takes Make Clone, which asks first.
class CloneCard : public Media {
 protected:
  void OpenClone() {
    SR_Put(3, 20);
    Passes(4);
    Settle();
  }
};
// The clone dialog numbers its keys differently: 0 is up here but Enter in the media directory.
// PressKey takes either set, so the constants must match the dialog that is open.
enum { kCloneUp, kCloneDown, kCloneMake, kCloneLoad, kCloneEsc };

TEST_F(CloneCard, WithoutACardOnlyEscActs) {
  OpenClone();
  EXPECT_EQ(This_Data.listError, 2);
  for (u32 k : {kCloneMake, kCloneLoad, kCloneUp}) {
    PressKey(k);
    Passes(1);
    EXPECT_EQ(This_Data.state, MS_IDLE) << k;
  }
  PressKey(kCloneEsc);
  Passes(2);
  EXPECT_EQ(morfIndex, 0);
}

TEST_F(CloneCard, AnEmptyCardTakesMakeCloneAfterAConfirmation) {
  Insert();
  OpenClone();
  EXPECT_EQ(This_Data.listError, 1002);
  PressKey(kCloneLoad);
  Passes(1);
  EXPECT_EQ(This_Data.state, MS_IDLE) << "nothing to load";
  PressKey(kCloneMake);
  Passes(1);
  EXPECT_EQ(This_Data.state, MS_CONFIRM);
  EXPECT_STREQ(filespec, "AUTOLOAD.PGM");
  // Cancel is tapped so that no clone is written; the dialog must return to idle.
  Tap((This_Data.cfmCancel.left + This_Data.cfmCancel.right) / 2, (This_Data.cfmCancel.top + This_Data.cfmCancel.bottom) / 2);
  EXPECT_EQ(This_Data.state, MS_IDLE);
}

// The dialog lists the card as it opens, its keys already drawn. A key tapped
// before the listing is in waits for it, and then acts as the listing allows.
TEST_F(CloneCard, AKeyTappedWhileTheCardIsListedWaitsForTheListing) {
  struct Case {
    const char* what;
    bool program;  // a program on the card: Load Clone may act
    u32 key;
    u16 state;  // after the key's pass
    // An op of 0 means that the operation is not checked for that case.
    u16 op;
  };
  const Case cases[] = {
      {"make clone asks first", false, kCloneMake, MS_CONFIRM, 0},
      {"load clone reads the card's program header", true, kCloneLoad, MS_POST, MOP_HEADER},
      {"load clone on an empty card does nothing", false, kCloneLoad, MS_IDLE, MOP_LIST},
  };
  Insert();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what an earlier case left behind; a file that is not there is no error.
    fs::remove(Card("AUTOLOAD.PGM"));
    if (c.program) Put("AUTOLOAD.PGM");
    SR_Put(3, 0);
    Passes(2);
    // Serving stops before the page opens, so the listing cannot finish before the key is tapped.
    serveCards_ = false;
    SR_Put(3, 20);
    ASSERT_TRUE(PassUntil([] { return Media_Listing(); }));
    PressKey(c.key);
    serveCards_ = true;
    ASSERT_TRUE(PassUntil([] { return !Media_Listing(); }));
    // One pass and no Settle: the header request must still be seen in MS_POST. For the empty
    // card, MOP_LIST left over from the listing shows that the key started no new operation.
    Passes(1);  // the key's pass
    EXPECT_EQ(This_Data.state, c.state);
    if (c.op) {
      EXPECT_EQ(This_Data.op, c.op);
    }
  }
}

}  // namespace
