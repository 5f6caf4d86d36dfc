// LOGFILECSV: appends the values of one of the code image's variable lists to a
// file as a CSV line, with the separators the application chose (SETCSVOPT).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "iec/library/t5builtin.h"
#include "iec/library/t5libcode.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// The text of one item {u16 type, u16 index, u32 CT offset}; false for a type it cannot write.
bool ItemText(u8* db, const T5CodeImage& c, u32 item, std::string* out) {
  const u16 type = T5VMCode_U16(c, item);
  const u16 index = T5VMCode_U16(c, item + 2);
  const u32 ct = T5VMCode_U32(c, item + 4);
  const u8* st = T5VM_Status(db);
  char buf[64];
  if (type == T5C_STRING) {
    *out = T5VMStr_GetText(db, index);
    return true;
  }
  Cls cls;
  if (!ClassOf(type, &cls)) return false;
  const u8* p = nullptr;
  if (ct) {
    const u8* rec = T5VM_Rec(db, T5S_CT);
    if (u64{ct} + cls.width <= T5VM_SectionSize(rec)) p = T5VM_Section(db, T5S_CT) + ct;
  } else {
    p = At(db, cls.section, cls.width, index);
  }
  u8 v[8] = {};
  if (p) std::memcpy(v, p, cls.width);
  i32 i32v;
  u32 u32v;
  i16 i16v;
  u16 u16v;
  i64 i64v;
  float f;
  double d;
  std::memcpy(&i32v, v, 4);
  std::memcpy(&u32v, v, 4);
  std::memcpy(&i16v, v, 2);
  std::memcpy(&u16v, v, 2);
  std::memcpy(&i64v, v, 8);
  std::memcpy(&f, v, 4);
  std::memcpy(&d, v, 8);
  switch (type) {
    case T5C_BOOL: std::snprintf(buf, sizeof buf, "%s", v[0] ? "1" : "0"); break;
    case T5C_DINT: std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(i32v)); break;
    case T5C_INT: std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(i16v)); break;
    // A UINT above 32767 is its own value, not a negative one.
    case T5C_UINT: std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(u16v)); break;
    case T5C_SINT: case T5C_USINT: std::snprintf(buf, sizeof buf, "%u", static_cast<unsigned>(v[0])); break;
    case T5C_TIME: case T5C_UDINT: std::snprintf(buf, sizeof buf, "%lu", static_cast<unsigned long>(u32v)); break;
    case T5C_LINT: case T5C_ULINT: std::snprintf(buf, sizeof buf, "%" PRId64, i64v); break;
    case T5C_REAL: case T5C_LREAL:
      std::snprintf(buf, sizeof buf, "%g", type == T5C_REAL ? static_cast<double>(f) : d);
      for (char* q = buf; *q; ++q)
        if (*q == '.') *q = static_cast<char>(st[223]);
      break;
    default: return false;
  }
  *out = buf;
  return true;
}

// One line of list n: 0 written, else the error code.
u32 LogLine(u8* db, u32 n, const char* path) {
  const u32 h = T5File_OpenAppend(path);
  if (!h) return 2;
  u32 err = 0;
  const T5CodeImage* c = T5VM_Code(db);
  if (!c || !T5VMCode_GetVLsts(*c)) err = 3;
  else if (n >= T5LibCode_Count(*c, 14)) err = 4;
  if (!err) {
    const u32 list = T5LibCode_Numbered(*c, 14, n + 1);
    const u32 count = list ? T5VMCode_U16(*c, list) : 0;
    // The items must lie in the image.
    if (list && u64{list} + 2 + 8ull * count > c->size) err = 5;
    std::string line;
    const char sep = static_cast<char>(T5VM_Status(db)[222]);
    for (u32 k = 0; !err && k < count; ++k) {
      std::string text;
      if (!ItemText(db, *c, list + 2 + 8 * k, &text)) err = 5;
      if (k) line += sep;
      line += '"' + text + '"';
    }
    line += '\n';
    if (!err && !T5File_Write(h, line.data(), static_cast<u32>(line.size()))) err = 5;
  }
  T5File_Close(h);
  return err;
}

}  // namespace

// log, reset, list number, path; OK, error.
u32 T5stfb_LOGFILECSV(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  switch (cmd) {
    case T5FBCMD_GETID: return 35;
    case T5FBCMD_SIZEOFINSTANCE: return 2;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
  }
  if (!inst) return 0;
  const bool log = B(db, Op(o, 0)) != 0, reset = B(db, Op(o, 1)) != 0;
  const char* path = T5VMStr_GetText(db, Op(o, 3));
  bool ok = false;
  u32 err = 0;
  if (reset && !inst[1]) {
    const u32 h = T5File_Open(path, true);
    if (h) T5File_Close(h);
    ok = h != 0;
    err = h ? 0 : 1;
  } else if (log && !inst[0]) {
    err = LogLine(db, D(db, Op(o, 2)), path);
    ok = err == 0;
  }
  inst[0] = log;
  inst[1] = reset;
  SetB(db, Op(o, 4), ok ? 1 : 0);
  SetD(db, Op(o, 5), err);
  return 0;
}
