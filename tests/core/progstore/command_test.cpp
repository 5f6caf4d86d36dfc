// The programming command protocol through its frames: receiver, routing,
// register access, download, upload, verify and the datagram commands.
#include <sys/stat.h>

#include "platform/iocfg.h"
#include "can/net_data.h"
#include "cmd_fixture.h"
#include "core/crc16.h"
#include "core/datagram.h"
#include "core/hdisk.h"
#include "core/main.h"
#include "comm/enet/dpr.h"
#include "iec/runtime/gravlin.h"
#include "platform/fpga.h"
#include "platform/persist.h"
#include "platform/timers.h"
#include "sim/devfiles.h"
#include "sim/sim.h"

namespace {

Bytes Addr16(u16 a) { return {static_cast<u8>(a), static_cast<u8>(a >> 8)}; }

using Command = CmdFixture;

TEST_F(Command, WrongCheckByteIsAnsweredBadFrameAndReadingGoesOn) {
  Bytes f = proglink::Link::Frame(0, 9, {kNode});
  f.back() ^= 1;
  Raw(f);
  EXPECT_EQ(Pump(), Bytes{0x0F});
  Bytes id;
  ASSERT_TRUE(ParseFrame(Exchange(9, {kNode}), &id));
  EXPECT_EQ(id, Bytes{kNode});
}

TEST_F(Command, OemCodeSeedsTheCheckByte) {
  for (u8 oem : {0x80, 0x85}) {
    OemCode = oem;
    Bytes id;
    ASSERT_TRUE(ParseFrame(Exchange(9, {kNode}), &id)) << int(oem);
    EXPECT_EQ(Cmd_Seed(), oem & 0x7F);
  }
}

TEST_F(Command, FrameLongerThanTheBufferIsRefusedNotPartlyStored) {
  Bytes data{kNode, 16};
  const Bytes a = Addr16(32768);  // %R1
  data.insert(data.end(), a.begin(), a.end());
  data.push_back(0x34);
  data.push_back(0x12);
  data.resize(1100, 0xEE);
  EXPECT_EQ(Exchange(24, data), Bytes{0x09});
  EXPECT_EQ(LE_Get16(&plc_reg[(32768 - 1024) / 8]), 0);
  // The link still works afterwards.
  EXPECT_EQ(Exchange(24, {kNode, 16, 0x00, 0x80, 0x34, 0x12}), Bytes{0xA0});
  EXPECT_EQ(LE_Get16(&plc_reg[(32768 - 1024) / 8]), 0x1234);
}

TEST_F(Command, ExtendedEmptyFrameResetsTheReplySize) {
  CmdDataMax = 512;
  NegotiationFlag = 1;
  Raw({0x02, 0xFF, 0x00, 0x00, static_cast<u8>(256 - ((0x02 + 0xFF) & 0xFF))});
  Pump();
  EXPECT_EQ(CmdDataMax, 64);
  EXPECT_EQ(NegotiationFlag, 0);
}

TEST_F(Command, NegotiationIsServedOnlyOnTheSerialLink) {
  EXPECT_EQ(Exchange(35, {kNode, 0x00, 0x02}), Bytes{0x09});
  EXPECT_EQ(CmdDataMax, 64);
}

TEST_F(Command, RegisterReadsByAddressForm) {
  PlcReg_Set(0x10010, Bytes{0x5A, 0xA5}.data(), 16);
  LE_Put16(&plc_reg[(32768 + 16 * 9 - 1024) / 8], 4321);  // %R10
  struct Case {
    Bytes args;
    Bytes want;
  } cases[] = {
      {{16, 0xF0, 0x06, 0x10, 0x00}, {0x5A, 0xA5}},             // 1776: 0x10000 + u16
      {{16, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00}, {0x5A, 0xA5}}, // 0: u32
      {{16, 0x90, 0x80}, {0xE1, 0x10}},                         // %R10 at 32912
  };
  for (const Case& c : cases) {
    Bytes req{kNode};
    req.insert(req.end(), c.args.begin(), c.args.end());
    Bytes got;
    ASSERT_TRUE(ParseFrame(Exchange(22, req), &got));
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(Exchange(22, {kNode, 16, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0x7F}), Bytes{0x0F});
}

TEST_F(Command, RegisterWriteAnswersWhetherItWasTaken) {
  EXPECT_EQ(Exchange(24, {kNode, 16, 0x10, 0x80, 0x07, 0x00}), Bytes{0xA0});
  EXPECT_EQ(LE_Get16(&plc_reg[(32784 - 1024) / 8]), 7);
  // Outside the register map.
  EXPECT_EQ(Exchange(24, {kNode, 16, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0x7F, 1, 0}), Bytes{0x09});
  // Above the system register's limit (%SR167, time slice 2..50).
  const Bytes sr167 = Addr16(static_cast<u16>(SR_Addr(167)));
  EXPECT_EQ(Exchange(24, {kNode, 16, sr167[0], sr167[1], 200, 0}), Bytes{0x09});
  // Value bytes missing.
  EXPECT_EQ(Exchange(24, {kNode, 16, 0x10, 0x80, 0x07}), Bytes{0x09});
  // Length 0 clears the register file.
  EXPECT_EQ(Exchange(24, {kNode, 0, 0, 0}), Bytes{0xA0});
  EXPECT_EQ(LE_Get16(&plc_reg[(32784 - 1024) / 8]), 0);
}

TEST_F(Command, LocalIdOutsideItsRangeChangesNothingAndARefusedOneIsReported) {
  for (u8 id : {0, 254, 255}) {
    EXPECT_EQ(Exchange(10, {id}), Bytes{0xA0}) << int(id);
    EXPECT_EQ(SR_Get(29), kNode);
  }
  EXPECT_EQ(Exchange(10, {9}), Bytes{0xA0});
  EXPECT_EQ(SR_Get(29), 9);
  SR_Put(61, 100);  // ids up to 154
  EXPECT_EQ(Exchange(10, {200}), Bytes{0x09});
  EXPECT_EQ(SR_Get(29), 9);
}

TEST_F(Command, GlobalDataWritesStayInsideTheNodeRecord) {
  std::memset(Net_Data, 0, sizeof Net_Data);
  EXPECT_EQ(Exchange(12, {3, 0x34, 0x12, 1, 31}), Bytes{0xA0});
  EXPECT_EQ(LE_Get16(&Net_Data[3][24 + 62]), 0x1234);
  EXPECT_EQ(Exchange(12, {3, 0x34, 0x12, 1, 32}), Bytes{0x09});
  EXPECT_EQ(Exchange(12, {3, 0x34, 0x12, 0, 4}), Bytes{0x09});
  EXPECT_EQ(Exchange(12, {3, 0x34, 0x12, 0, 3}), Bytes{0xA0});
  EXPECT_EQ(LE_Get16(&Net_Data[3][12 + 6]), 0x1234);
  EXPECT_EQ(Net_Data[4][0], 0);
}

TEST_F(Command, VersionAndBroadcastAnswers) {
  SR_Put(37, 57);
  SR_Put(38, 1576);
  Bytes v;
  ASSERT_TRUE(ParseFrame(Exchange(8, {kNode}), &v));
  EXPECT_EQ(v, (Bytes{57, 15, 76}));
  EXPECT_EQ(Exchange(19, {255}), Bytes{});
  EXPECT_EQ(Exchange(24, {255, 16, 0x10, 0x80, 0x01, 0x00}), Bytes{0xA0});
  EXPECT_EQ(Exchange(1, {255}), Bytes{});                // not a broadcast command
  EXPECT_EQ(Exchange(1, {kNode + 1}), Bytes{});          // another node: no answer
  Bytes id;
  ASSERT_TRUE(ParseFrame(Exchange(9, {255}), &id));      // get-local-id answers any node
  EXPECT_EQ(id, Bytes{kNode});
}

TEST_F(Command, DownloadWritesHeaderAndMirrors) {
  const Bytes payload{0x09, 0x00, 1, 2, 3};
  EXPECT_EQ(Download(0, payload), (Bytes{0xA0, 0xA0, 0xA0}));
  const u16 crc = crc16(payload.data(), 5);
  EXPECT_EQ(Blk_Crc(ladder_bl), crc);
  EXPECT_EQ(Blk_Len(ladder_bl), 5u);
  EXPECT_EQ(SR_Get(23), crc);
  EXPECT_EQ(SR_Get32(11), 5u);
  EXPECT_EQ(0, std::memcmp(ladder_bl + 8, payload.data(), 5));
  EXPECT_EQ(Cmd_Downloading, 0);  // the panel closed and the files were written
  EXPECT_FALSE(root_.read("/mnt/cfg/ladder.pgm").empty());
}

TEST_F(Command, EmptyItemStoresCrcOfNothing) {
  EXPECT_EQ(Download(8, {}), (Bytes{0xA0, 0xA0}));
  EXPECT_EQ(Blk_Crc(string_table_bl), 0xFFFF);
  EXPECT_EQ(Blk_Len(string_table_bl), 0u);
}

// A tool that sends the I/O configuration alone keeps the network configuration
// stored before it: block, mirrors and stored file. The program stored before it has
// a ladder of its own, whatever an earlier test left.
TEST_F(Command, IoConfigurationKeepsTheNetworkConfiguration) {
  ASSERT_EQ(Download(0, {0x09, 0x00, 0x77, 0x78}).back(), 0xA0);
  Download(6, Bytes(34, 1));
  const u16 crc = crc16(Bytes(34, 1).data(), 34);
  // One block of 4 bytes, then the end marker.
  EXPECT_EQ(Download(5, Bytes{2, 0, 4, 0, 2, 2, 2, 2, 2, 0, 0xFF, 0xFF}), (Bytes{0xA0, 0xA0, 0xA0}));
  EXPECT_EQ(Blk_Crc(net_config_bl), crc);
  EXPECT_EQ(Blk_Len(net_config_bl), 34u);
  EXPECT_EQ(SR_Get(27), crc);
  EXPECT_EQ(SR_Get32(19), 34u);
  std::memset(net_config_bl, 0, 64);
  ASSERT_EQ(LoadProgram(), 1);
  EXPECT_EQ(Blk_Len(net_config_bl), 34u);
  EXPECT_EQ(net_config_bl[BLK_HDR + 33], 1);
}

TEST_F(Command, DataBeyondTheItemsBlockIsRefusedAndTheBlockStaysAsItWas) {
  ASSERT_EQ(Download(6, Bytes(40, 3)).back(), 0xA0);
  const Bytes before(net_config_bl, net_config_bl + NET_CONFIG_BL_SIZE);
  const u16 sr4 = SR_Get(4);
  // The network configuration holds 4088 payload bytes.
  ::testing::internal::CaptureStderr();
  const Bytes answers = Download(6, Bytes(5000, 0x11));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back(), 0x09);
  EXPECT_NE(said.find("network configuration (item 6) refused: more than the 4088 bytes its block holds"),
            std::string::npos)
      << said;
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_EQ(std::memcmp(net_config_bl, before.data(), before.size()), 0);
  EXPECT_EQ(SR_Get(4), sr4);
}

TEST_F(Command, BitmapSlotOffsetsOutsideTheAreaAreRefused) {
  for (u32 offset : {64u * 0x40000u, 100u, 0x40000u + 1}) {
    Bytes args{kNode, 9};
    for (int i = 0; i < 4; ++i) args.push_back(static_cast<u8>(offset >> (8 * i)));
    EXPECT_EQ(Exchange(4, args), Bytes{0x09}) << offset;
  }
  // Slot 2 then the map with slot 2 in the mask.
  const Bytes bmp(300, 0x42);
  EXPECT_EQ(Download(9, bmp, {0x00, 0x00, 0x08, 0x00}), (Bytes{0xA0, 0xA0, 0xA0}));
  EXPECT_EQ(Download(9, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0, 0, 0, 0, 0, 0, 0}), (Bytes{0xA0, 0xA0}));
  EXPECT_EQ(LE_Get32(rom_map_tbl + 8 * 2 + 4), 300u);
  EXPECT_EQ(LE_Get32(rom_map_tbl + 8 * 2), crc16(bmp.data(), 300));
  EXPECT_EQ(LE_Get32(rom_map_tbl + 516), 300u);
  EXPECT_EQ(LE_Get32(rom_map_tbl + 8 * 5 + 4), 8u);
}

