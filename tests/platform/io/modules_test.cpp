// Module discovery, slot states and labels, digital points and the control
// lines of communication modules.
#include "io_fixture.h"
#include "platform/ioapi.h"

namespace {

using Modules = IoTest;

// Each case fits modules through board.conf and compares what get_io_info reports. 255 stands for
// an empty slot, and the third identity is 64000 whatever the slots hold. VQKT20_present is set
// only in the case with 0x1F0F in slot 1.
TEST_F(Modules, DiscoveryFindsEachModuleByItsPath) {
  struct Case {
    const char* conf;
    u16 slot0, slot1;
    u8 kt20;
  } cases[] = {
      {"io_slot0=255", 255, 255, 0},
      {"io_slot0=0xA20F", 0xA20F, 255, 0},                 // scan list (0xA2)
      {"io_slot0=0x7F0E", 0x7F0E, 255, 0},                 // ID expander 0x4C
      {"io_slot1=0x700F", 255, 0x700F, 0},                 // scan list of slot 1
      {"io_slot1=0xAF0F", 255, 0xAF0F, 0},                 // ID expander 0x4E
      {"io_slot0=0x520F\nio_slot1=0x720F", 0x520F, 0x720F, 0},
      {"io_slot1=0x1F0F", 255, 0x1F0F, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    // Opening without app truncates board.conf, which Fit then appends to. Without this rewrite
    // the modules of the earlier cases would still be listed.
    std::ofstream(root.path("/sim/board.conf")) << "fpga_version=23\nfpga_mode=1\n";
    Fit(c.conf);
    u16 ids[3] = {};
    EXPECT_EQ(get_io_info(ids), 3);
    EXPECT_EQ(ids[0], c.slot0);
    EXPECT_EQ(ids[1], c.slot1);
    EXPECT_EQ(ids[2], 64000);
    EXPECT_EQ(VQKT20_present, c.kt20);
  }
}

// IoInit returns the number of identities it could not resolve: 0x1234 counts, 255 does not, as an
// empty slot is no error. The identities are handed over directly, so no such module has to be
// simulated.
TEST_F(Modules, InitReportsUnknownModulesAndResolvesTheDoubleIdToItsFirstRow) {
  Fit("");
  const u16 ids[2] = {0x1234, 0xAE0F};
  EXPECT_EQ(IoInit(ids, 2), 1u);
  EXPECT_EQ(io_tbl[0].type, IO_NO_TYPE);
  EXPECT_EQ(io_tbl[1].type, 14);
  const u16 empty[2] = {255, 255};
  EXPECT_EQ(IoInit(empty, 2), 0u);
  u16 id = 0xAE0F;
  EXPECT_EQ(get_ident(&id), 244);
  id = 0x4242;
  EXPECT_EQ(get_ident(&id), -1);
}

// The state follows from fitted against configured: both empty 1, match 2, configured but absent
// 3, another module 4, fitted but not configured 5, unsupported 6. In state 4 the label names the
// fitted VQ250, not the configured VQ240. Labels are compared over 11 characters, so the padding
// blank counts.
TEST_F(Modules, SlotStatesLabelsAndTheConfigurationError) {
  struct Case {
    const char* fitted;
    const char* configured;
    u8 state;
    char status;
    const char* label;
    bool error;
  } cases[] = {
      {"io_slot0=255", "slot 0 none", 1, ' ', "I/O: Empty ", false},
      {"io_slot0=0xA20F", "slot 0 VQ250", 2, ' ', "I/O: VQ250 ", false},
      {"io_slot0=255", "slot 0 VQ250", 3, '-', "I/O Missing", true},
      {"io_slot0=0xA20F", "slot 0 VQ240", 4, '?', "I/O: VQ250 ", true},
      {"io_slot0=0xA20F", "slot 0 none", 5, '+', "I/O: VQ250 ", true},
      {"io_slot0=0x120E", "slot 0 VQ250", 6, '*', "Unsupported", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fitted) + " / " + c.configured);
    std::ofstream(root.path("/sim/board.conf")) << "fpga_version=23\nfpga_mode=1\n";
    Fit(c.fitted);
    Configure(c.configured);
    // Both flags start in their no-error state, so an error has to change each of them: bit 0x40
    // of %SR4 gets set and %S6 cleared. In the cases without an error they must stay as put here.
    SR_Put(4, 0);
    S_Put(6, true);
    EXPECT_EQ(IoConfig_Modules(), c.error ? 1 : 0);
    EXPECT_EQ(io_slots[0].state, c.state);
    EXPECT_EQ(io_slots[0].status, c.status);
    EXPECT_EQ(std::string(io_slots[0].label, 11), c.label);
    EXPECT_EQ((SR_Get(4) & 0x40) != 0, c.error);
    EXPECT_EQ(S_Get(6), !c.error);
    // The status record in %SR64.. carries the label.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&plc_reg[SR_Ofs(64) + 3]), 11), c.label);
  }
}

// The first identity picks the row and the second the column, in steps of 0x200 from 0xF800:
// 0xFE00 is (0xFE00 - 0xF800) / 0x200 = 3. Two different identities outside these families do not
// match.
TEST_F(Modules, FamilyCompatibilityFollowsItsTable) {
  EXPECT_TRUE(IoConfig_Compatible(0xF800, 0xFC00));   // row 0, column 2
  EXPECT_FALSE(IoConfig_Compatible(0xF800, 0xFA00));  // row 0, column 1
  EXPECT_TRUE(IoConfig_Compatible(0xFA00, 0xFA00));
  EXPECT_FALSE(IoConfig_Compatible(0xFA00, 0xFE00));  // row 1, column 3
  EXPECT_TRUE(IoConfig_Compatible(0xFE00, 0xFC00));   // row 3, column 2
  EXPECT_FALSE(IoConfig_Compatible(0xA20F, 0xA40F));
}

TEST_F(Modules, PinsSetWithTheToolReachTheInputsAndOutputsDriveTheExpanders) {
  Fit("io_slot0=0xA20F");
  Configure("slot 0 VQ250");
  ASSERT_EQ(IoConfig_Modules(), 0);
  ASSERT_EQ(io_slots[0].dis, 32);
  ASSERT_EQ(Tool("io 0 pin 1 on"), 0);
  ASSERT_EQ(Tool("io 0 pin 3 on"), 0);
  ASSERT_EQ(Tool("io 0 pin 10 on"), 0);  // a high-speed input through the FPGA
  // Pins count from 1 and bits from 0: pins 1 and 3 give 0x01 + 0x04 = 0x05 in the first byte, and
  // pin 10 is bit 1 of the second.
  IoGetIs(&plc_reg[kI1], 0, 0, 32);
  EXPECT_EQ(plc_reg[kI1], 0x05);
  EXPECT_EQ(plc_reg[kI1 + 1], 0x02);
  EXPECT_EQ(plc_reg[kI1 + 3], 0x00);  // field supply present
  ASSERT_EQ(Tool("io 0 supply off"), 0);
  IoGetIs(&plc_reg[kI1], 0, 0, 32);
  // The lost field supply shows as bit 7 of the fourth byte, which is the last of the 32 inputs.
  EXPECT_EQ(plc_reg[kI1 + 3], 0x80);

  plc_reg[kQ1] = 0x81;
  plc_reg[kQ1 + 2] = 0x10;
  // 24 outputs are three bytes, lowest first, so 0x81, 0x00, 0x10 reach the module as 0x100081.
  // Bit 0 is set, hence the 1 expected at the FPGA.
  IoPutQs(&plc_reg[kQ1], 0, 0, 24);
  EXPECT_EQ(Output("outputs"), "0x100081");
  EXPECT_EQ(Output("fpga_out1"), "1");  // output 1 is mirrored to the FPGA
  EXPECT_EQ(Output("write_protect"), "1");
}

TEST_F(Modules, AnFpgaVersionUnlikeTheSystemRegisterFreezesTheInputs) {
  Fit("io_slot0=0xA20F");
  Configure("slot 0 VQ250\nrange 0 2");
  ASSERT_EQ(IoConfig_Modules(), 0);
  ASSERT_EQ(Tool("io 0 pin 2 on"), 0);
  // Fit stored the real version in %SR40; one more makes the two differ.
  SR_Put(40, static_cast<u16>(FPGA_GetVer() + 1));
  // A marker the pins cannot produce, since pin 2 alone reads as 0x02. If it survives the scan,
  // the inputs were not written.
  plc_reg[kI1] = 0x77;
  IoGetIs(&plc_reg[kI1], 0, 0, 32);
  EXPECT_EQ(plc_reg[kI1], 0x77);
  SR_Put(40, FPGA_GetVer());
  IoGetIs(&plc_reg[kI1], 0, 0, 32);
  EXPECT_EQ(plc_reg[kI1], 0x02);
}

// One message is used for all requests, so the 0x20 after 0xC0 also shows that the status is
// replaced and does not gather bits.
TEST_F(Modules, RequestsForEmptyOrOutOfRangeSlotsAreRefused) {
  Fit("");
  IoMsg m{};
  m.code = 9;
  m.slot = 1;
  io_driver(&m);
  EXPECT_EQ(m.status, 0x80);
  m.slot = 5;
  io_driver(&m);
  EXPECT_EQ(m.status, 0xC0);
  m.code = 7;
  m.slot = 0;
  io_driver(&m);
  EXPECT_EQ(m.status, 0x20);
  m.code = 15;
  io_driver(&m);
  EXPECT_EQ(m.status, 0x20);
}

// The calls pass 0 as their first argument although the module sits in slot 1. The two lines have
// opposite polarity: DTR on clears bit 0x08, reset on sets bit 0x40.
TEST_F(Modules, CommunicationLinesActOnTheSlotOneModuleByItsId) {
  Fit("io_slot1=0x700F");
  u16 ids[3];
  get_io_info(ids);
  IoInit(ids, 3);
  IoPutDTR(0, 1);
  EXPECT_EQ(std::strtoul(Output("lines", 1).c_str(), nullptr, 0) & 0x08, 0u);  // on: bit cleared
  IoCommReset(0, 1);
  EXPECT_EQ(std::strtoul(Output("lines", 1).c_str(), nullptr, 0) & 0x40, 0x40u);
  EXPECT_EQ(IoGetDCD(), 0);
  ASSERT_EQ(Tool("io 1 set din 1"), 0);
  EXPECT_EQ(IoGetDCD(), 1);
}

// A cellular module's modem runs while its power is on and its reset (0xBF0F) or
// shutdown line (0x6F0F) is off; each power-up counts, so that the fake modem behind
// it (sim/cellular_module.py) starts afresh.
TEST_F(Modules, ACellularModulesPowerAndResetLinesStartItsModemAfresh) {
  for (const char* id : {"0xBF0F", "0x6F0F"}) {
    SCOPED_TRACE(id);
    Fit(std::string("io_slot1=") + id);
    u16 ids[3];
    get_io_info(ids);
    IoInit(ids, 3);
    const bool withReset = std::string(id) == "0xBF0F";
    // Shutdown is released first, so that power alone holds this modem off and the later power-up
    // is what starts it.
    if (!withReset) IoCommShdn(0, 0);
    IoCommPwr(0, 0);
    if (withReset) IoCommReset(0, 0);
    EXPECT_EQ(Output("modem", 1), "off");
    // Starts are compared with this count rather than with zero, because the lines set above may
    // already have started the modem.
    const u32 before = static_cast<u32>(std::strtoul(Output("modem_starts", 1).c_str(), nullptr, 10));
    IoCommPwr(0, 1);
    EXPECT_EQ(Output("modem", 1), "on");
    EXPECT_EQ(std::strtoul(Output("modem_starts", 1).c_str(), nullptr, 10), before + 1);
    if (withReset) {
      // A reset pulse, as the modem engine gives it, within one pass.
      IoCommReset(0, 1);
      IoCommReset(0, 0);
    } else {
      IoCommShdn(0, 1);
      IoCommShdn(0, 0);
    }
    EXPECT_EQ(Output("modem", 1), "on");
    // One start came from the power-up and one from the pulse. The count is what proves the
    // restart, as the modem would also read "on" had the pulse been missed.
    EXPECT_EQ(std::strtoul(Output("modem_starts", 1).c_str(), nullptr, 10), before + 2);
  }
}

// The result points at the terminator written. With a count of 3 that terminator goes to dst[3],
// so the destination needs one byte more than the count. A shorter source ends the copy early and
// the rest is not padded, which the remaining 'x' shows.
TEST_F(Modules, StringCopyStopsAfterTheTerminatorAndAlwaysTerminates) {
  char dst[8];
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(strmcpy(dst, "abcdef", 3), dst + 3);
  EXPECT_STREQ(dst, "abc");
  std::memset(dst, 'x', sizeof dst);
  EXPECT_EQ(strmcpy(dst, "ab", 6), dst + 2);
  EXPECT_STREQ(dst, "ab");
  EXPECT_EQ(dst[3], 'x');
}

}  // namespace

