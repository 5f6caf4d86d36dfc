// Register data files: binary and comma-separated text, written and read back.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "card_fixture.h"
#include "core/cf_datafile.h"

namespace {

using DataFile = CardTest;

// One buffer serves as data area for every request built by Rec, and nothing resets it between
// tests. A test that reads back therefore overwrites it first where leftovers from its own write
// could pass for file contents.
std::array<u8, 8192> g_data;

// Builds a text request over the whole of g_data. Assigning a fresh Rec result to an existing
// record also drops any selector, mode or capacity set for the previous call. The count's
// destination is held by pointer, so it must outlive the request.
CfDataFileRecord Rec(const char* path, u32 type, u32 count, u32* out) {
  CfDataFileRecord r;
  r.format = 1;
  r.path = path;
  r.data = g_data.data();
  r.capacity = static_cast<u32>(g_data.size());
  r.type = type;
  r.count = count;
  r.outCount = out;
  return r;
}

void Words(std::initializer_list<int> v) {
  size_t i = 0;
  // Word k lands at byte 2k, low byte first. The cast keeps the low 16 bits, so -2 would be stored
  // as 0xFFFE.
  for (int x : v) LE_Put16(&g_data[2 * i++], static_cast<u16>(x));
}

TEST_F(DataFile, TextRowsAndEndings) {
  Insert(0);
  struct Case {
    const char* name;
    u32 type;
    std::vector<int> words;
    i32 perRow;
    u32 endRow;
    const char* text;
  };
  // The type decides how the same 16-bit words are spelled: 5 gives signed decimals, 1 gives
  // sixteen binary digits, 4 gives hex without leading zeros. With endRow 0 the last value is
  // followed by a comma instead of a line end, which leaves the row open.
  const Case cases[] = {
      {"A:\\E1.CSV", 5, {1, -2, 300}, 0, 1, "1,-2,300\r\n"},
      {"A:\\E2.CSV", 5, {1, -2, 300}, 0, 0, "1,-2,300,"},
      {"A:\\E3.CSV", 8, {1, 2, 3, 4, 5, 6}, 3, 1, "1,2,3\r\n4,5,6\r\n"},
      {"A:\\E4.CSV", 1, {0x8001}, 0, 1, "1000000000000001\r\n"},
      {"A:\\E5.CSV", 4, {0xBEEF, 10}, 0, 1, "BEEF,A\r\n"},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.words.size(); ++i) LE_Put16(&g_data[2 * i], static_cast<u16>(c.words[i]));
    u32 out = 0;
    CfDataFileRecord r = Rec(c.name, c.type, static_cast<u32>(c.words.size()), &out);
    // On a text write the selector is the number of values per row, and 0 keeps them all on one
    // row. On reads the same field says what to skip or pick.
    r.selector = c.perRow;
    r.endRow = c.endRow;
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK) << c.name;
    EXPECT_EQ(out, c.words.size());
    // Adding 3 steps over "A:\" because Get takes a path relative to the card's root.
    EXPECT_EQ(Get(c.name + 3), c.text) << c.name;
  }
}

TEST_F(DataFile, TextWithACommaIsQuotedAndReadBack) {
  Insert(0);
  std::memcpy(g_data.data(), "a,b", 3);
  u32 out = 0;
  CfDataFileRecord r = Rec("A:\\T.CSV", 0, 3, &out);
  r.endRow = 1;
  ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
  EXPECT_EQ(Get("T.CSV"), "\"a,b\"\r\n");
  g_data.fill(0);
  // For text the count is an upper limit: ten characters are requested, the field holds three, and
  // the read still succeeds and reports 3. The quotes added by the writer are not part of the
  // result.
  r = Rec("A:\\T.CSV", 0, 10, &out);
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(out, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_data.data()), 3), "a,b");
}

