// The card manager: request blocks, the one-message queues, the media cycle, the
// removal handshake, file names with placeholders, listings and register links.
#include "core/cfmgr.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <tuple>
#include <vector>

#include "card_fixture.h"
#include "core/dpram.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/vidmgr.h"
#include "ladder/cf_dpram.h"
#include "platform/syslink.h"
#include "platform/touch.h"

namespace {

class Cfm : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    PlcRegClear();
    SYS_ResetRCBs(2);
    CFM_CreateQueues();
    Dpram_Init();
    CFM_Open();
  }
  // Runs the server until the block is answered (the queue holds one request).
  u32 Serve(FileRequestBlock* b) {
    u32 result = 0;
    for (int i = 0; i < 10; ++i) {
      CFM_TheLoop();
      if (CFM_PollReq(b, &result) == 4) return result;
    }
    ADD_FAILURE() << "no answer";
    return 0xFFFF;
  }
  // Media-cycle passes until the cycle is back at its wait step.
  void Cycle(int passes = 12) {
    for (int i = 0; i < passes; ++i) {
      CFM_Update();
      CFM_TheLoop();
    }
  }
};

TEST_F(Cfm, ClientsAreServedInSlotOrderOneAtATime) {
  static u32 total = 0, free = 0;
  // Slot 3 then slot 2: both queued, the scan starts at the slot after the last served.
  CFM_LoadReq(pDirCFCB, 0, 26, 0, 0);
  CFM_LoadReq(pLoggerCFCB, 0, 26, 0, 0);
  EXPECT_EQ(pDirCFCB->state, 2u) << "sent at once";
  EXPECT_EQ(pLoggerCFCB->state, 1u) << "waits for the first answer";
  CFM_TheLoop();
  u32 r = 0;
  EXPECT_EQ(CFM_PollReq(pDirCFCB, &r), 4);
  EXPECT_EQ(pLoggerCFCB->state, 2u) << "sent once the first answer arrived";
  EXPECT_EQ(Serve(pLoggerCFCB), 0u);
  (void)total;
  (void)free;

  // A poll of a block never loaded: 4 with 97.
  EXPECT_EQ(CFM_PollReq(pReportCFCB, &r), 4);
  EXPECT_EQ(r, 97u);

  // Cancelled while running: 6 until the answer comes, then 0 and the answer is dropped.
  CFM_LoadReq(pAlarmCFCB, 0, 26, 0, 0);
  ASSERT_EQ(pAlarmCFCB->state, 2u);
  CFM_CancelReq(pAlarmCFCB);
  EXPECT_EQ(pAlarmCFCB->state, 6u);
  EXPECT_EQ(CFM_IsBlkReady(pAlarmCFCB), 0);
  CFM_TheLoop();
  ClientScan();
  EXPECT_EQ(pAlarmCFCB->state, 0u);
  // Queued but not sent: cancelled at once.
  CFM_LoadReq(pEmailCFCB, 0, 26, 0, 0);
  CFM_LoadReq(pTrendCFCB, 0, 26, 0, 0);
  CFM_CancelReq(pTrendCFCB);
  EXPECT_EQ(pTrendCFCB->state, 0u);
  EXPECT_EQ(Serve(pEmailCFCB), 0u);
  EXPECT_EQ(CFM_IsAllHalted(), 1);
}

TEST_F(Cfm, ANewRequestOnABusyBlockWaitsForTheOldAnswer) {
  Insert(0);
  static char a[] = "A:\\FIRST";
  static char b[] = "A:\\SECOND";
  CFM_LoadReq(pDirCFCB, 0, 7, reinterpret_cast<uintptr_t>(a), 0);
  ASSERT_EQ(pDirCFCB->state, 2u);
  CFM_LoadReq(pDirCFCB, 1, 12, 0, 0);  // the stick's status: 2, no stick
  EXPECT_EQ(pDirCFCB->state, 6u) << "the old answer will be dropped";
  CFM_TheLoop();
  ClientScan();
  EXPECT_EQ(pDirCFCB->state, 2u) << "the new request went out after the old answer";
  EXPECT_EQ(pDirCFCB->opcode, 12u);
  EXPECT_EQ(Serve(pDirCFCB), static_cast<u32>(CF_NO_CARD)) << "its own answer, not the folder's";
  EXPECT_TRUE(std::filesystem::is_directory(Card("FIRST")));
  (void)b;
}

