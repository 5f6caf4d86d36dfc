// Clone files: the checks of a clone file, the version comparison and the register image.
#include "core/clone.h"

#include <cstring>

#include "card_fixture.h"
#include "core/progstore/item_fixtures.h"
#include "core/crc16.h"
#include "core/plc_regs.h"
#include "platform/system.h"

namespace {

using File = std::vector<u8>;

void Put16(File& f, u16 v) {
  f.push_back(static_cast<u8>(v));
  f.push_back(static_cast<u8>(v >> 8));
}
void Put32(File& f, u32 v) {
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<u8>(v >> (8 * i)));
}

File Header(u16 model, u8 major, u8 minor, u16 tables) {
  File f(84, 0);
  LE_Put16(f.data(), model);
  f[2] = minor;
  f[3] = major;
  LE_Put16(f.data() + 4, tables);
  LE_Put16(f.data() + 6, 7834);
  return f;
}

void Table(File& f, u16 item, u32 position, const File& data, bool goodCrc = true) {
  Put16(f, item);
  Put16(f, 0);
  Put32(f, position);
  Put32(f, static_cast<u32>(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  Put16(f, static_cast<u16>(crc16(data.data(), static_cast<u32>(data.size())) ^ (goodCrc ? 0 : 1)));
}

TEST(CloneFile, ChecksBeforeAnythingIsLoaded) {
  const File security(80, 0x11);
  File ladder(100, 0x22);
  ladder[0] = 0x09, ladder[1] = 0;  // END first: a program whose scan ends
  File good = Header(3, 15, 76, 2);
  Table(good, 4, 0xFFFFFFFF, security);
  Table(good, 0, 0xFFFFFFFF, ladder);
  struct Case {
    const char* what;
    File file;
    u32 result;
  };
  File unmarked = good;
  unmarked[6] = 0;
  File tables81 = Header(3, 15, 76, 81);
  File badCrc = Header(3, 15, 76, 1);
  Table(badCrc, 0, 0xFFFFFFFF, ladder, false);
  File cut(good.begin(), good.end() - 10);
  File bigFont = Header(3, 15, 76, 1);
  Table(bigFont, 11, 0xFFFFFFFF, File(0x200001, 0));  // fonts may be larger than other tables
  File bigLadder = Header(3, 15, 76, 1);
  Table(bigLadder, 0, 0xFFFFFFFF, File(0x200001, 0));
  File bigProtocols = Header(3, 15, 76, 1);
  Table(bigProtocols, 20, 0xFFFFFFFF, File(0x200001, 0));  // protocols are no font or screen table
  File badSlot = Header(3, 15, 76, 1);
  Table(badSlot, 9, 12345, File(16, 0));
  File unknown = Header(3, 15, 76, 1);
  Table(unknown, 3, 0xFFFFFFFF, File(16, 0));
  File bigSecurity = Header(3, 15, 76, 1);
  Table(bigSecurity, 4, 0xFFFFFFFF, File(200, 0));
  // Items the start would not take whole: a data log that says more bytes than it has,
  // a login table whose users end past it. The checks a download passes refuse them.
  File log(100, 0);
  LE_Put32(log.data(), 200);
  LE_Put32(log.data() + 4, 0x444C4F47);
  File cutLog = Header(3, 15, 76, 2);
  Table(cutLog, 0, 0xFFFFFFFF, ladder);
  Table(cutLog, 22, 0xFFFFFFFF, log);
  File logins(40, 0);
  logins[0] = 5;
  File cutLogins = Header(3, 15, 76, 1);
  Table(cutLogins, 29, 0xFFFFFFFF, logins);
  File emptyLogins = Header(3, 15, 76, 1);
  Table(emptyLogins, 29, 0xFFFFFFFF, File(8, 0));
  // Fonts, protocols and audio: whole they load, cut short they are refused.
  const File fonts = item_fixtures::Fonts(), protocols = item_fixtures::Protocols(), audio = item_fixtures::Audio();
  File wholeMedia = Header(3, 15, 76, 3);
  Table(wholeMedia, 11, 0xFFFFFFFF, fonts);
  Table(wholeMedia, 20, 0xFFFFFFFF, protocols);
  Table(wholeMedia, 28, 0xFFFFFFFF, audio);
  auto cutOne = [&](u16 item, const File& whole) {
    File f = Header(3, 15, 76, 2);
    Table(f, 0, 0xFFFFFFFF, ladder);
    Table(f, item, 0xFFFFFFFF, File(whole.begin(), whole.end() - 1));
    return f;
  };
  // Cut where the size words do not tell: a program no scan ends, an IEC application
  // short of its slot words, e-mail settings cut in their header.
  auto alone = [&](u16 item, const File& bytes) {
    File f = Header(3, 15, 76, 1);
    Table(f, item, 0xFFFFFFFF, bytes);
    return f;
  };
  const File iec = item_fixtures::IecProgram(), mail = item_fixtures::SmsAndEmail(), io = item_fixtures::IoConfig();
  // The strings as the clone's screens divide them (an item the clone lacks is cleared:
  // strings alone are read through no screens).
  auto screensAndStrings = [&](u32 sets) {
    File f = Header(3, 15, 76, 2);
    Table(f, 7, 0xFFFFFFFF, item_fixtures::Screens(sets));
    Table(f, 8, 0xFFFFFFFF, item_fixtures::Strings());
    return f;
  };
  // The second CAN port's block as the protocol the clone's network names reads it.
  auto port2AndNetwork = [&](size_t keep) {
    const File j1939 = item_fixtures::J1939Port2();
    File f = Header(3, 15, 76, 2);
    Table(f, 6, 0xFFFFFFFF, item_fixtures::Network(5));
    Table(f, 27, 0xFFFFFFFF, File(j1939.begin(), j1939.begin() + static_cast<long>(keep)));
    return f;
  };
  // Ladder words with the feature trailer of a whole program.
  auto words = [&](std::vector<u16> w) {
    const File whole = item_fixtures::Ladder();
    File b;
    for (u16 x : w) b.push_back(static_cast<u8>(x)), b.push_back(static_cast<u8>(x >> 8));
    b.insert(b.end(), whole.end() - 10, whole.end());
    return b;
  };
  const Case cases[] = {
      {"ladder program without END", alone(0, File(100, 0x22)), 73},
      {"ladder program whose skip lands past its words", alone(0, words({0x2000, 70, 2, 9})), 73},
      {"ladder program left after END by a jump back on %S7", alone(0, words({0x2000, 71, 1, 9, 0x606, 71, 0xFFFC})),
       0},
      {"whole IEC application", alone(0, iec), 0},
      {"IEC application short of its slot words", alone(0, File(iec.begin(), iec.end() - 1)), 73},
      {"e-mail settings cut in their header", alone(21, File(mail.begin(), mail.begin() + 104)), 73},
      {"whole I/O configuration", alone(5, io), 0},
      // The start's Ethernet reader takes the blocks without the marker: so does the load.
      {"I/O configuration without its end marker", alone(5, File(io.begin(), io.end() - 4)), 0},
      {"strings in the sets the screens count", screensAndStrings(2), 0},
      {"strings the screens divide inside a text", screensAndStrings(3), 73},
      {"strings the screens divide with a remainder", screensAndStrings(5), 73},
      {"strings alone", alone(8, item_fixtures::Strings()), 0},
      {"the second CAN port whole for the protocol the network names", port2AndNetwork(item_fixtures::J1939Port2().size()), 0},
      {"the second CAN port cut for the protocol the network names", port2AndNetwork(40), 73},
      {"good", good, 0},
      {"short header", File(good.begin(), good.begin() + 40), 73},
      {"no mark", unmarked, 73},
      {"81 tables", tables81, 73},
      {"crc", badCrc, 73},
      {"cut table", cut, 73},
      {"font above 2 MB", bigFont, 0},
      {"protocols above 2 MB", bigProtocols, 73},
      {"ladder above 2 MB", bigLadder, 73},
      {"bitmap slot off its place", badSlot, 73},
      {"unknown item", unknown, 73},
      {"table larger than its block", bigSecurity, 73},
      {"data log cut short", cutLog, 73},
      {"login table cut short", cutLogins, 73},
      {"empty login table", emptyLogins, 0},
      {"whole fonts, protocols and audio", wholeMedia, 0},
      {"fonts cut short", cutOne(11, fonts), 73},
      {"protocols cut short", cutOne(20, protocols), 73},
      {"audio cut short", cutOne(28, audio), 73},
      {"security record cut short", cutOne(4, security), 73},
  };
  for (const Case& c : cases) {
    std::vector<u16> items;
    u8 sec[80] = {};
    EXPECT_EQ(CloneParse(c.file.data(), c.file.size(), &items, sec), c.result) << c.what;
    if (std::string(c.what) == "good") {
      EXPECT_EQ(items, (std::vector<u16>{4, 0}));
      EXPECT_EQ(sec[0], 0x11);
    }
  }
}

TEST(CloneFile, ModelAndFirmwareVersion) {
  struct Case {
    u16 model;
    u8 major, minor;
    u32 result;
  };
  const u8 own[3] = {3, 15, 76};  // model 3, firmware 15.76
  for (const Case c : {Case{3, 15, 76, 0}, Case{3, 15, 75, 0}, Case{3, 14, 99, 0}, Case{3, 15, 80, 2007},
                       Case{3, 16, 0, 2007}, Case{4, 15, 76, 2002}}) {
    const File h = Header(c.model, c.major, c.minor, 0);
    EXPECT_EQ(CloneVersionCheck(h.data(), own), c.result) << c.model << " " << int(c.major) << "." << int(c.minor);
  }
}

using RegisterImage = CardTest;

TEST_F(RegisterImage, WrittenWithItsCrcAndLoadedOnlyWhenItMatches) {
  Insert(0);
  PlcRegClear();
  LE_Put16(plc_reg + 4000, 4321);
  // The clone's clock (%SR44..50 local, %SR210..217 zone, daylight saving and UTC) and
  // %SR164 with its auto-load option.
  constexpr u32 kClock[] = {44, 45, 46, 47, 48, 49, 50, 210, 211, 212, 213, 214, 215, 216, 217};
  for (u32 n : kClock) SR_Put(n, static_cast<u16>(n));
  SR_Put(164, 0x20);
  ASSERT_EQ(MakeDat("A:\\clone.dat"), CF_OK);
  const std::string file = Get("CLONE.DAT");
  ASSERT_EQ(file.size(), PLC_REG_SIZE + 2u);
  const u16 crc = crc16(file.data(), PLC_REG_SIZE);
  EXPECT_EQ(static_cast<u8>(file[PLC_REG_SIZE]), crc & 0xFF) << "low byte first";
  LE_Put16(plc_reg + 4000, 7);
  // The running system's version words, not the clone's, are in force after a load.
  InitRdVer = 3;
  std::memcpy(KernelRev, "2.6.35.3", 9);
  // The board runs on: its clock has moved on since, and a clone load is under way
  // beside a register backup of its own.
  for (u32 n : kClock) SR_Put(n, static_cast<u16>(n + 1000));
  SR_Put(164, 0x200 | 0x08);
  EXPECT_EQ(LoadDat("A:\\clone.dat"), 0);
  EXPECT_EQ(LE_Get16(plc_reg + 4000), 4321);
  for (u32 n : kClock) EXPECT_EQ(SR_Get(n), n + 1000) << "%SR" << n << ": the board's clock is not the clone's";
  EXPECT_EQ(SR_Get(164), 0x200 | 0x08 | 0x20) << "the clone's option, this controller's own state bits";
  EXPECT_EQ(SR_Get(200), 3);
  EXPECT_EQ(std::memcmp(&plc_reg[SR_Ofs(201)], "2.6.35.3", 9), 0);

  // A damaged or short image is reported and changes no register.
  std::string bad = file;
  bad[100] ^= 1;
  for (const std::string& image : {bad, file.substr(0, PLC_REG_SIZE)}) {
    Put("CLONE.DAT", image);
    LE_Put16(plc_reg + 4000, 7);
    EXPECT_EQ(LoadDat("A:\\clone.dat"), CF_BAD_FILE) << image.size();
    EXPECT_EQ(LE_Get16(plc_reg + 4000), 7) << "no register changes";
  }
  EXPECT_EQ(LoadDat("A:\\missing.dat"), CF_NOT_FOUND);
}

}  // namespace