// A directory whose mask names no slot (a clone or program without bitmaps) is
// stored as a program without bitmaps has it: the next start reads it whole, where a
// directory of no bytes was told damaged and dropped.
TEST_F(Command, ABitmapsDirectoryOfNoSlotIsStoredAsTheStartTakesIt) {
  EXPECT_EQ(Download(9, {}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}), (Bytes{0xA0, 0xA0}));
  EXPECT_TRUE(nv_bitmaps_valid());
  std::memset(rom_map_tbl, 0, BMP_MAP_SIZE);
  // The blocks an earlier test left are this fixture's; the bitmaps are this test's.
  ::testing::internal::CaptureStderr();
  LoadProgram();
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(console.find("bitmaps"), std::string::npos) << console;
  EXPECT_TRUE(nv_bitmaps_valid());
  EXPECT_EQ(LE_Get32(rom_map_tbl + 8 * 3 + 4), 8u) << "every slot its 8 zero bytes";
}

// The bitmaps a download puts in their slots are the bitmaps the next start finds
// there: a slot other than 0, or slots not full, are stored each at its own place.
TEST_F(Command, DownloadedBitmapsAreInTheirSlotsAfterARestart) {
  struct Case {
    const char* what;
    std::vector<std::pair<u32, u32>> slots;  // slot, length
  } cases[] = {
      {"slot 2 alone", {{2, 300}}},
      {"slots 0 and 3 partly filled", {{0, 100}, {3, 5000}}},
      {"slot 0 full, slot 1 partly", {{0, BMP_SLOT_SIZE}, {1, 77}}},
  };
  for (const Case& c : cases) {
    Bytes mask(36, 0);
    for (const auto& [k, len] : c.slots) mask[4 * (k / 32) + (k % 32) / 8] |= static_cast<u8>(1u << (k % 8));
    std::vector<Bytes> sent;
    u32 total = 0;
    for (const auto& [k, len] : c.slots) {
      Bytes b(len);
      for (u32 i = 0; i < len; ++i) b[i] = static_cast<u8>(k * 31 + i * 7 + 1);
      Bytes extra;
      for (int i = 0; i < 4; ++i) extra.push_back(static_cast<u8>(k * BMP_SLOT_SIZE >> (8 * i)));
      extra.insert(extra.end(), mask.begin(), mask.end());
      ASSERT_EQ(Download(9, b, extra).back(), 0xA0) << c.what;
      sent.push_back(b);
      total += len;
    }
    Bytes extra{0xFF, 0xFF, 0xFF, 0xFF};
    extra.insert(extra.end(), mask.begin(), mask.end());
    ASSERT_EQ(Download(9, {}, extra).back(), 0xA0) << c.what;
    // The download stored it; a restart: the bitmap area and its directory hold
    // nothing but what is read.
    std::memset(bmp_table, 0, BMP_SLOTS * BMP_SLOT_SIZE);
    std::memset(rom_map_tbl, 0, BMP_MAP_SIZE);
    std::memset(ram_map_tbl, 0, BMP_MAP_SIZE);
    ::testing::internal::CaptureStderr();
    // The blocks an earlier test left are this fixture's; the bitmaps are this test's.
    LoadProgram();
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.find("bitmaps"), std::string::npos) << c.what << ": " << console;
    EXPECT_TRUE(nv_bitmaps_valid()) << c.what;
    EXPECT_EQ(LE_Get32(rom_map_tbl + 516), total) << c.what;
    for (size_t i = 0; i < c.slots.size(); ++i) {
      const u32 k = c.slots[i].first;
      EXPECT_EQ(Bytes(bmp_table + k * BMP_SLOT_SIZE, bmp_table + k * BMP_SLOT_SIZE + sent[i].size()), sent[i])
          << c.what << ": slot " << k;
      EXPECT_EQ(LE_Get32(rom_map_tbl + 8 * k + 4), sent[i].size()) << c.what;
    }
  }
}