TEST_F(Cfm, FileOperationsThroughTheServer) {
  Insert(0);
  static FX_FILE f{-1, 0, 0, 0, 0};
  static CfmOpenParams open{&f, "A:\\LOG\\DAY.TXT", CF_MODE_CREATE};
  static char path[] = "A:\\LOG";
  CFM_LoadReq(pLoggerCFCB, 0, 7, reinterpret_cast<uintptr_t>(path), 0);
  EXPECT_EQ(Serve(pLoggerCFCB), 0u);
  CFM_LoadReq(pLoggerCFCB, 0, 0, reinterpret_cast<uintptr_t>(&open), 0);
  EXPECT_EQ(Serve(pLoggerCFCB), 0u);
  static char text[] = "hello";
  static u32 written = 0;
  static CfmIoParams io{&f, text, 5, &written};
  CFM_LoadReq(pLoggerCFCB, 0, 2, reinterpret_cast<uintptr_t>(&io), 0);
  EXPECT_EQ(Serve(pLoggerCFCB), 0u);
  CFM_LoadReq(pLoggerCFCB, 0, 3, reinterpret_cast<uintptr_t>(&f), 0);
  EXPECT_EQ(Serve(pLoggerCFCB), 0u);
  EXPECT_EQ(Get("LOG/DAY.TXT"), "hello");
  CFM_LoadReq(pLoggerCFCB, 0, 12, 0, 0);
  EXPECT_EQ(Serve(pLoggerCFCB), 0u);
  CFM_LoadReq(pLoggerCFCB, 1, 12, 0, 0);
  EXPECT_EQ(Serve(pLoggerCFCB), static_cast<u32>(CF_NO_CARD)) << "no stick";
}

TEST_F(Cfm, ListingsSortFoldersFirstAndDeleteWhatWasListed) {
  Insert(0);
  Put("D/zeta.txt", "z");
  Put("D/ALPHA.TXT", "a");
  Put("D/SUB/X.BIN", "x");
  Put("D/beta.csv", "b");
  static CfmListRequest req{};
  std::snprintf(req.path, sizeof req.path, "%s", "\\D\\*.*");
  CFM_LoadReq(pDirCFCB, 0, 10, reinterpret_cast<uintptr_t>(&req), 0);
  ASSERT_EQ(Serve(pDirCFCB), 0u);
  ASSERT_EQ(req.count, 4u);
  EXPECT_STREQ(pEntryTbl[0]->name, "SUB");
  EXPECT_STREQ(pEntryTbl[1]->name, "ALPHA");
  EXPECT_STREQ(pEntryTbl[2]->name, "beta");
  EXPECT_STREQ(pEntryTbl[3]->name, "zeta");
  EXPECT_EQ(pEntryTbl[3]->size, 1u);
  std::snprintf(req.path, sizeof req.path, "%s", "\\D\\*.NONE");
  CFM_LoadReq(pDirCFCB, 0, 10, reinterpret_cast<uintptr_t>(&req), 0);
  EXPECT_EQ(Serve(pDirCFCB), 1000u);
  std::snprintf(req.path, sizeof req.path, "%s", "\\D\\*.*");
  CFM_LoadReq(pDirCFCB, 0, 10, reinterpret_cast<uintptr_t>(&req), 0);
  ASSERT_EQ(Serve(pDirCFCB), 0u);
  CFM_LoadReq(pDirCFCB, 0, 11, 0, 0);
  EXPECT_EQ(Serve(pDirCFCB), 0u);
  EXPECT_FALSE(Exists("D/zeta.txt"));
  EXPECT_FALSE(Exists("D/SUB"));
  EXPECT_TRUE(Exists("D"));
}

TEST_F(Cfm, ListingsStopAt512AndMarkTheCut) {
  Insert(0);
  for (int i = 0; i < 513; ++i) Put("MANY/F" + std::to_string(1000 + i) + ".TXT", "");
  static CfmListRequest req{};
  std::snprintf(req.path, sizeof req.path, "%s", "\\MANY\\*.*");
  CFM_LoadReq(pDirCFCB, 0, 10, reinterpret_cast<uintptr_t>(&req), 0);
  ASSERT_EQ(Serve(pDirCFCB), 0u);
  EXPECT_EQ(req.count, 512u);
  EXPECT_EQ(pEntryTbl[511]->attributes, 0x80) << "the list was cut";
  for (u32 i = 1; i < 511; ++i) EXPECT_LE(std::strcmp(pEntryTbl[i - 1]->name, pEntryTbl[i]->name), 0);
  std::snprintf(req.path, sizeof req.path, "%s", "\\EMPTY\\*.*");
  std::filesystem::create_directories(Card("EMPTY"));
  CFM_LoadReq(pDirCFCB, 0, 10, reinterpret_cast<uintptr_t>(&req), 0);
  EXPECT_EQ(Serve(pDirCFCB), 1002u) << "an empty folder lists no entry";
}

