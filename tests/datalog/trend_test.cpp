// Trend log and trend reader: rows of 7n + 23 bytes, their files on the card read
// back by python3, the hour and day files, a pulled card, the reader's blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "card_pump.h"
#include "core/nvram.h"
#include "datalog/trend.h"
#include "graphics/fonts.h"
#include "hmi/strmgr.h"
#include "sim/volumes.h"
#include "support/string_set.h"

namespace {

// A buffer as a chart fills it: clock bytes second .. year % 100, pen values.
void Row(TrendLogBuf* b, const u8 clock[6], std::initializer_list<i32> values) {
  std::memcpy(b->clock, clock, 6);
  u32 p = 0;
  for (i32 v : values) b->values[p++] = static_cast<u32>(v);
  TrendLog_Take(b);
}

TrendLogBuf Buf(u8 pens, u8 period = 2, u32 folder = 0) {
  TrendLogBuf b{};
  b.pens = pens;
  b.period = period;
  b.rowLen = static_cast<u16>(TrendRowLen(pens));
  b.folder = folder;
  b.active = b.start = 1;
  return b;
}

std::string Text(const TrendLogBuf& b) { return std::string(b.rows + (b.slot - 1) * b.rowLen, b.rowLen); }

TEST(TrendRows, FormatTable) {
  struct Case {
    u8 clock[6];
    std::vector<i32> values;
    const char* row;
  } const cases[] = {
      {{53, 26, 9, 14, 3, 26}, {17, -5}, "14-03-2026,09:26:53 AM,000017,-00005\n"},
      {{0, 0, 0, 1, 1, 27}, {0}, "01-01-2027,12:00:00 AM,000000\n"},
      {{59, 59, 12, 31, 12, 26}, {1, 2, 3, 4}, "31-12-2026,12:59:59 PM,000001,000002,000003,000004\n"},
      {{5, 4, 13, 29, 2, 28}, {65535}, "29-02-2028,01:04:05 PM,065535\n"},
      {{5, 4, 23, 29, 2, 28}, {-1}, "29-02-2028,11:04:05 PM,-00001\n"},
      // Cells keep six characters: wider values stop at the widest that fit.
      {{0, 0, 10, 1, 6, 26}, {1234567, -123456}, "01-06-2026,10:00:00 AM,999999,-99999\n"},
      {{0, 0, 10, 1, 6, 26}, {INT32_MIN, INT32_MAX}, "01-06-2026,10:00:00 AM,-99999,999999\n"},
  };
  for (const Case& c : cases) {
    TrendLogBuf b = Buf(static_cast<u8>(c.values.size()));
    std::memcpy(b.clock, c.clock, 6);
    for (size_t p = 0; p < c.values.size(); ++p) b.values[p] = static_cast<u32>(c.values[p]);
    b.slot = 1;
    ASSERT_EQ(LoadTrendEventsToBuffer(&b), TrendRowLen(static_cast<u32>(c.values.size()))) << c.row;
    EXPECT_EQ(Text(b), c.row);
    TrendRow r{};
    ASSERT_TRUE(TrendRow_Parse(b.rows, b.rowLen, b.pens, &r)) << c.row;
    EXPECT_EQ(r.day, c.clock[3]);
    EXPECT_EQ(r.hour, c.clock[2]) << c.row;
    EXPECT_EQ(r.year, 2000 + c.clock[5]);
    EXPECT_EQ(r.value[0], std::clamp(c.values[0], -99999, 999999));
  }
  // A buffer whose slot or row length is not set writes nothing.
  TrendLogBuf b = Buf(2);
  EXPECT_EQ(LoadTrendEventsToBuffer(&b), 0u);
  b.slot = 1;
  b.rowLen = 30;
  EXPECT_EQ(LoadTrendEventsToBuffer(&b), 0u);
}

TEST(TrendRows, ParserRefusesWhatIsNoRow) {
  const std::string good = "14-03-2026,09:26:53 PM,000017,-00005\n";
  TrendRow r{};
  ASSERT_TRUE(TrendRow_Parse(good.data(), 37, 2, &r));
  EXPECT_EQ(r.hour, 21);
  EXPECT_EQ(r.value[1], -5);
  struct Case {
    size_t at;
    char c;
  } const bad[] = {{2, '/'}, {11, '1'}, {12, 'x'}, {20, 'X'}, {21, 'm'}, {23, 'a'}, {29, ';'}, {36, '\r'}, {0, '4'}, {3, '1'}, {6, 'x'}};
  for (const Case& c : bad) {
    std::string s = good;
    s[c.at] = c.c;
    EXPECT_FALSE(TrendRow_Parse(s.data(), 37, 2, &r)) << s;
  }
  EXPECT_FALSE(TrendRow_Parse(good.data(), 36, 2, &r));
  EXPECT_FALSE(TrendRow_Parse(good.data(), 37, 5, &r));
}

TEST(TrendRows, ConvertNameTable) {
  struct Case {
    std::string src;
    u32 max;
    const char* want;
  } const cases[] = {
      {"A:/TRENDS/OVEN\0", 511, "A:\\TRENDS\\OVEN"},
      {std::string("LOG\x01second", 10), 511, "LOG"},
      {"ABCDEFGH", 4, "ABCD"},
      {"", 511, ""},
  };
  PGM_UnicodePresent = 0;
  for (const Case& c : cases) {
    char out[512];
    std::memset(out, 'x', sizeof out);
    std::string src = c.src + std::string(1, '\0');
    ConvertName(out, src.data(), c.max);
    EXPECT_STREQ(out, c.want) << c.src;
  }
  // 16-bit texts: characters past a byte become '_'.
  const u16 wide[] = {'T', '/', 0x263A, 'x', 0};
  char out[16];
  PGM_UnicodePresent = 1;
  ConvertName(out, wide, 511);
  PGM_UnicodePresent = 0;
  EXPECT_STREQ(out, "T\\_x");
}

TEST(TrendRows, FilePaths) {
  char p[64];
  ASSERT_TRUE(TrendFilePath(p, sizeof p, "\\TRENDS", true, 2026, 3, 14, 9));
  EXPECT_STREQ(p, "TRENDS\\26\\031409.csv");
  ASSERT_TRUE(TrendFilePath(p, sizeof p, "A:\\T\\", false, 2027, 12, 1, 23));
  EXPECT_STREQ(p, "A:\\T\\27\\271201.csv");
  ASSERT_TRUE(TrendFilePath(p, sizeof p, "", true, 2026, 1, 2, 3));
  EXPECT_STREQ(p, "26\\010203.csv");
  EXPECT_FALSE(TrendFilePath(p, 12, "TRENDS", true, 2026, 3, 14, 9));
}

// ---------------------------------------------------------------- on the card

class TrendCard : public CardPump {
 protected:
  void SetUp() override {
    CardPump::SetUp();
    TrendLog_Reset();
    PGM_UnicodePresent = 0;
    folder_ = StringSet_Install({"\\TRENDS"})[0];
  }
  void TearDown() override {
    TrendLog_Reset();
    std::memset(string_table_bl, 0, 64);
    STR_Init(0, 1);
  }
  void Drain(TrendLogBuf* b, int passes = 400) {
    for (int k = 0; k < passes && (b->pending || TrendLog_State() != 0); ++k) {
      TrendLogToCF_Scanner(b);
      Pump();
    }
  }
  void Python(const std::string& code) {
    const std::string cmd = "cd '" + Card("") + "' && /usr/bin/python3 -c '" + code + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << code;
  }
  u32 folder_ = 0;
};

TEST_F(TrendCard, RowsGoToHourFilesThatPythonReads) {
  TrendLogBuf b = Buf(2, 2, folder_);
  const u8 t1[6] = {58, 59, 9, 14, 3, 26}, t2[6] = {59, 59, 9, 14, 3, 26}, t3[6] = {0, 0, 10, 14, 3, 26};
  Row(&b, t1, {100, -7});
  Row(&b, t2, {101, -8});
  Row(&b, t3, {102, 999999});
  Drain(&b);
  EXPECT_EQ(b.pending, 0);
  EXPECT_EQ(TrendLog_LastStatus(), 0);
  EXPECT_EQ(LogFileBusy, 0);
  // Every row 7n + 23 bytes after a 10 + 5n byte header; the hour's rows in its own file.
  Python("import csv\n"
         "a=open(\"TRENDS/26/031409.CSV\",\"rb\").read()\n"
         "assert a[:20]==b\"Date,Time,Pen1,Pen2\\n\", a\n"
         "rows=a[20:].split(b\"\\n\")[:-1]\n"
         "assert len(rows)==2 and all(len(r)+1==37 for r in rows), rows\n"
         "r=list(csv.reader(open(\"TRENDS/26/031409.CSV\")))\n"
         "assert r[1]==[\"14-03-2026\",\"09:59:58 AM\",\"000100\",\"-00007\"], r\n"
         "assert int(r[2][3])==-8\n"
         "n=list(csv.reader(open(\"TRENDS/26/031410.CSV\")))\n"
         "assert n==[[\"Date\",\"Time\",\"Pen1\",\"Pen2\"],[\"14-03-2026\",\"10:00:00 AM\",\"000102\",\"999999\"]], n\n");
  // Later rows of the same hour are appended without a second header.
  const u8 t4[6] = {1, 0, 10, 14, 3, 26};
  Row(&b, t4, {103, 0});
  Drain(&b);
  Python("import csv\nn=list(csv.reader(open(\"TRENDS/26/031410.CSV\")))\nassert len(n)==3 and n[2][2]==\"000103\", n\n");
}

TEST_F(TrendCard, DayFilesAndAPulledCard) {
  TrendLogBuf b = Buf(1, 3, folder_);
  const u8 t[6] = {0, 30, 23, 31, 12, 26};
  std::string err;
  ASSERT_TRUE(SimVolume_Remove(0, &err)) << err;
  Pump();
  Row(&b, t, {5});
  for (int k = 0; k < 50; ++k) {
    TrendLogToCF_Scanner(&b);
    Pump();
  }
  // Without a card the row stays in the buffer, and no sequence is left hanging.
  EXPECT_EQ(b.pending, TrendRowLen(1));
  EXPECT_NE(TrendLog_LastStatus(), 0);
  EXPECT_EQ(LogFileBusy, 0);
  Insert(0);
  Pump();
  Drain(&b);
  EXPECT_EQ(b.pending, 0);
  EXPECT_EQ(Get("TRENDS/26/261231.CSV"), "Date,Time,Pen1\n31-12-2026,11:30:00 PM,000005\n");
}

// A buffer the card does not empty keeps the newest rows: each row it overwrites
// unwritten is counted and told with its sampling time, as a data log's full ring.
TEST_F(TrendCard, AFullBufferCountsAndTellsItsLostRows) {
  TrendLogBuf b = Buf(4, 2, folder_);
  const u32 slots = TrendLogSlots(&b);
  ASSERT_EQ(slots, 1024u / 51u);
  u8 t[6] = {0, 0, 9, 14, 3, 26};
  for (u32 k = 0; k < slots + 3; ++k) {
    t[0] = static_cast<u8>(k);
    Row(&b, t, {static_cast<i32>(k), 0, 0, 0});
  }
  EXPECT_EQ(b.pending, slots * 51);
  // Counted, and the first told at once with the sampling time of the row it lost.
  EXPECT_EQ(b.drops.total, 3u);
  std::string console = root.read("/sim/console.log");
  EXPECT_NE(console.find("trend rows of \\TRENDS: its buffer is full (" + std::to_string(slots) +
                         " rows not yet written): rows sampled from 2026-03-14 09:00:00 on are dropped"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find("its buffer is full"), console.rfind("its buffer is full")) << "told once";
  Drain(&b);
  // The oldest three were overwritten; the rest arrive in order, and the gap is told.
  Python("import csv\nr=list(csv.reader(open(\"TRENDS/26/031409.CSV\")))[1:]\n"
         "assert [int(x[2]) for x in r]==list(range(3," + std::to_string(slots + 3) + ")), r\n");
  console = root.read("/sim/console.log");
  EXPECT_NE(console.find("trend rows of \\TRENDS: 3 rows sampled from 2026-03-14 09:00:00 to 2026-03-14 09:00:02 "
                         "were dropped (the ring was full); 3 dropped since the page opened"),
            std::string::npos)
      << console;
}

// A page closed while the card does not take its chart's rows: the rows go with the
// page, and the console says how many.
TEST_F(TrendCard, RowsAClosedPageDropsAreTold) {
  TrendLogBuf b = Buf(1, 2, folder_);
  std::string err;
  ASSERT_TRUE(SimVolume_Remove(0, &err)) << err;
  Pump();
  for (u8 k = 0; k < 3; ++k) {
    const u8 t[6] = {k, 0, 9, 14, 3, 26};
    Row(&b, t, {k});
  }
  for (int k = 0; k < 50; ++k) {
    TrendLogToCF_Scanner(&b);
    Pump();
  }
  ASSERT_EQ(b.pending, 3 * TrendRowLen(1));
  TrendLog_Close(&b);
  const std::string console = root.read("/sim/console.log");
  EXPECT_NE(console.find("trend rows of \\TRENDS: 3 rows not yet written are dropped: the page closed"), std::string::npos)
      << console;
}

// A file under the hour's name that holds other columns (the chart's pens changed
// with a download, another program wrote it) is kept as it is: the rows go to the
// next name, "_1" before ".csv", said once. A file with the chart's header, or
// with only the start of it (a write cut short), takes the rows behind it.
TEST_F(TrendCard, AFileOfOtherColumnsIsKeptAndTheRowsGoToTheNextName) {
  const std::string two = "Date,Time,Pen1,Pen2\n14-03-2026,09:00:00 AM,000001,000002\n";
  const std::string three = "Date,Time,Pen1,Pen2,Pen3\n";
  const std::string row1 = "14-03-2026,09:26:00 AM,000005,000006,000007\n";
  const std::string row2 = "14-03-2026,09:26:01 AM,000008,000009,000010\n";
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Files before, after;
    const char* told;  // the console's line, or none
  } cases[] = {
      {"two pens under the name", {{"031409.CSV", two}}, {{"031409.CSV", two}, {"031409_1.CSV", three + row1 + row2}},
       "trend rows of \\TRENDS: TRENDS\\26\\031409.csv holds other columns and is kept as it is; the rows of these "
       "columns go to TRENDS\\26\\031409_1.csv"},
      {"the name and the next one",
       {{"031409.CSV", two}, {"031409_1.CSV", "Date,Time,Pen1\n"}},
       {{"031409.CSV", two}, {"031409_1.CSV", "Date,Time,Pen1\n"}, {"031409_2.CSV", three + row1 + row2}},
       "holds other columns and is kept as it is; the rows of these columns go to TRENDS\\26\\031409_2.csv"},
      {"its own header", {{"031409.CSV", three + row1}}, {{"031409.CSV", three + row1 + row1 + row2}}, nullptr},
      {"an empty file", {{"031409.CSV", ""}}, {{"031409.CSV", three + row1 + row2}}, nullptr},
      {"the start of its header", {{"031409.CSV", "Date,Ti"}}, {{"031409.CSV", three + row1 + row2}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrendLog_Reset();
    std::filesystem::remove_all(Card("TRENDS"));
    for (const auto& [name, text] : c.before) Put("TRENDS/26/" + name, text);
    const size_t from = root.read("/sim/console.log").size();
    TrendLogBuf b = Buf(3, 2, folder_);
    const u8 t1[6] = {0, 26, 9, 14, 3, 26}, t2[6] = {1, 26, 9, 14, 3, 26};
    Row(&b, t1, {5, 6, 7});
    Drain(&b);
    Row(&b, t2, {8, 9, 10});
    Drain(&b);
    EXPECT_EQ(b.pending, 0);
    Files after;
    for (const auto& e : std::filesystem::directory_iterator(Card("TRENDS/26")))
      after.emplace_back(e.path().filename().string(), Get("TRENDS/26/" + e.path().filename().string()));
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, c.after);
    const std::string console = root.read("/sim/console.log").substr(from);
    const size_t first = console.find("holds other columns");
    if (c.told) {
      EXPECT_NE(console.find(c.told), std::string::npos) << console;
      EXPECT_EQ(first, console.rfind("holds other columns")) << "told once: " << console;
    } else {
      EXPECT_EQ(first, std::string::npos) << console;
    }
  }
}

// Charts writing at once, each in its own folder (more than a handful on a page),
// the first behind a file of other columns: each chart's move to the next name is
// said once, however the writes of the others come between.
TEST_F(TrendCard, EveryChartWritingAtOnceTellsItsMoveOnce) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) names.push_back("\\T" + std::to_string(i));
  const std::vector<u32> folders = StringSet_Install(names);
  Put("T0/26/031409.CSV", "Date,Time,Pen1\n");
  std::vector<TrendLogBuf> charts;
  for (u32 f : folders) charts.push_back(Buf(2, 2, f));
  for (u8 s = 0; s < 6; ++s) {
    for (TrendLogBuf& b : charts) {
      const u8 t[6] = {s, 26, 9, 14, 3, 26};
      Row(&b, t, {s, s});
      Drain(&b);
    }
  }
  const std::string console = root.read("/sim/console.log");
  const std::string told = "trend rows of \\T0: T0\\26\\031409.csv holds other columns and is kept as it is; the rows "
                           "of these columns go to T0\\26\\031409_1.csv";
  EXPECT_NE(console.find(told), std::string::npos) << console;
  EXPECT_EQ(console.find(told), console.rfind(told)) << "told once: " << console;
  EXPECT_EQ(Get("T0/26/031409.CSV"), "Date,Time,Pen1\n");
  std::string rows = "Date,Time,Pen1,Pen2\n";
  for (int s = 0; s < 6; ++s) rows += "14-03-2026,09:26:0" + std::to_string(s) + " AM,00000" + std::to_string(s) + ",00000" + std::to_string(s) + "\n";
  EXPECT_EQ(Get("T0/26/031409_1.CSV"), rows);
  EXPECT_EQ(Get("T7/26/031409.CSV"), rows);
}

