// Data logger: rings, rows into "MMDDHH.CSV" files read back by python's csv,
// multi-pass float rows, the card pulled and full, and refused blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "card_pump.h"
#include "core/nvram.h"
#include "datalog/logger.h"
#include "platform/fpga.h"
#include "sim/volumes.h"
#include "tools/blocks/datalog_block.h"

namespace {

timespec g_tick{1000, 0};  // the injected clock of the writer's back-off
void TickClock(timespec* t) { *t = g_tick; }

class Logger : public CardPump {
 protected:
  void SetUp() override {
    CardPump::SetUp();
    LOG_Reset();
    // The writer's back-off runs on this clock: a test moves it.
    FPGA_SetClockSource(TickClock);
    FPGA_ResetTickBase();
    Clock(2026, 3, 14, 9, 26, 53);
  }
  // The tick is the whole process's: left on the test's clock it stood still for the
  // tests after, and every wait on it (the e-mail's pause between modem blocks) never ended.
  void TearDown() override {
    FPGA_SetClockSource(nullptr);
    FPGA_ResetTickBase();
    CardPump::TearDown();
  }
  void Load(const std::string& text) {
    blocks::Bytes item;
    std::string err;
    ASSERT_TRUE(blocks::DatalogFromText(text, &item, &err)) << err;
    std::memset(datalog_table, 0, DATALOG_BL_SIZE);
    ASSERT_LE(item.size() + 8, DATALOG_BL_SIZE);
    std::memcpy(datalog_table + 8, item.data(), item.size());
    LE_Put16(datalog_table, static_cast<u16>(++gen_));
    LE_Put32(datalog_table + 4, static_cast<u32>(item.size()));
    LOG_Start();
  }
  static void Clock(u16 y, u16 mo, u16 d, u16 h, u16 mi, u16 s) {
    const u16 v[7] = {s, mi, h, d, mo, y, 7};
    for (u32 k = 0; k < 7; ++k) SR_Put(44 + k, v[k]);
  }
  // One scan's logger pass and a card-manager pass.
  void Pass() {
    LOG_Update();
    Pump();
  }
  // %R1 set to `v`, then a rising edge of the trigger %I1 over two passes: one row.
  void Row(u16 v) {
    SetWord(Reg(1), v);
    plc_reg[(ADDR_I - 1024) / 8] = 1;
    Pass();
    plc_reg[(ADDR_I - 1024) / 8] = 0;
    Pass();
  }
  void Drain(int passes = 200) {
    for (int k = 0; k < passes && (LOG_Rows(0) || LOG_Rows(1) || LOG_WriterState() != 1); ++k) Pass();
  }
  void Python(const std::string& code) {
    const std::string cmd = "cd '" + Card("") + "' && /usr/bin/python3 -c '" + code + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << code;
  }
  int gen_ = 0;
};

TEST_F(Logger, RingsAreSharedInProportionToRowSizes) {
  // Row sizes 24 (12 + 12) and 40 (12 + 28).
  Load("log name=A folder=A:\\LOGS period=1\nvar %R1 int32\nvar %R3 int32\nvar %R5 int32\n"
       "log name=B folder=A:\\LOGS period=1\nvar %R10 text\nvar %R20 lreal\nvar %R30 int32\n");
  EXPECT_EQ(LOG_RingBytes(0), 15360u);
  EXPECT_EQ(LOG_RingBytes(1), 25600u);
  EXPECT_EQ(LOG_Status(), 0);
}

TEST_F(Logger, TwoLogsWriteFilesPythonReads) {
  Load("status %R400\n"
       "log name=TEMPS folder=A:\\LOGS period=10 status=%R410 date=11 time=0\n"
       "var %R1 int16 Temp\nvar %R2 real Flow\nvar %R4 hex16 Mask\n"
       "log name=EVENTS folder=A:\\LOGS trigger=%I1 date=11 time=1\nvar %R5 uint32 Count\nvar %I2 bit On\n");
  SetWord(Reg(1), static_cast<u16>(-12));
  const float f = 2.5f;
  std::memcpy(plc_reg + (Reg(2) - 1024) / 8, &f, 4);
  SetWord(Reg(4), 0xBEEF);
  SetWord(Reg(5), 70000 & 0xFFFF);
  SetWord(Reg(6), 70000 >> 16);
  Pass();  // forced first sample of TEMPS; EVENTS waits for its trigger
  plc_reg[(ADDR_I - 1024) / 8] = 0x03;  // %I1 rises, %I2 on
  Pass();
  Drain();
  Python("import csv\nr=list(csv.reader(open(\"LOGS/TEMPS/031409.CSV\")))\n"
         "assert r[0]==[\"Date\",\"Time\",\"Temp\",\"Flow\",\"Mask\"], r\n"
         "assert r[1]==[\"2026-03-14\",\"09:26\",\"-12\",\"2.5\",\"BEEFH\"], r\n"
         "e=list(csv.reader(open(\"LOGS/EVENTS/031409.CSV\")))\n"
         "assert e[1][2:]==[\"70000\",\"1\"], e");
  EXPECT_EQ(SR_Get(400) == 0 && LE_Get32(plc_reg + (Reg(410) - 1024) / 8) == 0, true);
  // A second row of the same hour is appended without a second header.
  Clock(2026, 3, 14, 9, 27, 10);
  Pass();
  Drain();
  Python("import csv\nr=list(csv.reader(open(\"LOGS/TEMPS/031409.CSV\")))\nassert len(r)==3 and r[2][0]==\"2026-03-14\", r");
}

TEST_F(Logger, RowSampledAtMidnightLandsInItsOwnHourFile) {
  Load("log name=T folder=A:\\L period=1 time=1\nvar %R1 int16 V\n");
  Clock(2026, 3, 31, 23, 59, 59);
  LOG_Update();  // sampled now, written after midnight
  Clock(2026, 4, 1, 0, 0, 1);
  Drain();
  EXPECT_TRUE(Exists("L/T/033123.CSV"));
  EXPECT_NE(Get("L/T/033123.CSV").find("23:59:59"), std::string::npos);
}

TEST_F(Logger, ThreeFloatsTakeThreePasses) {
  Load("log name=F folder=A:\\L trigger=%I1\nvar %R1 real A\nvar %R3 real B\nvar %R5 real C\n");
  LOG_Update();
  plc_reg[(ADDR_I - 1024) / 8] = 1;
  int formatting = 0;
  for (int k = 0; k < 60; ++k) {
    LOG_Update();
    if (LOG_WriterState() == 11) ++formatting;
    if (LOG_WriterState() == 12 && formatting) break;
    Pump();
  }
  EXPECT_EQ(formatting, 2);  // two passes stop after a float; the third ends the line
}

TEST_F(Logger, CardPulledRowsWaitAndLandInOrder) {
  Load("log name=P folder=A:\\L trigger=%I1\nvar %R1 int16 V\n");
  Row(1);
  Drain();
  std::string err;
  ASSERT_TRUE(SimVolume_Remove(0, &err)) << err;
  SR_Put(175, 2);
  Row(2);
  Row(3);
  for (int k = 0; k < 20; ++k) Pass();
  EXPECT_EQ(LOG_Status(), 2);
  EXPECT_EQ(LOG_Rows(0), 2u);
  Insert(0);
  SR_Put(175, 0);
  Drain();
  EXPECT_EQ(LOG_Rows(0), 0u);
  const std::string text = Get("L/P/031409.CSV");
  // The card put back is a fresh one: rows 2 and 3 waited in the ring.
  EXPECT_NE(text.find(",2\r\n"), std::string::npos) << text;
  EXPECT_LT(text.find(",2\r\n"), text.find(",3\r\n")) << text;
}

// A log on each volume. The SD card pulled: its log's rows wait in the ring, its status
// and the logger's say the card's code (2), its fill shows from the first row held, the
// console says so once, and the stick's log goes on; back, the rows go in, in order. The
// stick pulled the same way round (it has no state register: its files answer 2).
TEST_F(Logger, AVolumeOutHoldsItsLogsRowsInWordsAndTheOtherVolumesLogGoesOn) {
  Insert(1);
  Load("status %R400\n"
       "log name=C folder=A:\\L trigger=%I1 status=%R410\nvar %R1 int16 V\n"
       "log name=S folder=B:\\L trigger=%I1 status=%R412\nvar %R1 int16 V\n");
  Pass();  // a trigger fires only once it has been seen off
  Row(1);
  Drain();
  auto told = [&](const std::string& words) {
    const std::string log = root.read("/sim/console.log");
    size_t n = 0;
    for (size_t at = log.find(words); at != std::string::npos; at = log.find(words, at + 1)) ++n;
    return n;
  };
  struct Pull {
    int slot;
    u16 state;  // %SR175 while it is out
    u32 out, in;  // the logs on the volume pulled and on the other
    const char* card;
    const char* words;
  } const pulls[] = {{0, 2, 0, 1, "sd", "data log C: the SD card is out (status 2)"},
                     {1, 0, 1, 0, "usb", "data log S: the USB stick is out (status 2)"}};
  u16 v = 2;
  for (const Pull& p : pulls) {
    SCOPED_TRACE(p.card);
    std::string err;
    ASSERT_TRUE(SimVolume_Remove(p.slot, &err)) << err;
    SR_Put(175, p.state);
    const u16 first = v;
    for (int k = 0; k < 3; ++k) Row(v++);
    for (int k = 0; k < 200 && LOG_Rows(p.in); ++k) Pass();
    EXPECT_EQ(LOG_Rows(p.out), 3u);
    EXPECT_EQ(LOG_Rows(p.in), 0u) << "the other volume's log is written";
    EXPECT_EQ(Word(Reg(410 + 2 * p.out)), 2u);
    EXPECT_EQ(Word(Reg(411 + 2 * p.out)), 1u) << "the fill, three rows of thousands";
    EXPECT_EQ(Word(Reg(410 + 2 * p.in)), 0u);
    EXPECT_EQ(Word(Reg(400)), 2u) << "the logger's status";
    EXPECT_EQ(told(p.words), 1u) << root.read("/sim/console.log");
    Insert(p.slot);
    SR_Put(175, 0);
    g_tick.tv_sec += 16;  // the stick's longest back-off
    Drain();
    EXPECT_EQ(LOG_Rows(p.out), 0u);
    EXPECT_EQ(Word(Reg(410 + 2 * p.out)), 0u);
    EXPECT_EQ(Word(Reg(411 + 2 * p.out)), 0u);
    EXPECT_EQ(Word(Reg(400)), 0u);
    for (const char* card : {"sd", "usb"}) {
      const std::string text = Get(std::string("L/") + (card[0] == 's' ? "C" : "S") + "/031409.CSV", card);
      size_t at = 0;
      for (u16 k = first; k < v && at != std::string::npos; ++k) at = text.find("," + std::to_string(k) + "\r\n", at);
      EXPECT_NE(at, std::string::npos) << card << ": rows " << first << ".." << v - 1 << " in order\n" << text;
    }
  }
}

// A file its log has finished (the next hour's began) keeps only its archive mark, on
// the log's own volume; the file being written keeps its system mark.
TEST_F(Logger, AFinishedHoursFileIsMarkedCompleteOnItsOwnVolume) {
  Insert(1);
  Load("log name=C folder=A:\\L trigger=%I1\nvar %R1 int16 V\n"
       "log name=S folder=B:\\L trigger=%I1\nvar %R1 int16 V\n");
  Pass();
  Row(1);
  Drain();
  Clock(2026, 3, 14, 10, 0, 5);
  Row(2);
  Drain();
  for (const auto& [media, log] : {std::pair{&Cf_Media, "C"}, std::pair{&Cf_Media2, "S"}}) {
    SCOPED_TRACE(log);
    EXPECT_FALSE(CF_IsSystemFile(media, std::string("/L/") + log + "/031409.CSV"));
    EXPECT_TRUE(CF_IsSystemFile(media, std::string("/L/") + log + "/031410.CSV"));
  }
}

TEST_F(Logger, FullCardShowsTheErrorAndEndsInAWholeLine) {
  Load("log name=Q folder=A:\\L trigger=%I1 status=%R410\nvar %R1 text T\n");
  SetText(Reg(1), "0123456789ABCDE");
  SimVolume_SetCapacity(0, 300);
  for (int k = 0; k < 30; ++k) {
    plc_reg[(ADDR_I - 1024) / 8] = static_cast<u8>(k & 1);
    Pass();
  }
  Drain();
  SimVolume_SetCapacity(0, 0);
  EXPECT_NE(LOG_LogStatus(0), 0);
  EXPECT_EQ(static_cast<i16>(Word(Reg(410))), LOG_LogStatus(0));
  const std::string text = Get("L/Q/031409.CSV");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

// A card that fills: the log says "no room" (not "protected"), the console says so
// once however many rows fail, and with room again logging goes on, the new hour's
// file starting with its header.
TEST_F(Logger, AFullCardSaysNoRoomOnceAndLoggingGoesOnWithRoom) {
  Load("log name=F folder=A:\\L trigger=%I1 status=%R410\nvar %R1 int16 V\n");
  auto row = [&](u16 v) {
    Row(v);
    Drain();
  };
  auto fullLines = [&] {
    const std::string log = root.read("/sim/console.log");
    size_t n = 0;
    for (size_t at = log.find("SD card full"); at != std::string::npos; at = log.find("SD card full", at + 1)) ++n;
    return n;
  };
  row(1);
  ASSERT_EQ(LOG_LogStatus(0), 0);
  // The next hour's file: created, and then the card has no room for its header.
  Clock(2026, 3, 14, 10, 0, 5);
  SimVolume_SetCapacity(0, CardBytes() + 4);
  for (u16 v = 2; v < 12; ++v) row(v);
  EXPECT_EQ(LOG_LogStatus(0), CF_WRITE_FAILED);
  EXPECT_EQ(static_cast<i16>(Word(Reg(410))), CF_WRITE_FAILED);
  EXPECT_EQ(fullLines(), 1u) << root.read("/sim/console.log");
  SimVolume_SetCapacity(0, 0);
  g_tick.tv_sec += 16;  // the longest back-off: the rows kept go in
  row(12);
  EXPECT_EQ(LOG_LogStatus(0), 0);
  EXPECT_EQ(Get("L/F/031410.CSV").find("Date,Time,V\r\n"), 0u) << Get("L/F/031410.CSV");
  EXPECT_NE(Get("L/F/031410.CSV").find(",12\r\n"), std::string::npos) << Get("L/F/031410.CSV");
  // Full again: a new condition, a new line.
  SimVolume_SetCapacity(0, CardBytes() + 4);
  row(13);
  SimVolume_SetCapacity(0, 0);
  EXPECT_EQ(LOG_LogStatus(0), CF_WRITE_FAILED);
  EXPECT_EQ(fullLines(), 2u) << root.read("/sim/console.log");
}

// A log file the card refuses to write (made immutable, as chattr +i does): no row
// is lost. The refusal is counted, told on the console once, shown in the global
// and the log's status; the writer tries again after 1 s, then 2, 4, 8 and 16 s at
// most; once the file takes writes the rows kept are written, in order.
TEST_F(Logger, ARefusedFileKeepsItsRowsAndTellsIt) {
  Load("status %R400\nlog name=R folder=A:\\L trigger=%I1 status=%R410\nvar %R1 int16 V\n");
  Pass();  // a trigger fires only once it has been seen off
  Row(1);
  Drain();
  const std::string file = Card("L/R/031409.CSV");
  ASSERT_NE(Get("L/R/031409.CSV").find(",1\r\n"), std::string::npos);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
    ::close(fd);
    GTEST_SKIP() << "the card's folder takes no immutable flag here (needs root and a file system that has it)";
  }
  auto passes = [&](int n) {
    for (int k = 0; k < n; ++k) Pass();
  };
  Row(2);
  Row(3);
  passes(50);
  EXPECT_EQ(LOG_WriteFailures(0), 1u) << "tried again before the back-off";
  EXPECT_EQ(LOG_Rows(0), 2u) << "rows kept";
  EXPECT_NE(LOG_LogStatus(0), 0);
  EXPECT_EQ(static_cast<i16>(Word(Reg(410))), LOG_LogStatus(0));
  EXPECT_EQ(static_cast<i16>(Word(Reg(400))), LOG_LogStatus(0)) << "the logger's status is not ready";
  const std::string told = "data log R: the card refused";
  EXPECT_NE(root.read("/sim/console.log").find(told), std::string::npos) << root.read("/sim/console.log");
  EXPECT_EQ(root.read("/sim/console.log").find("(status "), std::string::npos) << "the status in words, not a bare number";
  // 1 s, 2, 4, 8, 16, 16: one more attempt at each, none before.
  u32 expected = 1;
  for (long delay : {1, 2, 4, 8, 16, 16}) {
    g_tick.tv_sec += delay - 1;
    passes(50);
    EXPECT_EQ(LOG_WriteFailures(0), expected) << "too early, " << delay - 1 << " s of " << delay;
    ++g_tick.tv_sec;
    passes(50);
    EXPECT_EQ(LOG_WriteFailures(0), ++expected) << "after " << delay << " s";
  }
  const std::string log = root.read("/sim/console.log");
  EXPECT_EQ(log.find(told), log.rfind(told)) << "told once: " << log;
  Row(4);
  flags &= ~FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  ::close(fd);
  g_tick.tv_sec += 16;
  Drain();
  EXPECT_EQ(LOG_Rows(0), 0u);
  EXPECT_EQ(LOG_LogStatus(0), 0);
  EXPECT_EQ(Word(Reg(400)), 0u);
  EXPECT_NE(Get("L/R/031409.CSV").find(",1\r\n"), std::string::npos);
  const std::string text = Get("L/R/031409.CSV");
  const size_t two = text.find(",2\r\n"), three = text.find(",3\r\n"), four = text.find(",4\r\n");
  EXPECT_TRUE(two != std::string::npos && two < three && three < four && four != std::string::npos) << text;
  EXPECT_NE(root.read("/sim/console.log").find("data log R: written again after 7 failed attempts"), std::string::npos)
      << root.read("/sim/console.log");
}

TEST_F(Logger, TooManyLogsOrALongRowRefuseTheBlock) {
  std::string eleven = "status %R400\n";
  for (int k = 0; k < 11; ++k) eleven += "log name=L" + std::to_string(k) + " folder=A:\\L period=1\nvar %R1 int16\n";
  std::string wide = "status %R400\nlog name=W folder=A:\\L period=1\n";
  for (int k = 0; k < 31; ++k) wide += "var %R" + std::to_string(1 + 8 * k) + " text\n";  // 12 + 496 bytes
  for (const std::string& text : {eleven, wide}) {
    SetWord(Reg(400), 0);
    Load(text);
    EXPECT_EQ(LOG_Status(), LOG_BAD_CONFIG);
    for (int k = 0; k < 5; ++k) Pass();
    EXPECT_EQ(Word(Reg(400)), LOG_BAD_CONFIG);
    EXPECT_FALSE(Exists("L"));
  }
}

}  // namespace

