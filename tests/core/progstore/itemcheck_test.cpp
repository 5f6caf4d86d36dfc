// The item checks a download and a clone load ask before an item replaces the stored
// one: each kind whole is taken, cut at its structure's edges is refused in words.
#include "core/itemcheck.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/nvram.h"
#include "item_fixtures.h"
#include "items/registry.h"
#include "tools/ladasm/ladasm.h"

namespace {

using item_fixtures::Bytes;
using item_fixtures::Put32;

// Item 10: two tables (two entries, then one) and the end mark.
Bytes TextTables() {
  Bytes b;
  auto put16 = [&](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto put32 = [&](uint32_t v) { Put32(b, b.size(), v); };
  put16(0), put16(2), put32(0), put32(0xAB), put32(1), put32(0x19C);
  put16(1), put16(1), put32(5), put32(0x200);
  put16(0xFFFF), put16(0);
  return b;
}

TEST(ItemCheck, EveryKindWholeIsTakenAndCutAtItsEdgesIsRefusedInWords) {
  // Network settings extended past their two first bytes (a second CAN port's).
  const Bytes net = {0x80, 1, 0, 0, 0, 0, 1, 0, 3, 0, 5, 2};
  struct Row {
    uint32_t item;
    const char* name;
    Bytes whole;
    std::vector<size_t> cuts;  // lengths kept
  } rows[] = {
      {10, "text tables", TextTables(), {3, 10, 22, 31}},
      {11, "fonts", item_fixtures::Fonts(), {3, 79, 106, 191, 211}},
      {20, "protocol drivers", item_fixtures::Protocols(), {3, 47, 64, 127}},
      {28, "audio configuration", item_fixtures::Audio(), {3, 15, 20, 39}},
      {6, "network configuration", net, {1, 11}},
      // Inside a slot's header and data, inside the Ethernet block.
      {5, "I/O configuration", item_fixtures::IoConfig(), {3, 10, 30}},
      // Inside the SMS part, inside the e-mail settings' first 8 bytes, past them.
      {21, "SMS configuration", item_fixtures::SmsAndEmail(), {3, 50, 101, 104, 107, 130}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(Item_CheckName(r.item), r.name);
    char why[160] = "?";
    EXPECT_TRUE(Item_Check(r.item, r.whole.data(), static_cast<u32>(r.whole.size()), why, sizeof why)) << why;
    const Bytes empty(8, 0);
    EXPECT_TRUE(Item_Check(r.item, empty.data(), 8, why, sizeof why)) << "the empty block: " << why;
    for (size_t keep : r.cuts) {
      ASSERT_LT(keep, r.whole.size());
      why[0] = 0;
      EXPECT_FALSE(Item_Check(r.item, r.whole.data(), static_cast<u32>(keep), why, sizeof why)) << keep;
      EXPECT_NE(std::string(why).find("bytes"), std::string::npos) << keep << ": " << why;
    }
  }
}

// The start's Ethernet reader takes its blocks whole up to the list's end, with or
// without the end marker: so does the check (uploads of such lists load again).
TEST(ItemCheck, EthernetBlocksWithoutTheEndMarkerAreTakenAsTheStartTakesThem) {
  Bytes etnOnly = {0x00, 0xEF, 16, 0};
  etnOnly.resize(20, 0x11);
  const Bytes io = item_fixtures::IoConfig();
  char why[160] = "";
  EXPECT_TRUE(Item_Check(5, etnOnly.data(), static_cast<u32>(etnOnly.size()), why, sizeof why)) << why;
  EXPECT_TRUE(Item_Check(5, io.data(), static_cast<u32>(io.size() - 4), why, sizeof why)) << why;
}

// A list of the module slots alone has no end marker (iocfg writes it so): taken.
TEST(ItemCheck, AnIoConfigurationOfTheModuleSlotsAloneIsTaken) {
  const Bytes io = item_fixtures::IoConfig();
  char why[160] = "";
  EXPECT_TRUE(Item_Check(5, io.data(), 20, why, sizeof why)) << why;
  EXPECT_TRUE(Item_Check(5, io.data(), 12, why, sizeof why)) << why;
}

TEST(ItemCheck, ALadderProgramIsTakenWhenAScanCanEndAndAnIecApplicationWhenItHoldsItsCode) {
  const Bytes ladder = item_fixtures::Ladder(), iec = item_fixtures::IecProgram();
  Bytes badWord = {0x58, 0x02, 0x09, 0x00};  // word 600 is no instruction: the scan's fault names it
  badWord.insert(badWord.end(), ladder.end() - 10, ladder.end());
  // Words in the compact form (the fixture's trailer) or the full form (feature word 0).
  auto program = [&](std::vector<uint16_t> words, bool compact) {
    Bytes b;
    for (uint16_t w : words) b.push_back(static_cast<uint8_t>(w)), b.push_back(static_cast<uint8_t>(w >> 8));
    b.insert(b.end(), ladder.end() - 10, ladder.end());
    if (!compact) b[b.size() - 9 + 1] = 0;
    return b;
  };
  struct Row {
    const char* what;
    uint32_t item;
    Bytes bytes;
    bool taken;
    const char* why;  // a part of the refusal
  } rows[] = {
      {"whole", 0, ladder, true, ""},
      {"END alone (the controller's default)", 0, {0x09, 0x00}, true, ""},
      {"a bad word before END", 0, badWord, true, ""},
      {"cut before END", 0, Bytes(ladder.begin(), ladder.begin() + 6), false, "is END"},
      {"cut inside the trailer", 0, Bytes(ladder.begin(), ladder.begin() + 12), false, "feature trailer is cut"},
      {"zeros", 0, Bytes(8, 0), false, "none of its 4 program words is END"},
      // An operand of 9 is no END: the words are walked instruction by instruction.
      {"LDK 9; ADD; no END", 0, program({81, 9, 120}, true), false, "none of its 3 program words is END"},
      {"LDK 9; END", 0, program({81, 9, 9}, true), true, ""},
      {"JMP over 9 words, no END", 0, program({71, 9, 33}, true), false, "is END"},
      {"SKIP 9 words to END", 0, program({70, 9, 33, 33, 33, 33, 33, 33, 33, 33, 33, 9}, true), true, ""},
      {"END, then a subroutine", 0, program({9, 33, 74}, true), true, ""},
      {"full form: OUT of bit 9, no END", 0, program({38, 9, 0}, false), false, "is END"},
      {"full form: OUT of a register bit, END", 0, program({38, 0x8000, 0, 9}, false), true, ""},
      {"whole IEC application", 0, iec, true, ""},
      {"IEC application short of its last slot byte", 0, Bytes(iec.begin(), iec.end() - 1), false, "IEC application"},
      {"IEC application cut in its code", 0, Bytes(iec.begin(), iec.begin() + 20), false, "IEC application"},
      // The on-line change's program takes the ladder's place (no IEC application stored).
      {"on-line change whole", 26, ladder, true, ""},
      {"on-line change cut before END", 26, Bytes(ladder.begin(), ladder.begin() + 6), false, "is END"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    char why[160] = "";
    EXPECT_EQ(Item_Check(r.item, r.bytes.data(), static_cast<u32>(r.bytes.size()), why, sizeof why), r.taken) << why;
    EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
  }
  EXPECT_STREQ(Item_CheckName(0), "ladder program");
  EXPECT_STREQ(Item_CheckName(26), "on-line change program");
}

// Subroutines stand after the main program's END and the scan reaches them only by
// the calls: a program cut among them still holds END, and is refused by the call
// whose words are gone.
TEST(ItemCheck, ALadderProgramCutAmongItsSubroutinesAfterEndIsRefused) {
  for (const char* form : {".compact\n", ".full\n"}) {
    const std::string main = std::string(form) +
                             "C %I1\nCALL first\nC %I2\nCALLL second\nC %I3\nJMP done\nLDK 1\nST %R2\n"
                             "done: END\n";
    const LadAsmResult program = LadAsm_AssembleProgram(main +
                                                        "first: C %S7\nOUT %Q1\nC %S7\nRET\n"
                                                        "second: LDK 5\nST %R1\nC %S7\nRET\n");
    ASSERT_TRUE(program.ok) << program.error;
    const Bytes whole = LadAsm_Payload(program);
    // The byte after END: the main program's words, its calls' labels on one word after it.
    const size_t endAt = 2 * (LadAsm_Assemble(main + "first: second: .word 0\n").words.size() - 1);
    ASSERT_EQ(program.words[endAt / 2 - 1], 9);
    char why[160] = "";
    for (u32 item : {0u, 26u})
      ASSERT_TRUE(Item_Check(item, whole.data(), static_cast<u32>(whole.size()), why, sizeof why)) << why;
    // Every cut from END on: inside the first subroutine (the second's call lands past
    // the words), inside the second (its words run to the end without RET), inside the
    // feature trailer. Cut, the last 10 bytes left read as a trailer.
    for (size_t keep = endAt; keep < whole.size(); ++keep) {
      for (u32 item : {0u, 26u}) {
        SCOPED_TRACE(std::string(form) + "item " + std::to_string(item) + ", " + std::to_string(keep) + " bytes of " +
                     std::to_string(whole.size()));
        why[0] = 0;
        EXPECT_FALSE(Item_Check(item, whole.data(), static_cast<u32>(keep), why, sizeof why));
        EXPECT_NE(std::string(why).find("cut"), std::string::npos) << why;
      }
    }
  }
}

// A call, jump or skip landing outside the words, or on words that never meet RET or
// END, is a cut the scan would fault on; landing inside another instruction is the
// scan's walk, and a jump the scan always takes ends the words before it as RET does.
TEST(ItemCheck, EveryCallAndJumpOfALadderProgramLandsOnWordsThatMeetRetOrEnd) {
  const Bytes ladder = item_fixtures::Ladder();
  const Bytes trailer(ladder.end() - 10, ladder.end());
  auto program = [&](std::vector<uint16_t> words) {
    Bytes b;
    for (uint16_t w : words) b.push_back(static_cast<uint8_t>(w)), b.push_back(static_cast<uint8_t>(w >> 8));
    b.insert(b.end(), trailer.begin(), trailer.end());
    return b;
  };
  struct Row {
    const char* what;
    Bytes bytes;
    bool taken;
    const char* why;
  } rows[] = {
      {"CALL to a RET after END", program({0x2000, 73, 1, 9, 74}), true, ""},
      {"CALL back to the start", program({0x2000, 73, 0xFFFD, 9}), true, ""},
      {"JMP to END", program({0x2000, 71, 0, 9}), true, ""},
      {"CALL into LDK's operand (9 there is END)", program({0x2000, 73, 2, 9, 81, 9}), true, ""},
      {"CALL past the end", program({0x2000, 73, 2, 9}), false, "call at word 1 goes to word 5, outside its 4 words"},
      {"CALL before the start", program({0x2000, 73, 0xFFF0, 9}), false, "goes to word -13"},
      {"CALLL past the end", program({0x2000, 69, 7, 0, 9}), false, "call at word 1 goes to word 11"},
      {"JMPL past the end", program({0x2000, 68, 0, 1, 9}), false, "jump at word 1 goes to word 65540"},
      {"CALL to words without RET", program({0x2000, 73, 1, 9, 0x2001, 38, 0x2800}), false,
       "call at word 1 goes to word 4, whose words end without RET or END"},
      {"JMP to words without RET", program({0x2000, 71, 1, 9, 33}), false, "jump at word 1"},
      // A skip is a jump forward by its own word: past the end the scan faults on it.
      {"SKIP to END", program({0x2000, 70, 0, 9}), true, ""},
      {"SKIP past the end", program({0x2000, 70, 2, 9}), false, "skip at word 1 goes to word 5, outside its 4"},
      {"SKIP out of a called subroutine cut after its RET", program({0x2000, 73, 1, 9, 0x2001, 70, 2, 0x606, 74}),
       false, "skip at word 5 goes to word 9, outside its 9"},
      // Words after END reached by a jump and left by a jump back the scan always takes.
      {"JMP out and back on %S7", program({0x2000, 71, 1, 9, 0x606, 71, 0xFFFC}), true, ""},
      {"JMP out and back on TRUE", program({0x2000, 71, 1, 9, 0x2001, 33, 71, 0xFFFB}), true, ""},
      {"JMP out, back only on %I2, cut after it", program({0x2000, 71, 1, 9, 0x2001, 71, 0xFFFC}), false,
       "jump at word 1 goes to word 4, whose words end without RET or END"},
      {"JMP out and back on %S7 to words cut", program({0x2000, 71, 1, 9, 0x606, 71, 2}), false,
       "jump at word 5 goes to word 9, outside its 7"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    char why[120] = "";  // the download's console line has this room
    EXPECT_EQ(Item_Check(0, r.bytes.data(), static_cast<u32>(r.bytes.size()), why, sizeof why), r.taken) << why;
    EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
    if (!r.taken) {
      EXPECT_NE(std::string(why).find("(cut short after END)"), std::string::npos) << why;
    }
  }
}

// Nothing reads the report block beyond the start's block check: any bytes are taken.
TEST(ItemCheck, TheReportBlockIsTakenAsItIs) {
  EXPECT_STREQ(Item_CheckName(24), "report configuration");
  const Bytes any = {1, 2, 3};
  char why[160] = "";
  EXPECT_TRUE(Item_Check(24, any.data(), static_cast<u32>(any.size()), why, sizeof why));
}

// A font block is read only as far as the screens name fonts (8): fonts the count
// names past them are not looked at, and a count of none takes nothing.
TEST(ItemCheck, FontsAreCheckedAsFarAsTheScreensNameThem) {
  Bytes fonts = item_fixtures::Fonts();
  char why[160] = "";
  Put32(fonts, 0, 9);
  for (int n = 1; n < 8; ++n) Put32(fonts, 16 + 4 * n, 80);
  Put32(fonts, 48, 0);  // no code tables
  Put32(fonts, 52, 0);
  EXPECT_TRUE(Item_Check(11, fonts.data(), static_cast<u32>(fonts.size()), why, sizeof why)) << why;
  const Bytes none(300, 0);
  EXPECT_TRUE(Item_Check(11, none.data(), static_cast<u32>(none.size()), why, sizeof why)) << why;
  Put32(fonts, 16 + 4 * 7, 4000);  // the eighth font lies outside
  EXPECT_FALSE(Item_Check(11, fonts.data(), static_cast<u32>(fonts.size()), why, sizeof why));
  EXPECT_NE(std::string(why).find("font 8 of its 9"), std::string::npos) << why;
}

// The strings are divided into the sets the screens count, not the sets they say
// they hold: a remainder or a set boundary inside a string is refused in words.
TEST(ItemCheck, StringsAreReadThroughTheSetsTheScreensCount) {
  EXPECT_EQ(Item_ReadThrough(8), 7u);
  EXPECT_EQ(Item_ReadThrough(7), 0xFFFFFFFFu);
  const Bytes strings = item_fixtures::Strings();
  Bytes oneSet = strings;
  oneSet[0] = 1;
  oneSet[9] = 'X';  // the end of "CD" overwritten: no string ends at the midpoint
  oneSet.erase(oneSet.begin() + 10);
  oneSet.push_back(0);
  struct Row {
    const char* what;
    Bytes screens, strings;
    bool taken;
    const char* why;  // a part of the refusal
  } rows[] = {
      {"the sets the strings say", item_fixtures::Screens(2), strings, true, ""},
      {"four sets of one text each", item_fixtures::Screens(4), strings, true, ""},
      {"a count of 0 is one set", item_fixtures::Screens(0), strings, true, ""},
      {"a header shorter than the count: one set", item_fixtures::Screens(5, 16), strings, true, ""},
      {"no screens read no strings", Bytes(8, 0), strings, true, ""},
      {"screens whose header does not fit read none", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0}, strings,
       true, ""},
      {"the empty strings block", item_fixtures::Screens(3), Bytes(8, 0), true, ""},
      {"three sets: a boundary inside a string", item_fixtures::Screens(3), strings, false,
       "string set 1 of the 3 the screens count ends inside a string (it says 2 sets of its 12 bytes)"},
      {"five sets: a remainder", item_fixtures::Screens(5), strings, false,
       "its 12 bytes of string sets do not divide into the 5 sets the screens count (it says 2): its last 2 bytes "
       "would be dropped"},
      {"one set said, two counted", item_fixtures::Screens(2), oneSet, false, "string set 1 of the 2"},
      {"a set of each byte", item_fixtures::Screens(12), strings, false, "string set 1 of the 12"},
      {"no text to divide", item_fixtures::Screens(3), Bytes{1, 0, 0, 0}, true, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    char why[200] = "";
    EXPECT_EQ(Item_CheckThrough(8, r.strings.data(), static_cast<u32>(r.strings.size()), r.screens.data(),
                                static_cast<u32>(r.screens.size()), why, sizeof why),
              r.taken)
        << why;
    EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
  }
}

// At a download's end the pair is checked when either item is in it, each as it will
// be stored; the line names both items.
TEST(ItemCheck, ThePairIsCheckedWhenEitherItemIsInTheDownload) {
  static std::map<u32, Bytes> stored;
  stored = {{7, item_fixtures::Screens(3)}, {8, item_fixtures::Strings()}, {5, item_fixtures::IoConfig()}};
  auto bytesOf = [](u32 item, const u8** data, u32* len) {
    const auto it = stored.find(item);
    if (it == stored.end()) return false;
    *data = it->second.data();
    *len = static_cast<u32>(it->second.size());
    return true;
  };
  struct Row {
    u64 items;
    bool taken;
  } rows[] = {{u64{1} << 7, false}, {u64{1} << 8, false}, {u64{1} << 7 | u64{1} << 8, false}, {u64{1} << 5, true}};
  for (const Row& r : rows) {
    std::string line;
    EXPECT_EQ(Items_CheckTogether(r.items, bytesOf, &line), r.taken) << r.items;
    if (!r.taken) {
      EXPECT_NE(line.find("strings (item 8) refused against the screens (item 7): string set 1 of the 3"),
                std::string::npos)
          << line;
    }
  }
  stored.erase(7);  // no screens stored: nothing reads the strings through them
  std::string line;
  EXPECT_TRUE(Items_CheckTogether(u64{1} << 8, bytesOf, &line)) << line;
}

// The second CAN port's block is read by the protocol the network configuration names
// for the port: each protocol's record and the tables it counts, cut at each, is
// refused in words; a port set to zelan or left off reads none of it.
TEST(ItemCheck, TheSecondCanPortIsReadThroughTheProtocolTheNetworkNames) {
  EXPECT_EQ(Item_ReadThrough(27), 6u);
  EXPECT_STREQ(Item_CheckName(27), "second CAN port configuration");
  const Bytes notExtended(34, 0);
  struct Row {
    const char* what;
    Bytes net, port2;
    std::vector<size_t> cuts;  // lengths kept, each refused
    const char* why;           // a part of each refusal
  } rows[] = {
      // Inside the record, the heartbeat list, the server SDOs, a TPDO's communication
      // record, its mapping, the RPDO's mapping.
      {"CANopen", item_fixtures::Network(3), item_fixtures::CanOpenPort2(), {115, 123, 135, 151, 159, 179}, "read as CANopen"},
      // Inside the header, inside the last slave record.
      {"DeviceNet", item_fixtures::Network(4), item_fixtures::DeviceNetPort2(), {28, 2843}, "read as DeviceNet"},
      // Inside the header, at the entry tables' start, inside the last entry.
      {"J1939", item_fixtures::Network(5), item_fixtures::J1939Port2(), {36, 40, 79}, "read as J1939"},
      {"zelan reads none of it", item_fixtures::Network(1), item_fixtures::CanOpenPort2(), {}, ""},
      {"a network of the base 2 bytes leaves the port off", notExtended, item_fixtures::CanOpenPort2(), {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    char why[200] = "";
    auto check = [&](const Bytes& b, size_t keep) {
      return Item_CheckThrough(27, b.data(), static_cast<u32>(keep), r.net.data(), static_cast<u32>(r.net.size()),
                               why, sizeof why);
    };
    EXPECT_TRUE(check(r.port2, r.port2.size())) << why;
    EXPECT_TRUE(check(Bytes(8, 0), 8)) << "the empty block: " << why;
    EXPECT_TRUE(Item_Check(27, r.port2.data(), 3, why, sizeof why)) << "alone, any bytes";
    for (size_t keep : r.cuts) {
      why[0] = 0;
      EXPECT_FALSE(check(r.port2, keep)) << keep;
      EXPECT_NE(std::string(why).find(r.why), std::string::npos) << keep << ": " << why;
      EXPECT_NE(std::string(why).find("bytes"), std::string::npos) << keep << ": " << why;
    }
    // Shorter than the header: refused as well.
    if (!r.cuts.empty()) {
      EXPECT_FALSE(check(r.port2, r.cuts.front() - 1));
    }
  }
  // Counts past what the protocol takes are refused whole.
  Bytes pdos = item_fixtures::CanOpenPort2();
  pdos[48] = 64;
  Bytes entries = item_fixtures::J1939Port2();
  entries[8] = 33;
  char why[200] = "";
  EXPECT_FALSE(Item_CheckThrough(27, pdos.data(), static_cast<u32>(pdos.size()), item_fixtures::Network(3).data(), 12,
                                 why, sizeof why));
  EXPECT_NE(std::string(why).find("64 TPDOs"), std::string::npos) << why;
  EXPECT_FALSE(Item_CheckThrough(27, entries.data(), static_cast<u32>(entries.size()), item_fixtures::Network(5).data(),
                                 12, why, sizeof why));
  EXPECT_NE(std::string(why).find("33 receive"), std::string::npos) << why;
}

}  // namespace

// Every block an item brings to the store is an item the registry keeps a row for: its
// names, its default and its check sit in that one row.
TEST(ItemRegistry, EveryStoredBlocksItemHasARow) {
  for (const StoredBlock& b : kStoredBlocks) {
    if (b.item < 0) continue;
    SCOPED_TRACE(b.name);
    const ItemRow* row = Item_Row(static_cast<u32>(b.item));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->item, static_cast<u32>(b.item));
    // What a clear sends for it is what the store keeps a block for.
    const u8* bytes = nullptr;
    u32 len = 0;
    EXPECT_TRUE(Item_Default(row->item, &bytes, &len));
  }
}
