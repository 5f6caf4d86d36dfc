// CAN binding of the VM: messages of the application against a peer node on the
// simulated bus of can0, cycle by cycle with test-set time stamps.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <string>
#include <vector>

#include "iec/runtime/t5types.h"
#include "iec/runtime/t5vmcan.h"
#include "iec/runtime/t5vmhot.h"
#include "sim/canbus.h"
#include "support/temp_root.h"
#include "t5img/t5img.h"
#include "tic_fixture.h"

namespace {

class CanBinding : public ::testing::Test {
 protected:
  TempRoot root;
  int peer = -1;
  void SetUp() override {
    SimCanIf_Init();
    std::ofstream(root.path("/sys/devices/platform/FlexCAN.0/bitrate")) << "250000";
    ASSERT_TRUE(SimCanIf_IpLink("can0", true));
    peer = SimCan_Open(SimCanIf_BusDir("can0").c_str(), 250000, "peer");
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    SimCan_Close(peer);
    SimCanIf_IpLink("can0", false);
  }
  void Send(u32 id, std::vector<u8> data) {
    SimCanFrame f;
    f.id = id;
    f.len = static_cast<u8>(data.size());
    std::copy(data.begin(), data.end(), f.data.begin());
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    ASSERT_EQ(SimCan_Write(peer, wire, sizeof wire), 16);
  }
  // Every frame the peer has received since the last call.
  std::vector<SimCanFrame> Frames() {
    std::vector<SimCanFrame> out;
    u8 wire[SIMCAN_FRAME_SIZE];
    while (SimCan_Read(peer, wire, sizeof wire) == 16) {
      SimCanFrame f;
      SimCan_Decode(wire, sizeof wire, &f);
      out.push_back(f);
    }
    return out;
  }
  // One cycle of the VM at `tick` ms: the I/O exchange reads and writes the bus.
  static void Exchange(TicVm& vm, u32 tick) { T5VM_FullIOExchangeEx(vm.db(), tick); }
};

const char kApp[] = R"(app Can
var Speed INT
var Temp DINT
var Flag BOOL
var Mot DINT
var Bits19 UDINT
var Out DINT
var Scaled REAL
var Got BOOL
var Ask BOOL
var RawOut DINT
canslots 2
canport can0 toggle
canrcv R1 0x100 8
canrcv R2 0x701 1
cansnd S1 0x200 4 periodic 100
cansnd S2 0x201 2 change 100
cansnd S3 0x202 1 request 0
canvar Speed R1 in 0 len=2 type=INT
canvar Temp R1 inbits 2 bit=0 len=12 type=UDINT motorola
canvar Flag R1 in 4 mask=4
canvar Bits19 R1 in19 5
canvar Got R1 received 0
canvar Out S1 out 0 len=4 motorola
canvar Scaled S2 out 0 len=2 type=INT scale=10,5
canvar Ask S3 request 0
program P
end
)";

TEST_F(CanBinding, ReceivedFramesReachTheVariablesAndKeepThemWhenSilent) {
  TicVm vm(kApp);
  Exchange(vm, 1000);
  Frames();
  // Speed 0x1234 Intel at 0; a 12-bit Motorola field from bit 0 of byte 2 reads
  // bit 7 of that byte first: 0xAB, then the top nibble 0xC of byte 3; bit 2 of
  // byte 4; 19 bits: 0x01, 0x02 and the top three bits of 0xE0.
  Send(0x100, {0x34, 0x12, 0xAB, 0xCD, 0x04, 0x01, 0x02, 0xE0});
  Exchange(vm, 1010);
  EXPECT_EQ(vm.Val("Speed"), "4660");
  EXPECT_EQ(vm.Val("Temp"), std::to_string(0xABC));
  EXPECT_EQ(vm.Val("Flag"), "1");
  EXPECT_EQ(vm.Val("Bits19"), std::to_string(0x70201));
  EXPECT_EQ(vm.Val("Got"), "1");
  // A cycle without the message keeps the values; the status follows it.
  vm.SetInt("Speed", 7);
  Exchange(vm, 1020);
  EXPECT_EQ(vm.Val("Speed"), "7");
  EXPECT_EQ(vm.Val("Got"), "0");
  // A locked variable is never overwritten.
  T5VM_Section(vm.db(), T5S_LOCK)[vm.Index("Speed")] |= T5LOCK_16;
  Send(0x100, {0x01, 0x00, 0, 0, 0, 0, 0, 0});
  Exchange(vm, 1030);
  EXPECT_EQ(vm.Val("Speed"), "7");
  EXPECT_EQ(vm.Val("Flag"), "0") << "the unlocked ones still follow";
}