namespace {

TEST_F(Logger, TriggersAndPeriods) {
  Load("log name=B folder=A:\\L period=10 trigger=%I1\nvar %R1 int16 V\n"
       "log name=C folder=A:\\L trigger=%I2\nvar %R1 int16 V\n");
  plc_reg[(ADDR_I - 1024) / 8] = 0x02;  // %I2 already on at the start
  LOG_Update();
  EXPECT_EQ(LOG_Rows(0), 1u);  // the forced first sample
  EXPECT_EQ(LOG_Rows(1), 0u);  // a trigger on at the start does not fire
  plc_reg[(ADDR_I - 1024) / 8] = 0x01;  // %I1 rises, %I2 drops
  Clock(2026, 3, 14, 9, 27, 3);          // and the period is due: one row only
  LOG_Update();
  EXPECT_EQ(LOG_Rows(0), 2u);
  plc_reg[(ADDR_I - 1024) / 8] = 0x03;
  LOG_Update();
  EXPECT_EQ(LOG_Rows(1), 1u);
}

TEST_F(Logger, RestartWithTheSameBlockAppendsWithoutASecondHeader) {
  const char* text = "log name=R folder=A:\\L period=1\nvar %R1 int16 V\n";
  Load(text);
  Pass();
  Drain();
  LOG_Reset();  // power-up: the block's header words are still in %SR145-148
  LOG_Start();
  Clock(2026, 3, 14, 9, 26, 58);
  Pass();
  Drain();
  const std::string file = Get("L/R/031409.CSV");
  EXPECT_EQ(file.find("Date,Time"), 0u);
  EXPECT_EQ(file.find("Date,Time", 1), std::string::npos) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 3);
}

}  // namespace