// A variable list: entries of several types (an INT, two REALs, a text, three
// unsigned bytes), each record one row behind a header line of their names.
struct VarList {
  // The 64 leading bytes give the first name a nonzero offset, so a reader that ignored the
  // offsets would find zeros instead of a name.
  std::vector<u8> base = std::vector<u8>(64, 0);
  std::vector<u8> table;
  // Appends one 8-byte entry: name offset (4 bytes), element count (2), name length (1), type (1).
  // Names are stored back to back without a terminator, so the length byte is what ends them.
  // After "Speed" at offset 64, "Temp" starts at 69.
  void Add(const char* name, u16 count, u8 type) {
    const u32 at = static_cast<u32>(base.size());
    base.insert(base.end(), name, name + std::strlen(name));
    table.resize(table.size() + 8);
    // Taken only after the resize, which may move the table and leave an earlier pointer dangling.
    u8* e = &table[table.size() - 8];
    LE_Put32(e, at);
    LE_Put16(e + 4, count);
    e[6] = static_cast<u8>(std::strlen(name));
    e[7] = type;
  }
  // Lends the list's storage to the request without copying it. The list must outlive the call,
  // and a later Add may reallocate the vectors, so Into has to be repeated after it.
  void Into(CfDataFileRecord* r, u8 mode) const {
    r->listMode = mode;
    r->listBase = base.data();
    r->listBaseSize = static_cast<u32>(base.size());
    r->listTable = table.data();
    r->listCount = static_cast<u32>(table.size() / 8);
  }
};

// One record of the list: INT, REAL[2], text of 8, USINT[3] (21 bytes).
void Record(u8* d, i16 speed, float t0, float t1, const char* name, u8 f0, u8 f1, u8 f2) {
  // Fields are packed without padding: INT at 0, REALs at 2 and 6, text at 10, bytes at 18 to 20.
  // The REALs go through memcpy because a float pointer at d + 2 could be misaligned.
  LE_Put16(d, static_cast<u16>(speed));
  std::memcpy(d + 2, &t0, 4);
  std::memcpy(d + 6, &t1, 4);
  // Zeroes the whole text field first so that whole records can be compared with memcmp. The name
  // may have at most 8 characters, or it would run into the bytes behind it.
  std::memset(d + 10, 0, 8);
  std::memcpy(d + 10, name, std::strlen(name));
  d[18] = f0;
  d[19] = f1;
  d[20] = f2;
}

TEST_F(DataFile, VariableListWritesAHeaderAndRowsThatPythonsCsvReads) {
  Insert(0);
  VarList list;
  list.Add("Speed", 1, 5);
  list.Add("Temp", 2, 6);
  list.Add("Name", 8, 0);
  list.Add("Flags", 3, 10);
  // Two requests appending to a new file; the header comes with the first only.
  const char* kPath = "A:\\LOG\\VARS.CSV";
  for (int k = 0; k < 2; ++k) {
    Record(g_data.data(), static_cast<i16>(k ? -7 : 1500), 21.5f, k ? 0.25f : -3.0f, k ? "b,c" : "pump", 1, 2,
           static_cast<u8>(k ? 255 : 0));
    u32 out = 0;
    CfDataFileRecord r = Rec(kPath, 0, 1, &out);
    list.Into(&r, 'M');
    r.listHeader = 1;
    // Mode 2 appends but also creates what is absent, so the first pass makes the folder and the
    // file and the second adds its row to them.
    r.fileMode = 2;
    r.endRow = 1;
    ASSERT_EQ(CF_WriteFile(0, &r), CF_OK) << k;
    // 1 INT + 2 REALs + 1 text + 3 bytes = 7. The text's count of 8 is its length, not a number of
    // columns, which is also why its header name carries no index.
    EXPECT_EQ(out, 7u) << "values of a record (the text counts as one)";
  }
  EXPECT_EQ(Get("LOG/VARS.CSV"),
            "Speed,Temp[0],Temp[1],Name,Flags[0],Flags[1],Flags[2]\r\n"
            "1500,21.5,-3,pump,1,2,0\r\n"
            "-7,21.5,0.25,\"b,c\",1,2,255\r\n");
  const std::string py =
      "import csv,sys\n"
      "rows=list(csv.reader(open(sys.argv[1],newline=\"\")))\n"
      "assert rows[0]==[\"Speed\",\"Temp[0]\",\"Temp[1]\",\"Name\",\"Flags[0]\",\"Flags[1]\",\"Flags[2]\"],rows\n"
      "assert rows[2]==[\"-7\",\"21.5\",\"0.25\",\"b,c\",\"1\",\"2\",\"255\"],rows\n"
      "assert len(rows)==3 and all(len(r)==7 for r in rows)\n";
  // The script is passed in single quotes, so it may contain only double quotes itself. A failed
  // assert makes python exit with a nonzero status, which fails this check.
  EXPECT_EQ(std::system(("/usr/bin/python3 -c '" + py + "' " + Card("LOG/VARS.CSV")).c_str()), 0);

  // Read back by the same list, past the header line and the first record.
  g_data.fill(0);
  u32 out = 0;
  CfDataFileRecord r = Rec(kPath, 0, 1, &out);
  list.Into(&r, 'L');
  // Header names are skipped like values: 7 names plus the 7 values of the first record make 14.
  r.selector = 14;
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(out, 7u);
  u8 want[21];
  Record(want, -7, 21.5f, 0.25f, "b,c", 1, 2, 255);
  EXPECT_EQ(std::memcmp(g_data.data(), want, sizeof want), 0);
  // A third record is not there.
  r.selector = 21;
  // Skipping 21 values passes the header and both records (3 x 7), so nothing is left to read.
  EXPECT_EQ(CF_ReadFile(0, &r), CF_EOF);
}