TEST_F(Cfm, FileNamePlaceholders) {
  SR_Put(44, 9);    // second
  SR_Put(45, 7);    // minute
  SR_Put(46, 14);   // hour
  SR_Put(47, 5);    // day
  SR_Put(48, 3);    // month
  SR_Put(49, 2024);
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"$Y$M$D_$h$m.csv", "240305_1407.csv"},
      {"LOG$s", "LOG09"},
      {"$W", "10"},            // 5 March 2024: 5 + 1 + 59 + 1 (Monday) = 66 / 7 + 1
      {"cost$$", "cost$$"},    // "$" before "$" is kept
      {"$x", "$x"},
      {"$1u9", "$1u9"},        // digit count outside 1..8 is no counter
      {"tail$", "tail$"},
  };
  for (const Case& c : cases) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", c.in);
    EXPECT_TRUE(ConvertMeta(buf, sizeof buf));
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  // The open screen's number.
  PAGE_current = 7;
  char page[16] = "P$p.BMP";
  EXPECT_TRUE(ConvertMeta(page, sizeof page));
  EXPECT_STREQ(page, "P0007.BMP");
  PAGE_current = 0;
  // Growing past the buffer is refused and leaves the name as it was.
  char small[5] = "$p$p";  // two four-digit page numbers
  EXPECT_FALSE(ConvertMeta(small, sizeof small));
  EXPECT_STREQ(small, "$p$p");
}

TEST_F(Cfm, MediaCycleFollowsTheCardAndTheRemovalHandshake) {
  BackTsk_Publish();
  Cycle();
  EXPECT_EQ(SR_Get(175), 2) << "no card";
  EXPECT_EQ(SR_Get32(176), 0u);
  Insert(0);
  BackTsk_Publish();
  sysDTic += 200;  // a second has passed: the cycle starts again
  Cycle();
  EXPECT_EQ(SR_Get(175), 0);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(root.path("/mnt/USB0").c_str(), &sv), 0);
  const u32 kb = static_cast<u32>(sv.f_bsize / 1024);
  EXPECT_EQ(SR_Get32(178), static_cast<u32>(sv.f_blocks) * kb);
  EXPECT_NEAR(static_cast<double>(SR_Get32(176)), static_cast<double>(sv.f_bfree * kb), 64.0 * 1024);

  // A logger request is running: removal pending (7) until every block is idle.
  CFM_LoadReq(pLoggerCFCB, 0, 26, 0, 0);
  SR_Put(174, 1);
  CFM_Update();
  EXPECT_EQ(SR_Get(175), 7);
  EXPECT_EQ(CFM_RemovalState(), 1);
  EXPECT_EQ(CFM_LoadDpramReq(), 0) << "no new requests while the card is prepared";
  CFM_TheLoop();
  Cycle(3);
  EXPECT_EQ(SR_Get(175), 6);
  EXPECT_EQ(SR_Get(174), 3);
  EXPECT_EQ(SR_Get32(176), 0u);
  Cycle();
  EXPECT_EQ(SR_Get(175), 6) << "still in, safe to remove";
  SR_Put(174, 0);
  sysDTic += 200;
  Cycle();
  EXPECT_EQ(SR_Get(174), 0);
  EXPECT_EQ(SR_Get(175), 0);
  EXPECT_NE(SR_Get32(178), 0u) << "space refreshed";
}