namespace {

// A new table never deletes a row a log wrote: the same columns append to the
// hour's file (a changed period, a block that went away and came back the same);
// other columns leave the file as it is and start "_1" beside it, which the console
// names. Each case starts from the hour's file of "Date,Time,V" with one row.
TEST_F(Logger, ANewTableKeepsTheHoursRows) {
  const std::string first = "log name=K folder=A:\\L period=1\nvar %R1 int16 V\n";
  struct Case {
    const char* what;
    const char* between;  // what is in force between the first table and the next (null: nothing)
    std::string next;
    const char* nextFile;    // where the next table's rows go
    const char* nextHeader;
  } cases[] = {
      {"the period changed", nullptr, "log name=K folder=A:\\L period=3\nvar %R1 int16 V\n", "L/K/031409.CSV",
       "Date,Time,V\r\n"},
      {"the same table after another program's none", "", first, "L/K/031409.CSV", "Date,Time,V\r\n"},
      {"a column added", nullptr, "log name=K folder=A:\\L period=1\nvar %R1 int16 V\nvar %R2 int16 W\n",
       "L/K/031409_1.CSV", "Date,Time,V,W\r\n"},
      {"a column renamed", nullptr, "log name=K folder=A:\\L period=1\nvar %R1 int16 Level\n", "L/K/031409_1.CSV",
       "Date,Time,Level\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove_all(Card("L"));
    LOG_Reset();
    Clock(2026, 3, 14, 9, 26, 53);
    SetWord(Reg(1), 7);
    Load(first);
    Pass();
    Drain();
    const std::string before = Get("L/K/031409.CSV");
    ASSERT_EQ(before.find("Date,Time,V\r\n"), 0u) << before;
    if (k.between) {
      // A program without a data log ran: the block is empty.
      std::memset(datalog_table, 0, DATALOG_BL_SIZE);
      LOG_Start();
      Pass();
    }
    const size_t told = root.read("/sim/console.log").size();
    SetWord(Reg(1), 8);
    Load(k.next);
    Clock(2026, 3, 14, 9, 26, 58);
    Pass();
    Drain();
    const std::string kept = Get("L/K/031409.CSV");
    EXPECT_EQ(kept.substr(0, before.size()), before) << "the rows written before the change";
    const std::string next = Get(k.nextFile);
    EXPECT_EQ(next.find(k.nextHeader), 0u) << next;
    EXPECT_EQ(next.find("Date", 1), std::string::npos) << "one header: " << next;
    EXPECT_NE(next.find(",8"), std::string::npos) << next;
    const std::string console = root.read("/sim/console.log").substr(told);
    if (std::string(k.nextFile) != "L/K/031409.CSV") {
      EXPECT_EQ(kept, before) << "left as it was";
      EXPECT_NE(console.find("data log K: A:\\L\\K\\031409.CSV holds other columns and is kept as it is; the rows of "
                             "these columns go to A:\\L\\K\\031409_1.CSV"),
                std::string::npos)
          << console;
      // Back to the first columns in the same hour: their file again.
      Load(first);
      Clock(2026, 3, 14, 9, 27, 3);
      Pass();
      Drain();
      const std::string again = Get("L/K/031409.CSV");
      EXPECT_EQ(again.substr(0, before.size()), before);
      EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 3) << again;
      EXPECT_EQ(Get(k.nextFile), next) << "the other columns' file is left";
    } else {
      EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 3) << kept;
      EXPECT_FALSE(Exists("L/K/031409_1.CSV"));
    }
  }
}