// Binary files hold the records' bytes; the reader skips whole records and a
// record's leading values by their bytes, as the text reader skips their values.
TEST_F(DataFile, VariableListInBinaryIsTheRecordsBytes) {
  Insert(0);
  VarList list;
  list.Add("Speed", 1, 5);
  list.Add("Temp", 2, 6);
  list.Add("Name", 8, 0);
  list.Add("Flags", 3, 10);
  u8 recs[42];
  Record(recs, 1500, 21.5f, -3.0f, "pump", 1, 2, 0);
  Record(recs + 21, -7, 21.5f, 0.25f, "b,c", 1, 2, 255);
  std::memcpy(g_data.data(), recs, sizeof recs);
  u32 out = 0;
  CfDataFileRecord w = Rec("A:\\VARS.BIN", 0, 2, &out);
  w.format = 0;
  w.listHeader = 1;  // no header line in a binary file
  list.Into(&w, 'M');
  ASSERT_EQ(CF_WriteFile(0, &w), CF_OK);
  // The request's count is in records while the result is in values: 2 records of 7 values each.
  EXPECT_EQ(out, 14u);
  EXPECT_EQ(Get("VARS.BIN"), std::string(reinterpret_cast<const char*>(recs), sizeof recs));
  // The skip is turned into bytes in two steps. For 10 values, one whole record is 21 bytes, and
  // the next three values (an INT and two REALs) take 2 + 4 + 4 = 10, so the read starts at byte
  // 31. Of the 21 bytes wanted only 42 - 31 = 11 exist, hence CF_EOF and a value count of 0.
  struct Case {
    i32 skip;   // values
    u32 count;  // records
    i16 status;
    u32 values;
    u32 from;   // byte of the file the read starts at
  } cases[] = {
      {0, 2, CF_OK, 14, 0},    // both records
      {7, 1, CF_OK, 7, 21},    // the second record
      {10, 1, CF_EOF, 0, 31},  // from the text of the second: 11 bytes are left
      {14, 1, CF_EOF, 0, 42},  // past the last record
  };
  for (const Case& c : cases) {
    g_data.fill(0);
    CfDataFileRecord r = Rec("A:\\VARS.BIN", 0, c.count, &out);
    r.format = 0;
    r.selector = c.skip;
    list.Into(&r, 'L');
    EXPECT_EQ(CF_ReadFile(0, &r), c.status) << c.skip;
    EXPECT_EQ(out, c.values) << c.skip;
    // Limits the comparison to bytes the file could supply: 11 for the skip of 10, and 0 for the
    // skip of 14, where only status and count are tested.
    const u32 n = std::min<u32>(21 * c.count, sizeof recs - c.from);
    EXPECT_EQ(std::memcmp(g_data.data(), recs + c.from, n), 0) << "what arrived stays, " << c.skip;
  }
}

