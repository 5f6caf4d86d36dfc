// Web variables: the names browsers give controller data ("@R_100_0_INT16" for a
// register, "Counter", "Counter.3", "Text@10" for IEC variables), the list of
// subscribed names with their last values, and the callbacks through which the
// web server reads, writes and subscribes them. Reads and writes serve only
// subscribed names; a change found by the round-robin check is pushed to the
// subscribers.
#include "web/webvars.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "hmi/fields.h"
#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5host.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmmap.h"
#include "iec/runtime/t5vmstr.h"
#include "ladder/logic.h"

const char* const RegTypeNames[18] = {"IG", "QG", "S", "K",  "AIG", "AQG", "SR", "F",  "I",
                                      "Q",  "T",  "M", "AI", "AQ",  "R",   "ET", "EM", "ESR"};
const char* const RegDataTypeName[11] = {"INT32",  "INT16",   "INT8", "UINT32", "UINT16", "UINT8",
                                         "FLOAT32", "LREAL64", "CHAR", "BOOL",   "TIME"};
const u8 RegDataLength[11] = {32, 16, 8, 32, 16, 8, 32, 64, 0, 1, 48};

WebVarList variable_list;
WebVarPointerList variable_pointer_list;

namespace {

struct Area {
  bool word;
  u32 count;
  u32 base;
};
const Area kAreas[18] = {
    {false, 256, 1024},        {false, 256, 1280},       {false, 256, 1536},   {false, 256, 1792},
    {true, 32, 2048},          {true, 32, 2560},         {true, 704, 3072},    {true, 128, 6144},
    {false, 2048, 8192},       {false, 2048, 10240},     {false, 2048, 12288}, {false, 2048, 14336},
    {true, 512, 16384},        {true, 512, 24576},       {true, 50240, 32768}, {false, 16384, 0x10008000},
    {false, 16384, 0x1001C000}, {true, 256, 0x10030000},
};
constexpr u32 kText = 128;  // the longest text a variable holds (its change check's buffer)

// The shared text of an LREAL value (the SDK copies it when it queues).
char g_lrealText[48];

void ConvertToAscii(char* t) {
  for (; *t; ++t)
    if (static_cast<u8>(*t) < 32 || static_cast<u8>(*t) > 254) *t = static_cast<char>(128);
}

bool ParseU32(const char* s, u32* out) {
  if (!s || !*s) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s, &end, 10);
  if (*end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<u32>(v);
  return true;
}

u32 ReadBits(const WebVar& v) { return v.dataType == WT_CHAR ? v.width * 8u : v.width; }

// What a write the variable cannot take answers.
constexpr i32 kRefused = 10000;

// The bits an integer variable holds: its type's, or fewer when its width is less.
u32 IntBits(const WebVar& v) {
  static const u32 kTypeBits[6] = {32, 16, 8, 32, 16, 8};
  const u32 t = kTypeBits[v.dataType];
  return v.width && v.width < t ? v.width : t;
}

// The whole text (blanks around it aside) is one number: none other is a value.
bool OnlyBlanksFrom(const char* end) {
  while (*end == ' ' || *end == '\t') ++end;
  return *end == 0;
}

bool ParseInteger(const char* t, i64 lo, i64 hi, i64* out) {
  char* end = nullptr;
  errno = 0;
  const long long x = std::strtoll(t, &end, 10);
  if (end == t || errno || !OnlyBlanksFrom(end) || x < lo || x > hi) return false;
  *out = x;
  return true;
}

bool ParseDouble(const char* t, double* out) {
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(t, &end);
  if (end == t || !OnlyBlanksFrom(end) || !std::isfinite(d)) return false;
  *out = d;
  return true;
}

bool ParseFloat(const char* t, float* out) {
  char* end = nullptr;
  const float f = std::strtof(t, &end);
  if (end == t || !OnlyBlanksFrom(end) || !std::isfinite(f)) return false;
  *out = f;
  return true;
}

bool ParseRegister(const char* name, WebVar* rec) {
  char copy[64];
  if (std::strlen(name) >= sizeof copy) return false;
  std::strcpy(copy, name);
  char* f[6] = {};
  u32 n = 0;
  for (char* p = copy; n < 6;) {
    f[n++] = p;
    char* u = std::strchr(p, '_');
    if (!u) break;
    *u = 0;
    p = u + 1;
  }
  if (n < 4) return false;
  int type = -1;
  for (int i = 0; i < 18; ++i)
    if (std::strcmp(f[0], RegTypeNames[i]) == 0) type = i;
  if (type < 0) return false;
  if (!RegTokLen_16b && (type == 10 || type == 11)) type += 5;  // T, M -> ET, EM
  u32 number = 0, bit = 0;
  if (!ParseU32(f[1], &number) || !ParseU32(f[2], &bit)) return false;
  // A bit beyond the word would reach into the next register.
  if (bit > 16) return false;
  int dt = -1;
  for (int i = 0; i < 11; ++i)
    if (std::strcmp(f[3], RegDataTypeName[i]) == 0) dt = i;
  if (dt < 0) return false;
  u32 width = RegDataLength[dt];
  if (dt == WT_CHAR) {
    // At most as many characters as the change check compares.
    if (n < 5 || !ParseU32(f[4], &width) || width < 1 || width > kText) return false;
  } else if (n > 4) {
    return false;
  }
  u32 address = 0;
  if (!EtnRdsPlcReg_Adr(&address, static_cast<u32>(type), number, 1)) return false;
  const bool wordReg = type == 6 || type == 12 || type == 13 || type == 14;
  if (bit && wordReg && (dt <= WT_UINT8 || dt == WT_BOOL)) address += bit - 1;
  rec->ref = address;
  rec->regType = static_cast<u8>(type);
  rec->bit = static_cast<u8>(bit);
  rec->dataType = static_cast<u8>(dt);
  rec->width = static_cast<u8>(width);
  return true;
}

// The size class of an IEC type code: 0 8-bit, 1 16, 2 32, 3 64, 4 text, 5 TIME, 6 BOOL; -1 none.
int SizeClass(u8 t) {
  switch (t) {
    case 1: return 6;
    case 10:
    case 14: return 0;
    case 11:
    case 15: return 1;
    case 2:
    case 3:
    case 16: return 2;
    case 13: return 3;
    case 5: return 4;
    case 4: return 5;
    default: return -1;
  }
}

bool ParseIec(const char* full, WebVar* rec) {
  char name[256];
  std::snprintf(name, sizeof name, "%s", full);
  int len = -1, bit = -1;
  if (char* at = std::strrchr(name, '@'); at && at[1] >= '0' && at[1] <= '9') {
    u32 n;
    if (!ParseU32(at + 1, &n) || n == 0 || n > 1024) return false;
    len = static_cast<int>(n);
    *at = 0;
  }
  if (char* dot = std::strrchr(name, '.'); dot && dot[1] >= '0' && dot[1] <= '9') {
    u32 b;
    if (!ParseU32(dot + 1, &b) || b > 63) return false;
    bit = static_cast<int>(b);
    *dot = 0;
  }
  u8 type = 0;
  u8* data = T5VmSyb_ParseSingle(pDB, name, &type);
  if (!data) return false;
  const char* cursor = name;
  u8* item = Varnel_T5VmSyb_GetMapItem(pDB, &cursor);
  if (!item) return false;
  const int sc = SizeClass(type);
  if (sc < 0) return false;
  u32 index = 0;
  u32 ref = 0xC0000000u;
  if (T5Map_GetType(pDB, item) == T5C_COMPLEX) {
    index = static_cast<u32>(data - T5VM_Section(pDB, T5S_CT));
    ref |= 1u << 29;
  } else if (sc == 4) {
    bool found = false;
    for (u32 i = 1; i < 0x10000 && !found; ++i) {  // text slots count from 1
      u8* s = T5VMStr_Get(pDB, i);
      if (!s) break;
      if (s == data || s + 2 == data) {  // the slot, or its characters
        index = i;
        found = true;
      }
    }
    if (!found) return false;
  } else {
    u32 section = 0, bytes = 0;
    if (!VmDbLoc_Storage(static_cast<u32>(sc), &section, &bytes)) return false;
    index = static_cast<u32>(data - T5VM_Section(pDB, section)) / bytes;
  }
  if (index > 0xFFFFF) return false;
  ref |= index | static_cast<u32>(sc) << 26;
  static const u8 kWeb[17] = {0xFF, WT_BOOL, WT_INT32, WT_FLOAT32, WT_TIME, WT_CHAR, 0xFF, 0xFF, 0xFF,
                              0xFF, WT_INT8, WT_INT16, 0xFF, WT_LREAL64, WT_UINT8, WT_UINT16, WT_UINT32};
  u8 dt = type <= 16 ? kWeb[type] : 0xFF;
  if (dt == 0xFF) return false;
  if ((type == 10 || type == 14) && len > 0) dt = WT_CHAR;
  // The variable's own bits, as the runtime keeps it (a text has none).
  u32 section = 0, bytes = 0;
  const u32 bits = VmDbLoc_Storage(static_cast<u32>(sc), &section, &bytes) ? 8 * bytes : 0;
  u32 width;
  if (bit >= 0) {
    // A bit of the variable: it must lie inside it.
    if (sc == 4 || static_cast<u32>(bit) >= bits) return false;
    ref |= static_cast<u32>(bit) << 20;
    dt = WT_BOOL;
    width = len > 0 ? static_cast<u32>(len) : 1;
    if (width > 64) return false;
  } else if (len < 0) {
    width = sc == 4 ? T5VMStr_GetMaxLength(pDB, index) : sc == 6 ? 1 : bits;
    if (dt == WT_BOOL) width = 1;
  } else if (dt == WT_BOOL) {
    width = static_cast<u32>(len);
    if (width == 8) dt = WT_UINT8;
    else if (width == 16) dt = WT_UINT16;
    else if (width == 32) dt = WT_UINT32;
    else if (width == 64) dt = WT_LREAL64;
    if (width > 64) return false;
  } else if (dt == WT_CHAR) {
    width = static_cast<u32>(len);
  } else {
    width = static_cast<u32>(len) * 8;
    if (width > 64) return false;
  }
  if (dt == WT_CHAR && (width < 1 || width > kText)) return false;
  rec->ref = ref;
  rec->regType = 0xFF;
  rec->bit = static_cast<u8>(bit < 0 ? 0 : bit);
  rec->dataType = dt;
  rec->width = static_cast<u8>(width);
  return true;
}

// Reads the variable; true when it differs from the last value (which it replaces).
bool CheckUpdated(WebVar& v) {
  u8 raw[kText + 8] = {};
  if (!PlcReg_Get(raw, v.ref, ReadBits(v))) return false;
  switch (v.dataType) {
    case WT_INT32:
    case WT_UINT32:
    case WT_UINT16:
    case WT_UINT8: {
      u32 x = 0;
      std::memcpy(&x, raw, 4);
      if (v.dataType == WT_UINT16) x &= 0xFFFF;
      if (v.dataType == WT_UINT8) x &= 0xFF;
      if (static_cast<u32>(v.last.i) == x) return false;
      v.last.i = x;
      return true;
    }
    case WT_INT16: {
      u16 x;
      std::memcpy(&x, raw, 2);
      if (static_cast<u16>(v.last.i) == x) return false;
      v.last.i = x;
      return true;
    }
    case WT_INT8:
    case WT_BOOL:
      if (static_cast<u8>(v.last.i) == raw[0]) return false;
      v.last.i = raw[0];
      return true;
    case WT_FLOAT32: {
      float f;
      std::memcpy(&f, raw, 4);
      if (v.last.f == f) return false;
      v.last.f = f;
      return true;
    }
    case WT_LREAL64: {
      double d;
      std::memcpy(&d, raw, 8);
      if (v.last.d == d) return false;
      v.last.d = d;
      return true;
    }
    case WT_TIME: {
      u64 t = 0;
      std::memcpy(&t, raw, 8);
      if (static_cast<u64>(v.last.i) == t) return false;
      v.last.i = static_cast<i64>(t);
      return true;
    }
    case WT_CHAR: {
      char text[kText + 1] = {};
      std::memcpy(text, raw, v.width);
      text[v.width] = 0;
      ConvertToAscii(text);
      if (!v.text || std::strcmp(v.text, text) == 0) return false;
      std::strcpy(v.text, text);
      return true;
    }
    default: return false;
  }
}

tovia_data_value ToValue(const WebVar& v) {
  tovia_data_value d{};
  switch (v.dataType) {
    case WT_INT32: d.type = TV_INT32; d.v.i32v = static_cast<i32>(v.last.i); break;
    case WT_INT16: d.type = TV_INT32; d.v.i32v = static_cast<i16>(v.last.i); break;
    case WT_INT8: d.type = TV_INT32; d.v.i32v = static_cast<i8>(v.last.i); break;
    case WT_UINT32:
    case WT_UINT16:
    case WT_UINT8: d.type = TV_UINT32; d.v.u32v = static_cast<u32>(v.last.i); break;
    case WT_FLOAT32: d.type = TV_FLOAT; d.v.f = v.last.f; break;
    case WT_LREAL64: {
      FCB f{};
      f.kind = FK_FLOATEXP;
      // Seventeen significant digits: every double reads back as itself (with
      // sixteen the largest rounds up past what a double holds).
      f.width = 2;
      f.format = 16;
      f.text = reinterpret_cast<u8*>(g_lrealText);
      if (std::isnan(v.last.d) || std::isinf(v.last.d)) FLD_Fill(&f, 22, 'e');
      else LrealToStr(&f, v.last.d, 0);
      d.type = TV_STRING;
      d.v.s = g_lrealText;
      break;
    }
    case WT_CHAR: d.type = TV_STRING; d.v.s = v.text ? v.text : ""; break;
    case WT_BOOL: d.type = TV_BOOL; d.v.b = static_cast<u8>(v.last.i ? 1 : 0); break;
    // A time in milliseconds: its number, not its bits read as a float.
    case WT_TIME: d.type = TV_DOUBLE; d.v.d = static_cast<double>(v.last.i); break;
    default: d.type = 0; break;
  }
  return d;
}

void Stamp(WebVar& v) {
  v.stamp = tovia_Conversion_to_UTC_Time_func();
  v.stampUs = 0;
}

void Notify(WebVar& v) {
  if (!v.subscriber) return;
  const tovia_data_value d = ToValue(v);
  const tovia_timestamp ts{v.stamp, v.stampUs};
  tovia_data_notify(v.subscriber, &d, &ts, v.status, nullptr, nullptr);
}

int FindPair(const char* name) {
  if (!name) return -1;
  for (u32 i = 0; i < variable_pointer_list.count; ++i)
    if (std::strcmp(variable_pointer_list.pairs[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

bool IsIec(const WebVar& v) { return v.regType == 0xFF && (v.ref >> 30) == 3u; }

// A name that may be an IEC variable's: "@..." always names a register.
bool MayBeIec(const char* name) { return name && name[0] != '@'; }

// The web thread's one way to the IEC application: an access by IEC name holds the view
// (t5view.h) from its lookup until it is done, so the main thread replaces the
// application only between two web accesses. A register name takes nothing: the main
// thread holds the view only while it replaces the application in memory, but a page of
// registers, a static file or `info` has no reason to wait even for that.
class IecAccess {
 public:
  // Waits for the view when the access may reach the IEC application.
  explicit IecAccess(bool iec) : held_(iec) {
    if (held_) IecView_Lock();
  }
  // Takes the view only when it is free now; false from ok() when it is not.
  static IecAccess IfFree(bool iec) { return IecAccess(iec, iec && IecView_TryLock()); }
  ~IecAccess() {
    if (held_) IecView_Unlock();
  }
  IecAccess(const IecAccess&) = delete;
  IecAccess& operator=(const IecAccess&) = delete;
  // Whether the access may go on: the view held, or not needed.
  bool ok() const { return ok_; }
  bool held() const { return held_; }

 private:
  IecAccess(bool iec, bool held) : held_(held), ok_(held || !iec) {}
  bool held_;
  bool ok_ = true;
};

// An IEC name follows the running application: it is looked up again at each use, so
// that after a download or an on-line change it reaches the variable of that name, not
// whatever took the old one's place. False when the application has no such variable
// (or, without the view held, cannot be reached).
bool Rebind(WebVar& v, const IecAccess& access) {
  if (!IsIec(v)) return true;
  if (!access.held()) return false;
  WebVar now{};
  if (!GravlinRuntime || !gravlin_variables_enumerateded || !pDB || !ParseIec(v.name, &now)) return false;
  if (now.ref == v.ref && now.dataType == v.dataType && now.width == v.width) return true;
  if (v.dataType == WT_CHAR && (now.dataType != WT_CHAR || now.width != v.width)) {
    delete[] v.text;
    v.text = nullptr;
  }
  if (now.dataType == WT_CHAR && !v.text) {
    v.text = new char[now.width + 1u];
    std::memset(v.text, 1, now.width);  // never equal to a read text
    v.text[now.width] = 0;
  }
  v.ref = now.ref;
  v.bit = now.bit;
  v.dataType = now.dataType;
  v.width = now.width;
  v.last.i = ~i64{0};  // the next check takes the new variable's value
  if (v.text && v.width) v.text[0] = static_cast<char>(0xFF);
  return true;
}

void FreeRecord(WebVar* r) {
  if (r->dataType == WT_CHAR) delete[] r->text;
  *r = WebVar{};
}

void RemovePair(u32 at) {
  for (u32 i = at; i + 1 < variable_pointer_list.count; ++i) variable_pointer_list.pairs[i] = variable_pointer_list.pairs[i + 1];
  --variable_pointer_list.count;
  variable_pointer_list.pairs[variable_pointer_list.count] = {nullptr, nullptr};
}

}  // namespace

u32 EtnRdsPlcReg_Adr(u32* out, u32 type, u32 number, u32 bit) {
  if (type > 17 || bit < 1 || bit > 16) return 0;
  const Area& a = kAreas[type];
  if (number < 1 || number > a.count) return 0;
  if (!a.word) {
    *out = a.base + number - 1;
  } else if (type == 6 && number > 448) {
    *out = 0x10030000u + (number - 449) * 16 + (bit - 1);  // SR 449.. are ESR 1..
  } else {
    *out = a.base + (number - 1) * 16 + (bit - 1);
  }
  return 1;
}

u32 tovia_Conversion_to_UTC_Time_func() {
  static const u32 kMonthSeconds[12] = {0,        2678400,  5097600,  7776000,  10368000, 13046400,
                                        15638400, 18316800, 20995200, 23587200, 26265600, 28857600};
  const u16 clock[6] = {SR_Get(44), SR_Get(45), SR_Get(46), SR_Get(47), SR_Get(48), SR_Get(49)};
  u8 s[6];
  LoadStamp(s, clock);
  const u32 month = s[4] >= 1 && s[4] <= 12 ? s[4] : 1;
  const u32 day = s[3] >= 1 ? s[3] : 1;
  u32 t = s[0] + 60u * s[1] + 3600u * s[2] + 86400u * (day - 1) + kMonthSeconds[month - 1] + 31536000u * (s[5] + 30u) +
          86400u * ((s[5] + 31u) / 4);
  if (month >= 3 && s[5] % 4 == 0) t += 86400;
  return t;
}

int tovia_parse_parameterized_variable(const char* name, WebVar* rec) {
  if (!name || !*name) return 0;
  const IecAccess access(MayBeIec(name));
  if (GravlinRuntime && gravlin_variables_enumerateded && name[0] != '@') return ParseIec(name, rec) ? 1 : 0;
  return ParseRegister(name[0] == '@' ? name + 1 : name, rec) ? 1 : 0;
}

void tovia_subscribe_data_cb(tovia_sub_item* item, void*, const char* name, void** id, u32* flag, u32* error) {
  if (!name) {
    *error = 301;
    return;
  }
  int at = FindPair(name);
  WebVar* rec = nullptr;
  const IecAccess access(at >= 0 ? IsIec(*variable_pointer_list.pairs[at].rec) : MayBeIec(name));
  if (at >= 0) {
    // Subscribed before (by another frame or page): the record stays, the new subscriber joins it.
    rec = variable_pointer_list.pairs[at].rec;
    if (!Rebind(*rec, access)) {
      *error = 301;
      return;
    }
  } else {
    if (variable_list.count >= kWebVars) {
      *error = 464;
      return;
    }
    for (u32 k = 0; k < kWebVars; ++k) {
      WebVar& r = variable_list.records[(variable_list.next + k) % kWebVars];
      if (!r.name) {
        rec = &r;
        variable_list.next = (variable_list.next + k + 1) % kWebVars;
        break;
      }
    }
    if (!rec) {
      *error = 464;
      return;
    }
    WebVar parsed{};
    if (!tovia_parse_parameterized_variable(name, &parsed)) {
      *error = 301;
      return;
    }
    *rec = parsed;
    const size_t n = std::strlen(name);
    rec->name = new char[n + 1];
    std::memcpy(rec->name, name, n + 1);
    if (rec->dataType == WT_CHAR) {
      rec->text = new char[rec->width + 1u];
      // Never equal to a read text: the first check always takes the value.
      std::memset(rec->text, 1, rec->width);
      rec->text[rec->width] = 0;
      rec->text[0] = static_cast<char>(0xFF);
    }
    ++variable_list.count;
    variable_pointer_list.pairs[variable_pointer_list.count++] = {rec->name, rec};
    variable_pointer_list.pairs[variable_pointer_list.count] = {nullptr, nullptr};
  }
  rec->subscriber = item;
  *id = rec;
  *flag = 1;
  *error = 0;
  CheckUpdated(*rec);
  Stamp(*rec);
  Notify(*rec);
}

void tovia_unsubscribe_data_cb(void* id, u32* out) {
  WebVar* rec = static_cast<WebVar*>(id);
  if (!rec || !rec->name) return;
  const int at = FindPair(rec->name);
  if (at < 0) return;
  delete[] rec->name;
  FreeRecord(rec);
  --variable_list.count;
  RemovePair(static_cast<u32>(at));
  if (out) *out = 0;
}

void tovia_read_data_simple_cb(tovia_request_context* ctx, void*, const char* name) {
  const int at = FindPair(name);
  if (at < 0) {
    tovia_data_read_return(ctx, nullptr, nullptr, 301, nullptr, nullptr, 301);
    return;
  }
  WebVar& v = *variable_pointer_list.pairs[at].rec;
  const IecAccess access(IsIec(v));
  if (!Rebind(v, access)) {
    tovia_data_read_return(ctx, nullptr, nullptr, 301, nullptr, nullptr, 301);
    return;
  }
  if (v.status == 301) v.status = 0;  // the name is back
  if (CheckUpdated(v)) Stamp(v);
  const tovia_data_value d = ToValue(v);
  const tovia_timestamp ts{v.stamp, v.stampUs};
  tovia_data_read_return(ctx, &d, &ts, v.status, nullptr, nullptr, 0);
}

void tovia_read_data_multi_cb(tovia_request_context* ctx, void* user, const char** names) {
  for (; *names; ++names) tovia_read_data_simple_cb(ctx, user, *names);
}

void tovia_write_data_simple_cb(tovia_request_context* ctx, void*, const char* name, const char* value, u32 len) {
  if (name && std::strcmp(name, "KeepAliveVar") == 0) {
    tovia_data_write_return(ctx, 0);
    return;
  }
  const int at = FindPair(name);
  if (at < 0 || !value) {
    tovia_data_write_return(ctx, 301);
    return;
  }
  WebVar& v = *variable_pointer_list.pairs[at].rec;
  const IecAccess access(IsIec(v));
  if (!Rebind(v, access)) {
    tovia_data_write_return(ctx, 301);
    return;
  }
  u8 raw[kText + 8] = {};
  switch (v.dataType) {
    case WT_INT32:
    case WT_INT16:
    case WT_INT8:
    case WT_UINT32:
    case WT_UINT16:
    case WT_UINT8: {
      // A value the variable cannot hold is refused, never cut to its bits.
      const u32 bits = IntBits(v);
      const bool isSigned = v.dataType <= WT_INT8;
      const i64 lo = isSigned ? -(i64{1} << (bits - 1)) : 0;
      const i64 hi = isSigned ? (i64{1} << (bits - 1)) - 1 : (i64{1} << bits) - 1;
      i64 x = 0;
      if (!ParseInteger(value, lo, hi, &x)) {
        tovia_data_write_return(ctx, kRefused);
        return;
      }
      const u32 w = static_cast<u32>(x);
      std::memcpy(raw, &w, 4);
      break;
    }
    case WT_FLOAT32: {
      float f = 0;
      if (!ParseFloat(value, &f)) {
        tovia_data_write_return(ctx, kRefused);
        return;
      }
      std::memcpy(raw, &f, 4);
      break;
    }
    case WT_LREAL64: {
      double d = 0;
      if (!ParseDouble(value, &d)) {
        tovia_data_write_return(ctx, kRefused);
        return;
      }
      std::memcpy(raw, &d, 8);
      break;
    }
    case WT_BOOL: raw[0] = value[0] == '1' || value[0] == 'T' || value[0] == 't'; break;
    case WT_TIME: {
      // Milliseconds, whole or not, from 0 to what the variable's bits hold.
      double d = 0;
      const double limit = std::ldexp(1.0, v.width < 64 ? v.width : 64);
      if (!ParseDouble(value, &d) || d < 0 || d >= limit) {
        tovia_data_write_return(ctx, kRefused);
        return;
      }
      const u64 t = static_cast<u64>(d);
      std::memcpy(raw, &t, 8);
      break;
    }
    case WT_CHAR: {
      for (u32 i = 0; i < len; ++i) {
        const u8 c = static_cast<u8>(value[i]);
        if (c < 32 || c > 254) {
          tovia_data_write_return(ctx, 10000);
          return;
        }
      }
      if (len > v.width) {
        tovia_data_write_return(ctx, 304);
        return;
      }
      std::memcpy(raw, value, len);
      break;
    }
    default: tovia_data_write_return(ctx, 301); return;
  }
  const u32 bits = v.dataType == WT_BOOL && v.width == 1 ? 1 : ReadBits(v);
  if (!PlcReg_Set(v.ref, raw, bits)) {
    // The register refused the value (a system register's limits): not written.
    tovia_data_write_return(ctx, 10000);
    return;
  }
  v.status = 0;
  CheckUpdated(v);
  Stamp(v);
  Notify(v);
  tovia_data_write_return(ctx, 0);
}

void tovia_write_data_multi_cb(tovia_request_context* ctx, void* user, const char** names, const char** values,
                               const u32* lens) {
  for (u32 i = 0; names[i]; ++i) tovia_write_data_simple_cb(ctx, user, names[i], values[i], lens[i]);
}

void tovia_automatic_update_variables() {
  WebVarPointerList& l = variable_pointer_list;
  if (!l.count) {
    l.cursor = 0;
    return;
  }
  if (l.cursor >= l.count) l.cursor = 0;
  WebVar* v = l.pairs[l.cursor++].rec;
  if (!v || !v->name) return;
  // The round-robin check never waits: a name whose application is being replaced is
  // looked at again on a later pass.
  const IecAccess access = IecAccess::IfFree(IsIec(*v));
  if (!access.ok()) return;
  // A subscriber learns once that its name is gone, and again when it comes back.
  const bool bound = Rebind(*v, access);
  const u32 status = bound ? 0u : 301u;
  if (bound ? CheckUpdated(*v) || v->status != status : v->status != status) {
    v->status = status;
    Stamp(*v);
    Notify(*v);
  }
}

void WebVars_Clear() {
  for (u32 i = 0; i < kWebVars; ++i) {
    WebVar& r = variable_list.records[i];
    if (!r.name) continue;
    delete[] r.name;
    FreeRecord(&r);
  }
  variable_list.count = variable_list.next = 0;
  variable_pointer_list.count = variable_pointer_list.cursor = 0;
  variable_pointer_list.pairs[0] = {nullptr, nullptr};
}