TEST_F(Command, VerifyFindsAChangedByte) {
  const Bytes p{0x09, 0x00, 5, 6, 7};
  Download(0, p);
  EXPECT_EQ(Exchange(3, {kNode, 0}), Bytes{0xA0});
  EXPECT_EQ(Exchange(0xFF, p), Bytes{0xA0});
  EXPECT_EQ(Exchange(0xFF, {}), Bytes{0xA0});
  Bytes changed = p;
  changed[3] ^= 0x40;
  EXPECT_EQ(Exchange(3, {kNode, 0}), Bytes{0xA0});
  EXPECT_EQ(Exchange(0xFF, changed), Bytes{0x09});
  EXPECT_EQ(0, std::memcmp(ladder_bl + 8, p.data(), p.size()));
  // Past the block's end is a difference, not a read beyond it.
  EXPECT_EQ(Exchange(3, {kNode, 19}), Bytes{0xA0});
  EXPECT_EQ(Exchange(0xFF, Bytes(200, 0)), Bytes{0x09});
}

TEST_F(Command, DatagramWindowsThroughTheProtocol) {
  LE_Put16(&plc_reg[2 * 2000], 111);  // word addresses 2064, 2065 -> bytes 4000..4003
  LE_Put16(&plc_reg[2 * 2001], 222);
  Bytes r;
  ASSERT_TRUE(ParseFrame(Exchange(32, {kNode, 5, 0x34, 0x12, 0x10, 0x08, 0x11, 0x08}), &r));
  ASSERT_EQ(r.size(), 1u);
  const u8 entry = r[0];
  ASSERT_LT(entry, 64);
  Bytes words;
  ASSERT_TRUE(ParseFrame(Exchange(34, {kNode, entry, 0x34, 0x12}), &words));
  EXPECT_EQ(words, (Bytes{111, 0, 222, 0}));
  EXPECT_EQ(Exchange(34, {kNode, entry, 0x35, 0x12}), Bytes{0x09});  // wrong key
  EXPECT_EQ(Exchange(33, {kNode, entry, 0x34, 0x12, 7, 0, 8, 0}), Bytes{0xA0});
  EXPECT_EQ(LE_Get16(&plc_reg[2 * 2001]), 8);
  EXPECT_EQ(Exchange(33, {kNode, entry, 0x34, 0x12, 7, 0}), Bytes{0x09});  // count differs
  EXPECT_EQ(Exchange(31, {kNode, entry, 0x34, 0x12}), Bytes{0xA0});
  EXPECT_EQ(Exchange(34, {kNode, entry, 0x34, 0x12}), Bytes{0x09});
}