TEST(SysLink, LengthCodesAndSignedWidening) {
  PlcRegClear();
  SYS_ResetRCBs(1);
  struct Case {
    u16 code;
    u16 bits;
    u16 bytes;
  };
  const Case cases[] = {{16, 16, 0x82}, {0x50, 16, 2}, {0xC4, 32, 4}, {0x8003, 24, 3}, {0x81, 1, 1}};
  for (const Case& c : cases) {
    RCB* l = SYS_LinkReg(ADDR_R, c.code);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->bits, c.bits) << std::hex << c.code;
    EXPECT_EQ(l->bytes, c.bytes) << std::hex << c.code;
  }
  RCB* s16 = SYS_LinkReg(ADDR_R, 16);
  const u8 v[2] = {0x00, 0x80};
  SYS_WriteReg(s16, v, 2);
  u8 out[4];
  SYS_ReadReg(out, s16, 4);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x80);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[3], 0xFF);
  // A read longer than the staging buffer is padded, never read past it.
  u8 big[200];
  std::memset(big, 0x55, sizeof big);
  SYS_ReadReg(big, s16, sizeof big);
  EXPECT_EQ(big[199], 0xFF);
  // Reference 1 is the bit address 1; 2 is the first entry of the page list.
  static u8 list[16];
  LE_Put16(list, static_cast<u16>(ADDR_R + 16));
  LE_Put16(list + 2, 0);
  pPGM_ExtRef = list;
  SYS_ResetRCBs(1);
  EXPECT_EQ(SYS_LinkReg(1, 0x50)->reference, 1u);
  EXPECT_EQ(SYS_LinkReg(2, 0x50)->reference, ADDR_R + 16);
  pPGM_ExtRef = nullptr;
  // The pool runs out: a null link, and operations on it do nothing.
  SYS_ResetRCBs(2);
  for (u32 i = 0; i < RCB_FRCB; ++i) ASSERT_NE(SYS_LinkReg(ADDR_R, 0x50), nullptr);
  RCB* none = SYS_LinkReg(ADDR_R, 0x50);
  EXPECT_EQ(none, nullptr);
  out[0] = 0x42;
  SYS_ReadReg(out, none, 2);
  EXPECT_EQ(out[0], 0x42);
}

TEST(SysLink, PseudoRegisters) {
  PlcRegClear();
  SYS_ResetRCBs(1);
  SR_Put(38, 1576);
  SR_Put(59, 3);
  RCB* ver = SYS_32LinkReg(991, 0xC8);
  char text[8] = {};
  SYS_ReadReg(text, ver, 7);
  EXPECT_STREQ(text, "15.76.3");
  RCB* tz = SYS_32LinkReg(1005, 0xC6);
  u8 v[6] = {};
  LE_Put16(v + 2, static_cast<u16>(-30));
  LE_Put16(v + 4, static_cast<u16>(-1));
  SYS_WriteReg(tz, v, 6);
  EXPECT_EQ(static_cast<i16>(SR_Get(210)), -90);
  u8 back[6] = {};
  SYS_ReadReg(back, tz, 6);
  EXPECT_EQ(static_cast<i16>(LE_Get16(back + 2)), -30);
  EXPECT_EQ(static_cast<i16>(LE_Get16(back + 4)), -1);
}

}  // namespace

// The screen program's capture block carries the four file-name counters after
// its 12 bytes (register, flags, maximum), and its card-manager configuration the
// register that receives the name chosen on the file screen.
TEST_F(Cfm, ScreenProgramLinksTheCountersAndTheChosenNameRegister) {
  std::vector<u8> prog(200, 0);
  constexpr u32 kCapture = 100, kConfig = 160;
  auto put = [&](u32 at, u32 v) { LE_Put32(prog.data() + at, v); };
  put(kCapture + 12, ADDR_R + 16 * 9);   // counter 1: %R10..%R11, advances, stops at its maximum
  put(kCapture + 16, 1);
  put(kCapture + 20, 99999);
  put(kCapture + 24, ADDR_R + 16 * 11);  // counter 2: %R12..%R13, advances and wraps at 5
  put(kCapture + 28, 3);
  put(kCapture + 32, 5);
  put(kConfig, ADDR_R + 16 * 99);        // the chosen name: length in %R100, text from %R101
  vex_pgm = prog.data();
  vex_pgm_len = static_cast<u32>(prog.size());
  pPGM_Scap = prog.data() + kCapture;
  pPGM_CfmConfig = prog.data() + kConfig;
  CFM_Init();
  LE_Put32(PlcReg_Ptr(ADDR_R + 16 * 9, 32), 12345);
  LE_Put32(PlcReg_Ptr(ADDR_R + 16 * 11, 32), 5);
  char name[32] = "L$1u4_$2u2.CSV";
  EXPECT_TRUE(ConvertMeta(name, sizeof name));
  EXPECT_STREQ(name, "L2345_05.CSV");
  EXPECT_EQ(LE_Get32(PlcReg_Ptr(ADDR_R + 16 * 9, 32)), 12346u);
  EXPECT_EQ(LE_Get32(PlcReg_Ptr(ADDR_R + 16 * 11, 32)), 0u) << "wrapped at its maximum";

  EXPECT_EQ(CFM_LoadSelect("A:\\DATA\\LOG.CSV"), 1);
  Cycle(40);
  const u8* published = PlcReg_Ptr(ADDR_R + 16 * 99, 16 * 9);
  EXPECT_EQ(LE_Get16(published), 15u);
  EXPECT_STREQ(reinterpret_cast<const char*>(published + 2), "A:\\DATA\\LOG.CSV");

  // A program without them: no counter is linked and no name is taken.
  pPGM_Scap = pPGM_CfmConfig = nullptr;
  CFM_Init();
  char plain[16] = "L$1u4";
  EXPECT_TRUE(ConvertMeta(plain, sizeof plain));
  EXPECT_STREQ(plain, "L0000");
  EXPECT_EQ(CFM_LoadSelect("A:\\X.CSV"), 0);
  vex_pgm = nullptr;
  vex_pgm_len = 0;
}