// A file of the hour that this table did not write and that holds no line yet (its
// header was refused by a full card) gets the header before the first row.
TEST_F(Logger, AnEmptyFileOfTheHourGetsItsHeader) {
  std::filesystem::create_directories(Card("L/E"));
  { std::ofstream(Card("L/E/031409.CSV")); }
  Load("log name=E folder=A:\\L period=1\nvar %R1 int16 V\n");
  SetWord(Reg(1), 5);
  Pass();
  Drain();
  const std::string file = Get("L/E/031409.CSV");
  EXPECT_EQ(file.find("Date,Time,V\r\n"), 0u) << file;
  EXPECT_NE(file.find(",5\r\n"), std::string::npos) << file;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
}

// A card refusing the log's file longer than its ring holds rows: every row it
// cannot take is counted; the console tells the first with its time, and how many
// rows of which span were dropped once the ring takes rows again; the recovery line
// says how many were lost, and the log's status says rows were dropped. Nine logs
// of wide rows that never fire leave the tenth a ring of a few rows.
TEST_F(Logger, AFullRingCountsAndTellsWhatItDrops) {
  std::string text = "status %R400\nlog name=D folder=A:\\L trigger=%I1 status=%R410\nvar %R1 int16 V\n";
  for (int l = 0; l < 9; ++l) {
    text += "log name=W" + std::to_string(l) + " folder=A:\\L trigger=%I9\n";
    for (int v = 0; v < 30; ++v) text += "var %R" + std::to_string(100 + 8 * v) + " text\n";
  }
  Load(text);
  const u32 capacity = LOG_RingBytes(0) / 14;
  ASSERT_GE(capacity, 3u);
  ASSERT_LE(capacity, 20u);
  Pass();  // a trigger fires only once it has been seen off
  Row(1);
  Drain();
  ASSERT_EQ(LOG_LogStatus(0), 0);
  SimVolume_SetCapacity(0, CardBytes() + 4);
  const u32 rows = capacity + 5;
  for (u32 k = 0; k < rows; ++k) {
    Clock(2026, 3, 14, 9, 27, static_cast<u16>(k));
    Row(static_cast<u16>(100 + k));
  }
  EXPECT_EQ(LOG_Rows(0), capacity);
  EXPECT_EQ(LOG_Dropped(0), 5u);
  EXPECT_EQ(LE_Get32(plc_reg + (Reg(410) - 1024) / 8) >> 16, 100u) << "the fill";
  std::string console = root.read("/sim/console.log");
  const std::string full = "data log D: its ring is full (" + std::to_string(capacity) +
                           " rows not yet written): rows sampled from 2026-03-14 09:27:" +
                           (capacity < 10 ? "0" : "") + std::to_string(capacity) + " on are dropped";
  EXPECT_NE(console.find(full), std::string::npos) << console;
  EXPECT_EQ(console.find("its ring is full"), console.rfind("its ring is full")) << "told once";
  // Room again: the rows kept go in, in order; the next sample closes the gap.
  SimVolume_SetCapacity(0, 0);
  g_tick.tv_sec += 16;
  Drain();
  Clock(2026, 3, 14, 9, 28, 0);
  Row(999);
  Drain();
  console = root.read("/sim/console.log");
  EXPECT_NE(console.find("data log D: written again after 1 failed attempts, 5 rows lost meanwhile (the ring was full)"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("no row lost"), std::string::npos) << console;
  char span[200];
  std::snprintf(span, sizeof span, "data log D: 5 rows sampled from 2026-03-14 09:27:%02u to 2026-03-14 09:27:%02u were dropped",
                capacity, rows - 1);
  EXPECT_NE(console.find(span), std::string::npos) << console;
  EXPECT_EQ(LOG_LogStatus(0), LOG_ROWS_DROPPED);
  EXPECT_EQ(static_cast<i16>(Word(Reg(410))), LOG_ROWS_DROPPED);
  const std::string file = Get("L/D/031409.CSV");
  size_t at = 0;
  for (u32 k = 0; k < capacity; ++k) {
    const size_t next = file.find("," + std::to_string(100 + k) + "\r\n");
    EXPECT_TRUE(next != std::string::npos && next > at) << k << ": " << file;
    at = next;
  }
  EXPECT_EQ(file.find("," + std::to_string(100 + capacity) + "\r\n"), std::string::npos) << "dropped: " << file;
  EXPECT_NE(file.find(",999\r\n"), std::string::npos) << file;
}

// Rows still in the ring when a changed table is loaded cannot be written under it:
// the console says how many were dropped.
TEST_F(Logger, RowsAChangedTableDropsFromTheRingAreTold) {
  Load("log name=P folder=A:\\L trigger=%I1\nvar %R1 int16 V\n");
  Pass();
  std::string err;
  ASSERT_TRUE(SimVolume_Remove(0, &err)) << err;
  SR_Put(175, 2);
  Row(1);
  Row(2);
  ASSERT_EQ(LOG_Rows(0), 2u);
  Load("log name=P folder=A:\\L trigger=%I1\nvar %R1 int16 V\nvar %R2 int16 W\n");
  EXPECT_NE(root.read("/sim/console.log").find("data log P: 2 rows not yet written are dropped: the data-log table changed"),
            std::string::npos)
      << root.read("/sim/console.log");
  Insert(0);
  SR_Put(175, 0);
}

}  // namespace