class TimedCommand : public CmdFixture {
 protected:
  // An upload whose last answer was taken: the empty frame follows, and its answer ends it.
  void ExpectTheEmptyFrameEndsTheUpload() {
    Bytes last;
    ASSERT_TRUE(ParseFrame(Pump(2), &last));
    EXPECT_TRUE(last.empty());
    Raw({0xA0});
    Pump(2);
    EXPECT_EQ(CmdRun, 255);
  }
};

TEST_F(TimedCommand, SilenceDuringADownloadAbortsItAndLeavesTheBlocks) {
  ASSERT_EQ(Download(0, {0x09, 0x00, 0x5A}).back(), 0xA0);
  EXPECT_EQ(Exchange(25, {kNode, 1}), Bytes{0xA0});  // hold the link
  EXPECT_EQ(Exchange(4, {kNode, 0}), Bytes{0xA0});
  EXPECT_EQ(Exchange(0xFF, {0x09, 0x00, 1, 2}), Bytes{0xA0});
  EXPECT_EQ(Cmd_Downloading, 1);
  // The host falls silent: the reply timer runs out.
  ::testing::internal::CaptureStderr();
  StepClock::Advance(5001);
  Pump(1);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_EQ(Vcomm_Lock, 0u);
  EXPECT_NE(said.find("ladder program (item 0) cut: no frame came within the link's reply time-out"), std::string::npos)
      << said;
  EXPECT_NE(said.find("download incomplete"), std::string::npos) << said;
  // The ladder the cut item was to replace runs on.
  EXPECT_TRUE(Blk_Valid(ladder_bl, LADDER_BL_SIZE, 1, 0x200000));
  EXPECT_EQ(Blk_Len(ladder_bl), 3u);
  EXPECT_EQ(ladder_bl[BLK_HDR + 2], 0x5A);
}

TEST_F(TimedCommand, UploadOfTheHeaderAndOfThePayload) {
  Download(0, {0x09, 0x00, 0xAB});
  Send(5, {kNode, 0, 1});
  Bytes out = Pump();
  ASSERT_EQ(out, Bytes{0xA0});
  StepClock::Advance(2000);  // the first frame follows 250 ms after the answer
  EXPECT_EQ(Pump(1), Bytes{});
  StepClock::Advance(500);
  const Bytes first = Pump(1);
  out.insert(out.end(), first.begin(), first.end());
  Bytes hdr;
  size_t used = 0;
  ASSERT_TRUE(ParseFrame(Bytes(out.begin() + 1, out.end()), &hdr, &used));
  EXPECT_EQ(hdr, Bytes(ladder_bl, ladder_bl + 8));
  // 0x0F repeats the frame, 0xA0 moves on to the empty frame.
  Raw({0x0F});
  Bytes again;
  ASSERT_TRUE(ParseFrame(Pump(2), &again));
  EXPECT_EQ(again, hdr);
  Raw({0xA0});
  ExpectTheEmptyFrameEndsTheUpload();
}

// A valid frame of another code in the middle of a download is the host's next
// command, on a byte stream as on a message link: the item under way is cut and the
// held download dropped at once (the stored program in force), and the frame is
// answered as a request, not passed over to wait for the reply time-out. The silence
// after a data frame still ends the download; the reply time-out is a board software
// timer.
TEST_F(TimedCommand, AFrameOfAnotherCodeInTheMiddleOfADownloadIsTheNextCommand) {
  struct Case {
    const char* what;
    u8 code;
    Bytes data;
    Bytes answer;
  } cases[] = {
      {"get_mode", 1, {kNode}, {}},
      {"a new item frame", 4, {kNode, 5}, {0xA0}},
      {"a register read", 22, {kNode, 16, 0x10, 0x0C}, {}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(Exchange(25, {kNode, 1}), Bytes{0xA0}) << c.what;  // hold the link
    ASSERT_EQ(Exchange(4, {kNode, 0}), Bytes{0xA0}) << c.what;
    ASSERT_EQ(Exchange(0xFF, {0x09, 0x00, 1, 2}), Bytes{0xA0}) << c.what;
    EXPECT_EQ(Timer_Status(CmdBuf.replyTimer), 3u) << c.what;
    const Bytes answer = Exchange(c.code, c.data);
    EXPECT_FALSE(answer.empty()) << c.what << ": answered";
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer) << c.what;
    }
    const std::string console = root_.read("/sim/console.log");
    EXPECT_NE(console.find("ladder program (item 0) cut: a new command came before its end"), std::string::npos)
        << c.what << ": " << console;
    EXPECT_NE(console.find("download incomplete"), std::string::npos) << c.what << ": " << console;
    // A new item's start opened a download of its own; anything else left none.
    EXPECT_EQ(Cmd_Downloading, c.code == 4 ? 1 : 0) << c.what;
  }
  // Data, then silence: the reply time-out ends the download.
  TearDown();
  SetUp();
  ASSERT_EQ(Exchange(25, {kNode, 1}), Bytes{0xA0});
  ASSERT_EQ(Exchange(4, {kNode, 0}), Bytes{0xA0});
  ASSERT_EQ(Exchange(0xFF, {0x09, 0x00, 1, 2}), Bytes{0xA0});
  StepClock::Advance(4000);  // 400 ms: still inside the 500 ms reply time-out
  Pump(2);
  EXPECT_EQ(Cmd_Downloading, 1);
  StepClock::Advance(2000);
  Pump(2);
  EXPECT_EQ(Cmd_Downloading, 0);
  EXPECT_EQ(Vcomm_Lock, 0u);
  EXPECT_EQ(CmdRun, 255);
  EXPECT_NE(root_.read("/sim/console.log").find("DOWNLOAD ABORTED"), std::string::npos);
}

// A frame of the USB host's download or verify, there before the pass that reads it
// came late, goes on with the exchange; silence as long ends it.
TEST_F(TimedCommand, AFrameWaitingForALatePassGoesOnWithTheExchange) {
  ExpectALateFrameGoesOnWithTheExchange(Usb());
}