// Playback reads an hour (day) from the file of its chart's columns: the file
// itself, or the next name that holds them when it holds other columns; with
// none of them, the file is missing (66).
TEST_F(TrendCard, ReaderReadsTheFileOfItsChartsColumns) {
  const std::string two = "Date,Time,Pen1,Pen2\n14-03-2026,09:00:00 AM,000001,000002\n";
  const std::string three = "Date,Time,Pen1,Pen2,Pen3\n14-03-2026,09:30:00 AM,000005,000006,000007\n";
  Put("TRENDS/26/031409.CSV", two);
  Put("TRENDS/26/031409_1.CSV", three);
  Put("TRENDS/26/031410.CSV", two);
  struct Case {
    const char* file;
    u8 pens;
    i16 status;
    std::string row;
  } cases[] = {
      {"031409", 2, 0, two.substr(20)},   {"031409", 3, 0, three.substr(25)}, {"031409", 2, 0, two.substr(20)},
      {"031410", 3, 66, ""},              {"031411", 2, 66, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " with " + std::to_string(c.pens) + " pens");
    HistReadCfg = HistReadConfig{};
    std::snprintf(HistReadCfg.path, sizeof HistReadCfg.path, "TRENDS\\26\\%s.csv", c.file);
    HistReadCfg.headerLen = static_cast<u8>(TrendHeaderLen(c.pens));
    HistReadCfg.fromStart = 1;
    HistReadCfg.readSize = static_cast<u16>(TrendRowLen(c.pens));
    for (int k = 0; k < 50 && !HistReadCfg.dataReady && HistReadCfg.readSize; ++k) {
      TrendReadCF_Scanner();
      Pump();
    }
    TrendReadCF_Scanner();
    EXPECT_EQ(HistReadCfg.status, c.status);
    EXPECT_EQ(HistReadCfg.dataReady, c.status == 0 ? 1 : 0);
    if (c.status == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(TrendReadBuff), HistReadCfg.bytesRead), c.row);
    }
  }
}