// A structured record write as the ladder's record instruction posts it into
// the file slot: the record at the data area, an image of the instruction (field
// count at its byte 24, its length at 36, the field table from 40, the names
// behind it) after the record. The card manager writes a header line and the
// record's row, which python's csv module reads.
TEST_F(Cfm, StructuredRecordsBecomeRowsUnderAHeaderLine) {
  Insert(0);
  std::vector<u8> image(40, 0);
  struct Field {
    std::string name;
    u16 count;
    u8 type;
  };
  const Field fields[] = {{"Level", 1, 3}, {"Mode", 2, 10}, {"Tag", 6, 0}};
  image.resize(40 + 8 * std::size(fields));
  for (size_t i = 0; i < std::size(fields); ++i) {
    u8* e = &image[40 + 8 * i];
    LE_Put32(e, static_cast<u32>(image.size()));
    LE_Put16(e + 4, fields[i].count);
    e[6] = static_cast<u8>(fields[i].name.size());
    e[7] = fields[i].type;
    image.insert(image.end(), fields[i].name.begin(), fields[i].name.end());
  }
  LE_Put32(&image[24], static_cast<u32>(std::size(fields)));
  LE_Put16(&image[36], static_cast<u16>(image.size()));
  u8 record[12] = {};
  LE_Put32(record, static_cast<u32>(-40000));
  record[4] = 7;
  record[5] = 200;
  std::memcpy(record + 6, "tank", 4);
  const u32 layoutOfs = DPRAM_FILE_DATA + 16;
  struct Case {
    const char* what;
    u32 layout;
    u16 marker;
    i16 result;
  } cases[] = {
      {"a layout outside the data area", DPRAM_SIZE - 8, 77, CF_INVALID},
      {"the reader's marker on a write", layoutOfs, 76, CF_INVALID},
      {"a good record", layoutOfs, 77, CF_OK},
  };
  for (const Case& c : cases) {
    u32 answer = 0;
    CfFileRequest req;
    req.mode = 1;
    req.name = "A:\\RECS.CSV";
    req.data = record;
    req.count = 1;
    req.answer = &answer;
    req.position2 = 2;  // append, creating the file
    req.flag = 0x10;    // each record ends its row
    req.marker = 77;
    req.bytes = sizeof record;
    ASSERT_EQ(CF_DpramWriteFile(0, &req), -2) << c.what;
    u8* rec = dpram.area + DPRAM_FILE_SLOT + 8;
    LE_Put32(rec + 36, c.marker);
    LE_Put32(rec + 40, 1 | (static_cast<u32>(sizeof record) << 16));  // with a header line
    LE_Put32(rec + 48, c.layout);
    std::memcpy(dpram.area + layoutOfs, image.data(), image.size());
    // The mailbox service takes the request, the server carries it out.
    i16 st = -2;
    for (int i = 0; i < 10 && st == -2; ++i) {
      CFM_ServiceMailbox();
      CFM_TheLoop();
      CFM_ServiceMailbox();
      st = CF_DpramWriteFile(0x80, &req);
    }
    EXPECT_EQ(st, c.result) << c.what;
    if (c.result != CF_OK) {
      EXPECT_FALSE(Exists("RECS.CSV")) << c.what;
      continue;
    }
    EXPECT_EQ(answer, 4u) << "values written: a text counts as one";
  }
  EXPECT_EQ(Get("RECS.CSV"), "Level,Mode[0],Mode[1],Tag\r\n-40000,7,200,tank\r\n");
  const std::string py =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline=\"\")))\n"
      "assert rows==[[\"Level\",\"Mode[0]\",\"Mode[1]\",\"Tag\"],[\"-40000\",\"7\",\"200\",\"tank\"]],rows\n";
  EXPECT_EQ(std::system(("/usr/bin/python3 -c '" + py + "' " + Card("RECS.CSV")).c_str()), 0);
}