// A read of a node's global data goes out in frames as an upload does: a damaged
// frame (0x0F) is sent again, 0xA0 moves on, and the empty frame's answer ends it; a
// refusal ends it at once.
TEST_F(TimedCommand, GlobalDataIsReadInFramesThatTheHostAcknowledges) {
  std::memset(Net_Data, 0, sizeof Net_Data);
  LE_Put16(&Net_Data[3][24 + 60], 0x1234);  // AQG words 30 and 31 of node 3
  LE_Put16(&Net_Data[3][24 + 62], 0x5678);
  const Bytes words{0x34, 0x12, 0x78, 0x56};
  Send(11, {3, 1, 1, 2, 30});
  const Bytes out = Pump(1);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0xA0);
  Bytes frame;
  ASSERT_TRUE(ParseFrame(Bytes(out.begin() + 1, out.end()), &frame));
  EXPECT_EQ(frame, words);
  Raw({0x0F});
  Bytes again;
  ASSERT_TRUE(ParseFrame(Pump(2), &again));
  EXPECT_EQ(again, words);
  Raw({0xA0});
  Bytes last;
  ASSERT_TRUE(ParseFrame(Pump(2), &last));
  EXPECT_TRUE(last.empty());
  EXPECT_NE(CmdRun, 255);
  Raw({0xA0});
  Pump(2);
  EXPECT_EQ(CmdRun, 255);

  Send(11, {3, 1, 1, 2, 30});
  ASSERT_FALSE(Pump(1).empty());
  Raw({0x09});
  Pump(2);
  EXPECT_EQ(CmdRun, 255) << "a refused frame ends the read";
  EXPECT_EQ(Exchange(11, {3, 1, 1, 2, 31}), Bytes{0x09}) << "words past the record";
}

// The host's answer to an upload's or a global-data read's frame, there before a pass
// that came more than the reply time-out late, goes on with the transfer.
TEST_F(TimedCommand, ATransfersAnswerWaitingForALatePassGoesOnWithTheTransfer) {
  Download(0, {0x09, 0x00, 0xAB});
  Send(5, {kNode, 0});
  ASSERT_EQ(Pump(), Bytes{0xA0});
  StepClock::Advance(2500);  // the first frame follows 250 ms after the answer
  Bytes first;
  ASSERT_TRUE(ParseFrame(Pump(1), &first));
  EXPECT_EQ(first, (Bytes{0x09, 0x00, 0xAB}));
  Raw({0xA0});
  StepClock::Advance(6000);  // the pass that reads the answer comes 600 ms later
  ExpectTheEmptyFrameEndsTheUpload();

  std::memset(Net_Data, 0, sizeof Net_Data);
  LE_Put16(&Net_Data[3][12], 0x1234);  // QG word 0 of node 3
  Send(11, {3, 1, 0, 1, 0});
  const Bytes out = Pump(1);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], 0xA0);
  ASSERT_TRUE(ParseFrame(Bytes(out.begin() + 1, out.end()), &first));
  EXPECT_EQ(first, (Bytes{0x34, 0x12}));
  Raw({0xA0});
  StepClock::Advance(6000);
  ExpectTheEmptyFrameEndsTheUpload();
}

// A request the host sent before the transfer's frame went out answers no frame: the
// host's wait for the frame ran out (a held pass kept it back) and it asked something
// else. The transfer ends unsent and the request is answered as itself. A node id
// question (code 9) begins with the refusal's byte 0x09: taken as the answer, it ended
// the upload and left the rest of the question to be read as a frame of its own.
TEST_F(TimedCommand, ARequestSentBeforeATransfersFrameIsAnsweredAsItself) {
  struct Transfer {
    const char* what;
    u8 code;
    Bytes data;
  } transfers[] = {{"upload", 5, {kNode, 0}}, {"global data", 11, {3, 1, 1, 2, 30}}};
  struct Request {
    const char* what;
    u8 code;
    Bytes data;
  } requests[] = {{"node id, as a tool asks it before it knows the node", 9, {1}}, {"mode", 1, {kNode}}};
  for (const Transfer& t : transfers) {
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(t.what) + ", then " + r.what);
      TearDown();
      SetUp();
      Download(0, {0x09, 0x00, 0xAB});
      const Bytes expected = r.code == 9 ? Bytes{kNode} : Bytes{static_cast<u8>(SR_Get(5))};
      Send(t.code, t.data);
      Send(r.code, r.data);
      Bytes out = Pump(1);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out[0], ANS_ACK) << "the transfer's request is answered";
      StepClock::Advance(2500);  // an upload's first frame is due 250 ms after its answer
      const Bytes later = Pump(4);
      out.insert(out.end(), later.begin(), later.end());
      Bytes answer, next;
      EXPECT_TRUE(ParseFrame(Bytes(out.begin() + 1, out.end()), &answer)) << "no frame of the transfer went out";
      EXPECT_EQ(answer, expected);
      EXPECT_EQ(CmdRun, 255);
      EXPECT_EQ(Vcomm_Lock, 0u);
      EXPECT_TRUE(ParseFrame(Exchange(9, {kNode}), &next)) << "the next request is read from its start";
      EXPECT_EQ(next, Bytes{kNode});
    }
  }
}

// A host whose wait for a transfer's frame ran out just as the frame went out asks
// its next question where the frame's answer was awaited. A node id question's first
// byte is the refusal's 0x09: the question is to be answered as itself, and the one
// after it read from its start.
TEST_F(TimedCommand, ARequestThatCrossesATransfersFrameIsAnsweredAsItself) {
  struct Transfer {
    const char* what;
    u8 code;
    Bytes data;
  } transfers[] = {{"upload", 5, {kNode, 0}}, {"global data", 11, {3, 1, 1, 2, 30}}};
  for (const Transfer& t : transfers) {
    SCOPED_TRACE(t.what);
    TearDown();
    SetUp();
    Download(0, {0x09, 0x00, 0xAB});
    Send(t.code, t.data);
    ASSERT_FALSE(Pump(1).empty());
    StepClock::Advance(2500);  // an upload's first frame is due 250 ms after its answer
    Pump(1);                   // the frame went out
    Send(9, {1});
    Bytes id, next;
    EXPECT_TRUE(ParseFrame(Pump(4), &id)) << "the question is answered";
    EXPECT_EQ(id, Bytes{kNode});
    EXPECT_TRUE(ParseFrame(Exchange(9, {kNode}), &next)) << "the next question is read from its start";
    EXPECT_EQ(next, Bytes{kNode});
  }
}