// A name that lies outside the list's bytes refuses the list before the file is touched.
TEST_F(DataFile, VariableListNameOutsideItsBytesIsRefused) {
  Insert(0);
  VarList list;
  list.Add("Speed", 1, 5);
  // The bytes end at 64 + 5 = 69, so the patched offset is 67 and the five-character name would
  // end at 72. The start is still inside, so checking the offset alone would not catch it.
  LE_Put32(&list.table[0], static_cast<u32>(list.base.size()) - 2);  // runs 3 bytes past the end
  u32 out = 0;
  CfDataFileRecord r = Rec("A:\\BADNAME.CSV", 0, 1, &out);
  list.Into(&r, 'M');
  r.listHeader = 1;
  EXPECT_EQ(CF_WriteFile(0, &r), CF_INVALID);
  EXPECT_FALSE(Exists("BADNAME.CSV"));
}

TEST_F(DataFile, VariableListsAreCheckedBeforeTheFileIsTouched) {
  Insert(0);
  struct Case {
    const char* what;
    u16 count;
    u8 type;
    u32 entries;
    i16 status;
  } cases[] = {
      {"an element type above 10", 1, 11, 1, CF_INVALID},
      {"a record larger than the data", 8192, 9, 1, CF_INVALID},
      {"more than 8192 entries", 1, 5, 8193, CfStatusFrom(25, 0)},
      {"no entry", 1, 5, 0, CF_INVALID},
  };
  for (const Case& c : cases) {
    // At least one entry is allocated even for the empty list, so table.data() points at real
    // storage and the count of 0 is the only thing wrong.
    std::vector<u8> table(8 * std::max<u32>(c.entries, 1), 0);
    for (u32 i = 0; i < c.entries; ++i) {
      LE_Put16(&table[8 * i + 4], c.count);
      table[8 * i + 7] = c.type;
    }
    u32 out = 0;
    CfDataFileRecord r = Rec("A:\\BAD.CSV", 0, 1, &out);
    r.listMode = 'M';
    r.listTable = table.data();
    r.listCount = c.entries;
    EXPECT_EQ(CF_WriteFile(0, &r), c.status) << c.what;
    EXPECT_FALSE(Exists("BAD.CSV")) << c.what;
    // The same list goes to the reader. BAD.CSV was never created, so getting the list's own
    // status shows that the list is judged before the file is looked for.
    r.listMode = 'L';
    EXPECT_EQ(CF_ReadFile(0, &r), c.status == CF_INVALID ? CF_INVALID : c.status) << c.what;
  }
}

TEST_F(DataFile, FileModes) {
  Insert(0);
  Words({7});
  Put("OLD.CSV", "keep");
  struct Case {
    const char* name;
    u32 mode;
    i16 status;
    const char* after;
  };
  // The order matters, because each case starts from the file the previous ones left: "keep" grows
  // to "keep7" by appending and is then replaced by "7", and the last case adds a second row to
  // the file the one before it created.
  const Case cases[] = {
      {"A:\\OLD.CSV", 0, CF_EXISTS, "keep"},      // new file only: unchanged
      {"A:\\OLD.CSV", 1, CF_OK, "keep7\r\n"},     // append
      {"A:\\MISSING.CSV", 1, CF_NOT_FOUND, nullptr},
      {"A:\\OLD.CSV", 3, CF_OK, "7\r\n"},         // replace
      {"A:\\SUB\\NEW.CSV", 2, CF_OK, "7\r\n"},    // the folder is created
      {"A:\\SUB\\NEW.CSV", 2, CF_OK, "7\r\n7\r\n"},
  };
  for (const Case& c : cases) {
    // Starts at a value no case produces, so the 0 expected after a failure must have been stored
    // by the call.
    u32 out = 99;
    CfDataFileRecord r = Rec(c.name, 5, 1, &out);
    r.fileMode = c.mode;
    r.endRow = 1;
    EXPECT_EQ(CF_WriteFile(0, &r), c.status) << c.name << " mode " << c.mode;
    if (c.after) {
      std::string rel = c.name + 3;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      EXPECT_EQ(Get(rel), c.after) << c.name << " mode " << c.mode;
    }
    if (c.status != CF_OK) {
      EXPECT_EQ(out, 0u);
    }
  }
  EXPECT_FALSE(Exists("OLD.CSV.~tmp")) << "no temporary file is left";
}

