// Ladder file functions over the card manager: register files through the mailbox,
// copy and delete on their own thread, the channel handshake and the status words.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <sstream>

#include "card_fixture.h"
#include "core/cards/struct_record.h"
#include "core/cfmgr.h"
#include "core/dpram.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "ladder/cf_dpram.h"
#include "ladder/file.h"
#include "ladder/logic.h"
#include "platform/syslink.h"
#include "support/wait_until.h"
#include "tools/ladasm/ladasm.h"

namespace {

constexpr u32 R(u32 n) { return ADDR_R + 16 * (n - 1); }

std::vector<u16> NameWords(const std::string& s) {
  std::vector<u16> w((s.size() + 2) / 2, 0);
  for (size_t i = 0; i < s.size(); ++i) w[i / 2] |= static_cast<u16>(static_cast<u8>(s[i]) << (8 * (i % 2)));
  return w;
}

void Push32(std::vector<u16>& w, u32 v) {
  w.push_back(static_cast<u16>(v));
  w.push_back(static_cast<u16>(v >> 16));
}

// 250 / 251: channel 0, mode and flags, data register, type, start or per line, count, status, name.
std::vector<u16> RegFile(u16 op, u8 mode, u8 flags, u32 data, u16 type, u32 pos, u32 count, u32 status,
                         const std::string& name) {
  std::vector<u16> w = {op, 0, static_cast<u16>(mode | (flags << 8))};
  Push32(w, data);
  w.push_back(type);
  Push32(w, pos);
  Push32(w, count);
  Push32(w, status);
  const std::vector<u16> n = NameWords(name);
  Push32(w, static_cast<u32>(n.size()));
  w.insert(w.end(), n.begin(), n.end());
  return w;
}

// 249 copy / 253 delete / 252 rename.
std::vector<u16> Names(u16 op, u32 status, const std::string& a, const std::string& b = "") {
  std::vector<u16> w = {op, 0};
  Push32(w, status);
  if (op == 249) Push32(w, 0);
  for (const std::string* s : {&a, &b}) {
    if (op == 253 && s == &b) break;
    const std::vector<u16> n = NameWords(*s);
    Push32(w, static_cast<u32>(n.size()));
    w.insert(w.end(), n.begin(), n.end());
  }
  return w;
}

class LadderFile : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    PlcRegClear();
    std::memset(plc_reg, 0, PLC_REG_SIZE);
    SYS_ResetRCBs(2);
    CFM_CreateQueues();
    Dpram_Init();
    CFM_Open();
    Insert(0);
  }
  // Rungs: each enabled by bit 0 of %R200 + its index, then the instruction.
  void Load(const std::vector<std::vector<u16>>& rungs) {
    std::ostringstream t;
    t << ".full\n";
    for (size_t i = 0; i < rungs.size(); ++i) {
      t << "C @" << (R(200 + static_cast<u32>(i))) << "\n.word ";
      for (size_t k = 0; k < rungs[i].size(); ++k) t << (k ? ", " : "") << rungs[i][k];
      t << "\n";
    }
    t << "END\n";
    LadAsmResult r = LadAsm_Assemble(t.str());
    ASSERT_TRUE(r.ok) << r.error;
    block_ = LadAsm_Block(r.words, r.compact);
    NV_EditorFeatures = 0;
    S_Put(1, true);
  }
  void Enable(size_t rung, bool on) { plc_reg[(R(200 + static_cast<u32>(rung)) - 0x400) / 8] = on ? 1 : 0; }
  void Scan() {
    LogicUpdate(reinterpret_cast<const u16*>(block_.data() + 8));
    CFM_ServiceMailbox();
    CFM_TheLoop();
    CFM_ServiceMailbox();
  }
  static u16 Word(u32 n) { return LE_Get16(plc_reg + (R(n) - 0x400) / 8); }
  // Scans until the status register leaves 65534 (a background job may take a while).
  u16 ScanUntilDone(u32 status) {
    WaitUntil([&] {
      Scan();
      return Word(status) != 65534;
    });
    return Word(status);
  }
  std::vector<u8> block_;
};