// The host's one byte for an upload's frame is told from a request in its place by the
// bytes behind it, however they are cut: a refusal (0x09) with the host's next request
// behind it still ends the upload, and the request is answered from its start; a node
// id question cut after its length is still the question.
TEST_F(TimedCommand, ARefusalIsToldFromANodeIdQuestionByTheBytesBehindIt) {
  struct Case {
    const char* what;
    bool refusal;
    u8 code;
    Bytes data;
    size_t cut;  // bytes in the first piece; 0: one piece
  } cases[] = {{"a refusal, a mode question behind it", true, 1, {kNode}, 0},
               {"a refusal, a version question behind it", true, 8, {kNode}, 0},
               {"a refusal, a mode question behind it cut after its code", true, 1, {kNode}, 2},
               {"a node id question cut after its length", false, 9, {1}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Download(0, {0x09, 0x00, 0xAB});
    const Bytes alone = Exchange(c.code, c.data);
    Bytes sent = proglink::Link::Frame(Cmd_Seed(), c.code, c.data);
    if (c.refusal) sent.insert(sent.begin(), ANS_REFUSED);
    Send(5, {kNode, 0});
    ASSERT_EQ(Pump(), Bytes{ANS_ACK});
    StepClock::Advance(2500);  // the first frame follows 250 ms after the answer
    ASSERT_FALSE(Pump(1).empty());
    const size_t cut = c.cut ? c.cut : sent.size();
    Raw(Bytes(sent.begin(), sent.begin() + static_cast<long>(cut)));
    Bytes out = Pump(1);
    Raw(Bytes(sent.begin() + static_cast<long>(cut), sent.end()));
    const Bytes rest = Pump(4);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, alone) << "answered as when asked alone";
    EXPECT_EQ(CmdRun, 255) << "the upload is over";
    Bytes next;
    EXPECT_TRUE(ParseFrame(Exchange(9, {kNode}), &next)) << "the next question is read from its start";
    EXPECT_EQ(next, Bytes{kNode});
  }
}

// A data frame with no exchange open (the host's came after its exchange ended) is
// told at once that the exchange is over (0x70), whichever node its first byte names,
// and the link stays here.
TEST_F(CmdFixture, ADataFrameWithNoExchangeOpenIsToldTheExchangeIsOver) {
  for (const u8 first : {u8{kNode}, u8{5}, u8{0x09}, u8{255}}) {
    SCOPED_TRACE(static_cast<int>(first));
    EXPECT_EQ(Exchange(0xFF, {first, 0x00, 1, 2}), Bytes{0x70});
    EXPECT_EQ(Vcomm_Mode, VMODE_LOCAL);
    EXPECT_EQ(Exchange(1, {kNode}).size(), 4u) << "the next request is answered";
  }
}

// set_comm_lock with time-outs starts the baud timer (a board software timer) for
// max(%SR136, 9000) ms; the command check takes its expiry.
TEST_F(TimedCommand, CommLockStartsTheBaudTimer) {
  ASSERT_EQ(Exchange(25, {kNode, 1, 0xE8, 0x03}), Bytes{0xA0});  // hold, 1000 ms
  EXPECT_EQ(Timer_Status(CmdBaudTimer), 3u);
  StepClock::Advance(89000);
  Pump(1);
  EXPECT_EQ(Timer_Status(CmdBaudTimer), 3u);
  StepClock::Advance(1000);
  Pump(1);
  EXPECT_EQ(Timer_Status(CmdBaudTimer), 2u);  // expired and taken
}

// reset_plc, the port initialisation 0 and a write of 0 to %SR34 restart the
// board through the warm reset: a clean stop with the registers saved.
TEST_F(Command, WarmResetRequests) {
  ::mkdir(root_.path("/mnt").c_str(), 0755);
  ::mkdir(root_.path("/mnt/cfg").c_str(), 0755);
  CrtAutoSaveRegFile();  // a register file to keep the registers in
  struct Req {
    const char* what;
    int kind;  // 0 command 20, 1 Cmd_PortInit(0), 2 register write
    const char* said;
  } reqs[] = {{"reset_plc", 0, "warm reset: asked over the programming link (command 20)"},
              {"Cmd_PortInit(0)", 1, "warm reset: asked by %SR34 0"},
              {"%SR34 = 0", 2, "warm reset: asked by %SR34 0"}};
  for (const Req& r : reqs) {
    ::unlink(root_.path("/sim/console.log").c_str());
    ::unlink(root_.path("/sim/commands.log").c_str());
    ::unlink(root_.path("/mnt/cfg/saved.dat").c_str());
    Persist_Write(3, 0x0041);
    // The register holds it before the board restarts in a child: this process's
    // device thread writes nothing over the child's reset.
    ASSERT_TRUE(SimDevFile_Settle(60000));
    EXPECT_EXIT(
        {
          if (r.kind == 0) Exchange(20, {kNode});
          if (r.kind == 1) Cmd_PortInit(0);
          if (r.kind == 2) Exchange(24, {kNode, 16, 0x10, 0x0E, 0, 0});
          std::_Exit(3);  // not reached when the board restarts
        },
        ::testing::ExitedWithCode(0), "")
        << r.what;
    EXPECT_NE(root_.read("/sim/commands.log").find("reboot"), std::string::npos) << r.what;
    EXPECT_EQ(root_.read("/mnt/cfg/saved.dat"), "Saved autoreg.dta") << r.what;
    EXPECT_NE(root_.read("/sim/console.log").find(std::string("] ") + r.said + "\n"), std::string::npos)
        << r.what << ": " << root_.read("/sim/console.log");
    Sim_ResetModels();
    EXPECT_EQ(Persist_Read(3), 0x8000u) << r.what;
  }
}

// Item 17 (the I/O status record) is uploaded; the end of items 4 and 27 applies
// them.
TEST_F(TimedCommand, ItemsWithSideEffects) {
  for (u32 i = 0; i < sizeof IoStatusRecord; ++i) IoStatusRecord[i] = static_cast<u8>(i + 1);
  EXPECT_EQ(Exchange(5, {kNode, 17}), Bytes{0xA0});
  StepClock::Advance(2500);  // the first frame follows 250 ms after the answer
  Bytes rec;
  ASSERT_TRUE(ParseFrame(Pump(2), &rec));
  EXPECT_EQ(rec, Bytes(IoStatusRecord, IoStatusRecord + 64));  // the first frame of 64 bytes
  Raw({0x09});
  Pump(2);
  EXPECT_EQ(Exchange(4, {kNode, 17}), Bytes{0x09});  // upload only
  EXPECT_EQ(Exchange(3, {kNode, 17}), Bytes{0x09});

  Bytes security(80, 0);
  security[0] = 1;
  LE_Put32(&security[1], 0x12345678);
  EXPECT_EQ(Download(4, security).back(), 0xA0);
  EXPECT_EQ(DprMap[DPR_SECURITY], 1);
  EXPECT_EQ(LE_Get32(&DprMap[DPR_SECURITY + 1]), 0x12345678u);

  EXPECT_EQ(Exchange(4, {kNode, 27}), Bytes{0xA0});
  EXPECT_EQ(CANOpen2_dwnld, 1);
  EXPECT_EQ(Exchange(0xFF, {1, 2, 3}), Bytes{0xA0});
  EXPECT_EQ(Exchange(0xFF, {}), Bytes{0xA0});
  EXPECT_EQ(CANOpen2_dwnld, 0);
}

