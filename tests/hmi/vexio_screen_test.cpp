// The VEXIO settings pop-up (system menu page 28) over the bases of the I/O
// configuration: status texts from what the scanner heard, switching a base
// off, UUIDs typed or chosen from the collected ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "can/iocfg_blocks.h"
#include "can/scan.h"
#include "can/vexio.h"
#include "can/zelan.h"
#include "core/nvram.h"
#include "hmi/cls_vexio.h"
#include "hmi/keypad_common.h"
#include "tests/hmi/sysscreens_fixture.h"
#include "tools/iocfg/iocfg_text.h"

namespace {

// Tests load a configuration with Bases, feed the scanner replies with Heard or Collected, then
// work the pop-up by keys and taps and read back its texts and the base records. Base arguments
// are indexes in record order, while list rows are sorted by network ID. In the key codes 13 acts
// as Enter, 27 as Escape and 31 moves down; while a value is edited, 30 and 31 change it.
class VexioScreen : public SysScreensTest {
 protected:
  void SetUp() override {
    SysScreensTest::SetUp();
    Vexio_ResetForTest();
    PlainProgram();
  }
  void TearDown() override {
    // The pop-up is closed while the base records still exist; only then is the configuration
    // cleared.
    SR_Put(3, 0);
    Passes(2);
    std::memset(io_config_bl, 0, 4096);
    Vexio_ResetForTest();
    SysScreensTest::TearDown();
  }
  // The I/O configuration from text, taken by the scanner as the loader does.
  void Bases(const std::string& text) {
    const iocfg::Result r = iocfg::Build(text);
    ASSERT_TRUE(r.ok) << r.error;
    // Clearing 64 bytes past the payload keeps the rest of a longer earlier configuration from
    // following the new one.
    std::memset(io_config_bl, 0, BLK_HDR + r.bytes.size() + 64);
    std::memcpy(io_config_bl + BLK_HDR, r.bytes.data(), r.bytes.size());
    // Only the length is filled in; the header's first four bytes stay 0, so a CRC found there
    // later was written by the pop-up.
    LE_Put32(io_config_bl + 4, static_cast<u32>(r.bytes.size()));
    Vexio_ZelanInit(io_config_bl + BLK_HDR);
  }
  void Open() {
    SR_Put(3, 28);
    Passes(3);
    ASSERT_EQ(VEXIO_Page(), VEXIO_PAGE_LIST);
  }
  // Base `b` answered: its status bytes (the rest 0) and its module list.
  static void Heard(u8 b, std::initializer_list<u8> status, std::initializer_list<u8> modules) {
    // At most 16 status bytes fit; those not given stay 0.
    u8 s16[16] = {};
    std::copy(status.begin(), status.end(), s16);
    VexioCmdBuf st{};
    st.code = 102;
    st.length = 16;
    std::memcpy(st.payload, s16, 16);
    VexioProcessRsp(b, st);
    // The modules follow a leading 1, so at most eight fit: {5, 3} gives 1, 5, 3 and six zeros.
    u8 list[9] = {1};
    u32 i = 1;
    for (u8 m : modules) list[i++] = m;
    VexioCmdBuf r{};
    r.code = 107;
    r.length = 9;
    std::memcpy(r.payload, list, 9);
    VexioProcessRsp(b, r);
    Vexio_Update_HB_Timer(b);
  }
  // An unassigned base's answer to the UUID collection.
  static void Collected(u8 last) {
    // The flag is raised only around these frames, so they are taken as part of a collection.
    VexioCollectUuidInProgress = 1;
    // Each frame starts with a 1. The 13 counts the bytes after it across all three frames: the 2,
    // then twelve UUID bytes split 4 + 7 + 1, of which the last is the caller's.
    const u8 f1[8] = {1, 109, 13, 2, 0x10, 0x11, 0x12, 0x13};
    const u8 f2[8] = {1, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A};
    const u8 f3[2] = {1, last};
    Vexio_RouteFrame(200u << 3 | 2, 200, f1, 8);
    Vexio_RouteFrame(200u << 3 | 2, 200, f2, 8);
    Vexio_RouteFrame(200u << 3 | 2, 200, f3, 2);
    Vexio_Rsp_Check();
    VexioCollectUuidInProgress = 0;
  }
  // Keys of the keyboard (640 x 480, centred): digits on its second row, letters below.
  void Type(const std::string& text) {
    // Taps the key of each character in turn; only digits and capital letters have a position
    // here. The 80 is the left edge of the centred keyboard and the 27 moves from a key's corner
    // into the key. For '3', index 2, x is 28 + 118 = 146 and the tap lands at (253, 206).
    for (char c : text) {
      i32 x = 0, y = 0;
      const std::string digits = "1234567890", row3 = "QWERTYUIOP", row4 = "ASDFGHJKL", row5 = "ZXCVBNM";
      if (digits.find(c) != std::string::npos) {
        x = 28 + 59 * static_cast<i32>(digits.find(c)), y = 179;
      } else if (row3.find(c) != std::string::npos) {
        x = 28 + 59 * static_cast<i32>(row3.find(c)), y = 238;
      } else if (row4.find(c) != std::string::npos) {
        x = 55 + 59 * static_cast<i32>(row4.find(c)), y = 297;
      } else {
        // A character without a key fails the test and ends only this helper, not the calling
        // test.
        ASSERT_NE(row5.find(c), std::string::npos) << c;
        x = 87 + 59 * static_cast<i32>(row5.find(c)), y = 356;
      }
      Tap(80 + x + 27, y + 27);
    }
  }
  void TypeEnter() { Tap(80 + 500 + 57, 415 + 27); }
  static std::string Uuid(u8 base) {
    // Twelve bytes make 24 hex digits, plus the terminating zero.
    char t[25];
    Vexio_UuidText(Vexio_BaseRecord(base), t);
    return t;
  }
};

TEST_F(VexioScreen, WithoutBasesTheListSaysSo) {
  Open();
  EXPECT_EQ(VEXIO_Rows(), 0u);
  Key(13);
  EXPECT_EQ(VEXIO_Page(), VEXIO_PAGE_LIST) << "no rack to open";
  ASSERT_EQ(morfIndex, 1);
  Key(27);
  Passes(2);
  EXPECT_EQ(morfIndex, 0) << "Escape on the list closes the pop-up";
  EXPECT_NE(SR_Get(3), 28);
}

TEST_F(VexioScreen, StatusTextsFollowWhatTheScannerHeard) {
  // Each base one case; rows come in ascending network ID whatever the record order.
  struct Case {
    u8 id;
    bool enabled;
    std::initializer_list<u8> status;
    std::initializer_list<u8> modules;
    bool heard;
    const char* want;
  };
  // The records are deliberately out of order: ID 20 is stored first but shown in row 6, and ID 11
  // is stored last but shown in row 0. Status bytes 3 and 4 give a mismatch and byte 6 a fault,
  // while an enabled base that was never heard also shows a fault.
  const Case cases[] = {
      {20, false, {}, {}, false, "Disabled"},
      {12, true, {0, 0, 0, 1}, {5}, true, "Cfg MisMatch"},
      {13, true, {0, 0, 0, 0, 2}, {5}, true, "Cfg MisMatch"},
      {14, true, {}, {}, false, "Fault"},
      {15, true, {0, 0, 0, 0, 0, 0, 1}, {5}, true, "Fault"},
      {16, true, {}, {5, 3}, true, "Cfg MisMatch"},  // one module more than configured
      {11, true, {}, {5}, true, "OK"},
  };
  std::string text;
  // The fixed 22 hex digits and the ID make up the 24-digit UUID, so the IDs here must have two
  // digits. The status registers lie 20 apart, such as %R220 for ID 11 and %R240 for ID 12.
  for (const Case& c : cases)
    text += "vexbase 0102030405060708090A0B" + std::to_string(c.id) + " " + std::to_string(c.id) +
            " status=%R" + std::to_string(c.id * 20) + " slots=1 enabled=" + (c.enabled ? "1" : "0") + "\nvexslot 0 5\n";
  Bases(text);
  // Here b is the record index, not the network ID: index 1 is base 12.
  for (u8 b = 0; b < 7; ++b)
    if (cases[b].heard) Heard(b, cases[b].status, cases[b].modules);
  Open();
  ASSERT_EQ(VEXIO_Rows(), 7u);
  const char* inIdOrder[] = {"OK", "Cfg MisMatch", "Cfg MisMatch", "Fault", "Fault", "Cfg MisMatch", "Disabled"};
  for (u32 row = 0; row < 7; ++row) EXPECT_STREQ(VEXIO_StatusText(row), inIdOrder[row]) << "row " << row;
  // The status follows the scanner while the pop-up is open.
  Heard(3, {}, {5});
  // Record 3 is base 14, which also sorts into row 3; after one pass its "Fault" must have turned
  // into "OK".
  Passes(1);
  EXPECT_STREQ(VEXIO_StatusText(3), "OK");
}

// The enabled flag is bit 0 of record byte 64, set here because the text does not switch the bases
// off. The edit must reach the record, the stored CRC, the scanner state and the list, and leave
// the first base alone.
TEST_F(VexioScreen, SwitchingABaseOffStoresItsBitAndResendsItsConfiguration) {
  Bases("vexbase 0102030405060708090A0B0C 10 status=%R1 slots=1 name=Press\nvexslot 0 5\n"
        "vexbase 0102030405060708090A0B0D 11 status=%R20 slots=1 name=Oven\nvexslot 0 5\n");
  Heard(1, {}, {5});
  Open();
  Key(31);  // the second rack, 11
  Key(13);
  ASSERT_EQ(VEXIO_Page(), VEXIO_PAGE_DETAIL);
  EXPECT_STREQ(VEXIO_DetailText(0), "11");
  EXPECT_STREQ(VEXIO_DetailText(1), "Yes");
  EXPECT_STREQ(VEXIO_DetailText(4), "RXD150") << "the base type from slot 0";
  EXPECT_STREQ(VEXIO_DetailText(5), "Unknown");
  Key(13);  // edit "Enabled"
  Key(30);
  EXPECT_STREQ(VEXIO_DetailText(1), "No") << "shown while edited";
  EXPECT_EQ(Vexio_BaseRecord(1)[64] & 1, 1) << "not stored before Enter";
  Key(13);
  EXPECT_EQ(Vexio_BaseRecord(1)[64] & 1, 0);
  EXPECT_EQ(Vexio_BaseRecord(0)[64] & 1, 1) << "the other base keeps its bit";
  EXPECT_EQ(Vexio_State(1), 6) << "the scanner sends the base its configuration again";
  EXPECT_EQ(SR_Get(26), LE_Get16(io_config_bl)) << "the configuration's CRC, stored";
  Key(27);
  EXPECT_EQ(VEXIO_Page(), VEXIO_PAGE_LIST);
  EXPECT_STREQ(VEXIO_StatusText(1), "Disabled");
  // Escape while editing keeps the stored value.
  Key(13);
  // The list kept its selection, so the Enter before this one reopened rack 11 and this one starts
  // the edit of "Enabled".
  Key(13);
  Key(31);
  Key(27);
  EXPECT_STREQ(VEXIO_DetailText(1), "No");
  EXPECT_EQ(Vexio_BaseRecord(1)[64] & 1, 0);
}

// UUIDs are shown as 16-bit words with the high byte first but stored low byte first, so stored 01
// 02 reads 0201. Entry must swap each pair back, or the text would change between typing and
// display.
TEST_F(VexioScreen, ManualEntryStoresTheWordsAsShown) {
  Bases("vexbase 0102030405060708090A0B0C 10 status=%R1 slots=1\nvexslot 0 5\n"
        "vexbase 0102030405060708090A0B0D 11 status=%R20 slots=1\nvexslot 0 5\n");
  Open();
  EXPECT_STREQ(VEXIO_DetailText(3), "02010403060508070A090C0B") << "before a rack is opened: the first";
  Key(13);
  Key(31);  // "UUID"
  Key(13);
  Key(31);  // "Manual Entry"
  Key(13);
  ASSERT_EQ(VEXIO_Page(), VEXIO_PAGE_KEYPAD) << "the keyboard is open";
  // Typed on the keyboard's keys; a short text is refused and the field stays open.
  Type("0001");
  TypeEnter();
  EXPECT_EQ(VEXIO_Page(), VEXIO_PAGE_KEYPAD) << "four digits make no UUID";
  // The record must end up with exactly these 24 digits, so the refused "0001" may not remain in
  // front of them.
  const std::string typed = "000102030405060708090A0B";
  Type(typed);
  TypeEnter();
  EXPECT_EQ(VEXIO_Page(), VEXIO_PAGE_DETAIL);
  EXPECT_EQ(morfIndex, 1) << "back on the pop-up";
  // Typed 0001 is stored as 01 00, typed 0203 as 03 02, and so on.
  const u8 want[12] = {0x01, 0x00, 0x03, 0x02, 0x05, 0x04, 0x07, 0x06, 0x09, 0x08, 0x0B, 0x0A};
  EXPECT_EQ(std::memcmp(Vexio_BaseRecord(0), want, 12), 0);
  EXPECT_STREQ(VEXIO_DetailText(3), typed.c_str()) << "the ':' row reads as typed";
  EXPECT_EQ(Uuid(1), "02010403060508070A090D0B") << "the other base keeps its UUID";
}

// The choice list is opened twice: first with nothing collected, where Enter must change nothing,
// then with two UUIDs that differ only in their last byte.
TEST_F(VexioScreen, AssignTakesACollectedUuidAndNothingWithoutOne) {
  Bases("vexbase 0102030405060708090A0B0C 10 status=%R1 slots=1\nvexslot 0 5\n"
        "vexbase 0102030405060708090A0B0D 11 status=%R20 slots=1\nvexslot 0 5\n");
  Open();
  Key(31);
  Key(13);
  Key(31);
  Key(13);
  Key(13);  // "Assign" stored: the choice list
  ASSERT_EQ(VEXIO_Page(), VEXIO_PAGE_CHOICE);
  EXPECT_EQ(VexioStartCollectingUuid, 1) << "the scanner collects while the list shows";
  Key(13);
  EXPECT_EQ(VEXIO_Page(), VEXIO_PAGE_DETAIL);
  EXPECT_EQ(Uuid(1), "02010403060508070A090D0B") << "nothing collected, nothing changed";
  // The collecting request is withdrawn by the pass after the list closes, not by the key itself.
  Passes(1);
  EXPECT_EQ(VexioStartCollectingUuid, 0);
  // The selection is still on the UUID row, so one Enter starts the edit and the next accepts
  // "Assign" and opens the list again.
  Key(13);
  Key(13);
  Collected(0x1B);
  Collected(0x1C);
  Passes(2);
  Key(31);
  Key(13);
  EXPECT_EQ(VEXIO_Page(), VEXIO_PAGE_DETAIL);
  // Collected bytes 10 11 up to 1A 1C read as swapped words, from 1110 to 1C1A.
  EXPECT_EQ(Uuid(1), "111013121514171619181C1A") << "the second one collected";
  EXPECT_EQ(Uuid(0), "02010403060508070A090C0B");
}

// A block of format 1 has 580-byte records of 64-byte slots: the pop-up finds
// each base where the scanner does.
TEST_F(VexioScreen, OlderFormatRecordsAreFoundAtTheirOwnStride) {
  // Builds the block in the current format first and then rewrites it by hand in the older one, so
  // both forms describe the same two bases.
  iocfg::Result r = iocfg::Build(
      "vexbase 0102030405060708090A0B0C 10 status=%R1 slots=1 name=First\nvexslot 0 5\n"
      "vexbase 0102030405060708090A0B0D 11 status=%R20 slots=1 name=Second\nvexslot 0 7\n");
  ASSERT_TRUE(r.ok) << r.error;
  // The block walk: u16 id, u16 length, data padded to four bytes.
  std::vector<u8>& b = r.bytes;
  size_t at = 0;
  while (at + 4 <= b.size() && LE_Get16(&b[at]) != VEXIO_BLOCK_ID) at += 4 + ((LE_Get16(&b[at + 2]) + 3u) & ~3u);
  ASSERT_LT(at + 4, b.size());
  std::vector<u8> v1(4, 0);
  // The older block starts with its format, 1, and the number of bases, 2.
  LE_Put16(&v1[0], 1);
  LE_Put16(&v1[2], 2);
  for (u32 base = 0; base < 2; ++base) {
    // Skips the 4-byte block header and the 4 bytes before the first record; a current record is
    // 68 + 8 * 80 = 708 bytes.
    const u8* rec = &b[at + 4 + 4 + 708 * base];
    v1.insert(v1.end(), rec, rec + 68);
    // Only the first 64 bytes of each 80-byte slot are kept, so a record shrinks to 68 + 8 * 64 =
    // 580 bytes. The second base then starts at 584 in the data instead of 712.
    for (u32 slot = 0; slot < 8; ++slot) v1.insert(v1.end(), rec + 68 + 80 * slot, rec + 68 + 80 * slot + 64);
  }
  const u32 oldLen = LE_Get16(&b[at + 2]);
  std::vector<u8> out(b.begin(), b.begin() + static_cast<long>(at));
  out.push_back(b[at]);
  out.push_back(b[at + 1]);
  // The new length is 4 + 2 * 580 = 1164, stored low byte first as 0x8C, 0x04.
  out.push_back(static_cast<u8>(v1.size()));
  out.push_back(static_cast<u8>(v1.size() >> 8));
  out.insert(out.end(), v1.begin(), v1.end());
  while (out.size() % 4) out.push_back(0);
  // The blocks after the replaced one are found by its old length rounded up to four, the same
  // step the walk uses.
  out.insert(out.end(), b.begin() + static_cast<long>(at + 4 + ((oldLen + 3) & ~3u)), b.end());
  std::memset(io_config_bl, 0, BLK_HDR + out.size() + 64);
  std::memcpy(io_config_bl + BLK_HDR, out.data(), out.size());
  LE_Put32(io_config_bl + 4, static_cast<u32>(out.size()));
  Vexio_ZelanInit(io_config_bl + BLK_HDR);
  ASSERT_EQ(Vexio_BaseCount(), 2u);
  Open();
  ASSERT_EQ(VEXIO_Rows(), 2u);
  Key(31);
  Key(13);
  EXPECT_STREQ(VEXIO_DetailText(0), "11");
  // The bases have different modules in slot 0, so reading the second one at the wrong stride
  // would not give this type.
  EXPECT_STREQ(VEXIO_DetailText(4), "RXQ170") << "the second base's slot 0";
  EXPECT_STREQ(VEXIO_DetailText(3), "02010403060508070A090D0B");
}

TEST_F(VexioScreen, SoftKeysAndRowTouchesActAsKeys) {
  std::string text;
  // The UUID endings run from 11 to 26 so that they keep two digits, while the network IDs run
  // from 1 to 16.
  for (int id = 1; id <= 16; ++id)
    text += "vexbase 0102030405060708090A0B" + std::to_string(10 + id) + " " + std::to_string(id) + " slots=0\n";
  Bases(text);
  Open();
  ASSERT_EQ(VEXIO_Rows(), 16u);
  // Rows count from 0, so row 2 is the base with network ID 3.
  const GDI_Rect row2 = VEXIO_ListRowRect(2);
  Tap((row2.left + row2.right) / 2, (row2.top + row2.bottom) / 2);
  const GDI_Rect enter = VEXIO_KeyRect(0);
  Tap((enter.left + enter.right) / 2, (enter.top + enter.bottom) / 2);
  Passes(1);
  ASSERT_EQ(VEXIO_Page(), VEXIO_PAGE_DETAIL);
  EXPECT_STREQ(VEXIO_DetailText(0), "3");
  const GDI_Rect esc = VEXIO_KeyRect(3);
  Tap((esc.left + esc.right) / 2, (esc.top + esc.bottom) / 2);
  Passes(1);
  ASSERT_EQ(VEXIO_Page(), VEXIO_PAGE_LIST);
  // A held Down key repeats after a second, every tenth of a second.
  const GDI_Rect down = VEXIO_KeyRect(2);
  KEY_Press(TCH_CODE_DOWN, (down.left + down.right) / 2, (down.top + down.bottom) / 2);
  Passes(1);
  // A pass moves the clock 100 ms, so ten passes use up the first second and the five after them
  // leave time for repeats.
  Passes(10);  // a second
  Passes(5);
  KEY_Press(TCH_CODE_UP, (down.left + down.right) / 2, (down.top + down.bottom) / 2);
  Passes(3);
  Key(13);
  const std::string id = VEXIO_DetailText(0);
  // The selection was on ID 3 and the press alone moves it to 4, so only repeats can bring it
  // further. The exact number is left open, but it may not pass the last row, ID 16.
  EXPECT_GT(std::stoi(id), 4) << "the selection ran down by repeats";
  EXPECT_LE(std::stoi(id), 16);
}

}  // namespace