TEST_F(CanBinding, SendsPeriodicallyOnChangeAndOnRequest) {
  TicVm vm(kApp);
  vm.SetInt("Out", 0x01020304);
  Exchange(vm, 1000);
  // The first exchange sends every periodic and on-change message once.
  std::vector<SimCanFrame> f = Frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].id, 0x200u);
  EXPECT_EQ(f[0].len, 4);
  EXPECT_EQ((std::vector<u8>(f[0].data.begin(), f[0].data.begin() + 4)), (std::vector<u8>{1, 2, 3, 4}))
      << "Motorola order: most significant byte first";
  EXPECT_EQ(f[1].id, 0x201u);
  // Periodic every 100 ms; nothing before.
  Exchange(vm, 1050);
  EXPECT_TRUE(Frames().empty());
  // On change, at most every 100 ms after its last send: 2.5 scaled by 10 and
  // offset 5 is 30.
  vm.SetInt("Scaled", std::bit_cast<u32>(2.5f));
  Exchange(vm, 1060);
  EXPECT_TRUE(Frames().empty()) << "changed 60 ms after the last send";
  Exchange(vm, 1100);
  f = Frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].id, 0x200u);
  EXPECT_EQ(f[1].id, 0x201u);
  EXPECT_EQ(f[1].data[0], 30);
  // On request: a TRUE variable sends once and falls back to FALSE.
  vm.SetBool("Ask", 1);
  Exchange(vm, 1150);
  f = Frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, 0x202u);
  EXPECT_EQ(vm.Val("Ask"), "0");
}

TEST_F(CanBinding, ApplicationMessagesGoByPortNameAndTakeUnknownIdentifiers) {
  TicVm vm(kApp);
  Exchange(vm, 1000);
  Frames();
  const u8 data[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(T5VMCan_SendAppMsg(vm.db(), "can0", 0x300, 9, data, 0), 0u) << "9 bytes are refused";
  EXPECT_EQ(T5VMCan_SendAppMsg(vm.db(), "can9", 0x300, 2, data, 0), 0u) << "no such port";
  EXPECT_EQ(T5VMCan_SendAppMsg(vm.db(), "1", 0x300, 2, data, 0), 1u) << "port 1 by number";
  EXPECT_EQ(T5VMCan_SendAppMsg(vm.db(), "", 0x301, 3, data, 0), 1u) << "the first port";
  EXPECT_EQ(T5VMCan_SendAppMsg(vm.db(), "can0", 0x302, 1, data, 0), 0u) << "both slots busy";
  Exchange(vm, 1010);
  std::vector<SimCanFrame> f = Frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].id, 0x300u);
  EXPECT_EQ(f[1].len, 3);
  // A frame of an identifier the port does not declare waits in a receive slot.
  Send(0x555, {0xAA, 0xBB});
  Exchange(vm, 1020);
  u32 id = 0, len = 0;
  u8 got[8] = {};
  ASSERT_EQ(T5VMCan_RcvAppMsg(vm.db(), "can0", &id, &len, got), 1u);
  EXPECT_EQ(id, 0x555u);
  EXPECT_EQ(len, 2u) << "the frame's own length";
  EXPECT_EQ(got[1], 0xBB);
  EXPECT_EQ(T5VMCan_RcvAppMsg(vm.db(), "can0", &id, &len, got), 0u) << "taken once";
  // Node-guarding answers lose their toggle bit on a port that asks for it.
  Send(0x701, {0x85});
  Exchange(vm, 1030);
  EXPECT_EQ(T5VM_Section(vm.db(), T5CAN_SEC_MSG)[T5CAN_MSG + T5CANM_DATA], 0x05);
}

TEST_F(CanBinding, PortsOutsideTheBoardFailTheBuildAndOtherNamesStayClosed) {
  std::string text = kApp;
  text.replace(text.find("canport can0"), 12, "canport can7");
  EXPECT_EQ(BuiltDB(T5Img_Assemble(text).image).result, 1u) << "an unknown can interface";
  text.replace(text.find("canport can7"), 12, "canport mybus");
  TicVm vm(text);
  Send(0x100, {0x34, 0x12, 0, 0, 0, 0, 0, 0});
  Exchange(vm, 1000);
  EXPECT_EQ(vm.Val("Speed"), "0") << "a closed port receives nothing";
  EXPECT_TRUE(Frames().empty()) << "and sends nothing";
}

TEST_F(CanBinding, AnOnlineChangeNeedingMoreMessagesIsRefused) {
  TicVm vm(kApp);
  std::string text = kApp;
  text.replace(text.find("cansnd S3"), 9, "cansnd S4 0x203 1 request 0\ncansnd S3");
  const T5ImgResult next = T5Img_AssembleChange(text, vm.d.image);
  ASSERT_EQ(next.error, "");
  EXPECT_EQ(T5VM_CanHOTStart(T5CodeImage{next.image.data(), static_cast<u32>(next.image.size())}, vm.db()), 51u);
}

