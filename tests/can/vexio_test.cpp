// VEXIO bases on CAN port 1 against base emulators on a simulated bus: ID
// assignment by UUID, configuration, I/O, heartbeats, loss, discovery.
#include <memory>
#include <set>

#include "can_bus_fixture.h"
#include "can/iocfg_blocks.h"
#include "sim/vexiobase.h"

namespace {

using namespace canfx;

// UUIDs that differ in the last byte; Uuid(1) is the 100102030405060708090A01 of the configuration
// text.
std::array<u8, 12> Uuid(u8 last) { return {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, last}; }

// Puts emulated bases on the fixture's bus and loads the controller's side from configuration
// text. A test usually starts the port, configures, adds bases, and then runs passes until the
// states show that the dialogue got through.
class Vexio : public CanBusFixture {
 protected:
  // Held by pointer so that a base keeps its address when the vector grows: the references handed
  // out by Base and the lambdas in peers rely on it.
  std::vector<std::unique_ptr<SimVexioBase>> bases;
  SimVexioBase& Base(const std::array<u8, 12>& uuid, const std::array<u8, 8>& types) {
    bases.push_back(std::make_unique<SimVexioBase>(bus, 250000, uuid, types));
    SimVexioBase* b = bases.back().get();
    EXPECT_TRUE(b->ok());
    peers.push_back([b](u64 ms) { b->Poll(ms); });
    return *b;
  }
  // The order matters: the lambdas in peers point into bases, and the bases were built on the
  // fixture's bus, so each goes before what it uses.
  void TearDown() override {
    peers.clear();
    bases.clear();
    CanBusFixture::TearDown();
  }
  // A failed load leaves just this helper, so the scanner is not initialised from a block that did
  // not load. The init call takes the address behind the block header.
  void Configure(const std::string& text) {
    ASSERT_TRUE(LoadIo(text));
    Vexio_ZelanInit(io_config_bl + BLK_HDR);
  }
};

// Times round up, and the next coarser scale starts once 255 is exceeded: 2551 ms becomes 26 x 100
// ms, 25501 ms becomes 26 x 1 s. Past 255 s the value stays at 255.
TEST(VexioTime, EncodesInTensHundredsAndSeconds) {
  struct Case {
    u32 ms;
    u8 value, scale;
  } cases[] = {{0, 0, 0},       {2550, 255, 0},  {2551, 26, 1},   {25500, 255, 1},
               {25501, 26, 2},  {255000, 255, 2}, {255001, 255, 2}, {300000, 255, 2}};
  for (const Case& c : cases) {
    u8 v = 0;
    EXPECT_EQ(VexioTimeEncode(c.ms, &v), c.scale) << c.ms;
    EXPECT_EQ(v, c.value) << c.ms;
  }
}

// The two bases use separate register ranges, so a value that lands with the wrong base shows up.
// The UUIDs match Uuid(1) and Uuid(2), and the network IDs to be assigned are 10 and 11.
constexpr const char* kTwoBases =
    "vexbase 100102030405060708090A01 10 status=%R1 di=%I1 dq=%Q1 ai=%AI1 aq=%AQ1 hb=1000 slots=2 name=Left\n"
    "vexslot 0 13 time=2551 option=1 u16@18=0\n"
    "vexslot 1 4\n"
    "vexslot 2 20\n"  // a type beyond the table
    "vexbase 100102030405060708090A02 11 status=%R20 di=%I33 dq=%Q33 ai=%AI20 aq=%AQ20 hb=1000 slots=1\n"
    "vexslot 0 4\n";

TEST_F(Vexio, TwoBasesGetTheirIdsConfigureAndExchangeIo) {
  StartPorts(true, false);
  Configure(kTwoBases);
  ASSERT_EQ(Vexio_BaseCount(), 2u);
  SimVexioBase& a = Base(Uuid(1), {13, 4, 0, 0, 0, 0, 0, 0});
  SimVexioBase& b = Base(Uuid(2), {4, 0, 0, 0, 0, 0, 0, 0});
  a.SetInputs(0, {0x00A5, 1, 2, 3, 4});
  a.SetInputs(1, {0x0081});
  b.SetInputs(0, {0x0042});
  // State 9 is the one in which a base has its ID and configuration and exchanges I/O, so the
  // checks below have to wait for it.
  ASSERT_TRUE(PassUntil([] { return Vexio_State(0) == 9 && Vexio_State(1) == 9; }))
      << int(Vexio_State(0)) << " " << int(Vexio_State(1));
  EXPECT_EQ(a.id(), 10);
  EXPECT_EQ(b.id(), 11);
  // Slot 0's configuration, byte-exact: type 13, 2551 ms = 26 x 100 ms (scale 1),
  // option bit 2, heartbeat 1000 ms = 100 x 10 ms (scale 0), enable bit in byte 7.
  std::vector<u8> want(32, 0);
  want[0] = 13;
  want[1] = 26;
  want[2] = 0x01 | 0x04;
  want[3] = 100;
  want[7] = 0x80;
  EXPECT_EQ(a.slotConfig(0), want);
  EXPECT_EQ(a.slotConfig(1)[0], 4);
  EXPECT_EQ(a.slotConfig(2), std::vector<u8>(32, 0)) << "a type beyond the table goes as an empty slot";
  EXPECT_EQ(a.slotConfig(3), std::vector<u8>(32, 0)) << "empty slots go as 32 zero bytes";
  Passes(10);
  // Addresses count bits, 16 to a register, so status word n lies at R(1) + 16 * n; word 2 is %R3.
  EXPECT_EQ(Reg16(R(1) + 16 * 2) & 0x0102, 0) << "word 2: found and configured";
  EXPECT_EQ(Reg16(R(1) + 16 * 3), 10) << "word 3: the network ID";
  EXPECT_EQ(Reg16(R(1) + 16 * 7), 13) << "word 7: slot 0's module";
  // Inputs: slot 0 (type 13: 1 DI, 4 AI), slot 1 (type 4: 1 DI) of base A; base B's DI.
  EXPECT_EQ(Reg16(I(1)), 0x00A5);
  // Slot 1's inputs follow slot 0's 16 bits, hence %I17 although the configuration names just %I1
  // for the base.
  EXPECT_EQ(Reg16(I(17)), 0x0081);
  EXPECT_EQ(Reg16(AI(1)), 1);
  EXPECT_EQ(Reg16(AI(4)), 4);
  EXPECT_EQ(Reg16(I(33)), 0x0042);
  // Outputs: slot 0 of A takes %Q1..16 and %AQ1..2, slot 1 %Q17..32.
  SetReg16(Q(1), 0x0F0F);
  SetReg16(AQ(2), 777);
  SetReg16(Q(17), 0x1234);
  SetReg16(Q(33), 0x4321);
  Passes(5);
  // A slot's digital word comes first, then its analog words: %Q1..16, %AQ1, which was not set and
  // stays 0, and %AQ2 with 777.
  EXPECT_EQ(a.outputs(0), (std::vector<u16>{0x0F0F, 0, 777}));
  EXPECT_EQ(a.outputs(1), (std::vector<u16>{0x1234}));
  EXPECT_EQ(b.outputs(0), (std::vector<u16>{0x4321}));
  // A changed input comes in.
  b.SetInputs(0, {0x0099});
  Passes(5);
  EXPECT_EQ(Reg16(I(33)), 0x0099);
  // Heartbeats every (1000 + 2) / 4 = 250 ms: 20 in 5 s.
  const u32 before = a.heartbeats();
  // A pass is 10 ms of bus time, so 500 passes make the 5 s.
  Passes(500);
  EXPECT_EQ(a.heartbeats() - before, 20u);
}

TEST_F(Vexio, ASilentBaseIsLostAndAssignedAgain) {
  StartPorts(true, false);
  Configure(kTwoBases);
  SimVexioBase& a = Base(Uuid(1), {13, 4, 0, 0, 0, 0, 0, 0});
  Base(Uuid(2), {4, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(PassUntil([] { return Vexio_State(0) == 9 && Vexio_State(1) == 9; }));
  a.SetSilent(true);
  ASSERT_TRUE(PassUntil([] { return Vexio_State(0) < 9; }, 200));
  EXPECT_EQ(Reg16(R(1) + 16 * 2) & 2, 2) << "word 2 bit 1: lost";
  EXPECT_EQ(Vexio_State(1), 9) << "the other base runs on";
  a.SetSilent(false);
  a.Restart();  // back under the shared ID
  // Cleared after the restart and before the next pass, so that the first command recorded is the
  // one that brings the base back.
  a.ClearCommands();
  ASSERT_TRUE(PassUntil([] { return Vexio_State(0) == 9; }, 3000));
  EXPECT_EQ(a.id(), 10);
  EXPECT_EQ(a.commands().front()[0], 101) << "assigned again by its UUID";
  Passes(5);
  // The lost bit goes away with the new assignment; nothing in the test resets it.
  EXPECT_EQ(Reg16(R(1) + 16 * 2) & 2, 0);
}

TEST_F(Vexio, ALoneBaseWithoutUuidIsFoundByItsAnswerToTheQuery) {
  StartPorts(true, false);
  Configure("vexbase 0 12 status=%R1 di=%I1 dq=%Q1 ai=%AI1 aq=%AQ1 hb=1000 slots=1\nvexslot 0 4\n");
  // With UUID 0 there is nothing to assign by, so the base starts in state 15 and waits for
  // discovery instead of taking ID 12 at once.
  EXPECT_EQ(Vexio_State(0), 15);
  SimVexioBase& a = Base(Uuid(7), {4, 0, 0, 0, 0, 0, 0, 0});
  // Discovery waits until auto-population counts as done (3 s).
  ASSERT_TRUE(PassUntil([] { return Vexio_State(0) == 9; }, 3000)) << int(Vexio_State(0));
  ASSERT_FALSE(a.commands().empty());
  EXPECT_EQ(a.commands().front(), (std::vector<u8>{109, 2, 2, 1}));
  EXPECT_EQ(a.id(), 12);
  const u8* rec = Vexio_BaseRecord(0);
  const std::array<u8, 12> found = Uuid(7);
  // The record begins with the 12 UUID bytes; they were zero in the configuration and are filled
  // from the base's answer.
  EXPECT_EQ(std::vector<u8>(rec, rec + 12), std::vector<u8>(found.begin(), found.end())) << "its UUID is stored";
}

TEST_F(Vexio, TheServiceDialogueRunsOnItsKeys) {
  StartPorts(true, false);
  Configure(kTwoBases);
  SimVexioBase& a = Base(Uuid(1), {13, 4, 0, 0, 0, 0, 0, 0});
  Base(Uuid(2), {4, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(PassUntil([] { return Vexio_State(0) == 9; }));
  a.ClearCommands();
  // 47302 is 0xB8C6 and goes out low byte first as C6 B8, then 10 as 0A 00. With the sub-command
  // byte that makes the length 5 in the command checked below.
  SR_Put(88, 47302);
  SR_Put(89, 10);
  Passes(3);
  ASSERT_FALSE(a.commands().empty());
  EXPECT_EQ(a.commands().front(), (std::vector<u8>{110, 5, 1, 0xC6, 0xB8, 10, 0})) << "sub 1 with %SR88, %SR89";
  SR_Put(88, 50681);
  Passes(3);
  EXPECT_EQ(Vexio_State(0), 13);
  a.ClearCommands();
  // Just the low byte 07 of %SR90 goes out, behind sub-command 2, so the length is 2.
  SR_Put(90, 0x0107);
  ASSERT_TRUE(PassUntil([&] { return !a.commands().empty(); }, 10));
  EXPECT_EQ(a.commands().front(), (std::vector<u8>{110, 2, 2, 0x07}));
  Passes(3);
  EXPECT_EQ(Vexio_State(0), 13) << "acknowledged";
}

// An entry is 12 UUID bytes and the network ID in byte 12. IDs run one ahead of the index: UUID
// byte i = 20 carries ID 21 and wraps to entry 0, while entry 1 keeps ID 2.
TEST(VexioUuid, TheTableKeepsTwentyAndTheNextOverwritesTheFirst) {
  Vexio_ResetForTest();
  for (u8 i = 0; i < 21; ++i) {
    u8 e[13] = {0xAA, i};
    e[12] = static_cast<u8>(i + 1);
    Vexio_UpdateUuidInfo(e);
  }
  EXPECT_EQ(Vexio_GetNetIdInfo(0), 21) << "the 21st UUID took entry 0";
  EXPECT_EQ(Vexio_GetNetIdInfo(1), 2);
  u8 unknown[13] = {0xBB};
  // Mode 0 looks up by UUID. An unknown one still answers 1 and gets ID 252, the ID that
  // unnumbered bases use.
  EXPECT_EQ(Vexio_GetUuidInfo(unknown, 0), 1);
  EXPECT_EQ(unknown[12], 252);
  u8 byId[13] = {};
  // Mode 1 looks up by ID and fills in the UUID: ID 5 was stored with i = 4, so byte 1 comes back
  // as 4.
  byId[12] = 5;
  ASSERT_EQ(Vexio_GetUuidInfo(byId, 1), 1);
  EXPECT_EQ(byId[1], 4);
  u8 again[13] = {0xAA, 4};
  again[12] = 99;
  Vexio_UpdateUuidInfo(again);
  EXPECT_EQ(Vexio_GetNetIdInfo(4), 99) << "a known UUID keeps its entry";
}

TEST(VexioReplies, TheParserCompletesAndDropsReplies) {
  Vexio_ResetForTest();
  VexioRing ring{};
  VexioCmdBuf buf{};
  // Three replies back to back: 108 with length 0, 101 with a single status byte and no length,
  // and 102 with length 3. Each parser call must stop at the end of one reply and leave the rest
  // in the ring.
  const u8 bytes[] = {108, 0, 101, 160, 102, 3, 1, 2, 3};
  VexioRing_Put(ring, bytes, sizeof bytes);
  ASSERT_EQ(VexioParse(ring, buf, true, false), 1);
  EXPECT_EQ(buf.code, 108);
  EXPECT_EQ(buf.length, 0) << "length 0 completes at once";
  ASSERT_EQ(VexioParse(ring, buf, true, false), 1);
  EXPECT_EQ(buf.code, 101);
  EXPECT_EQ(buf.payload[0], 160) << "one status byte";
  ASSERT_EQ(VexioParse(ring, buf, true, false), 1);
  EXPECT_EQ(buf.length, 3);
  EXPECT_EQ(VexioParse(ring, buf, true, false), 0);
  // A reply for a slot above 7 is dropped.
  VexioCmdBuf r{};
  r.code = 104;
  r.length = 3;
  r.payload[0] = 8;
  VexioInputFlag[0] = 0;
  VexioProcessRsp(0, r);
  EXPECT_EQ(VexioInputFlag[0], 0);
  // The collection for the pop-up keeps 16 UUIDs; a 17th answer is not stored.
  VexioCollectUuidInProgress = 1;
  for (u8 i = 0; i < 17; ++i) {
    // The length 13 covers the byte 2 and the 12 UUID bytes. The leading 1 of each piece is not
    // part of the UUID, so the pieces bring 4, 7 and 1 bytes, and i lands in UUID byte 3.
    const u8 f1[8] = {1, 109, 13, 2, 0x30, 0, 0, i};
    const u8 f2[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const u8 f3[2] = {1, 0};
    Vexio_RouteFrame(200u << 3 | 2, 200, f1, 8);
    Vexio_RouteFrame(200u << 3 | 2, 200, f2, 8);
    Vexio_RouteFrame(200u << 3 | 2, 200, f3, 2);
    // Run after each answer, so that one is taken up before the next comes in under the same ID
    // 200.
    Vexio_Rsp_Check();
  }
  VexioCollectUuidInProgress = 0;
  const u8* list = nullptr;
  ASSERT_EQ(Vexio_AvailableUuids(&list), 16u);
  EXPECT_EQ(list[15 * 12 + 3], 15);
  // Random-ID answers are put together by the bytes each piece carries.
  Vexio_ResetForTest();
  VexioAutoPopRandomIdEnab = 1;
  VexioAutoPopInProgress = 1;
  const u8 p1[8] = {1, 109, 13, 2, 0xA0, 0xA1, 0xA2, 0xA3};
  // The pieces bring 4, 3 and 5 UUID bytes. Counting a middle piece as a full 7 would put 0xA7 in
  // the wrong place, which the checks of bytes 6 and 11 would show.
  const u8 p2[4] = {1, 0xA4, 0xA5, 0xA6};  // a short middle piece
  const u8 p3[8] = {1, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0, 0};
  Vexio_RouteFrame(77u << 3 | 2, 77, p1, 8);
  Vexio_RouteFrame(77u << 3 | 2, 77, p2, 4);
  u8 uuid[12];
  EXPECT_FALSE(Vexio_UuidResp(0, uuid)) << "not complete yet";
  Vexio_RouteFrame(77u << 3 | 2, 77, p3, 6);
  ASSERT_TRUE(Vexio_UuidResp(0, uuid));
  EXPECT_EQ(uuid[6], 0xA6);
  EXPECT_EQ(uuid[11], 0xAB);
  // A full ring takes no more.
  VexioRing full{};
  std::vector<u8> many(600, 7);
  VexioRing_Put(full, many.data(), static_cast<u32>(many.size()));
  // One of the 512 places stays free, because equal read and write positions mean empty. Of the
  // 600 bytes offered, 89 are not taken.
  EXPECT_EQ((full.write - full.read + 512) % 512, 511);
}

TEST_F(Vexio, BlocksThatCannotBeUsedAreIgnored) {
  std::string seventeen;
  // Builds the 16 bases that the tool accepts; the seventeenth exists just in the count patched
  // below.
  for (int i = 0; i < 16; ++i) seventeen += "vexbase 0 " + std::to_string(i + 1) + " slots=0\n";
  ASSERT_TRUE(LoadIo(seventeen));
  // One more base than the 16 the tool takes: patch the count.
  u32 size = 0;
  const u8* list = IoCfg_List(&size);
  // Turns the read-only list pointer into a writable one by its offset in the configuration. The
  // pointer is used again after the second load, so the list has to start at the same place.
  u8* countPtr = io_config_bl + (list - io_config_bl) + 4 + 2;
  LE_Put16(countPtr, 17);
  Vexio_ZelanInit(io_config_bl + BLK_HDR);
  EXPECT_EQ(Vexio_BaseCount(), 0u);
  // A refused block answers 0 from the step, while a valid block without bases answers 1 at the
  // end of this test.
  EXPECT_EQ(Vexio_ZelanIo_Step(), 0);
  // A count past the block's records.
  LE_Put16(countPtr, 3);
  // The block length now has room for two records of 708 bytes behind its 4 leading bytes, while
  // the count asks for three.
  LE_Put16(io_config_bl + BLK_HDR + 2, 4 + 2 * 708);
  Vexio_ZelanInit(io_config_bl + BLK_HDR);
  EXPECT_EQ(Vexio_BaseCount(), 0u);
  // No bases: the scanner does nothing and reports done.
  ASSERT_TRUE(LoadIo("vexbase 0 1\n"));
  LE_Put16(countPtr, 0);
  Vexio_ZelanInit(io_config_bl + BLK_HDR);
  EXPECT_EQ(Vexio_ZelanIo_Step(), 1);
}

}  // namespace

namespace {

using namespace canfx;

// The programming tool's discovery command, one step per pass as the command processor runs it.
class VexioAutoPop : public Vexio {
 protected:
  // The step variable lives across the calls and carries the command's progress; each Wait is
  // followed by one pass so that the bases can answer. After 1000 passes the result is Wait, which
  // fails the caller's check instead of hanging the test.
  VexioAutoPopResult Run(std::vector<u8> data) {
    u8 step = 0;
    for (int i = 0; i < 1000; ++i) {
      const VexioAutoPopResult r = vexio_auto_populate_step(data.data(), static_cast<u32>(data.size()), &step);
      if (r.kind != VexioAutoPopResult::Wait) return r;
      Pass();
    }
    return {VexioAutoPopResult::Wait, 0, nullptr, 0};
  }
};

TEST_F(VexioAutoPop, BasesAreFoundByTheirRandomIdAnswersAndNumbered) {
  StartPorts(true, false);
  SimVexioBase& a = Base(Uuid(0x21), {4, 13, 0, 0, 0, 0, 0, 0});
  SimVexioBase& b = Base(Uuid(0x42), {1, 0, 0, 0, 0, 0, 0, 0});
  // 'm' 2: every unnumbered base answers with its UUID in pieces under a random ID.
  VexioAutoPopResult r = Run({0, 'm', 2, 1});
  ASSERT_EQ(r.kind, VexioAutoPopResult::Frame);
  ASSERT_EQ(r.length, 26u);
  // Each entry is 13 bytes, UUID then ID, so the last UUID bytes are at 11 and 13 + 11 = 24. A set
  // is compared because the order of the answers is not fixed.
  std::set<u8> found = {r.data[11], r.data[24]};
  EXPECT_EQ(found, (std::set<u8>{0x21, 0x42}));
  EXPECT_EQ(r.data[12], 252);
  EXPECT_EQ(r.data[0], 0x10);
  // 'e': base A gets number 50.
  std::vector<u8> assign = {0, 'e', 0};
  const auto ua = Uuid(0x21);
  assign.insert(assign.end(), ua.begin(), ua.end());
  assign.push_back(50);
  r = Run(assign);
  ASSERT_EQ(r.kind, VexioAutoPopResult::Byte);
  EXPECT_EQ(r.byte, 0xA0);
  EXPECT_EQ(a.id(), 50);
  EXPECT_EQ(b.id(), 252);
  // The assignment must also reach the UUID table, since the following 'm' 1 and the lookup by ID
  // both report from what is known of base 50.
  u8 e[13] = {};
  e[12] = 50;
  ASSERT_EQ(Vexio_GetUuidInfo(e, 1), 1);
  EXPECT_EQ(e[11], 0x21);
  // 'm' 1: the numbered bases with their UUIDs.
  r = Run({0, 'm', 1});
  ASSERT_EQ(r.kind, VexioAutoPopResult::Frame);
  ASSERT_EQ(r.length, 13u);
  EXPECT_EQ(r.data[11], 0x21);
  EXPECT_EQ(r.data[12], 50);
  // 'j': the module types of base 50.
  r = Run({0, 'j', 50});
  ASSERT_EQ(r.kind, VexioAutoPopResult::Frame);
  EXPECT_EQ(std::vector<u8>(r.data, r.data + r.length), (std::vector<u8>{4, 13, 0, 0, 0, 0, 0, 0}));
  // A silent base: 'j' gives up with 0x0F.
  a.SetSilent(true);
  r = Run({0, 'j', 50});
  ASSERT_EQ(r.kind, VexioAutoPopResult::Byte);
  EXPECT_EQ(r.byte, 0x0F);
  EXPECT_EQ(Run({0, 'x'}).kind, VexioAutoPopResult::Silent);
}

}  // namespace
