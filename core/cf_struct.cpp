/*
 * Moves one record of mixed element types between memory and a card file, as raw bytes or as a row
 * of comma-separated text. Both directions first decode the layout bytes into a table of fields
 * and refuse the request unless the field sizes add up to the stated record size. A write builds
 * its output whole and passes it on as one character write, while a text read asks for one field
 * at a time by its position among the file's values. The decoded tables are static, so two calls
 * of the same function must not overlap.
 */
#include "core/cf_struct.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "core/cf_api.h"
#include "core/cf_datafile.h"

namespace {

// One decoded field: bytes is the room it takes in the record, elements the number of values it
// takes in a text row.
struct Field {
  u32 type, count, bytes, elements;
  std::string name;
};

// The fields of a layout; false when one is malformed or a name lies outside it.
bool Fields(const u8* layout, u32 layoutBytes, u32 fields, Field* out) {
  // The callers' tables hold 1024 fields, so the limit must be tested before the loop fills them.
  if (!layout || fields == 0 || fields > 1024 || static_cast<u64>(fields) * CF_STRUCT_FIELD > layoutBytes) return false;
  for (u32 k = 0; k < fields; ++k) {
    const u8* e = layout + CF_STRUCT_FIELD * k;
    Field& f = out[k];
    f.type = e[7];
    if (f.type > 9) return false;
    f.count = LE_Get16(e + 4) ? LE_Get16(e + 4) : 1;
    // Type 2 packs eight elements to a byte and is rounded up: 10 elements take (10 + 7) / 8 = 2
    // bytes.
    f.bytes = f.type == 2 ? (f.count + 7) / 8 : f.count * CF_TypeWidth[f.type] / 8;
    // A text is one value in a row however many characters it has.
    f.elements = f.type == 0 ? 1 : f.count;
    const u32 ofs = LE_Get32(e), len = e[6];
    f.name.clear();
    if (ofs) {
      // Added in 64 bits, so a large offset cannot wrap round and pass the test.
      if (static_cast<u64>(ofs) + len > layoutBytes) return false;
      f.name.assign(reinterpret_cast<const char*>(layout + ofs), len);
    }
  }
  return true;
}

// One register-data-file write of n elements of a type.
i16 Put(int drive, const CfStructRecord* r, u32 type, u32 count, const u8* data, u32 mode, bool endRow) {
  CfDataFileRecord w;
  w.format = r->format;
  w.path = r->path;
  w.data = const_cast<u8*>(data);
  w.capacity = type == 2 ? (count + 7) / 8 : count * CF_TypeWidth[type] / 8;
  w.type = type;
  w.count = count;
  w.fileMode = mode;
  w.endRow = endRow ? 1 : 0;
  return CF_WriteFile(drive, &w);
}

}  // namespace

// Leaves recordBytes untouched when the layout is refused, so the return value has to be looked at
// first.
u32 CF_StructElements(const u8* layout, u32 layoutBytes, u32 fields, u32* recordBytes) {
  static Field f[1024];
  if (!Fields(layout, layoutBytes, fields, f)) return 0;
  u32 elements = 0, bytes = 0;
  for (u32 k = 0; k < fields; ++k) {
    elements += f[k].elements;
    bytes += f[k].bytes;
  }
  if (recordBytes) *recordBytes = bytes;
  return elements;
}

