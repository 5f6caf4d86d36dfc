// Register data files on the card: blocks of register data written and read as raw
// binary or as comma-separated text a spreadsheet opens.
#pragma once
#include "core/types.h"

// Bits per element of the element types 0..9.
extern const u8 CF_TypeWidth[10];

struct CfDataFileRecord {
  u32 format = 0;        // 0 binary, 1 text
  const char* path = nullptr;
  u8* data = nullptr;    // first register (source or destination)
  u32 capacity = 0;      // bytes available at data; nothing beyond it is touched
  u32 type = 0;          // element type 0..9
  u32 count = 0;         // elements (type 0: text length); by column: column | row limit << 16
  u32* outCount = nullptr;
  i32 selector = 0;      // reader: -1 rows, >= 0 values to skip, < -1 by column; writer: values a row
  u32 fileMode = 0;      // writer: 0 new, 1 append existing, 2 append or create, 3 replace
  u32 endRow = 0;        // writer, text: "\r\n" after the last value (else ",")
  // Variable-list mode (structured records of the IEC library and the ladder's
  // opcode 248): marker 'M' (writer) or 'L' (reader), 0 off. Each record is the
  // list's entries in order, each entry's elements of its type one after another
  // in `data` (a text entry: its characters); `count` counts records. Text files
  // hold a record as one row of values; binary files hold the record's bytes.
  // The reader's selector counts values to skip (text) or values of whole
  // records and the record's leading entries (binary).
  u8 listMode = 0;
  u8 listHeader = 0;           // writer, text: a line of the names first when the file is new
                               // and the first entry has a name
  u32 listCount = 0;           // entries in the table
  const u8* listBase = nullptr;  // names lie at base + an entry's name offset
  u32 listBaseSize = 0;        // bytes from the base that names may use
  const u8* listTable = nullptr; // 8-byte entries {u32 name offset, u16 element count, u8 name length, u8 type}
};

// Element type 10, in the variable-list mode only: an unsigned byte.
constexpr u32 CF_TYPE_BYTE = 10;
constexpr u32 CF_LIST_MAX = 8192;  // entries in a list, and elements in an entry

// The list of a structured record as the record instruction (ladder opcode 248)
// carries it, in its own image: u32 entry count at byte 24, u16 image length at
// byte 36, the 8-byte entries from byte 40, the names at offsets from the image's
// start. Points the record's list fields into the image; false when the image
// does not hold its table within `room` bytes.
constexpr u32 CF_LIST_IMAGE_COUNT = 24, CF_LIST_IMAGE_LENGTH = 36, CF_LIST_IMAGE_TABLE = 40;
bool CF_ListFromImage(const u8* image, u32 room, CfDataFileRecord* r);

// One record of a variable list: its values (a text counts as one, as in a text
// row) and its bytes. 0, or the status that refuses the list.
i16 CF_ListRecord(const CfDataFileRecord* r, int drive, u32* values, u32* bytes);

i16 CF_WriteFile(int drive, CfDataFileRecord* r);
i16 CF_ReadFile(int drive, CfDataFileRecord* r);
i16 CF_ReadFileRowCount(int drive, CfDataFileRecord* r);
i16 CF_ReadFileByRow(int drive, CfDataFileRecord* r);
i16 CF_ReadFileByColumn(int drive, CfDataFileRecord* r);

// Text values of one element (tests and the benchmark use them too).
int CfFormatValue(char* out, u32 cap, u32 type, const u8* data, u32 index);