// A download that its tool leaves unfinished is never saved nor run: a mode-run
// request while it is open is refused and told on the console, and its silence
// brings the stored program back, whichever items had arrived whole.
TEST_F(TimedCommand, AnUnfinishedDownloadIsNeverSavedOrRun) {
  ::mkdir(root_.path("/mnt").c_str(), 0755);
  ::mkdir(root_.path("/mnt/cfg").c_str(), 0755);
  ::mkdir(root_.path("/sim").c_str(), 0755);
  const Bytes stored = {0x09, 0x00, 0x51};
  nvram_init(1, 0, 0);
  SR_Put(4, 0);
  const u16 storedCrc = crc16(stored.data(), static_cast<u32>(stored.size()));
  std::memcpy(ladder_bl + BLK_HDR, stored.data(), stored.size());
  Blk_SetHeader(ladder_bl, storedCrc, static_cast<u32>(stored.size()));
  ASSERT_EQ(SaveProgram(), 0);  // no register file here: the program files are written all the same
  const std::string ladderFile = root_.read("/mnt/cfg/ladder.pgm"), configFile = root_.read("/mnt/cfg/config.pgm");
  ASSERT_FALSE(ladderFile.empty());
  struct Case {
    const char* what;
    bool itemCut;  // the tool fell silent inside an item, not between two
  } cases[] = {{"between items", false}, {"inside an item", true}};
  for (const Case& c : cases) {
    SR_Put(5, 0);
    ASSERT_EQ(Exchange(25, {kNode, 1}), Bytes{0xA0}) << c.what;  // hold the link
    ASSERT_EQ(Download(0, {0x09, 0x00, 0x77, 0x78}).back(), 0xA0) << c.what;  // a whole new ladder
    ASSERT_EQ(Download(5, Bytes{9, 0, 4, 0, 9, 9, 9, 9, 9, 0, 0xFF, 0xFF}).back(), 0xA0) << c.what;  // and I/O configuration
    if (c.itemCut) {
      ASSERT_EQ(Exchange(4, {kNode, 6}), Bytes{0xA0}) << c.what;
      ASSERT_EQ(Exchange(0xFF, {1, 2, 3}), Bytes{0xA0}) << c.what;
    } else {
      // Another tool asks for run before the time-out: refused, nothing saved.
      EXPECT_EQ(Exchange(2, {kNode, 2}), Bytes{0x09}) << c.what;
      EXPECT_NE(SR_Get(5), 2) << c.what;
      EXPECT_NE(root_.read("/sim/console.log").find("mode 2 refused: a download is open"), std::string::npos);
    }
    EXPECT_EQ(root_.read("/mnt/cfg/ladder.pgm"), ladderFile) << c.what;
    // The tool is gone: the reply time-out ends the download.
    ::testing::internal::CaptureStderr();
    StepClock::Advance(c.itemCut ? 6000 : 51000);
    Pump(2);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Cmd_Downloading, 0) << c.what;
    EXPECT_EQ(root_.read("/mnt/cfg/ladder.pgm"), ladderFile) << c.what << ": not saved";
    EXPECT_EQ(root_.read("/mnt/cfg/config.pgm"), configFile) << c.what << ": not saved";
    EXPECT_EQ(Blk_Len(ladder_bl), stored.size()) << c.what << ": the stored program is in force";
    EXPECT_EQ(ladder_bl[BLK_HDR + 2], 0x51) << c.what;
    EXPECT_EQ(Blk_Len(io_config_bl), 12u) << c.what;
    EXPECT_EQ(io_config_bl[BLK_HDR], 0) << c.what;
    EXPECT_EQ(SR_Get(4) & 0x0004, 0) << c.what << ": and it passes its check";
    EXPECT_NE(root_.read("/sim/console.log").find("download incomplete: not saved"), std::string::npos) << c.what;
    // Run is accepted again, and runs the stored program.
    EXPECT_EQ(Exchange(2, {kNode, 2}), Bytes{0xA0}) << c.what;
    EXPECT_EQ(Exchange(2, {kNode, 0}), Bytes{0xA0}) << c.what;
    ::unlink(root_.path("/sim/console.log").c_str());
  }
  // A download the tool closes is saved.
  ASSERT_EQ(Exchange(25, {kNode, 1}), Bytes{0xA0});
  ASSERT_EQ(Download(0, {0x09, 0x00, 0x77, 0x78}).back(), 0xA0);
  ASSERT_EQ(Exchange(25, {kNode, 0}), Bytes{0xA0});
  EXPECT_NE(root_.read("/mnt/cfg/ladder.pgm"), ladderFile);
  EXPECT_EQ(ladder_bl[BLK_HDR + 2], 0x77);
}