TEST_F(LadderFile, WriteRegistersAsCsvThenReadThemBack) {
  SR_Put(47, 5);
  SR_Put(48, 3);
  SR_Put(49, 2024);
  for (u32 i = 1; i <= 100; ++i) LE_Put16(plc_reg + (R(i) - 0x400) / 8, static_cast<u16>(i * 7 - 300));
  Load({RegFile(251, 1, 0x10, R(1), 5, 10, 100, R(300), "A:\\LOG\\$Y$M$D.csv")});
  Enable(0, true);
  LogicUpdate(reinterpret_cast<const u16*>(block_.data() + 8));
  EXPECT_EQ(Word(300), 65534) << "posted";
  EXPECT_EQ(ScanUntilDone(300), 0);
  EXPECT_EQ(Word(301), 100);
  std::string want;
  for (int row = 0; row < 10; ++row) {
    for (int c = 0; c < 10; ++c) want += std::to_string((row * 10 + c + 1) * 7 - 300) + (c == 9 ? "\r\n" : ",");
  }
  EXPECT_EQ(Get("LOG/240305.CSV"), want);
  Scan();
  EXPECT_EQ(Word(300), 0) << "held until the rung goes off";
  Enable(0, false);
  Scan();
  EXPECT_EQ(Word(300), 65532);

  // By row from value 12 and by column (column 3 of rows 0..9, five rows picked).
  Load({RegFile(250, 1, 0, R(400), 5, 12, 4, R(301 - 1 + 50), "A:\\LOG\\240305.CSV"),
        RegFile(250, 1, 0, R(500), 8, 0x80000000u | (9u << 16), 3 | (5u << 16), R(360), "a:/log/240305.csv")});
  Enable(0, true);
  EXPECT_EQ(ScanUntilDone(350), 0);
  for (u32 k = 0; k < 4; ++k) EXPECT_EQ(static_cast<i16>(Word(400 + k)), static_cast<i16>((13 + k) * 7 - 300));
  Enable(0, false);
  Scan();
  Enable(1, true);
  EXPECT_EQ(ScanUntilDone(360), 0);
  EXPECT_EQ(Word(361), 5);
  const int rows[] = {0, 2, 4, 6, 9};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(static_cast<i16>(Word(500 + k)), (rows[k] * 10 + 4) * 7 - 300) << k;
}

TEST_F(LadderFile, SecondInstructionOnTheChannelIsBusyAndRangesAreChecked) {
  Load({RegFile(251, 1, 0x10, R(1), 5, 0, 2, R(300), "A:\\ONE.CSV"),
        RegFile(251, 1, 0x10, R(1), 5, 0, 2, R(302), "A:\\TWO.CSV"),
        RegFile(251, 1, 0x10, R(50000), 5, 0, 500, R(304), "A:\\BIG.CSV")});
  Enable(0, true);
  Enable(1, true);
  Enable(2, true);
  LogicUpdate(reinterpret_cast<const u16*>(block_.data() + 8));
  EXPECT_EQ(Word(300), 65534);
  EXPECT_EQ(Word(302), 65533);
  EXPECT_EQ(Word(304), 65533);
  EXPECT_EQ(ScanUntilDone(300), 0);
  Enable(0, false);
  Enable(1, false);
  Scan();
  Scan();
  EXPECT_EQ(Word(304), 86) << "registers past the end of the register file";
}