// CANRCVMSG in a program: one application frame per call into a USINT array.
TEST_F(CanBinding, TheReceiveBlockHandsFramesToTheProgram) {
  std::string text = "app Blk\n";
  for (int i = 0; i < 8; ++i) text += "var D" + std::to_string(i) + " USINT\n";
  text += "var Port STRING cap 8 = \"can0\"\nvar Size DINT = 8\nvar Got BOOL\nvar Id DINT\nvar Len DINT\n"
          "canslots 1\ncanport can0\nclass CANRCVMSG\ninstance R CANRCVMSG\n"
          "program P\n  op 287 R 6 Port D0 Size Got Id Len\nend\n";
  TicVm vm(text);
  Exchange(vm, 1000);
  Send(0x555, {1, 2, 3});
  Exchange(vm, 1010);
  vm.Cycle();
  EXPECT_EQ(vm.Val("Got"), "1");
  EXPECT_EQ(vm.Val("Id"), std::to_string(0x555));
  EXPECT_EQ(vm.Val("Len"), "3");
  EXPECT_EQ(vm.Val("D2"), "3");
  vm.Cycle();
  EXPECT_EQ(vm.Val("Got"), "0") << "nothing more waiting";
  EXPECT_EQ(vm.Val("Id"), "0");
}

TEST(CanDefinition, TheBuilderPrintsItBackAndTheVerifierRefusesBrokenOnes) {
  const T5ImgResult r = T5Img_Assemble(kApp);
  ASSERT_EQ(r.error, "");
  std::string error;
  const std::string text = T5Img_Disassemble(r.image, {}, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(T5Img_Assemble(text).image, r.image) << text;
  const T5CodeImage good{r.image.data(), static_cast<u32>(r.image.size())};
  const u32 def = T5VMCode_GetCanDef(good);
  ASSERT_NE(def, 0u);
  std::vector<u8> tooMany = r.image;
  tooMany[def + 4] = 1;  // a receive list shorter than the port's receive messages
  std::vector<u8> noMessage = r.image;
  const u32 vars = T5VMCode_U32(good, def + 24);
  noMessage[vars] = 9;  // the first variable's message beyond the list
  for (auto* bad : {&tooMany, &noMessage}) {
    std::string why;
    EXPECT_EQ(T5VMCode_CheckCode(T5CodeImage{bad->data(), static_cast<u32>(bad->size())}, &why), 1u);
    EXPECT_NE(why.find("CAN"), std::string::npos) << why;
  }
  for (const char* bad : {"canrcv R1 1 8\n", "canport can0\ncanrcv R1 2 8\ncanrcv R2 1 8\n",
                          "canport can0\ncanrcv R1 2 9\n", "canport can0\ncansnd S1 2 8 sometimes 10\n",
                          "var A DINT\ncanport can0\ncanvar A R9 in 0\n", "var A DINT\ncanport can0\ncanrcv R1 1 8\ncanvar A R1 spin 0\n"})
    EXPECT_NE(T5Img_Assemble(std::string("app X\n") + bad).error, "") << bad;
}

// The runtime may open its port before the driver has brought the link up: that
// socket joins the bus once the link is up, both ways.
TEST(SimCanLink, ASocketOpenedWhileTheLinkIsDownJoinsTheBusOnceItIsUp) {
  TempRoot root;
  SimCanIf_Init();
  SimCanIf_IpLink("can0", false);
  const int early = SimCanIf_Open("can0");
  ASSERT_GE(early, 0);
  std::ofstream(root.path("/sys/devices/platform/FlexCAN.0/bitrate")) << "250000";
  ASSERT_TRUE(SimCanIf_IpLink("can0", true));
  const int peer = SimCan_Open(SimCanIf_BusDir("can0").c_str(), 250000, "peer");
  ASSERT_GE(peer, 0);
  for (auto [from, to] : {std::pair{early, peer}, std::pair{peer, early}}) {
    SimCanFrame f;
    f.id = 0x123;
    f.len = 2;
    f.data[0] = 0xA1;
    f.data[1] = static_cast<u8>(from);
    u8 wire[SIMCAN_FRAME_SIZE];
    SimCan_Encode(f, wire);
    ASSERT_EQ(SimCan_Write(from, wire, sizeof wire), 16);
    SimCanFrame got;
    ASSERT_EQ(SimCan_Read(to, wire, sizeof wire), 16);
    ASSERT_TRUE(SimCan_Decode(wire, sizeof wire, &got));
    EXPECT_EQ(got.id, 0x123u);
    EXPECT_EQ(got.data[1], static_cast<u8>(from));
  }
  SimCan_Close(peer);
  SimCan_Close(early);
  SimCanIf_IpLink("can0", false);
}

}  // namespace
