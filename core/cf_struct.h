// Structured records on the card: one record of fields of mixed element types
// per request, written as a row of comma-separated text (a header line of the
// field names first when the fields are named and the file is new) or as raw
// bytes, and read back by record index.
#pragma once
#include "core/types.h"

// Field description, 8 bytes: u32 name offset (from the layout's start; 0 no
// name), u16 element count (0 counts as 1; characters for text), u8 name length,
// u8 element type (0..9, the types of the register data files).
constexpr u32 CF_STRUCT_FIELD = 8;

struct CfStructRecord {
  u32 format = 0;            // 0 binary, 1 text
  const char* path = nullptr;
  u8* data = nullptr;        // the record's bytes (write: source, read: destination)
  u32 bytes = 0;             // record size; the fields' sizes add up to it
  const u8* layout = nullptr;  // field descriptions, then the names they point at
  u32 layoutBytes = 0;
  u32 fields = 0;
  u32 fileMode = 0;          // writer: the file modes of the register data files (0..3)
  u32 index = 0;             // reader: record number (text: the header line is record 0)
  u32* outCount = nullptr;   // elements moved
};

// Elements of one record (what a text row holds), 0 for a layout that is not whole.
u32 CF_StructElements(const u8* layout, u32 layoutBytes, u32 fields, u32* recordBytes);
i16 CF_WriteStruct(int drive, CfStructRecord* r);
i16 CF_ReadStruct(int drive, CfStructRecord* r);