TEST_F(LadderFile, CopyAndDeleteMatchAnyCaseAndRefuseUnsafeNames) {
  Put("logs/day1.csv", "one");
  Put("logs/Day2.CSV", "two");
  Put("logs/other.txt", "x");
  Load({Names(249, R(300), "A:\\LOGS\\DAY*.CSV", "A:\\BACKUP\\")});
  Enable(0, true);
  LogicUpdate(reinterpret_cast<const u16*>(block_.data() + 8));
  EXPECT_EQ(Word(300), 65534);
  EXPECT_EQ(ScanUntilDone(300), 0);
  EXPECT_EQ(Get("BACKUP/day1.csv"), "one");
  EXPECT_EQ(Get("BACKUP/Day2.CSV"), "two");
  EXPECT_FALSE(Exists("BACKUP/other.txt"));
  const std::string log = root.read("/sim/commands.log");
  EXPECT_NE(log.find("nice -n 10 cp /mnt/USB0/logs/Day2.CSV /mnt/USB0/logs/day1.csv /mnt/USB0/BACKUP/\trun"),
            std::string::npos)
      << log;
  Enable(0, false);
  Scan();
  EXPECT_EQ(Word(300), 65532);

  struct Case {
    std::vector<u16> instr;
    u16 status;
  };
  const std::string outside = root.path("/victim");
  std::ofstream(outside) << "keep";
  const Case cases[] = {
      {Names(253, R(300), "A:\\LOGS\\*.BIN"), 66},           // no match in a non-empty folder: no thread
      {Names(253, R(300), "A:\\LOGS\\X;rm -rf ..\\..\\victim"), 86},
      {Names(253, R(300), "A:\\LOGS\\$(touch)"), 86},
      {Names(253, R(300), "A:\\..\\..\\victim"), 86},
      {Names(249, R(300), "A:\\LOGS\\\"X\"", "A:\\B\\"), 86},
      {Names(249, R(300), "", "A:\\B\\"), 66},
      {Names(253, R(300), "B:\\X.CSV"), 2},                   // no stick
      {Names(253, R(300), std::string(512, 'N')), 86},
  };
  for (const Case& c : cases) {
    Load({c.instr});
    Enable(0, true);
    Scan();
    EXPECT_EQ(Word(300), c.status);
    Enable(0, false);
    Scan();
  }
  std::ifstream in(outside);
  std::string v;
  in >> v;
  EXPECT_EQ(v, "keep") << "nothing outside the card changes";

  Load({Names(253, R(300), "a:/LOGS/day?.csv")});
  Enable(0, true);
  EXPECT_EQ(ScanUntilDone(300), 0);
  EXPECT_FALSE(Exists("logs/day1.csv"));
  EXPECT_FALSE(Exists("logs/Day2.CSV"));
  EXPECT_TRUE(Exists("logs/other.txt"));
}