i16 CF_WriteStruct(int drive, CfStructRecord* r) {
  static u32 unused;
  if (!r->outCount) r->outCount = &unused;
  *r->outCount = 0;
  static Field f[1024];
  u32 bytes = 0;
  if (r->format > 1 || r->fileMode > 3 || !r->data || !Fields(r->layout, r->layoutBytes, r->fields, f))
    return CfStatus = CF_INVALID;
  for (u32 k = 0; k < r->fields; ++k) bytes += f[k].bytes;
  // The loops below advance through the data by the field sizes, so this match keeps them inside
  // the caller's record.
  if (bytes != r->bytes) return CfStatus = CF_INVALID;
  if (r->format == 0) {
    // Raw: the record's bytes as they stand.
    const i16 st = Put(drive, r, 0, bytes, r->data, r->fileMode, false);
    if (st == CF_OK) *r->outCount = 1;
    return st;
  }
  const std::string host = CF_HostPath(r->path, drive);
  const bool existed = !host.empty() && ::access(host.c_str(), F_OK) == 0;
  // Mode 3 starts the file over, so a header is due even when one exists. Mode 1 only appends to
  // an existing file and never counts as fresh.
  const bool fresh = r->fileMode == 3 || (!existed && r->fileMode != 1);
  // The row (behind a header line of the names when the file is new and the
  // fields are named) is formatted whole and goes out in one write, with the
  // file modes of the register data files.
  std::string text;
  auto value = [&](const std::string& v, bool last) {
    text += v;
    text += last ? "\r\n" : ",";
  };
  // The first field's name decides whether there is a header at all. A later field without a name
  // gets its number counted from 1, so the third is F3, and a field of several elements adds [0],
  // [1] and so on.
  if (fresh && !f[0].name.empty()) {
    for (u32 k = 0; k < r->fields; ++k) {
      for (u32 i = 0; i < f[k].elements; ++i) {
        std::string n = f[k].name.empty() ? "F" + std::to_string(k + 1) : f[k].name;
        if (f[k].elements > 1) n += "[" + std::to_string(i) + "]";
        value(n, k + 1 == r->fields && i + 1 == f[k].elements);
      }
    }
  }
  const u8* p = r->data;
  u32 elements = 0;
  char buf[64];
  for (u32 k = 0; k < r->fields; ++k) {
    for (u32 i = 0; i < f[k].elements; ++i) {
      const bool last = k + 1 == r->fields && i + 1 == f[k].elements;
      if (f[k].type == 0) {
        // The text ends at its first zero byte or at the field's full length. One holding a comma
        // is quoted so that it stays a single value in the row.
        const std::string t(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), f[k].count));
        value(t.find(',') != std::string::npos ? "\"" + t + "\"" : t, last);
      } else {
        value(std::string(buf, static_cast<size_t>(CfFormatValue(buf, sizeof buf, f[k].type, p, i))), last);
      }
    }
    elements += f[k].elements;
    p += f[k].bytes;
  }
  // The row is already text, so it goes out through a copy of the request set to binary, which
  // keeps it from being formatted a second time.
  CfStructRecord raw = *r;
  raw.format = 0;
  const i16 st = Put(drive, &raw, 0, static_cast<u32>(text.size()), reinterpret_cast<const u8*>(text.data()),
                     r->fileMode, false);
  if (st == CF_OK) *r->outCount = elements;
  return CfStatus = st;
}

i16 CF_ReadStruct(int drive, CfStructRecord* r) {
  static u32 unused;
  if (!r->outCount) r->outCount = &unused;
  *r->outCount = 0;
  static Field f[1024];
  if (r->format > 1 || !r->data || !Fields(r->layout, r->layoutBytes, r->fields, f)) return CfStatus = CF_INVALID;
  u32 bytes = 0, elements = 0;
  for (u32 k = 0; k < r->fields; ++k) {
    bytes += f[k].bytes;
    elements += f[k].elements;
  }
  if (bytes != r->bytes) return CfStatus = CF_INVALID;
  if (r->format == 0) {
    FX_FILE file{-1, 0, 0, 0, 0};
    i16 st = CF_Open(&file, r->path, CF_MODE_READ);
    if (st != CF_OK) return st;
    // Multiplied in 64 bits: record 70000 of 65536 bytes starts at 4587520000, beyond a 32-bit
    // offset, and is answered as end of file.
    const u64 at = static_cast<u64>(r->index) * bytes;
    u32 got = 0;
    if (at > 0xFFFFFFFFull || _fxe_file_seek(&file, static_cast<u32>(at)) != FX_SUCCESS) {
      CF_Close(&file);
      return CfStatus = CF_EOF;
    }
    st = CF_Read(&file, r->data, bytes, &got);
    CF_Close(&file);
    if (st != CF_OK && st != CF_EOF) return st;
    // A partly present last record counts as end of file, though its first bytes may already be in
    // the destination.
    if (got < bytes) return CfStatus = CF_EOF;
    *r->outCount = elements;
    return CfStatus = CF_OK;
  }
  // Text: the record's values start after index x elements per record.
  const u64 first = static_cast<u64>(r->index) * elements;
  // The selector is signed and its negative values choose other ways of reading, so the position
  // must stay positive.
  if (first > 0x7FFFFFFF) return CfStatus = CF_EOF;
  u8* p = r->data;
  u32 before = 0;
  for (u32 k = 0; k < r->fields; ++k) {
    CfDataFileRecord q;
    u32 got = 0;
    q.format = 1;
    q.path = r->path;
    q.data = p;
    q.capacity = f[k].bytes;
    q.type = f[k].type;
    q.count = f[k].count;
    q.outCount = &got;
    // With 5 values to a record, index 2 and 3 values in the fields before this one, 2 x 5 + 3 =
    // 13 values are skipped.
    q.selector = static_cast<i32>(first + before);
    if (f[k].type == 0) std::memset(p, 0, f[k].bytes);  // a shorter text leaves no old characters
    const i16 st = CF_ReadFileByRow(drive, &q);
    *r->outCount += f[k].type == 0 ? (got ? 1 : 0) : got;
    // The fields read before a failure stay in the destination, and outCount tells how many values
    // they were.
    if (st != CF_OK) return st;
    before += f[k].elements;
    p += f[k].bytes;
  }
  return CfStatus = CF_OK;
}
