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
};

i16 CF_WriteFile(int drive, CfDataFileRecord* r);
i16 CF_ReadFile(int drive, CfDataFileRecord* r);
i16 CF_ReadFileRowCount(int drive, CfDataFileRecord* r);
i16 CF_ReadFileByRow(int drive, CfDataFileRecord* r);
i16 CF_ReadFileByColumn(int drive, CfDataFileRecord* r);

// Text values of one element (tests and the benchmark use them too).
int CfFormatValue(char* out, u32 cap, u32 type, const u8* data, u32 index);