TEST_F(LadderFile, RungOffEndsOnlyItsOwnCopy) {
  // The copy's source is a pipe nobody writes: its cp waits until it is ended.
  ASSERT_EQ(::mkfifo(Card("PIPE.CSV").c_str(), 0644), 0);
  // Another cp of the host, which an abort must leave alone.
  const std::string otherFifo = root.path("/other.fifo");
  ASSERT_EQ(::mkfifo(otherFifo.c_str(), 0644), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::execlp("cp", "cp", otherFifo.c_str(), root.path("/other.out").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Load({Names(249, R(300), "A:\\PIPE.CSV", "A:\\OUT\\")});
  Enable(0, true);
  LogicUpdate(reinterpret_cast<const u16*>(block_.data() + 8));
  EXPECT_EQ(Word(300), 65534);
  // Wait until the job's cp runs (its command is logged before it starts).
  EXPECT_TRUE(WaitUntil([&] { return root.read("/sim/commands.log").find(" cp ") != std::string::npos; }));
  Enable(0, false);
  Scan();
  EXPECT_EQ(Word(300), 65532);
  EXPECT_EQ(CopyRet.load(), 65532);
  // The aborted job ends without touching the result of a later one.
  EXPECT_TRUE(WaitUntil([] { return RmCopyOpsThreadId == 0; }));
  EXPECT_EQ(CopyRet.load(), 65532);
  int status = 0;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the other cp still runs";
  ::kill(other, SIGKILL);
  ::waitpid(other, &status, 0);
  EXPECT_EQ(root.read("/sim/commands.log").find("killall"), std::string::npos);
}

// The program's copy and delete never reach a file the controller keeps, whatever link
// on the card leads there: refused as protected (77), and the files stay.
TEST_F(LadderFile, CopyAndDeleteLeaveTheKeptFilesAlone) {
  const std::string cfg = root.path("/mnt/cfg");
  for (const char* n : {"config.pgm", "autoreg.dta", "t5.cod"}) std::ofstream(cfg + "/" + n) << "kept " << n;
  ASSERT_EQ(::symlink(cfg.c_str(), Card("cfg").c_str()), 0);
  // A stick's link to the volumes' folder: a removal of it as a folder empties the volume.
  ASSERT_EQ(::symlink("../../../mnt", Card("all").c_str()), 0);
  Put("USER.CSV", "user");
  Put("IN/config.pgm", "not the program");
  const std::string before = root.read("/mnt/cfg/config.pgm") + root.read("/mnt/cfg/autoreg.dta") +
                             root.read("/mnt/cfg/t5.cod");
  const std::vector<u16> cases[] = {
      Names(249, R(300), "A:\\USER.CSV", "A:\\CFG\\CONFIG.PGM"),
      Names(249, R(300), "A:\\IN\\CONFIG.PGM", "A:\\CFG\\"),
      Names(249, R(300), "A:\\IN\\*.*", "A:\\CFG\\"),
      Names(253, R(300), "A:\\CFG\\AUTOREG.DTA"),
      Names(253, R(300), "A:\\CFG\\*.*"),
      Names(253, R(300), "A:\\CFG\\T5.COD"),
      Names(253, R(300), "A:\\CFG\\"),
      Names(253, R(300), "A:\\ALL\\"),
      Names(253, R(300), "A:\\ALL\\CFG\\"),
  };
  for (const std::vector<u16>& c : cases) {
    Load({c});
    Enable(0, true);
    EXPECT_EQ(ScanUntilDone(300), 77);
    Enable(0, false);
    Scan();
  }
  EXPECT_EQ(root.read("/mnt/cfg/config.pgm") + root.read("/mnt/cfg/autoreg.dta") + root.read("/mnt/cfg/t5.cod"),
            before);
  // The user's own file through the same link goes.
  Load({Names(249, R(300), "A:\\USER.CSV", "A:\\CFG\\")});
  Enable(0, true);
  EXPECT_EQ(ScanUntilDone(300), 0);
  EXPECT_EQ(root.read("/mnt/cfg/USER.CSV"), "user");
}

// The new name of a copy or a rename is a name on the card's FAT volume like any other:
// one the volume does not take answers 86 and nothing is made, under it or another name.
TEST_F(LadderFile, CopyAndRenameMakeNoNameTheCardsVolumeDoesNotTake) {
  Put("IN/SRC.CSV", "rows");
  std::filesystem::create_directories(Card("OUT"));
  for (const std::string& name :
       {std::string("P*MP.CSV"), std::string("P?MP.CSV"), std::string("A:B.CSV"), std::string("AB."),
        std::string("TAB\tX.CSV"), std::string(252, 'L') + ".CSV"}) {
    for (const u16 op : {249, 252}) {
      SCOPED_TRACE(std::to_string(op) + " " + name.substr(0, 20));
      Load({Names(op, R(300), "A:\\IN\\SRC.CSV", "A:\\OUT\\" + name)});
      Enable(0, true);
      EXPECT_EQ(ScanUntilDone(300), 86);
      Enable(0, false);
      Scan();
      EXPECT_TRUE(std::filesystem::is_empty(Card("OUT")));
      EXPECT_EQ(Get("IN/SRC.CSV"), "rows");
    }
  }
}

TEST_F(LadderFile, RenameThroughTheMailbox) {
  Put("OLD.CSV", "data");
  Load({Names(252, R(300), "A:\\OLD.CSV", "A:\\NEW.CSV")});
  Enable(0, true);
  EXPECT_EQ(ScanUntilDone(300), 0);
  EXPECT_EQ(Get("NEW.CSV"), "data");
  EXPECT_FALSE(Exists("OLD.CSV"));
}

TEST_F(LadderFile, MailboxCopyDeleteAndTheSlotHandshake) {
  Put("LOGS/A.CSV", "a");
  Put("LOGS/B.CSV", "b");
  auto run = [&](const std::function<i16(u8)>& call) {
    EXPECT_EQ(call(0), -2) << "posted";
    EXPECT_EQ(call(0), -3) << "the slot is taken";
    for (int i = 0; i < 10; ++i) {
      CFM_ServiceMailbox();
      CFM_TheLoop();
      CFM_ServiceMailbox();
      const i16 r = call(0x80);
      if (r != -2) return r;
    }
    return static_cast<i16>(-99);
  };
  EXPECT_EQ(run([](u8 d) { return CF_DpramCopyFile(d, "A:/LOGS/*.CSV", "A:/SAVE"); }), 0);
  EXPECT_EQ(Get("SAVE/A.CSV"), "a");
  EXPECT_EQ(run([](u8 d) { return CF_DpramDeleteFile(d, "A:/LOGS/?.CSV"); }), 0);
  EXPECT_FALSE(Exists("LOGS/A.CSV"));
  EXPECT_EQ(run([](u8 d) { return CF_DpramDeleteFile(d, "A:/LOGS/*.CSV"); }), CF_NOT_FOUND);
  // A name that would run into the next client's region is refused before posting.
  EXPECT_EQ(CF_DpramDeleteFile(0, std::string(300, 'N').c_str()), 86);
  // Read of one bit: one byte arrives for the caller's bit.
  Put("BIT.CSV", "0,1,0");
  u8 bit = 0;
  u32 got = 0;
  CfFileRequest r;
  r.mode = 1;
  r.name = "A:\\BIT.CSV";
  r.data = &bit;
  r.elementType = 2;
  r.count = 1;
  r.answer = &got;
  r.position1 = 1;
  EXPECT_EQ(run([&](u8 d) { return CF_DpramReadFile(d, &r); }), 0);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(bit & 1, 1);
}

using structrec::Field;
using structrec::Record;

// The system's interpreter by its full path: another python3 first on PATH (a version
// manager's shim, a virtual environment) is not the one the tests were made with.
std::string Python(const std::string& script, const std::string& file) {
  const std::string python = "/usr/bin/python3";
  FILE* p = ::popen((python + " -c \"" + script + "\" '" + file + "' 2>&1").c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

void PutText(u32 reg, const char* text, u32 bytes) {
  u8* p = plc_reg + (R(reg) - 0x400) / 8;
  std::memset(p, 0, bytes);
  std::memcpy(p, text, std::strlen(text));
}

// A temperature, a six-character name and two counters: 12 bytes a record.
const std::vector<Field> kFields = {{"Temp", 1, 5}, {"Name", 6, 0}, {"Vals", 2, 8}};

TEST_F(LadderFile, StructuredRecordsAreWrittenAsRowsUnderTheirNamesAndReadBackByIndex) {
  if (Python("print(1)", "") != "1\n") GTEST_SKIP() << "python3 is missing";
  Load({Record(77, 1, R(10), R(300), 2, kFields, 12, "A:\\REC\\LOG.CSV"),
        Record(76, 1, R(40), R(310), R(313), kFields, 12, "A:\\REC\\LOG.CSV")});
  const struct {
    i16 temp;
    const char* name;
    u16 a, b;
  } rows[] = {{-5, "abc", 7, 65535}, {12, "xy,z", 8, 9}};
  for (const auto& row : rows) {
    LE_Put16(plc_reg + (R(10) - 0x400) / 8, static_cast<u16>(row.temp));
    PutText(11, row.name, 6);
    LE_Put16(plc_reg + (R(14) - 0x400) / 8, row.a);
    LE_Put16(plc_reg + (R(15) - 0x400) / 8, row.b);
    Enable(0, true);
    EXPECT_EQ(ScanUntilDone(300), 0);
    EXPECT_EQ(Word(301), 4) << "four values a record";
    Enable(0, false);
    Scan();
  }
  EXPECT_EQ(Get("REC/LOG.CSV"), "Temp,Name,Vals[0],Vals[1]\r\n-5,abc,7,65535\r\n12,\"xy,z\",8,9\r\n");
  EXPECT_EQ(Python("import csv,sys; print(list(csv.DictReader(open(sys.argv[1],newline=''))))", Card("REC/LOG.CSV")),
            "[{'Temp': '-5', 'Name': 'abc', 'Vals[0]': '7', 'Vals[1]': '65535'}, "
            "{'Temp': '12', 'Name': 'xy,z', 'Vals[0]': '8', 'Vals[1]': '9'}]\n");

  // Read back: the first scan starts behind the header line; each request takes the next record.
  S_Put(1, true);
  for (const auto& row : rows) {
    Enable(1, true);
    EXPECT_EQ(ScanUntilDone(310), 0);
    EXPECT_EQ(Word(311), 4);
    EXPECT_EQ(static_cast<i16>(Word(40)), row.temp);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plc_reg + (R(41) - 0x400) / 8)), row.name);
    EXPECT_EQ(Word(44), row.a);
    EXPECT_EQ(Word(45), row.b);
    Enable(1, false);
    Scan();
  }
  EXPECT_EQ(Word(312), 3) << "the next record's index";
  Enable(1, true);
  EXPECT_EQ(ScanUntilDone(310), 65535) << "past the last record";
  Enable(1, false);
  Scan();
  // The restart bit goes back to the first record.
  plc_reg[(R(313) - 0x400) / 8] = 1;
  Enable(1, true);
  EXPECT_EQ(ScanUntilDone(310), 0);
  EXPECT_EQ(static_cast<i16>(Word(40)), -5);
  EXPECT_EQ(plc_reg[(R(313) - 0x400) / 8] & 1, 0) << "the restart bit is cleared";
}

TEST_F(LadderFile, StructuredRecordsInBinaryAreTheRecordBytes) {
  if (Python("print(1)", "") != "1\n") GTEST_SKIP() << "python3 is missing";
  const std::vector<Field> unnamed = {{"", 1, 5}, {"", 6, 0}, {"", 2, 8}};
  Load({Record(77, 0, R(10), R(300), 2, unnamed, 12, "A:\\REC\\LOG.BIN"),
        Record(76, 0, R(40), R(310), R(313), unnamed, 12, "A:\\REC\\LOG.BIN"),
        Record(77, 0, R(10), R(302), 2, unnamed, 10, "A:\\REC\\BAD.BIN")});
  for (i16 t : {-5, 300}) {
    LE_Put16(plc_reg + (R(10) - 0x400) / 8, static_cast<u16>(t));
    PutText(11, t < 0 ? "cold" : "warm", 6);
    LE_Put16(plc_reg + (R(14) - 0x400) / 8, 1);
    LE_Put16(plc_reg + (R(15) - 0x400) / 8, 2);
    Enable(0, true);
    EXPECT_EQ(ScanUntilDone(300), 0);
    Enable(0, false);
    Scan();
  }
  EXPECT_EQ(Python("import struct,sys; d=open(sys.argv[1],'rb').read(); "
                   "print([(t,n.rstrip(b'\\\\0').decode(),a,b) for t,n,a,b in struct.iter_unpack('<h6sHH',d)])",
                   Card("REC/LOG.BIN")),
            "[(-5, 'cold', 1, 2), (300, 'warm', 1, 2)]\n");
  S_Put(1, true);
  for (i16 t : {-5, 300}) {
    Enable(1, true);
    EXPECT_EQ(ScanUntilDone(310), 0);
    EXPECT_EQ(static_cast<i16>(Word(40)), t) << "unnamed fields: records from the first";
    Enable(1, false);
    Scan();
  }
  Enable(2, true);
  Scan();
  EXPECT_EQ(Word(302), 86) << "a record size that is not the fields' sizes";
  EXPECT_FALSE(Exists("REC/BAD.BIN"));
}

// Named fields in a binary file: there is no header line to pass, so the first
// scan reads from the first record.
TEST_F(LadderFile, NamedStructuredRecordsInBinaryStartAtTheFirstRecord) {
  Load({Record(77, 0, R(10), R(300), 2, kFields, 12, "A:\\REC\\NAMED.BIN"),
        Record(76, 0, R(40), R(310), R(313), kFields, 12, "A:\\REC\\NAMED.BIN")});
  for (i16 t : {-5, 300}) {
    LE_Put16(plc_reg + (R(10) - 0x400) / 8, static_cast<u16>(t));
    PutText(11, "x", 6);
    Enable(0, true);
    EXPECT_EQ(ScanUntilDone(300), 0);
    Enable(0, false);
    Scan();
  }
  EXPECT_EQ(Get("REC/NAMED.BIN").size(), 24u) << "two records, no header line";
  S_Put(1, true);
  for (i16 t : {-5, 300}) {
    Enable(1, true);
    EXPECT_EQ(ScanUntilDone(310), 0);
    EXPECT_EQ(Word(311), 4) << "values of a record";
    EXPECT_EQ(static_cast<i16>(Word(40)), t);
    Enable(1, false);
    Scan();
  }
}

TEST(FileMatch, Wildcards) {
  struct Case {
    const char* p;
    const char* n;
    bool m;
  };
  const Case cases[] = {{"*.CSV", "A.CSV", true}, {"*.CSV", "A.CSVX", false}, {"D?Y*", "DAY1.TXT", true},
                        {"*", "", true},          {"?", "", false},          {"A*B*C", "AXXBYYC", true},
                        {"A*B*C", "AXXBYY", false}};
  for (const Case& c : cases) EXPECT_EQ(TestForMatchingFilename(c.p, c.n), c.m) << c.p << " " << c.n;
}

}  // namespace