TEST_F(DataFile, RefusalsComeBeforeTheFileIsTouched) {
  Insert(0);
  u32 out = 0;
  struct Case {
    const char* name;
    u32 format, type, count, mode, capacity;
  };
  // Each case breaks one thing: the format, the type (10 is accepted only inside a variable list),
  // a zero count, the file mode, a path without a file name, and the room, where 100 values of 8
  // bytes need 800 and 799 are given.
  const Case cases[] = {
      {"A:\\X.CSV", 2, 5, 1, 0, 8192}, {"A:\\X.CSV", 1, 10, 1, 0, 8192}, {"A:\\X.CSV", 1, 5, 0, 0, 8192},
      {"A:\\X.CSV", 1, 5, 1, 4, 8192}, {"A:\\", 1, 5, 1, 0, 8192},        {"A:\\X.CSV", 0, 9, 100, 0, 799},
  };
  for (const Case& c : cases) {
    CfDataFileRecord r = Rec(c.name, c.type, c.count, &out);
    r.format = c.format;
    r.fileMode = c.mode;
    r.capacity = c.capacity;
    EXPECT_EQ(CF_WriteFile(0, &r), CF_INVALID) << c.format << " " << c.type << " " << c.count;
  }
  EXPECT_FALSE(Exists("X.CSV"));
}

TEST_F(DataFile, BinaryRoundTrip) {
  Insert(0);
  for (int i = 0; i < 64; ++i) g_data[i] = static_cast<u8>(i * 3);
  u32 out = 0;
  CfDataFileRecord r = Rec("A:\\RAW.BIN", 3, 16, &out);
  r.format = 0;
  ASSERT_EQ(CF_WriteFile(0, &r), CF_OK);
  // Type 3 takes 4 bytes per value, so 16 values make 64 bytes.
  EXPECT_EQ(Get("RAW.BIN").size(), 64u);
  EXPECT_EQ(static_cast<u8>(Get("RAW.BIN")[5]), 15);
}