TEST_F(TrendCard, ReaderReadsBlocksFromTheEndOrAfterTheHeader) {
  std::string file = "Date,Time,Pen1\n";
  for (int k = 0; k < 50; ++k) {
    char row[48];
    std::snprintf(row, sizeof row, "14-03-2026,09:00:%02d AM,%06d\n", k, k);
    file += row;
  }
  Put("TRENDS/26/031409.CSV", file);
  auto read = [&](u32 offset, u8 fromEnd, u8 fromStart, u16 size) {
    HistReadCfg = HistReadConfig{};
    std::snprintf(HistReadCfg.path, sizeof HistReadCfg.path, "TRENDS\\26\\031409.csv");
    HistReadCfg.headerLen = 15;
    HistReadCfg.offset = offset;
    HistReadCfg.fromEnd = fromEnd;
    HistReadCfg.fromStart = fromStart;
    HistReadCfg.readSize = size;
    for (int k = 0; k < 50 && !HistReadCfg.dataReady && HistReadCfg.readSize; ++k) {
      TrendReadCF_Scanner();
      Pump();
    }
    TrendReadCF_Scanner();
  };
  // The last 10 rows.
  read(10 * 30, 1, 0, 300);
  ASSERT_EQ(HistReadCfg.status, 0);
  ASSERT_EQ(HistReadCfg.dataReady, 1);
  EXPECT_EQ(HistReadCfg.fileSize, file.size());
  EXPECT_EQ(HistReadCfg.offset, file.size() - 300);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TrendReadBuff), 30), "14-03-2026,09:00:40 AM,000040\n");
  // Counting back past the start gives the first row; a short file gives what it holds.
  read(100 * 30, 1, 0, 90);
  EXPECT_EQ(HistReadCfg.offset, 15u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(TrendReadBuff), 30), "14-03-2026,09:00:00 AM,000000\n");
  read(0, 0, 1, 60);
  EXPECT_EQ(HistReadCfg.offset, 15u);
  EXPECT_EQ(HistReadCfg.bytesRead, 60u);
  // Past the end: an empty block, no error.
  read(static_cast<u32>(file.size()), 0, 0, 60);
  EXPECT_EQ(HistReadCfg.status, 0);
  EXPECT_EQ(HistReadCfg.bytesRead, 0u);
  // A missing file: 66, and the request is taken.
  read(0, 0, 1, 60);
  std::snprintf(HistReadCfg.path, sizeof HistReadCfg.path, "TRENDS\\26\\031410.csv");
  HistReadCfg.dataReady = 0;
  HistReadCfg.readSize = 60;
  for (int k = 0; k < 20 && HistReadCfg.readSize; ++k) {
    TrendReadCF_Scanner();
    Pump();
  }
  TrendReadCF_Scanner();
  EXPECT_EQ(HistReadCfg.status, 66);
  EXPECT_EQ(HistReadCfg.readSize, 0);
  EXPECT_EQ(HistReadCfg.dataReady, 0);
}

}  // namespace