namespace {

// Addresses are in bits. Slot 1 starts 256 bits on in the digital area and 4096 bits, or 256 words
// of 16, on in the analog one.
TEST(GenericModules, FirstPointsStartOnTheFirstRegisterOfEachArea) {
  EXPECT_EQ(Gen_BitAddress(0, 0), ADDR_I);
  EXPECT_EQ(Gen_BitAddress(0, 1), ADDR_AI);
  EXPECT_EQ(Gen_BitAddress(0, 2), ADDR_Q);
  EXPECT_EQ(Gen_BitAddress(0, 3), ADDR_AQ);
  EXPECT_EQ(Gen_BitAddress(1, 0), ADDR_I + 256);
  EXPECT_EQ(Gen_BitAddress(1, 1), ADDR_AI + 4096);
}

// 128 input bits and 112 input words are the largest counts accepted, so 129 and 113 are each
// refused by one.
TEST(GenericModules, HeaderCheck) {
  u8 h[16] = {0, 0xE7, 0, 0, 128, 112, 1, 112};
  EXPECT_EQ(Gen_CheckHeader(h), 0);
  h[1] = 0xE8;
  EXPECT_NE(Gen_CheckHeader(h), 0);
  h[1] = 0xE0;
  h[4] = 129;
  EXPECT_NE(Gen_CheckHeader(h), 0);
  // Back within its limit, so that the bit count cannot be what causes the next refusal.
  h[4] = 8;
  h[5] = 113;
  EXPECT_NE(Gen_CheckHeader(h), 0);
}

using Generic = IoTest;

// The label and the point counts come from the header bytes, as the configuration gives only the
// identity.
TEST_F(Generic, AModuleDescribedByItsHeaderMovesItsPointsToItsSlotsShare) {
  // Header: speed byte 0xE7, 8 input bits, 1 input word, no outputs, name "GEN01 ".
  u8 mem[34] = {0, 0xE7, 0, 0, 8, 1, 0, 0, 'G', 'E', 'N', '0', '1', ' '};
  mem[16] = 0xA5;  // input bits at base + 16
  mem[32] = 0x34;  // input words at base + 32
  mem[33] = 0x12;
  std::string hex;
  // board.conf takes the module's memory as text, two hex digits a byte; the third character of t
  // holds the terminator.
  for (u8 b : mem) {
    char t[3];
    std::snprintf(t, sizeof t, "%02X", b);
    hex += t;
  }
  Fit("io_slot1=0xAE0F\nio_slot1_header=" + hex);
  Configure("slot 0 none\nslot 1 0xAE0F");
  ASSERT_EQ(IoConfig_Modules(), 0);
  EXPECT_EQ(std::string(io_slots[1].label, 11), "I/O: GEN01 ");
  EXPECT_EQ(io_slots[1].dis, 8);
  EXPECT_EQ(io_slots[1].ais, 1);
  // This pass moves the points. IoConfig_Modules has to come first, as it sets up the slot's
  // counts.
  IoService(1);
  EXPECT_EQ(plc_reg[(ADDR_I + 256 - 1024) / 8], 0xA5);  // %I257..%I264
  EXPECT_EQ(LE_Get16(&plc_reg[(ADDR_AI + 4096 - 1024) / 8]), 0x1234);
  // The byte before holds %I249..%I256, the end of slot 0's share, and would change if the address
  // were off by one register.
  EXPECT_EQ(plc_reg[(ADDR_I + 256 - 1024) / 8 - 1], 0);  // nothing one register before
}

}  // namespace