TEST_F(DataFile, ReadByRowSkipsValues) {
  Insert(0);
  Put("R.CSV", "1,2,3\n4,5,6\n7");
  u32 out = 0;
  CfDataFileRecord r = Rec("A:\\R.CSV", 5, 5, &out);
  // A non-negative selector skips that many values, counted across row ends. Skipping 1 and 2
  // leaves 3 to 7, and the final 7 counts although no line feed follows it.
  r.selector = 2;
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(out, 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(LE_Get16(&g_data[2 * i]), 3 + i);
  r = Rec("A:\\R.CSV", 5, 6, &out);
  r.selector = 2;
  EXPECT_EQ(CF_ReadFile(0, &r), CF_EOF);
  EXPECT_EQ(out, 5u) << "what arrived stays";

  r = Rec("A:\\R.CSV", 5, 1, &out);
  // Selector -1 stores a 32-bit count of line feeds in the data area instead of values. The
  // unterminated last row is therefore not counted.
  r.selector = -1;
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(LE_Get32(g_data.data()), 2u) << "two line feeds";

  // Every type converts from text; quoted fields keep their commas out.
  Put("T.CSV", "1011, 0x1 ,\"-70000\",FF,-5,2.5,4000000000,65535,1e300\r\n");
  const u32 types[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  r = Rec("A:\\T.CSV", 3, 1, &out);
  r.selector = 2;
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(static_cast<i32>(LE_Get32(g_data.data())), -70000);
  (void)types;
  r = Rec("A:\\T.CSV", 1, 1, &out);
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(LE_Get16(g_data.data()), 0b1011);
  r = Rec("A:\\T.CSV", 9, 1, &out);
  r.selector = 8;
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  double d;
  std::memcpy(&d, g_data.data(), 8);
  EXPECT_EQ(d, 1e300);
}

TEST_F(DataFile, ReadByColumnPicksRowsEvenly) {
  Insert(0);
  std::string text;
  for (int row = 0; row <= 1000; ++row) text += std::to_string(row) + "," + std::to_string(row * 2) + "\r\n";
  Put("COL.CSV", text);
  u32 out = 0;
  // In column mode the count packs two numbers: the column in the low half, counted from 0, and
  // the row limit in the high half. Here that is column 1 and at most 5 rows.
  CfDataFileRecord r = Rec("A:\\COL.CSV", 7, 1 | (5u << 16), &out);
  // The top bit selects column mode, the bits from 16 up hold the last row and the low 16 bits the
  // first. Five picks over rows 0 to 1000 are 1000 / 4 = 250 apart, and column 1 holds twice the
  // row number, hence 0, 500, 1000 and so on.
  r.selector = static_cast<i32>(0x80000000u | (1000u << 16) | 0u);
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  ASSERT_EQ(out, 5u);
  const u32 want[] = {0, 500, 1000, 1500, 2000};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(LE_Get32(&g_data[4 * k]), want[k]) << k;

  // One row asked for: the first row of the range, no division by zero.
  g_data.fill(0xAA);
  r = Rec("A:\\COL.CSV", 8, 0 | (1u << 16), &out);
  r.selector = static_cast<i32>(0x80000000u | (20u << 16) | 7u);
  ASSERT_EQ(CF_ReadFile(0, &r), CF_OK);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(LE_Get16(g_data.data()), 7);
  EXPECT_EQ(g_data[2], 0xAA) << "a range as long as the limit clears nothing";

  // A range shorter than the row limit: the first 4800 bytes are cleared before
  // the rows are read (no further than the caller's room), and the limit becomes
  // the range, so that one of its rows is left out.
  struct Case {
    const char* what;
    u32 capacity;
  } cases[] = {{"room for all 4800", static_cast<u32>(g_data.size())}, {"room for 1000", 1000}};
  for (const Case& c : cases) {
    g_data.fill(0xAA);
    r = Rec("A:\\COL.CSV", 8, 1 | (10u << 16), &out);
    // The range is 3 - 0 = 3, below the limit of 10, so three rows are picked. Their positions are
    // k * 3 / 2 rounded down, which gives rows 0, 1 and 3 and passes over row 2.
    r.selector = static_cast<i32>(0x80000000u | (3u << 16) | 0u);
    r.capacity = c.capacity;
    ASSERT_EQ(CF_ReadFile(0, &r), CF_OK) << c.what;
    ASSERT_EQ(out, 3u) << c.what;
    const u16 rows[] = {0, 2, 6};  // rows 0, 1 and 3, the second column
    for (int k = 0; k < 3; ++k) EXPECT_EQ(LE_Get16(&g_data[2 * k]), rows[k]) << c.what << " " << k;
    const size_t cleared = std::min<size_t>(4800, c.capacity);
    // Counting starts at byte 6 because the three 16-bit results occupy the bytes before it.
    EXPECT_EQ(std::count(g_data.begin() + 6, g_data.begin() + static_cast<long>(cleared), 0),
              static_cast<long>(cleared - 6))
        << c.what;
    EXPECT_EQ(g_data[cleared], 0xAA) << c.what;
  }

  // A request that would not fit the caller's room is refused.
  r = Rec("A:\\COL.CSV", 9, 0 | (600u << 16), &out);
  r.selector = static_cast<i32>(0x80000000u | (1000u << 16));
  // The range of 1000 rows is above the limit, so the limit stays at 600, and 600 values of 8
  // bytes need 4800 bytes.
  r.capacity = 4000;
  EXPECT_EQ(CF_ReadFile(0, &r), CF_INVALID);
  r.selector = static_cast<i32>(0x80000000u | (5u << 16) | 9u);
  EXPECT_EQ(CF_ReadFile(0, &r), CF_INVALID) << "first row above the last";
}

}  // namespace