// An item that does not end whole leaves its block as it was, byte for byte, however it
// ends (its link falls silent, it holds more than its block, it fails its check, the
// next command comes) and wherever it was sent (on line, alone, inside a held download).
TEST_F(TimedCommand, AnItemThatDoesNotEndWholeLeavesItsBlockAsItWas) {
  ::mkdir(root_.path("/mnt").c_str(), 0755);
  ::mkdir(root_.path("/mnt/cfg").c_str(), 0755);
  ::mkdir(root_.path("/sim").c_str(), 0755);
  ASSERT_EQ(Exchange(2, {kNode, 0}), Bytes{0xA0});  // stopped: each download is stored
  ASSERT_EQ(Download(0, {0x09, 0x00, 0x77, 0x78}).back(), 0xA0);
  ASSERT_EQ(Download(6, Bytes(34, 1)).back(), 0xA0);  // the stored network configuration
  const Bytes stored(net_config_bl, net_config_bl + NET_CONFIG_BL_SIZE);
  const u16 sr4 = SR_Get(4);
  enum End { Silence, TooLong, Unwhole, NextCommand };
  enum Where { OnLine, Alone, Held };
  for (Where where : {OnLine, Alone, Held}) {
    for (End end : {Silence, TooLong, Unwhole, NextCommand}) {
      const std::string what = std::string(where == OnLine ? "on line" : where == Alone ? "alone" : "held") + ", " +
                               (end == Silence ? "silence" : end == TooLong ? "too long" : end == Unwhole ? "cut short" : "next command");
      if (where == OnLine) {
        ASSERT_EQ(Exchange(2, {kNode, 3}), Bytes{0xA0}) << what;
      } else if (where == Held) {
        ASSERT_EQ(Exchange(25, {kNode, 1}), Bytes{0xA0}) << what;
      }
      ASSERT_EQ(Exchange(4, {kNode, 6}), Bytes{0xA0}) << what;
      // Fewer bytes than the network settings take for the item its check refuses.
      ASSERT_EQ(Exchange(0xFF, Bytes(end == Unwhole ? 1 : 20, 2)), Bytes{0xA0}) << what;
      ::testing::internal::CaptureStderr();
      if (end == Silence) {
        StepClock::Advance(60000);
        Pump(2);
      } else if (end == TooLong) {
        for (int i = 0; i < 4; ++i) Exchange(0xFF, Bytes(1024, 2));
      } else if (end == Unwhole) {
        EXPECT_EQ(Exchange(0xFF, {}), Bytes{0x09}) << what;
      } else {
        Cmd_UnitStart(HOST_USB, true);  // as the link over TCP starts a message with a command
        Pump(2);
      }
      ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(std::memcmp(net_config_bl, stored.data(), stored.size()), 0) << what;
      EXPECT_EQ(SR_Get(4) & 0x0004, sr4 & 0x0004) << what;
      if (where == Held) {
        StepClock::Advance(60000);  // the hold, if the end left it
        Pump(2);
      }
      EXPECT_EQ(Cmd_Downloading, 0) << what;
      EXPECT_EQ(Exchange(2, {kNode, 0}), Bytes{0xA0}) << what;
      OLPMode = 0;
    }
  }
  // The block stored is the one the files hold.
  std::memset(net_config_bl, 0, 64);
  ASSERT_EQ(LoadProgram(), 1);
  EXPECT_EQ(std::memcmp(net_config_bl, stored.data(), BLK_HDR + 34), 0);
}

// A bitmap slot is kept aside until its directory's end. A host that falls silent after
// a slot (on line, alone, or inside a held download the silence drops) has not ended
// the bitmaps: the slot is dropped, said on the console, and a directory's end that
// follows without the slot keeps the stored bitmap.
TEST_F(TimedCommand, ABitmapSlotLeftBySilenceIsDroppedAndALaterDirectorysEndKeepsTheStoredBitmap) {
  ::mkdir(root_.path("/mnt").c_str(), 0755);
  ::mkdir(root_.path("/mnt/cfg").c_str(), 0755);
  ::mkdir(root_.path("/sim").c_str(), 0755);
  const Bytes slot0 = {0, 0, 0, 0};
  const Bytes directory = {0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0, 0, 0, 0};  // slot 0 kept
  const Bytes stored(300, 0x42);
  ASSERT_EQ(Exchange(2, {kNode, 0}), Bytes{0xA0});  // stopped: each download is stored
  ASSERT_EQ(Download(9, stored, slot0).back(), 0xA0);
  ASSERT_EQ(Download(9, {}, directory).back(), 0xA0);
  ASSERT_EQ(Bytes(bmp_table, bmp_table + stored.size()), stored);
  enum Where { OnLine, Alone, Held };
  for (Where where : {OnLine, Alone, Held}) {
    const char* what = where == OnLine ? "on line" : where == Alone ? "alone" : "held";
    if (where == OnLine) {
      ASSERT_EQ(Exchange(2, {kNode, 3}), Bytes{0xA0}) << what;
    } else if (where == Held) {
      ASSERT_EQ(Exchange(25, {kNode, 1}), Bytes{0xA0}) << what;
    }
    ASSERT_EQ(Download(9, Bytes(200, 0x5A), slot0), (Bytes{0xA0, 0xA0, 0xA0})) << what << ": the slot's end";
    ::testing::internal::CaptureStderr();
    StepClock::Advance(60000);
    Pump(2);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("bitmaps (item 9) cut: 1 slot came without the directory's end (no frame came within the "
                        "link's reply time-out); none was stored"),
              std::string::npos)
        << what << ": " << said;
    EXPECT_EQ(Cmd_Downloading, 0) << what;
    // The directory's end, from a later exchange, without the slot.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Download(9, {}, directory).back(), 0xA0) << what;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Bytes(bmp_table, bmp_table + stored.size()), stored) << what;
    EXPECT_EQ(LE_Get32(rom_map_tbl + 4), stored.size()) << what;
    EXPECT_EQ(LE_Get32(rom_map_tbl), crc16(stored.data(), static_cast<u32>(stored.size()))) << what;
    EXPECT_EQ(Exchange(2, {kNode, 0}), Bytes{0xA0}) << what;
    OLPMode = 0;
  }
}

// While on-line programming mode is open, the new program's download is counted: on-line
// mode's time-out takes it as progress though the handshake stands still.
TEST_F(Command, TheOnLineProgramsDownloadIsCountedAsProgress) {
  Bytes program(2500, 0x09);
  program[1] = 0;  // END first: a program whose scan can end
  // A strings item of one set, its last string ended.
  Bytes strings(program);
  LE_Put32(strings.data(), 1);
  strings.back() = 0;
  const u32 before = Cmd_OlpBytes;
  ASSERT_EQ(Download(8, strings).back(), 0xA0);
  EXPECT_EQ(Cmd_OlpBytes, before) << "an item outside on-line mode";
  ASSERT_EQ(Exchange(2, {kNode, 3}), Bytes{0xA0});
  ASSERT_EQ(OLPMode, 1);
  ASSERT_EQ(Download(0, program).back(), 0xA0);
  EXPECT_EQ(Cmd_OlpBytes, before + program.size());
  OLPMode = 0;
}

}  // namespace
