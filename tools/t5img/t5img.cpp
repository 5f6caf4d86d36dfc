/*
 * Turns the text of an IEC application into the binary image the runtime loads, and such an image
 * back into text. Parse collects the text in one App and gives the variables their indexes; Build
 * lays the App out as sections linked by offsets. A change build first loads the previous image's
 * indexes into the App. The disassembler follows the same offsets and prints lines for Parse, so a
 * layout change in Build needs its counterpart there. Slot values travel beside the image and are
 * joined to it only in the item form.
 */
#include "t5img/t5img.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "iec/runtime/t5vmtic_ops.h"

namespace {

// An item-0 holds this many slot words, however few the text binds.
constexpr uint32_t kSlots = 6464;
// Variable definitions the runtime reads from one application's map (their end record included, 65,536).
constexpr size_t kMaxVariables = 65535;
constexpr uint32_t kExtVersion = 17;  // slots 0..19

// The code is what the image stores; cls picks the width, the section and the index sequence.
// Types of one class share that sequence: a DINT followed by a REAL, both of class 2, get indexes
// 1 and 2.
struct TypeInfo {
  const char* name;
  uint16_t code;
  int cls;  // 0 8-bit, 1 16-bit, 2 32-bit, 3 64-bit, 4 TIME, 5 string
};
// The order matters in one place: the disassembler names a class by its first entry here, so class
// 1 appears as INT in an alloc line.
constexpr TypeInfo kTypes[] = {
    {"BOOL", 1, 0},  {"SINT", 10, 0}, {"USINT", 14, 0}, {"INT", 11, 1},   {"UINT", 15, 1},
    {"DINT", 2, 2},  {"REAL", 3, 2},  {"UDINT", 16, 2}, {"LINT", 12, 3},  {"LREAL", 13, 3},
    {"ULINT", 17, 3}, {"TIME", 4, 4}, {"STRING", 5, 5},
};
// Bytes of a value by class. Strings have 0, as their length comes from their own capacity.
constexpr uint32_t kWidth[] = {1, 2, 4, 8, 4, 0};
// VmDbLocation kinds by class.
constexpr uint32_t kLocKind[] = {0, 1, 2, 3, 5, 4};

// An instruction the text can name by a mnemonic; other opcodes are written as "op N".
struct Op {
  const char* name;
  uint16_t code;
  int operands;
  // The class each operand names, by its digit (as TypeInfo::cls): a variable
  // of another class would be read or written as the wrong one.
  const char* classes;
};
// The digits of classes stand in operand order, one per operand. GT with "022" takes an 8-bit
// variable first and then two 32-bit ones, so a REAL passes there as well as a DINT.
constexpr Op kOps[] = {
    {"NEG", 1, 2, "22"},    {"NEGR", 2, 2, "22"},   {"NOT", 3, 2, "00"},    {"MUL", 4, 3, "222"},
    {"MULR", 5, 3, "222"},  {"DIV", 6, 3, "222"},   {"DIVR", 7, 3, "222"},  {"ADD", 8, 3, "222"},
    {"ADDR", 9, 3, "222"},  {"ADDT", 10, 3, "444"}, {"CAT", 11, 3, "555"},  {"SUB", 12, 3, "222"},
    {"SUBR", 13, 3, "222"}, {"SUBT", 14, 3, "444"}, {"GT", 19, 3, "022"},   {"GE", 27, 3, "022"},
    {"EQ", 31, 3, "022"},   {"NE", 36, 3, "022"},   {"OR8", 41, 3, "000"},  {"AND8", 42, 3, "000"},
    {"XOR8", 43, 3, "000"}, {"COPY8", 44, 2, "00"}, {"COPY", 45, 2, "22"},  {"COPYT", 47, 2, "44"},
    {"COPYS", 48, 2, "55"},
};
// What a class holds, in the words of a refusal.
constexpr const char* kClassWords[] = {"an 8-bit variable (BOOL, SINT, USINT)", "a 16-bit variable (INT, UINT)",
                                       "a 32-bit variable (DINT, REAL, UDINT)", "a 64-bit variable (LINT, LREAL, ULINT)",
                                       "a TIME variable", "a STRING variable"};

// type points into kTypes and is not owned. init keeps the text as written and is encoded again
// when the image is built. index is 0 until Allocate has run; assigned indexes start at 1. cap
// counts the characters of a STRING.
struct Var {
  std::string name;
  const TypeInfo* type;
  bool retain = false;
  bool hasInit = false;
  std::string init;
  uint32_t cap = 32;
  uint32_t index = 0;
};

// code holds the words the text gives; the closing return is added by Build.
struct Prog {
  std::string name;
  std::vector<uint16_t> code;
  uint32_t mode = 0;  // start mode (kind) of the program list
};

// Block classes, instances and custom functions, numbered from 1 in order.
struct Named {
  std::string name;
  uint32_t a = 0, b = 0;  // class: required flag; instance: class number, value
  bool builtin = false;
};

// progs holds program numbers counted from 1. They are zeros until the end of Parse, when the
// names can be resolved.
struct Task {
  std::string name;
  std::vector<uint16_t> progs;
};

// A bus-driver definition record: kind 1 driver, 2 group, 3 sub-group, 4 variable.
struct BusRec {
  // For kind 4 either var is set or ct is nonzero. With var, type and index are filled in at the
  // end of Parse; with ct, type comes from the line and index stays 0.
  uint16_t kind = 0, arg = 0;
  std::string var;  // kind 4: a variable's name, or empty with ct/type
  uint32_t ct = 0;
  uint16_t type = 0, index = 0;
  std::vector<uint8_t> props;
  int line = 0;
};
struct BusDrv {
  std::string name;
  std::vector<BusRec> recs;
};

// CAN definition: ports with their messages, variables packed into them.
struct CanMsg {
  // port counts the declared ports from 0. init holds eight bytes whatever len says, and only
  // counts when hasInit is set.
  std::string name;
  bool send = false;
  uint32_t id = 0, gap = 0, longest = 0, port = 0;
  uint8_t len = 8, mode = 0;
  bool appflag = false, hasInit = false;
  uint8_t init[8] = {};
};
struct CanPort {
  std::string name;
  uint16_t flag = 0, keep = 0, options = 0;
};
// A len or ftype of 0 means that the line gave none. Build then takes the type of the variable,
// and for kinds below 17 also the width of that type.
struct CanVar {
  std::string var, msg;
  uint8_t kind = 0, offset = 0, mask = 0, len = 0, ftype = 0, order = 0;
  bool scaled = false;
  float scale = 1.0f, shift = 0.0f;
  int line = 0;
};
// Kind 0 is not used by the table, so Parse can use it for an unknown word.
struct CanKind {
  const char* name;
  uint8_t kind;
};
constexpr CanKind kCanKinds[] = {{"in", 1},        {"out", 2},      {"inbits", 17},       {"outbits", 18},
                                 {"in19", 33},     {"out19", 34},   {"errors", 129},      {"busoff", 130},
                                 {"received", 131}, {"portreceived", 132}, {"request", 133}, {"aux1", 134},
                                 {"aux2", 135},    {"length", 136}};
constexpr const char* kCanModes[] = {"never", "periodic", "request", "change"};

// Modbus configuration: records kept in the order written (the runtime binds a
// record only to those before it). Variable records name their variable by text.
struct MbRec {
  // bytes is the finished record with its size and kind in front, except that a named variable's
  // type and index at 12, 14 and 15 are still zero; Build fills these into a copy.
  uint16_t kind = 0;
  std::vector<uint8_t> bytes;
  std::string var;  // kinds 3 and 5
  int line = 0;
};
// Role names of a Modbus variable, by role number.
constexpr const char* kMbRoles[] = {"in", "out", "error", "trigger", "retries", "ack", "good",
                                    "failed", "reset", "busy", "lasterror", "unit-error", "unit-errdate",
                                    "unit-errtime", "unit-resetdate", "unit-resettime", "unit-exchanges",
                                    "unit-errors", "unit-reset", "strin", "strout"};
// Variable exchange: a published variable (static event), a link to another
// runtime's event server and the variables bound to it.
struct Publish {
  std::string var;
  uint32_t id = 0;
  std::string up, down;  // hysteresis in the variable's type ("" none)
  int line = 0;
};
// For a status bit the high half of kind carries the bit number plus one, and remote stays 0.
struct Bound {
  std::string var;
  uint8_t kind = 1;  // 1 value, 2 status code, 3 status number, 4 remote time, 5 remote date, 6 status bit
  uint32_t remote = 0;
  int line = 0;
};
// One peer runtime and the variables bound to it. The variables are sorted by remote identifier at
// the end of Parse, so their order can differ from the text.
struct Link {
  std::string address;
  uint32_t port = 9000;
  uint32_t flags = 0;
  std::vector<Bound> vars;
};

// What the text says, in one place: Parse fills it and Build only reads it. The numbered sections
// are ordered maps, so that the last key gives the size of the offset list Build writes.
struct App {
  std::string name = "t5";
  uint32_t cycle = 0;
  bool paused = false;
  int32_t heap = 0;  // extension slot 18: > 0 buffer bytes, < 0 malloc form
  uint32_t password = 0;  // extension slot 1: the access password of the link (0 = none)
  bool hasStamp = false;
  uint32_t stamp = 0;
  bool hasBuild = false;
  uint32_t build = 0;                    // full build stamp: kept by on-line changes
  uint32_t alloc[6] = {0, 0, 0, 0, 0, 0};  // allocated highest index per class (spare room)
  std::vector<Var> vars;
  std::vector<Prog> progs;
  std::vector<Task> tasks;
  std::vector<uint32_t> slots = std::vector<uint32_t>(kSlots, 0);
  // Counts of the sections without variables (highest index), call-stack size, CT segment.
  uint32_t steps = 0, transitions = 0, xv = 0, timers = 0, stack = 0, ct = 0, ctUsed = 0;
  // External-variable list: (class code, index) of the variables named after "xv N".
  std::vector<std::pair<uint32_t, uint32_t>> xvList;
  // CT segment initial values: offset and bytes.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ctInits;
  std::vector<Named> classes, instances, functions;
  // String tables (table -> id -> text), signals (number -> points), recipes
  // (number -> rows of a variable name and its column values).
  std::map<uint32_t, std::map<uint32_t, std::string>> stringTables;
  // Points are pairs of milliseconds and value, in ascending or equal time.
  std::map<uint32_t, std::vector<std::pair<uint32_t, float>>> signals;
  std::map<uint32_t, std::vector<std::pair<std::string, std::vector<std::string>>>> recipes;
  // Variable lists (number from 0 -> variable names), for the CSV log block.
  std::map<uint32_t, std::vector<std::string>> vlists;
  // Change mode: indexes of the previous image by name, and its highest in use per class.
  std::map<std::string, std::pair<int, uint32_t>> keep;
  // In change mode new variables start above these, so an index used by the previous image is not
  // handed to another name.
  uint32_t keepTop[6] = {0, 0, 0, 0, 0, 0};
  bool change = false;
  uint32_t keepBuild = 0;
  std::vector<BusDrv> bus;
  std::vector<CanPort> canPorts;
  std::vector<CanMsg> canMsgs;  // in declaration order, each of the port declared before it
  std::vector<CanVar> canVars;
  uint32_t canSlots = 0;
  std::vector<MbRec> mb;
  uint32_t mbLeast = 0;
  bool hasMb = false;
  std::vector<Publish> published;
  std::vector<Link> links;
};

// Writes in place, low byte first, so the bytes must already exist: the caller grows the vector
// before. 0x1234 is stored as 34 12. Bits above the lowest 16 are dropped.
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
// A read past the end gives 0. That is also the value that ends the lists of an image and marks an
// absent section, so a walk over a short image stops by itself.
uint32_t Get16(const std::vector<uint8_t>& b, size_t at) { return at + 2 <= b.size() ? b[at] | b[at + 1] << 8 : 0; }
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24 : 0;
}
// Pads to a multiple of 4, appends n zero bytes and returns where they begin: at size 70 with n =
// 20 the result is 72 and the new size 92. It returns an offset because the next growth may move
// the storage, so pointers into it must not be kept.
size_t Grow(std::vector<uint8_t>& b, size_t n) {
  while (b.size() % 4) b.push_back(0);
  const size_t at = b.size();
  b.resize(at + n, 0);
  return at;
}

// Exact, case-sensitive match; the result points into kTypes, or is null for an unknown name.
const TypeInfo* FindType(const std::string& n) {
  for (const auto& t : kTypes)
    if (n == t.name) return &t;
  return nullptr;
}
const TypeInfo* TypeByCode(uint32_t c) {
  for (const auto& t : kTypes)
    if (c == t.code) return &t;
  return nullptr;
}

// Base 0 takes decimal, 0x hex and, with a leading 0, octal: 010 is 8. The whole text must be a
// number. strtoull would accept a minus sign and wrap the value, hence the test of the first
// character; errno is cleared before because it is set only on an overflow.
bool ParseU64(const std::string& s, uint64_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtoull(s.c_str(), &end, 0);
  return errno == 0 && *end == 0 && s[0] != '-';
}
// The signed twin: -5 is accepted, and a number above the signed 64-bit range fails.
bool ParseI64(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  *v = std::strtoll(s.c_str(), &end, 0);
  return errno == 0 && *end == 0;
}

// The bytes of an initial value (little-endian, class width).
bool Encode(const Var& v, uint64_t* out) {
  // REAL and LREAL keep their IEEE bit pattern: 1.5 as a REAL gives 0x3FC00000 in the low 32 bits
  // of *out.
  if (v.type->code == 3) {
    char* end;
    const float f = std::strtof(v.init.c_str(), &end);
    if (*end) return false;
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    *out = bits;
    return true;
  }
  if (v.type->code == 13) {
    char* end;
    const double d = std::strtod(v.init.c_str(), &end);
    if (*end) return false;
    std::memcpy(out, &d, 8);
    return true;
  }
  // A BOOL takes just these four spellings; 2 or "true" is an error.
  if (v.type->code == 1) {
    if (v.init == "TRUE" || v.init == "1") return *out = 1, true;
    if (v.init == "FALSE" || v.init == "0") return *out = 0, true;
    return false;
  }
  int64_t i;
  // A ULINT can lie above the signed range. 18446744073709551615 fails as signed, is then read as
  // unsigned and keeps the same 64 bits.
  if (!ParseI64(v.init, &i)) {
    uint64_t u;
    if (!ParseU64(v.init, &u)) return false;
    i = static_cast<int64_t>(u);
  }
  // Cut to the width of the class, so -1 in an INT gives 0xFFFF. Width 8 is handled apart, because
  // a shift by 64 bits is undefined.
  const uint32_t w = kWidth[v.type->cls];
  *out = w == 8 ? static_cast<uint64_t>(i) : static_cast<uint64_t>(i) & ((1ull << (8 * w)) - 1);
  return true;
}

// The reverse of Encode: prints the value in a form that Encode turns back into the same bits.
std::string Decode(const TypeInfo* t, uint64_t raw) {
  char buf[64];
  switch (t->code) {
    case 1: return raw ? "TRUE" : "FALSE";
    case 3: {
      float f;
      const uint32_t b = static_cast<uint32_t>(raw);
      std::memcpy(&f, &b, 4);
      // Nine significant digits are enough to bring a 32-bit float back exactly; a double needs
      // 17.
      std::snprintf(buf, sizeof buf, "%.9g", f);
      return buf;
    }
    case 13: {
      double d;
      std::memcpy(&d, &raw, 8);
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    // The cast to the narrow signed type restores the sign: raw 0xFF as a SINT prints -1.
    case 10: std::snprintf(buf, sizeof buf, "%d", static_cast<int8_t>(raw)); return buf;
    case 11: std::snprintf(buf, sizeof buf, "%d", static_cast<int16_t>(raw)); return buf;
    case 2: std::snprintf(buf, sizeof buf, "%d", static_cast<int32_t>(raw)); return buf;
    case 12: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(raw)); return buf;
    // The unsigned types and TIME.
    default: std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(raw)); return buf;
  }
}

// Splits a line at blanks. Quotes stay part of the word, so that later code can tell a text from a
// name, and blanks or '#' between them do not split or end the line. There are no escapes, so a
// text cannot contain a quote. The line x "a b" #c gives the words x and "a b".
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> w;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      cur += c;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (!cur.empty()) w.push_back(cur), cur.clear();
    } else if (!quoted && c == '#') {
      break;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

// Layout: retained variables first in each class, each class from index 1.
// Change mode: a variable of the previous image keeps its index; new ones go above
// the previous image's highest index in use of their class.
void Allocate(App& a) {
  // Indexes start at 1 because 0 ends the lists of initial values in the image.
  uint32_t next[6] = {1, 1, 1, 1, 1, 1};
  if (a.change)
    for (int c = 0; c < 6; ++c) next[c] = a.keepTop[c] + 1;
  // The first pass takes the retained variables, the second the others. In a fresh build the
  // retained ones of a class are therefore 1 to their count, which is how the retain descriptor
  // states them. With INT a, INT b retain and UINT c, b gets 1, a gets 2 and c gets 3.
  for (int pass = 0; pass < 2; ++pass)
    for (Var& v : a.vars) {
      if (v.retain != (pass == 0)) continue;
      const auto k = a.keep.find(v.name);
      // The old index is kept only if the class is the same. A variable changed from INT to DINT
      // gets a new index, while INT to UINT keeps the old one.
      v.index = k != a.keep.end() && k->second.first == v.type->cls ? k->second.second : next[v.type->cls]++;
    }
}

// The result is false in each case, so a caller can report and give up in one statement.
bool Fail(std::string* err, int line, const std::string& text) {
  *err = "line " + std::to_string(line) + ": " + text;
  return false;
}

// Properties of a bus record: u8=N u16=N u32=N (little-endian), textN=VALUE (N bytes,
// NUL-padded), hex=BYTES.
// NAME=VALUE of a Modbus line's options.
bool MbOpt(const std::string& word, const char* name, uint64_t max, uint64_t* v) {
  // Matches only when the word begins with NAME= and the rest is a number up to max. A number out
  // of range thus counts as no match, and the caller reports the word as unexpected. *v may have
  // been overwritten even then.
  const std::string k = std::string(name) + "=";
  return word.rfind(k, 0) == 0 && ParseU64(word.substr(k.size()), v) && *v <= max;
}

void Put16v(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = v & 0xFF;
  b[at + 1] = (v >> 8) & 0xFF;
}

// mbsize, mbdevice, mbunit, mbrequest, mbvar lines into the application's records.
bool ParseModbus(const std::vector<std::string>& w, int line, App* a, std::string* what) {
  // Each line becomes one binary record, built in r.bytes and appended to a->mb. The fields have
  // fixed offsets; size and kind at the front are written last, when both are settled. Only mbsize
  // returns early, since it makes no record.
  uint64_t v = 0;
  // Reads word i as a number up to max. The message names the field and, if the word is there, the
  // word too.
  auto num = [&](size_t i, uint64_t max, const char* name, uint64_t* out) {
    if (i < w.size() && ParseU64(w[i], out) && *out <= max) return true;
    *what = std::string("bad ") + name + (i < w.size() ? " " + w[i] : "");
    return false;
  };
  MbRec r;
  r.line = line;
  if (w[0] == "mbsize" && w.size() == 2) {
    if (!num(1, 0xFFFFFFFFu, "size", &v)) return false;
    a->mbLeast = static_cast<uint32_t>(v);
    a->hasMb = true;
    return true;
  }
  if (w[0] == "mbdevice" && w.size() >= 3) {
    if (!num(1, 0xFFFF, "device number", &v)) return false;
    if (w[2].size() > 200) return *what = "address longer than 200", false;
    r.kind = 1;
    // A head of 14 bytes, the address text and its ending NUL.
    r.bytes.assign(14 + w[2].size() + 1, 0);
    Put16v(r.bytes, 4, static_cast<uint32_t>(v));
    std::memcpy(&r.bytes[14], w[2].data(), w[2].size());
    uint32_t flags = 0;
    // The flags are gathered and stored after the loop, so that options add up in whatever order
    // they come. port= and server= both write at offset 6; the 0x100 flag tells a reader which of
    // them is meant.
    for (size_t i = 3; i < w.size(); ++i) {
      if (MbOpt(w[i], "port", 0xFFFF, &v)) Put16v(r.bytes, 6, static_cast<uint32_t>(v));
      else if (MbOpt(w[i], "pause", 0xFFFF, &v)) Put16v(r.bytes, 8, static_cast<uint32_t>(v));
      else if (MbOpt(w[i], "reconnect", 0xFFFF, &v)) flags |= 1, Put16v(r.bytes, 12, static_cast<uint32_t>(v));
      else if (w[i] == "reconnect") flags |= 1;
      else if (w[i] == "serial") flags |= 0x10;
      else if (MbOpt(w[i], "server", 0xFF, &v)) flags |= 0x100, r.bytes[6] = static_cast<uint8_t>(v);
      else if (MbOpt(w[i], "flags", 0xFFFF, &v)) flags |= static_cast<uint32_t>(v);
      else return *what = "unexpected " + w[i], false;
    }
    Put16v(r.bytes, 10, flags);
  } else if (w[0] == "mbunit" && w.size() == 3) {
    r.kind = 7;
    r.bytes.assign(8, 0);
    if (!num(1, 0xFFFF, "device number", &v)) return false;
    Put16v(r.bytes, 4, static_cast<uint32_t>(v));
    if (!num(2, 0xFFFF, "unit", &v)) return false;
    Put16v(r.bytes, 6, static_cast<uint32_t>(v));
  } else if (w[0] == "mbrequest" && w.size() >= 7) {
    r.kind = 2;
    r.bytes.assign(26, 0);
    static const char* kNames[] = {"request number", "device number", "unit", "function", "address", "count"};
    uint64_t f[6];
    // The six numbers are checked before they are stored. They do not lie in one run: offsets 10
    // and 12 between the third and fourth belong to the mode and the period.
    for (size_t i = 0; i < 6; ++i)
      if (!num(i + 1, 0xFFFF, kNames[i], &f[i])) return false;
    for (size_t i = 0; i < 3; ++i) Put16v(r.bytes, 4 + 2 * i, static_cast<uint32_t>(f[i]));
    Put16v(r.bytes, 14, static_cast<uint32_t>(f[3]));
    Put16v(r.bytes, 16, static_cast<uint32_t>(f[4]));
    Put16v(r.bytes, 18, static_cast<uint32_t>(f[5]));
    const uint64_t fn = f[3], count = f[5];
    // The default size of the data buffer in bytes. Functions 1, 2, 5 and 15 count bits, so 10 of
    // them need 2 bytes; function 101 has a fixed 98; the others count 16-bit registers, so 10 of
    // them need 20 bytes. size= overrides this.
    uint64_t size = fn == 1 || fn == 2 || fn == 5 || fn == 15 ? (count + 7) / 8 : fn == 101 ? 98 : 2 * count;
    // Without options a request has one try and a timeout of 1000, and mode 0, the same as the
    // word trigger.
    Put16v(r.bytes, 20, 1);
    Put16v(r.bytes, 22, 1000);
    // The words set the mode at offset 10: trigger 0, periodic 1, change 3. retry= lengthens the
    // record from 26 to 28 bytes, and the disassembler recognises it by that length.
    for (size_t i = 7; i < w.size(); ++i) {
      if (MbOpt(w[i], "periodic", 0xFFFF, &v)) Put16v(r.bytes, 10, 1), Put16v(r.bytes, 12, static_cast<uint32_t>(v));
      else if (w[i] == "change") Put16v(r.bytes, 10, 3);
      else if (w[i] == "trigger") Put16v(r.bytes, 10, 0);
      else if (MbOpt(w[i], "mode", 0xFFFF, &v)) Put16v(r.bytes, 10, static_cast<uint32_t>(v));
      else if (MbOpt(w[i], "period", 0xFFFF, &v)) Put16v(r.bytes, 12, static_cast<uint32_t>(v));
      else if (MbOpt(w[i], "tries", 0xFFFF, &v)) Put16v(r.bytes, 20, static_cast<uint32_t>(v));
      else if (MbOpt(w[i], "timeout", 0xFFFF, &v)) Put16v(r.bytes, 22, static_cast<uint32_t>(v));
      else if (MbOpt(w[i], "size", 0xFFFF, &v)) size = v;
      else if (MbOpt(w[i], "retry", 0xFFFF, &v)) r.bytes.resize(28, 0), Put16v(r.bytes, 26, static_cast<uint32_t>(v));
      else return *what = "unexpected " + w[i], false;
    }
    // The size field has 16 bits: 40000 registers would need 80000 bytes and are refused, unless
    // size= gives a smaller figure.
    if (size > 0xFFFF) return *what = "data buffer beyond 65535 bytes", false;
    Put16v(r.bytes, 24, static_cast<uint32_t>(size));
  } else if (w[0] == "mbvar" && w.size() >= 4) {
    r.kind = 3;
    // Starts as the longest form; what the final kind does not use is cut off below.
    r.bytes.assign(30, 0);
    uint64_t q, pos;
    if (!num(2, 0xFFFF, "request number", &q) || !num(3, 0xFFFF, "position", &pos)) return false;
    Put16v(r.bytes, 4, static_cast<uint32_t>(q));
    Put16v(r.bytes, 6, static_cast<uint32_t>(pos));
    // The mask lets 16 bits through unless mask= narrows it.
    Put16v(r.bytes, 10, 0xFFFF);
    bool ct = false, scaled = false;
    // A place in the CT segment instead of a variable: in "ct:16:INT" the second colon is at 5, so
    // the offset is "16" and the type "INT". Type and offset are then known here, and nothing is
    // left for Build to fill in.
    if (w[1].rfind("ct:", 0) == 0) {
      const size_t c2 = w[1].find(':', 3);
      uint64_t off = 0;
      const TypeInfo* t = c2 == std::string::npos ? nullptr : FindType(w[1].substr(c2 + 1));
      if (!t || !ParseU64(w[1].substr(3, c2 - 3), &off) || off > 0xFFFFFFFFu) return *what = "bad CT place " + w[1], false;
      r.bytes[12] = static_cast<uint8_t>(t->code);
      r.bytes[18] = off & 0xFF, r.bytes[19] = (off >> 8) & 0xFF, r.bytes[20] = (off >> 16) & 0xFF, r.bytes[21] = off >> 24;
      ct = true;
    } else {
      r.var = w[1];
    }
    float scale = 1.0f, shift = 0.0f;
    for (size_t i = 4; i < w.size(); ++i) {
      const size_t eq = w[i].find('=');
      const std::string k = w[i].substr(0, eq), val = eq == std::string::npos ? "" : w[i].substr(eq + 1);
      if (k == "role" && eq != std::string::npos) {
        // Names are tried before numbers, so role=trigger and role=3 store the same value. A
        // number beyond the named roles is accepted up to 65535.
        int role = -1;
        for (int j = 0; j < 21; ++j)
          if (val == kMbRoles[j]) role = j;
        if (role < 0 && ParseU64(val, &v) && v <= 0xFFFF) role = static_cast<int>(v);
        if (role < 0) return *what = "unknown role " + val, false;
        Put16v(r.bytes, 16, static_cast<uint32_t>(role));
      } else if (w[i] == "long") {
        Put16v(r.bytes, 8, 2);
      } else if (w[i] == "longlow") {
        Put16v(r.bytes, 8, 0x8002);
      } else if (MbOpt(w[i], "format", 0xFFFF, &v)) {
        Put16v(r.bytes, 8, static_cast<uint32_t>(v));
      } else if (MbOpt(w[i], "mask", 0xFFFF, &v)) {
        Put16v(r.bytes, 10, static_cast<uint32_t>(v));
      } else if (k == "scale" && val.find(',') != std::string::npos) {
        char* end = nullptr;
        // strtof stops at the first character that is no part of the number, which must be the
        // comma; the second number must then reach the end. "scale=0.1,-40" gives 0.1 and -40.
        scale = std::strtof(val.c_str(), &end);
        if (*end != ',') return *what = "scale=FACTOR,OFFSET", false;
        shift = std::strtof(end + 1, &end);
        if (*end) return *what = "scale=FACTOR,OFFSET", false;
        scaled = true;
      } else {
        return *what = "unexpected " + w[i], false;
      }
    }
    // The kind follows from two facts: 3 is a variable, 4 a CT place, 5 a scaled variable and 6 a
    // scaled CT place. Kinds 3 and 4 are cut to 18 and 22 bytes; 5 and 6 keep 30, with the factor
    // at 22 and the offset at 26.
    r.kind = static_cast<uint16_t>(scaled ? (ct ? 6 : 5) : (ct ? 4 : 3));
    if (!scaled) r.bytes.resize(ct ? 22 : 18);
    else std::memcpy(&r.bytes[22], &scale, 4), std::memcpy(&r.bytes[26], &shift, 4);
  } else {
    *what = "cannot read: " + w[0];
    return false;
  }
  // Records have an even length, and the size written includes the padding. An address of 10
  // characters makes 14 + 10 + 1 = 25 bytes, stored as 26.
  if (r.bytes.size() & 1) r.bytes.push_back(0);
  Put16v(r.bytes, 0, static_cast<uint32_t>(r.bytes.size()));
  Put16v(r.bytes, 2, r.kind);
  a->mb.push_back(r);
  a->hasMb = true;
  return true;
}

// Appends the properties in the order written, with no alignment between them: "u8=1 u16=2"
// appends 01 02 00.
bool BusProps(const std::vector<std::string>& w, size_t from, std::vector<uint8_t>* out, std::string* what) {
  for (size_t i = from; i < w.size(); ++i) {
    const size_t eq = w[i].find('=');
    if (eq == std::string::npos) return *what = "expected u8=, u16=, u32=, textN= or hex=: " + w[i], false;
    const std::string k = w[i].substr(0, eq), v = w[i].substr(eq + 1);
    uint64_t x = 0;
    if (k == "u8" || k == "u16" || k == "u32") {
      const unsigned bytes = k == "u8" ? 1 : k == "u16" ? 2 : 4;
      // The value must fit its field: u8=256 leaves a bit after the shift and is refused.
      if (!ParseU64(v, &x) || (bytes < 4 && x >> (8 * bytes)) || x > 0xFFFFFFFFu) return *what = "bad " + w[i], false;
      for (unsigned b = 0; b < bytes; ++b) out->push_back(static_cast<uint8_t>(x >> (8 * b)));
    } else if (k.rfind("text", 0) == 0 && ParseU64(k.substr(4), &x) && x > 0 && x <= 255) {
      // The field keeps room for at least one NUL: text8= takes up to seven characters.
      if (v.size() >= x) return *what = "text longer than its field: " + w[i], false;
      std::vector<uint8_t> field(x, 0);
      std::memcpy(field.data(), v.data(), v.size());
      out->insert(out->end(), field.begin(), field.end());
    } else if (k == "hex" && v.size() % 2 == 0) {
      for (size_t h = 0; h < v.size(); h += 2) {
        // Both digits are tested first, because stoul alone would also accept a sign or stop after
        // one digit.
        if (!std::isxdigit(static_cast<unsigned char>(v[h])) || !std::isxdigit(static_cast<unsigned char>(v[h + 1])))
          return *what = "bad hex " + v, false;
        out->push_back(static_cast<uint8_t>(std::stoul(v.substr(h, 2), nullptr, 16)));
      }
    } else {
      return *what = "bad property " + w[i], false;
    }
  }
  return true;
}

// Reads the text line by line. Between "program" and "end" a line is an instruction or a label,
// elsewhere a declaration. Instruction operands, the class of an instance and the names in a vlist
// must already be known. Programs of a task, bind targets and the variables of bus, Modbus, CAN,
// recipe, publish, link and xv lines are only noted and are resolved after the last line, so they
// may be declared later. The first error ends the reading.
bool Parse(const std::string& text, App& a, std::string* err) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  Prog* prog = nullptr;
  // Word positions in the current program; cleared at its end, so a label name can be used again
  // in the next one.
  std::map<std::string, size_t> labels;
  // An operand word stored as 0 for now, because its label may come later in the program.
  struct Fixup {
    size_t at;
    std::string label;
    char kind;  // '@' word index, '&' byte offset, '~' bytes from the next word
  };
  std::vector<Fixup> fixups;
  // One flat list for the tasks together, in the order of their program entries; it is consumed in
  // the same order at the end.
  std::vector<std::pair<std::string, int>> taskProgs;
  std::vector<std::tuple<uint32_t, std::string, int>> binds;
  std::vector<std::string> xvNames;
  int xvLine = 0;
  // Patches the label operands once the program is complete. With the label at word 10 and the
  // operand at word 4, '@' stores 10, '&' stores byte offset 20, and '~' stores 2 * (10 - 4 - 1) =
  // 10, the bytes from the word after the operand.
  auto endProgram = [&]() -> bool {
    for (auto& [at, label, kind] : fixups) {
      auto it = labels.find(label);
      if (it == labels.end()) return Fail(err, n, "unknown label " + label);
      const int64_t v = kind == '@' ? static_cast<int64_t>(it->second)
                        : kind == '&' ? 2 * static_cast<int64_t>(it->second)
                                      : 2 * (static_cast<int64_t>(it->second) - static_cast<int64_t>(at) - 1);
      prog->code[at] = static_cast<uint16_t>(v);
    }
    labels.clear();
    fixups.clear();
    prog = nullptr;
    return true;
  };
  // Points into a.vars and is filled at the first program line, when the indexes have been given
  // out. The pointers hold only as long as that vector does not grow.
  std::map<std::string, const Var*> byName;
  // Declared names, looked up once each (an application may hold tens of thousands).
  std::set<std::string> declared;
  for (const Var& v : a.vars) declared.insert(v.name);
  while (std::getline(in, line)) {
    ++n;
    const auto w = Words(line);
    if (w.empty()) continue;
    if (prog) {
      if (w[0] == "end") {
        if (!endProgram()) return false;
        continue;
      }
      // A label takes no space: it names the position of the next word to be written.
      if (w[0].back() == ':' && w.size() == 1) {
        labels[w[0].substr(0, w[0].size() - 1)] = prog->code.size();
        continue;
      }
      // Must stand before the general "word" case, which takes numbers only.
      if (w[0] == "word" && w.size() == 2 && w[1][0] == '@') {
        fixups.push_back({prog->code.size(), w[1].substr(1), '@'});
        prog->code.push_back(0);
        continue;
      }
      if (w[0] == "word" || w[0] == "imm32") {
        if (w.size() != 2) return Fail(err, n, w[0] + " takes one value");
        int64_t v;
        if (!ParseI64(w[1], &v)) return Fail(err, n, "bad number " + w[1]);
        // Immediates are stored most significant word first.
        if (w[0] == "imm32") prog->code.push_back(static_cast<uint16_t>(static_cast<uint64_t>(v) >> 16));
        // "imm32 70000" gives the words 1 and 4464; "word -1" gives 0xFFFF.
        prog->code.push_back(static_cast<uint16_t>(v));
        continue;
      }
      const Op* op = nullptr;
      for (const auto& o : kOps)
        if (w[0] == o.name) op = &o;
      size_t first = 1;
      // op stays null in this form, so the number and the classes of the operands are not checked.
      if (w[0] == "op") {
        // Any opcode, its operand words given one by one.
        int64_t code;
        if (w.size() < 2 || !ParseI64(w[1], &code) || code < 1 || code > 0xFFFF) return Fail(err, n, "op takes an opcode");
        prog->code.push_back(static_cast<uint16_t>(code));
        first = 2;
      } else if (!op) {
        return Fail(err, n, "unknown instruction " + w[0]);
      } else if (static_cast<int>(w.size()) != op->operands + 1) {
        return Fail(err, n, w[0] + " takes " + std::to_string(op->operands) + " operands");
      } else {
        prog->code.push_back(op->code);
      }
      // An operand is told by its first character: a label reference, a quoted text, then a
      // number, and only then a name. Each but the text takes one word.
      for (size_t i = first; i < w.size(); ++i) {
        int64_t v;
        if (w[i][0] == '@' || w[i][0] == '&' || w[i][0] == '~') {
          fixups.push_back({prog->code.size(), w[i].substr(1), w[i][0]});
          prog->code.push_back(0);
        } else if (w[i][0] == '"') {
          // A string literal: its length, then the characters two per word.
          if (w[i].size() < 2 || w[i].back() != '"') return Fail(err, n, "unterminated text");
          // "abc" gives the words 3, 0x6261 and 0x0063: the first character of a pair is in the
          // low byte, and an odd end is filled with 0.
          const std::string t = w[i].substr(1, w[i].size() - 2);
          prog->code.push_back(static_cast<uint16_t>(t.size()));
          for (size_t k = 0; k < t.size(); k += 2)
            prog->code.push_back(static_cast<uint16_t>(static_cast<uint8_t>(t[k]) |
                                                       (k + 1 < t.size() ? static_cast<uint8_t>(t[k + 1]) << 8 : 0)));
        } else if (ParseI64(w[i], &v)) {
          prog->code.push_back(static_cast<uint16_t>(v));
        } else {
          // A variable comes before a block of the same name. Among instances and functions the
          // last match counts, and blockName in the disassembler repeats this search to stay in
          // step. Block numbers start at 1, so 0 means not found.
          auto it = byName.find(w[i]);
          uint32_t number = 0;
          for (const auto* list : {&a.instances, &a.functions})
            for (size_t k = 0; k < list->size(); ++k)
              if ((*list)[k].name == w[i]) number = static_cast<uint32_t>(k + 1);
          if (it != byName.end()) {
            // Only mnemonics carry classes. An ADD with a REAL passes, as it shares class 2 with
            // DINT; with an INT it is refused.
            const int want = op ? op->classes[i - first] - '0' : -1;
            if (want >= 0 && it->second->type->cls != want)
              return Fail(err, n, w[0] + " operand " + std::to_string(i - first + 1) + " is " + kClassWords[want] + ": " +
                                      w[i] + " is " + it->second->type->name);
            number = it->second->index;
          } else if (!number) {
            return Fail(err, n, "unknown variable " + w[i]);
          }
          prog->code.push_back(static_cast<uint16_t>(number));
        }
      }
      continue;
    }
    if (w[0] == "app" && w.size() == 2) {
      // The name field of the application record is 16 bytes, and this leaves room for the ending
      // NUL.
      if (w[1].size() > 15) return Fail(err, n, "application name longer than 15");
      a.name = w[1];
    } else if (w[0] == "cycle" && w.size() == 2) {
      uint64_t v;
      if (!ParseU64(w[1], &v) || v > 0xFFFFFFFFu) return Fail(err, n, "bad cycle time");
      a.cycle = static_cast<uint32_t>(v);
    } else if (w[0] == "paused" && w.size() == 1) {
      a.paused = true;
    } else if (w[0] == "password" && w.size() == 2) {
      uint64_t v;
      if (!ParseU64(w[1], &v) || v > 0xFFFFFFFFu) return Fail(err, n, "bad password");
      a.password = static_cast<uint32_t>(v);
    } else if (w[0] == "heap" && w.size() == 2) {
      int64_t v;
      if (!ParseI64(w[1], &v) || v < INT32_MIN || v > INT32_MAX) return Fail(err, n, "bad heap size");
      a.heap = static_cast<int32_t>(v);
    } else if (w[0] == "stamp" && w.size() == 2) {
      uint64_t v;
      if (!ParseU64(w[1], &v) || v > 0xFFFFFFFFu) return Fail(err, n, "bad stamp");
      a.stamp = static_cast<uint32_t>(v);
      a.hasStamp = true;
    } else if (w[0] == "build" && w.size() == 2) {
      uint64_t v;
      if (!ParseU64(w[1], &v) || v > 0xFFFFFFFFu) return Fail(err, n, "bad build stamp");
      a.build = static_cast<uint32_t>(v);
      a.hasBuild = true;
    } else if (w[0] == "alloc" && w.size() == 3) {
      // Room for variables an on-line change adds: the class of the type gets N indexes.
      const TypeInfo* t = FindType(w[1]);
      uint64_t v;
      if (!t || !ParseU64(w[2], &v) || v > 0xFFFEu) return Fail(err, n, "bad alloc");
      // Only the figure is stored here. Build takes the larger of it and the highest index in use,
      // so a small value does no harm.
      a.alloc[t->cls] = static_cast<uint32_t>(v);
    } else if (w[0] == "var" && w.size() >= 3) {
      Var v;
      v.name = w[1];
      v.type = FindType(w[2]);
      if (!v.type) return Fail(err, n, "unknown type " + w[2]);
      if (v.name.size() > 63) return Fail(err, n, "name longer than 63");
      // The runtime reads at most this many definitions from the variable map.
      if (a.vars.size() >= kMaxVariables)
        return Fail(err, n, "more than " + std::to_string(kMaxVariables) +
                                " variables, the most the controller takes in one application: split it");
      // The insert does the lookup and the entry in one step; second is false for a name that is
      // already there.
      if (!declared.insert(v.name).second) return Fail(err, n, "variable declared twice: " + v.name);
      // The options may come in any order; checks that depend on two of them wait until the loop
      // is over.
      for (size_t i = 3; i < w.size(); ++i) {
        uint64_t c;
        if (w[i] == "retain") {
          v.retain = true;
        } else if (w[i] == "cap" && i + 1 < w.size() && ParseU64(w[i + 1], &c) && c >= 1 && c <= 255) {
          v.cap = static_cast<uint32_t>(c);
          ++i;
        } else if (w[i] == "=" && i + 1 < w.size()) {
          v.hasInit = true;
          v.init = w[++i];
        } else {
          return Fail(err, n, "unexpected " + w[i]);
        }
      }
      // Done after the loop, so that "cap" may follow the "=". The quotes are removed before the
      // length is compared with the capacity.
      if (v.hasInit && v.type->cls == 5) {
        if (v.init.size() < 2 || v.init.front() != '"' || v.init.back() != '"') return Fail(err, n, "strings are quoted");
        v.init = v.init.substr(1, v.init.size() - 2);
        if (v.init.size() > v.cap) return Fail(err, n, "initial text longer than the capacity");
      } else if (v.hasInit) {
        uint64_t raw;
        // Only a check: raw is thrown away, and Build encodes the same text again without looking
        // at the result.
        if (!Encode(v, &raw)) return Fail(err, n, "bad initial value " + v.init);
      }
      a.vars.push_back(v);
    } else if (w[0] == "task" && w.size() >= 2) {
      if (a.tasks.size() == 8) return Fail(err, n, "more than 8 tasks");
      if (w[1].size() > 31) return Fail(err, n, "task name longer than 31");
      a.tasks.push_back({w[1], {}});
      // The program may be declared further down, so its name is kept with the line number for a
      // later message, and zeros hold the places in the task.
      for (size_t i = 2; i < w.size(); ++i) taskProgs.push_back({w[i], n});
      a.tasks.back().progs.assign(w.size() - 2, 0);
    } else if (w[0] == "program" && (w.size() == 2 || (w.size() == 4 && w[2] == "mode"))) {
      // The first program fixes the layout, since instructions store variable indexes.
      if (byName.empty()) {
        Allocate(a);
        for (const Var& v : a.vars) byName[v.name] = &v;
      }
      uint64_t mode = 0;
      if (w.size() == 4 && (!ParseU64(w[3], &mode) || mode > 0xFFFF)) return Fail(err, n, "bad start mode");
      a.progs.push_back({w[1], {}, static_cast<uint32_t>(mode)});
      // The pointer stays good until "end", because no other program line is read as a declaration
      // in between.
      prog = &a.progs.back();
    } else if (w[0] == "ctinit" && w.size() >= 3 && w.size() <= 258) {
      uint64_t off, v;
      std::vector<uint8_t> bytes;
      if (!ParseU64(w[1], &off) || off > 0xFFFFFFFFu) return Fail(err, n, "bad CT offset");
      for (size_t i = 2; i < w.size(); ++i) {
        if (!ParseU64(w[i], &v) || v > 0xFF) return Fail(err, n, "bad CT byte " + w[i]);
        bytes.push_back(static_cast<uint8_t>(v));
      }
      a.ctInits.push_back({static_cast<uint32_t>(off), bytes});
    } else if (w[0] == "xv" && w.size() > 2) {
      uint64_t v;
      // N is the size of the section and must cover at least the names listed after it. Without
      // names the line falls to the general case below.
      if (!ParseU64(w[1], &v) || v > 0xFFFEu || v < w.size() - 2) return Fail(err, n, "bad xv");
      a.xv = static_cast<uint32_t>(v);
      xvNames.assign(w.begin() + 2, w.end());
      xvLine = n;
    } else if ((w[0] == "steps" || w[0] == "transitions" || w[0] == "xv" || w[0] == "timers" || w[0] == "stack" ||
                w[0] == "ct") && (w.size() == 2 || (w[0] == "ct" && w.size() == 3))) {
      uint64_t v;
      if (!ParseU64(w[1], &v) || v > (w[0] == "ct" ? 0xFFFFFFFFu : 0xFFFEu)) return Fail(err, n, "bad " + w[0]);
      const uint32_t x = static_cast<uint32_t>(v);
      if (w[0] == "steps") a.steps = x;
      else if (w[0] == "transitions") a.transitions = x;
      else if (w[0] == "xv") a.xv = x;
      else if (w[0] == "timers") a.timers = x;
      else if (w[0] == "stack") a.stack = x;
      else {
        // The optional second number is the part in use; left out, the whole segment counts as
        // used.
        a.ct = x;
        a.ctUsed = x;
        if (w.size() == 3 && (!ParseU64(w[2], &v) || v > x)) return Fail(err, n, "bad CT size in use");
        if (w.size() == 3) a.ctUsed = static_cast<uint32_t>(v);
      }
    } else if ((w[0] == "class" || w[0] == "function") && w.size() >= 2 && w[1].size() <= 16) {
      // The image has 16 bytes for the name, so a name of full length is stored without a NUL, and
      // readers must bound it by the field.
      Named k{w[1]};
      if (w[0] == "class" && w.size() == 3 && w[2] == "required") k.a = 1;
      else if (w.size() != 2) return Fail(err, n, "cannot read: " + line);
      (w[0] == "class" ? a.classes : a.functions).push_back(k);
    } else if (w[0] == "instance" && w.size() >= 3) {
      // The class must have been declared above. Its number is counted from 1, which leaves 0 to
      // mean not found.
      Named k{w[1]};
      for (size_t c = 0; c < a.classes.size(); ++c)
        if (a.classes[c].name == w[2]) k.a = static_cast<uint32_t>(c + 1);
      if (!k.a) return Fail(err, n, "unknown class " + w[2]);
      for (size_t i = 3; i < w.size(); ++i) {
        uint64_t v;
        if (w[i] == "builtin") k.builtin = true;
        else if (w[i] == "value" && i + 1 < w.size() && ParseU64(w[i + 1], &v) && v <= 0xFFFFFFFFu) k.b = static_cast<uint32_t>(v), ++i;
        else return Fail(err, n, "unexpected " + w[i]);
      }
      a.instances.push_back(k);
    } else if (w[0] == "busdriver" && w.size() >= 2) {
      if (w[1].size() > 15) return Fail(err, n, "driver name longer than 15");
      BusDrv d{w[1], {}};
      BusRec r;
      r.kind = 1;
      r.line = n;
      size_t from = 2;
      uint64_t v = 0;
      // With "arg N" the properties start two words later.
      if (w.size() >= 4 && w[2] == "arg") {
        if (!ParseU64(w[3], &v) || v > 0xFFFF) return Fail(err, n, "bad driver argument");
        r.arg = static_cast<uint16_t>(v);
        from = 4;
      }
      std::string what;
      if (!BusProps(w, from, &r.props, &what)) return Fail(err, n, what);
      d.recs.push_back(r);
      a.bus.push_back(d);
    } else if ((w[0] == "busgroup" || w[0] == "bussub" || w[0] == "busvar") && (w[0] != "busvar" || w.size() >= 2)) {
      if (a.bus.empty()) return Fail(err, n, w[0] + " before any busdriver");
      BusRec r;
      r.kind = w[0] == "busgroup" ? 2 : w[0] == "bussub" ? 3 : 4;
      r.line = n;
      size_t from = 1;
      if (r.kind == 4) {
        from = 2;
        // ct:OFFSET:TYPE names a place of the CT segment, else a variable.
        if (w[1].rfind("ct:", 0) == 0) {
          const size_t c2 = w[1].find(':', 3);
          uint64_t off = 0;
          const TypeInfo* t = c2 == std::string::npos ? nullptr : FindType(w[1].substr(c2 + 1));
          // Offset 0 is refused because a ct of 0 in the record means that a variable is named
          // instead.
          if (!t || !ParseU64(w[1].substr(3, c2 - 3), &off) || off == 0 || off > 0xFFFFFFFFu)
            return Fail(err, n, "bad CT place " + w[1]);
          r.ct = static_cast<uint32_t>(off);
          r.type = t->code;
        } else {
          r.var = w[1];
        }
      }
      std::string what;
      if (!BusProps(w, from, &r.props, &what)) return Fail(err, n, what);
      // Groups, sub-groups and variables belong to the driver declared last, and their order is
      // kept.
      a.bus.back().recs.push_back(r);
    } else if (w[0] == "canslots" && w.size() == 2) {
      uint64_t v;
      if (!ParseU64(w[1], &v) || v > 255) return Fail(err, n, "bad canslots");
      a.canSlots = static_cast<uint32_t>(v);
    } else if (w[0] == "canport" && w.size() >= 2) {
      if (w[1].size() > 63) return Fail(err, n, "port name longer than 63");
      CanPort p{w[1]};
      for (size_t i = 2; i < w.size(); ++i) {
        uint64_t v;
        if (w[i] == "flag") p.flag = 1;
        else if (w[i] == "toggle") p.options |= 1;
        else if (w[i] == "keep" && i + 1 < w.size() && ParseU64(w[i + 1], &v) && v <= 0xFFFF) p.keep = static_cast<uint16_t>(v), ++i;
        else return Fail(err, n, "unexpected " + w[i]);
      }
      a.canPorts.push_back(p);
    } else if ((w[0] == "canrcv" && w.size() >= 4) || (w[0] == "cansnd" && w.size() >= 6)) {
      if (a.canPorts.empty()) return Fail(err, n, w[0] + " before any canport");
      CanMsg m;
      m.name = w[1];
      m.send = w[0] == "cansnd";
      // The message belongs to the port declared last.
      m.port = static_cast<uint32_t>(a.canPorts.size() - 1);
      for (const CanMsg& o : a.canMsgs)
        if (o.name == m.name) return Fail(err, n, "message " + m.name + " declared twice");
      uint64_t v;
      if (!ParseU64(w[2], &v) || v > 0xFFFFFFFFu) return Fail(err, n, "bad identifier " + w[2]);
      m.id = static_cast<uint32_t>(v);
      if (!ParseU64(w[3], &v) || v > 8) return Fail(err, n, "bad length " + w[3] + " (0 to 8)");
      m.len = static_cast<uint8_t>(v);
      size_t i = 4;
      if (m.send) {
        // 0xFF stands for a word not found, since 0 is the valid mode "never".
        m.mode = 0xFF;
        for (uint8_t k = 0; k < 4; ++k)
          if (w[4] == kCanModes[k]) m.mode = k;
        if (m.mode == 0xFF) return Fail(err, n, "send mode is never, periodic, request or change");
        if (!ParseU64(w[5], &v) || v > 0xFFFFFFFFu) return Fail(err, n, "bad gap " + w[5]);
        m.gap = static_cast<uint32_t>(v);
        i = 6;
        // The second time is optional. If the word is no number, it is left for the option loop.
        if (i < w.size() && ParseU64(w[i], &v) && v <= 0xFFFFFFFFu) m.longest = static_cast<uint32_t>(v), ++i;
      }
      for (; i < w.size(); ++i) {
        if (m.send && w[i] == "appflag") {
          // Only a send message can carry this word; on a receive line it falls through to the
          // error.
          m.appflag = true;
        } else if (w[i] == "init" && i + 1 < w.size() && w[i + 1].size() == 16) {
          // Sixteen hex digits, so eight bytes, are needed even for a shorter message.
          m.hasInit = true;
          for (size_t k = 0; k < 8; ++k) {
            const std::string h = w[i + 1].substr(2 * k, 2);
            if (!std::isxdigit(static_cast<unsigned char>(h[0])) || !std::isxdigit(static_cast<unsigned char>(h[1])))
              return Fail(err, n, "bad initial data " + w[i + 1]);
            m.init[k] = static_cast<uint8_t>(std::stoul(h, nullptr, 16));
          }
          ++i;
        } else {
          return Fail(err, n, "unexpected " + w[i]);
        }
      }
      // Strictly ascending for each port: an equal identifier is refused too. Messages of other
      // ports do not matter, so identifiers may repeat between ports.
      if (!m.send)
        for (const CanMsg& o : a.canMsgs)
          if (!o.send && o.port == m.port && o.id >= m.id)
            return Fail(err, n, "receive messages of a port go in ascending order of identifier");
      a.canMsgs.push_back(m);
    } else if (w[0] == "canvar" && w.size() >= 5) {
      CanVar v;
      v.var = w[1];
      v.msg = w[2];
      v.line = n;
      for (const CanKind& k : kCanKinds)
        if (w[3] == k.name) v.kind = k.kind;
      if (!v.kind) return Fail(err, n, "unknown CAN variable kind " + w[3]);
      uint64_t x;
      if (!ParseU64(w[4], &x) || x > 255) return Fail(err, n, "bad byte offset " + w[4]);
      v.offset = static_cast<uint8_t>(x);
      for (size_t i = 5; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        const std::string k = w[i].substr(0, eq), val = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        if (w[i] == "motorola") {
          v.order = 1;
        } else if ((k == "mask" || k == "len" || k == "bit") && ParseU64(val, &x) && x <= (k == "bit" ? 7 : 255)) {
          // bit=N is another way to write a mask with one bit set: bit=3 stores 8. mask= and bit=
          // set the same field, so the later one counts.
          if (k == "mask") v.mask = static_cast<uint8_t>(x);
          else if (k == "len") v.len = static_cast<uint8_t>(x);
          else v.mask = static_cast<uint8_t>(1u << x);
        } else if (k == "type" && FindType(val) && FindType(val)->code != 5) {
          v.ftype = static_cast<uint8_t>(FindType(val)->code);
        } else if (k == "scale" && val.find(',') != std::string::npos) {
          char* end = nullptr;
          v.scale = std::strtof(val.c_str(), &end);
          if (*end != ',') return Fail(err, n, "scale=FACTOR,OFFSET");
          v.shift = std::strtof(end + 1, &end);
          if (*end) return Fail(err, n, "scale=FACTOR,OFFSET");
          v.scaled = true;
        } else {
          return Fail(err, n, "unexpected " + w[i]);
        }
      }
      a.canVars.push_back(v);
    } else if (w[0] == "string" && w.size() == 4) {
      uint64_t table, id;
      // Identifiers go up to 0xFFFFF.
      if (!ParseU64(w[1], &table) || table < 1 || table > 1000 || !ParseU64(w[2], &id) || id > 0xFFFFF)
        return Fail(err, n, "bad string table or id");
      if (w[3].size() < 2 || w[3].front() != '"' || w[3].back() != '"' || w[3].size() > 257)
        return Fail(err, n, "strings are quoted, up to 255 characters");
      // Kept without quotes. Up to 255 characters fit, as the image stores the length in one byte.
      // A repeated identifier replaces the earlier text.
      a.stringTables[static_cast<uint32_t>(table)][static_cast<uint32_t>(id)] = w[3].substr(1, w[3].size() - 2);
    } else if (w[0] == "signal" && w.size() >= 3) {
      uint64_t num;
      if (!ParseU64(w[1], &num) || num < 1 || num > 1000 || a.signals.count(static_cast<uint32_t>(num)))
        return Fail(err, n, "bad or repeated signal number");
      auto& pts = a.signals[static_cast<uint32_t>(num)];
      for (size_t i = 2; i < w.size(); ++i) {
        const size_t colon = w[i].find(':');
        uint64_t ms;
        char* end = nullptr;
        if (colon == std::string::npos || !ParseU64(w[i].substr(0, colon), &ms) || ms > 0xFFFFFFFFu)
          return Fail(err, n, "a point is MS:VALUE");
        const float v = std::strtof(w[i].c_str() + colon + 1, &end);
        // Times may repeat but not go back, so "0:0 100:1 100:5" is valid and makes a jump at 100.
        if (*end || (!pts.empty() && ms < pts.back().first)) return Fail(err, n, "bad point " + w[i]);
        pts.push_back({static_cast<uint32_t>(ms), v});
      }
    } else if (w[0] == "recipe" && w.size() >= 4) {
      uint64_t num;
      if (!ParseU64(w[1], &num) || num < 1 || num > 1000) return Fail(err, n, "bad recipe number");
      // Lines with the same number add rows to one recipe, and the first row fixes the number of
      // columns. The values are checked at the end, when the variable's type can be looked up.
      auto& rows = a.recipes[static_cast<uint32_t>(num)];
      if (!rows.empty() && rows.front().second.size() != w.size() - 3)
        return Fail(err, n, "every variable of a recipe has the same number of columns");
      rows.push_back({w[2], std::vector<std::string>(w.begin() + 3, w.end())});
    } else if (w[0].rfind("mb", 0) == 0 && w[0] != "mb") {
      std::string what;
      if (!ParseModbus(w, n, &a, &what)) return Fail(err, n, what);
    } else if (w[0] == "vlist" && w.size() >= 3) {
      uint64_t num;
      if (!ParseU64(w[1], &num) || num > 255) return Fail(err, n, "bad variable list number");
      auto& names = a.vlists[static_cast<uint32_t>(num)];
      if (!names.empty()) return Fail(err, n, "variable list " + w[1] + " given twice");
      for (size_t i = 2; i < w.size(); ++i) {
        // Unlike the names in recipes, these must be declared above this line.
        bool known = false;
        for (const Var& o : a.vars) known = known || o.name == w[i];
        if (!known) return Fail(err, n, "variable list " + w[1] + ": unknown variable " + w[i]);
        names.push_back(w[i]);
      }
    } else if (w[0] == "publish" && (w.size() == 3 || w.size() == 5)) {
      uint64_t id;
      if (!ParseU64(w[2], &id) || id == 0 || id > 0xFFFF) return Fail(err, n, "bad publish identifier");
      for (const Publish& q : a.published)
        if (q.id == id) return Fail(err, n, "identifier " + w[2] + " published twice");
      // The two hysteresis values stay text until the type of the variable is known; empty text
      // means none was given.
      a.published.push_back({w[1], static_cast<uint32_t>(id), w.size() == 5 ? w[3] : "", w.size() == 5 ? w[4] : "", n});
    } else if (w[0] == "exchange" && w.size() >= 3) {
      Link l;
      uint64_t port;
      in_addr ip;
      // Only an IPv4 address in dotted form passes; the parsed value itself is not used, just the
      // text.
      if (w[1].size() > 15 || ::inet_pton(AF_INET, w[1].c_str(), &ip) != 1) return Fail(err, n, "bad address " + w[1]);
      if (!ParseU64(w[2], &port) || port == 0 || port > 0xFFFF) return Fail(err, n, "bad port");
      l.address = w[1];
      l.port = static_cast<uint32_t>(port);
      for (size_t i = 3; i < w.size(); ++i) {
        if (w[i] == "pairnext") l.flags |= 0x10;
        else if (w[i] == "pairprev") l.flags |= 0x20;
        else if (w[i] == "anystamp") l.flags |= 0x40;
        else return Fail(err, n, "unexpected " + w[i]);
      }
      a.links.push_back(l);
    } else if ((w[0] == "import" && w.size() == 3) || (w[0] == "linkstatus" && (w.size() == 3 || w.size() == 4)) ||
               ((w[0] == "remotetime" || w[0] == "remotedate") && w.size() == 2)) {
      if (a.links.empty()) return Fail(err, n, w[0] + " before any exchange");
      // Starts as a value import with remote identifier 0; the branches below change what differs.
      Bound v{w[1], 1, 0, n};
      uint64_t x;
      if (w[0] == "import") {
        if (!ParseU64(w[2], &x) || x == 0 || x > 0xFFFF) return Fail(err, n, "bad import identifier");
        v.remote = static_cast<uint32_t>(x);
      } else if (w[0] == "remotetime") {
        v.kind = 4;
      } else if (w[0] == "remotedate") {
        v.kind = 5;
      } else if (w[2] == "code" && w.size() == 3) {
        v.kind = 2;
      } else if (w[2] == "number" && w.size() == 3) {
        v.kind = 3;
      } else if (w[2] == "bit" && w.size() == 4 && ParseU64(w[3], &x) && x <= 6) {
        // The bit number is stored plus one in the high half: bit 2 gives 6 | 3 << 4 = 0x36. Bit 0
        // thus still differs from a bare 6.
        v.kind = static_cast<uint8_t>(6 | (x + 1) << 4);
      } else {
        return Fail(err, n, "linkstatus VAR code|number|bit N (N 0..6)");
      }
      a.links.back().vars.push_back(v);
    } else if (w[0] == "bind" && w.size() == 3) {
      uint64_t slot;
      if (!ParseU64(w[1], &slot) || slot >= kSlots) return Fail(err, n, "slot beyond 6463");
      // The target can be a variable declared later or a plain number, so the decision waits until
      // the end.
      binds.push_back({static_cast<uint32_t>(slot), w[2], n});
    } else {
      return Fail(err, n, "cannot read: " + line);
    }
  }
  if (prog) return Fail(err, n, "program without end");
  // An application without programs has not been laid out yet.
  if (byName.empty()) Allocate(a);
  // Task program lists name programs; resolve them now that all are known.
  size_t k = 0;
  for (Task& t : a.tasks)
    for (auto& p : t.progs) {
      // k runs through the flat list in the same nested order in which it was filled, so each
      // entry meets its own name and line.
      const auto& [name, line] = taskProgs[k++];
      p = 0;
      for (size_t i = 0; i < a.progs.size(); ++i)
        if (a.progs[i].name == name) p = static_cast<uint16_t>(i + 1);
      if (!p) return Fail(err, line, "unknown program " + name);
    }
  for (const auto& [slot, what, line] : binds) {
    uint64_t raw;
    const Var* v = nullptr;
    for (const Var& o : a.vars)
      if (o.name == what) v = &o;
    if (v) {
      // The kind of location sits above bit 26 and the index below it: a DINT with index 5 gives 2
      // << 26 | 5 = 0x08000005.
      a.slots[slot] = kLocKind[v->type->cls] << 26 | v->index;
    } else if (ParseU64(what, &raw) && raw <= 0xFFFFFFFFu) {
      // Anything that is not a variable name may be a raw 32-bit location, stored unchanged.
      a.slots[slot] = static_cast<uint32_t>(raw);
    } else {
      return Fail(err, line, "unknown variable " + what);
    }
  }
  for (BusDrv& d : a.bus)
    for (BusRec& r : d.recs) {
      // CT places were settled when their line was read, and the other kinds name no variable.
      if (r.kind != 4 || r.var.empty()) continue;
      const Var* v = nullptr;
      for (const Var& o : a.vars)
        if (o.name == r.var) v = &o;
      if (!v) return Fail(err, r.line, "unknown variable " + r.var);
      r.type = v->type->code;
      r.index = static_cast<uint16_t>(v->index);
    }
  // Only the existence of the name is checked here; the type and index go into the record in
  // Build, which relies on this check.
  for (const MbRec& r : a.mb) {
    if (r.var.empty()) continue;
    bool found = false;
    for (const Var& o : a.vars) found = found || o.name == r.var;
    if (!found) return Fail(err, r.line, "unknown variable " + r.var);
  }
  // A CAN variable needs a declared message and a variable that is not a STRING, because Build
  // looks both up without a further test.
  for (const CanVar& v : a.canVars) {
    bool found = false;
    for (const CanMsg& m : a.canMsgs) found = found || m.name == v.msg;
    if (!found) return Fail(err, v.line, "unknown message " + v.msg);
    bool known = false;
    for (const Var& o : a.vars) known = known || (o.name == v.var && o.type->code != 5);
    if (!known) return Fail(err, v.line, "unknown or STRING variable " + v.var);
  }
  for (const auto& [num, rows] : a.recipes)
    for (const auto& [name, values] : rows) {
      const Var* v = nullptr;
      for (const Var& o : a.vars)
        if (o.name == name) v = &o;
      if (!v) return Fail(err, n, "recipe " + std::to_string(num) + ": unknown variable " + name);
      for (const std::string& text : values) {
        // A copy of the variable with the text in place of its initial value lets Encode check the
        // column by the variable's own type.
        Var tmp = *v;
        tmp.init = text;
        uint64_t raw;
        // For a STRING only the length is checked: 257 with quotes leaves 255 characters.
        if (v->type->cls == 5 ? text.size() > 257 : !Encode(tmp, &raw))
          return Fail(err, n, "recipe " + std::to_string(num) + ": bad value " + text + " for " + name);
      }
    }
  if (!a.ctInits.empty() && !a.ct) return Fail(err, n, "ctinit without a CT segment");
  for (const std::string& name : xvNames) {
    const Var* v = nullptr;
    for (const Var& o : a.vars)
      if (o.name == name) v = &o;
    if (!v) return Fail(err, xvLine, "unknown variable " + name);
    // Unsigned types share the class code of their signed twin.
    const uint32_t code = v->type->code == 14 ? 10 : v->type->code == 15 ? 11 : v->type->code == 16 ? 2
                        : v->type->code == 17 ? 12 : v->type->code;
    a.xvList.push_back({code, v->index});
  }
  auto find = [&a](const std::string& name) -> const Var* {
    for (const Var& o : a.vars)
      if (o.name == name) return &o;
    return nullptr;
  };
  for (const Publish& q : a.published) {
    const Var* v = find(q.var);
    if (!v) return Fail(err, q.line, "unknown variable " + q.var);
    if (!q.up.empty()) {
      Var tmp = *v;
      uint64_t raw;
      tmp.init = q.up;
      // A threshold needs an ordered numeric type, so STRING and BOOL are refused. The class is
      // tested first, so Encode does not see a STRING.
      const bool up = v->type->cls != 5 && v->type->code != 1 && Encode(tmp, &raw);
      tmp.init = q.down;
      if (!up || !Encode(tmp, &raw)) return Fail(err, q.line, "bad hysteresis for " + q.var);
    }
  }
  for (Link& l : a.links) {
    for (const Bound& b : l.vars) {
      const Var* v = find(b.var);
      if (!v) return Fail(err, b.line, "unknown variable " + b.var);
      // Status, time and date are not texts; only an imported value may go into a STRING.
      if (b.kind != 1 && v->type->cls == 5) return Fail(err, b.line, "a status is not a STRING: " + b.var);
    }
    // The runtime scans a link's values in ascending remote identifier.
    std::stable_sort(l.vars.begin(), l.vars.end(), [](const Bound& x, const Bound& y) { return x.remote < y.remote; });
  }
  // Program numbers are 16 bits wide and start at 1.
  if (a.progs.size() > 0xFFFE) return Fail(err, n, "too many programs");
  return true;
}

// Lays the application out in one byte vector: a header of 68 bytes, then the sections. Each
// section is appended with Grow, and its offset is stored in a header word, or in an extension
// slot for the optional parts; 0 there means absent. The function reports no errors and relies on
// the checks of Parse. Sections may be appended in another order, with one exception: the variable
// map must follow the program code, because the disassembler takes its start as the end of the
// last program.
std::vector<uint8_t> Build(const App& a) {
  std::vector<uint8_t> b(68, 0);
  // The disassembler refuses an image that does not begin with this 1.
  Put32(b, 0, 1);
  size_t id = Grow(b, 20);
  std::memcpy(&b[id], "T5RTI", 5);
  std::memcpy(&b[id + 16], "1.0", 3);
  Put32(b, 4, static_cast<uint32_t>(id));
  // The application record: the name at 0, the cycle time at 24, the paused flag at 32 and the
  // build stamp at 36. AssembleChange reads the stamp back from there.
  size_t app = Grow(b, 44);
  std::memcpy(&b[app], a.name.data(), a.name.size());
  Put32(b, app + 24, a.cycle);
  Put16(b, app + 32, a.paused ? 1 : 0);
  // The full build stamp: one per application unless given, never 0 (0 refuses every change).
  uint32_t build = 2166136261u;
  for (char ch : a.name) build = (build ^ static_cast<uint8_t>(ch)) * 16777619u;
  // An on-line change carries the stamp of the previous image over, unless the text has its own
  // "build" line.
  if (a.change && !a.hasBuild) build = a.keepBuild;
  Put32(b, app + 36, a.hasBuild ? a.build : (build ? build : 1));
  Put32(b, 8, static_cast<uint32_t>(app));
  auto putName = [&b](size_t at, const std::string& name) { std::memcpy(&b[at], name.data(), name.size()); };
  // Records of 20 bytes: the number from 1, then 16 bytes of name at offset 4 of the record.
  const size_t cf = Grow(b, 4 + 20 * a.functions.size());
  Put32(b, 12, static_cast<uint32_t>(cf));
  Put16(b, cf, static_cast<uint32_t>(a.functions.size()));
  Put16(b, cf + 2, static_cast<uint32_t>(a.functions.size()));
  for (size_t i = 0; i < a.functions.size(); ++i) {
    Put16(b, cf + 4 + 20 * i, static_cast<uint32_t>(i + 1));
    putName(cf + 8 + 20 * i, a.functions[i].name);
  }
  const size_t cl = Grow(b, 4 + 20 * a.classes.size());
  Put32(b, 16, static_cast<uint32_t>(cl));
  Put16(b, cl + 2, static_cast<uint32_t>(a.classes.size()));
  for (size_t i = 0; i < a.classes.size(); ++i) {
    Put16(b, cl + 4 + 20 * i, static_cast<uint32_t>(i + 1));
    // The required flag takes the two bytes after the class number; in the function records these
    // stay 0.
    Put16(b, cl + 6 + 20 * i, a.classes[i].a);
    putName(cl + 8 + 20 * i, a.classes[i].name);
  }
  // A head of 16 bytes, then 8 bytes for each instance and one record of zeros at the end. The
  // names of the instances are not stored.
  const size_t in = Grow(b, 16 + 8 * (a.instances.size() + 1));
  Put32(b, 28, static_cast<uint32_t>(in));
  Put16(b, in, static_cast<uint32_t>(a.instances.size()));
  for (size_t i = 0; i < a.instances.size(); ++i) {
    Put16(b, in + 16 + 8 * i, a.instances[i].builtin ? 1 : 0);
    Put16(b, in + 18 + 8 * i, a.instances[i].a);
    Put32(b, in + 20 + 8 * i, a.instances[i].b);
  }

  // Counts and retained ranges per class.
  uint32_t count[6] = {0}, rcount[6] = {0};
  uint32_t strSum = 0;
  for (const Var& v : a.vars) {
    // Highest index in use: a change may leave the index of a removed variable free.
    count[v.type->cls] = std::max(count[v.type->cls], v.index);
    if (v.retain) ++rcount[v.type->cls];
    // Each string adds its capacity plus 3, so one with the default capacity of 32 adds 35.
    if (v.type->cls == 5) strSum += v.cap + 3;
  }
  const size_t sz = Grow(b, 96);
  Put32(b, 32, static_cast<uint32_t>(sz));
  const uint32_t firstItem[6] = {0, 6, 12, 18, 24, 30};
  // Each class has six 16-bit items, of which the first three are set. Class 2 starts at item 12,
  // so its allocated, used and boundary figures are at bytes 24, 26 and 28.
  for (int c = 0; c < 6; ++c) {
    Put16(b, sz + 2 * firstItem[c], std::max(count[c], a.alloc[c]));  // highest index allocated
    Put16(b, sz + 2 * (firstItem[c] + 1), count[c]);  // highest in use
    // Boundary: the last index this build uses; a change puts its new variables above it.
    Put16(b, sz + 2 * (firstItem[c] + 2), count[c]);
  }
  Put32(b, sz + 92, strSum);
  // Sections without variables have just a highest index, each at its own place. The disassembler
  // reads timers, steps, xv and transitions from the same places, as items 29, 36, 40 and 42.
  Put16(b, sz + 58, a.timers);
  Put16(b, sz + 72, a.steps);
  Put16(b, sz + 80, a.xv);
  Put16(b, sz + 82, a.xv);
  Put16(b, sz + 84, a.transitions);

  // The offsets of the initial-value lists by class; the offset of a class without initial values
  // stays 0.
  const size_t it = Grow(b, 44);
  Put32(b, 36, static_cast<uint32_t>(it));
  // Size of an entry and place of its value, by class. A LINT entry has 12 bytes: the index at 0
  // and the value from 4 to 11, which keeps the value aligned to 4.
  static constexpr uint32_t kEntry[] = {4, 4, 8, 12, 8};
  static constexpr uint32_t kValueAt[] = {2, 2, 4, 4, 4};
  for (int c = 0; c < 5; ++c) {
    std::vector<const Var*> inits;
    for (const Var& v : a.vars)
      if (v.type->cls == c && v.hasInit) inits.push_back(&v);
    if (inits.empty()) continue;
    // One entry more than needed: its index 0 ends the list.
    const size_t l = Grow(b, kEntry[c] * (inits.size() + 1));
    Put32(b, it + 4 * c, static_cast<uint32_t>(l));
    for (size_t i = 0; i < inits.size(); ++i) {
      uint64_t raw = 0;
      Encode(*inits[i], &raw);
      const size_t e = l + kEntry[c] * i;
      Put16(b, e, inits[i]->index);
      for (uint32_t k = 0; k < kWidth[c]; ++k) b[e + kValueAt[c] + k] = (raw >> (8 * k)) & 0xFF;
    }
  }
  // Strings ordered by index. After a change a place can be empty, where a removed variable left
  // its index free, so null must be expected here.
  std::vector<const Var*> strs(count[5] + 1, nullptr);
  for (const Var& v : a.vars)
    if (v.type->cls == 5) strs[v.index] = &v;
  bool anyStrInit = false;
  for (const Var* v : strs) anyStrInit |= v && v->hasInit;
  if (anyStrInit) {
    size_t l = Grow(b, 0);
    Put32(b, it + 20, static_cast<uint32_t>(l));
    for (size_t i = 1; i < strs.size(); ++i) {
      if (!strs[i] || !strs[i]->hasInit) continue;
      // Index, length byte, characters and a NUL, rounded up to an even size: "abc" takes 3 + 3 +
      // 1 = 7, so 8 bytes. The entries follow each other without further alignment, and the
      // disassembler steps by the same sum.
      size_t n = 3 + strs[i]->init.size() + 1;
      n += n & 1;
      const size_t e = b.size();
      b.resize(e + n, 0);
      Put16(b, e, static_cast<uint32_t>(i));
      b[e + 2] = static_cast<uint8_t>(strs[i]->init.size());
      std::memcpy(&b[e + 3], strs[i]->init.data(), strs[i]->init.size());
    }
    // An index of 0 ends the list of texts.
    b.resize(b.size() + 2, 0);
  }
  // One capacity byte for each index from 1. A free index gets capacity 1, so that the table has
  // no zero inside it.
  if (count[5]) {
    const size_t l = Grow(b, count[5] + 1);
    Put32(b, it + 24, static_cast<uint32_t>(l));
    for (size_t i = 1; i < strs.size(); ++i) b[l + i - 1] = static_cast<uint8_t>(strs[i] ? strs[i]->cap : 1);
  }
  // Retain descriptor: (count, first) per class and the layout stamp.
  const size_t rd = Grow(b, 100);
  Put32(b, it + 36, static_cast<uint32_t>(rd));
  // The place of each class's pair in the descriptor; it does not follow the class order, and the
  // disassembler has the same table.
  static constexpr uint32_t kRetAt[] = {64, 80, 68, 84, 72, 76};
  uint32_t stamp = 2166136261u;
  for (int c = 0; c < 6; ++c) {
    Put16(b, rd + kRetAt[c], rcount[c]);
    Put16(b, rd + kRetAt[c] + 2, rcount[c] ? 1 : 0);
  }
  // A hash over "name:type;" of the retained variables in the order of the text. Renaming,
  // retyping, adding or reordering a retained variable changes it; the other variables have no
  // influence.
  for (const Var& v : a.vars)
    if (v.retain)
      for (char ch : v.name + ":" + v.type->name + ";") stamp = (stamp ^ static_cast<uint8_t>(ch)) * 16777619u;
  Put32(b, rd + 88, a.hasStamp ? a.stamp : stamp);

  // Twenty words, with slot n at byte 4 * n: slot 12 is at 48 and slot 18 at 72. Slots not written
  // stay 0.
  const size_t ext = Grow(b, 4 * 20);
  Put32(b, 40, static_cast<uint32_t>(ext));
  Put32(b, ext, kExtVersion);
  Put32(b, ext + 4, a.password);  // slot 1: access password
  Put32(b, ext + 48, 1);  // slot 12: plain TIC code
  Put32(b, ext + 72, static_cast<uint32_t>(a.heap));  // slot 18: heap size
  // Slots 15 and 16: u16 0, u16 count, u32 offset of each table or signal (0: none).
  auto numbered = [&b](uint32_t count) {
    const size_t at = Grow(b, 4 + 4ull * count);
    Put16(b, at + 2, count);
    return at;
  };
  if (!a.stringTables.empty()) {
    // The list reaches up to the highest number used; numbers in between without a table keep
    // offset 0.
    const uint32_t count = a.stringTables.rbegin()->first;
    const size_t list = numbered(count);
    for (const auto& [num, texts] : a.stringTables) {
      const uint32_t first = texts.begin()->first, last = texts.rbegin()->first;
      // First and last identifier, then one offset for each identifier between them. Tables with
      // the identifiers 10 and 12 take 8 + 4 * 3 = 20 bytes, and the offset for 11 stays 0.
      const size_t t = Grow(b, 8 + 4ull * (last - first + 1));
      Put32(b, list + 4 + 4ull * (num - 1), static_cast<uint32_t>(t));
      Put32(b, t, first);
      Put32(b, t + 4, last);
      for (const auto& [id, text] : texts) {
        const size_t at = b.size();
        b.push_back(static_cast<uint8_t>(text.size()));
        b.insert(b.end(), text.begin(), text.end());
        // Relative to the start of the table, unlike the offsets in the list, which count from the
        // start of the image.
        Put32(b, t + 8 + 4ull * (id - first), static_cast<uint32_t>(at - t));
      }
    }
    Put32(b, ext + 60, static_cast<uint32_t>(list));
  }
  if (!a.signals.empty()) {
    const size_t list = numbered(a.signals.rbegin()->first);
    for (const auto& [num, pts] : a.signals) {
      // The number of points, then a time and a REAL bit pattern for each, 8 bytes together.
      const size_t sig = Grow(b, 4 + 8 * pts.size());
      Put32(b, list + 4 + 4ull * (num - 1), static_cast<uint32_t>(sig));
      Put32(b, sig, static_cast<uint32_t>(pts.size()));
      for (size_t k = 0; k < pts.size(); ++k) {
        uint32_t bits;
        std::memcpy(&bits, &pts[k].second, 4);
        Put32(b, sig + 4 + 8 * k, pts[k].first);
        Put32(b, sig + 8 + 8 * k, bits);
      }
    }
    Put32(b, ext + 64, static_cast<uint32_t>(list));
  }
  // Slot 13: u16 0, u16 count, u32 offset of each recipe: u16 variables, u16 columns,
  // u32 offset of each variable record {u16 type, u16 index, u32 CT offset, values}.
  if (!a.recipes.empty()) {
    const size_t list = numbered(a.recipes.rbegin()->first);
    for (const auto& [num, rows] : a.recipes) {
      const size_t rcp = Grow(b, 4 + 4 * rows.size());
      Put32(b, list + 4 + 4ull * (num - 1), static_cast<uint32_t>(rcp));
      Put16(b, rcp, static_cast<uint32_t>(rows.size()));
      Put16(b, rcp + 2, static_cast<uint32_t>(rows.front().second.size()));
      for (size_t r = 0; r < rows.size(); ++r) {
        const Var* v = nullptr;
        for (const Var& x : a.vars)
          if (x.name == rows[r].first) v = &x;
        // Only the head of the record is aligned; the values are appended right behind it and
        // packed without gaps. Another record must not be started before the last value is in.
        const size_t rec = Grow(b, 8);
        Put32(b, rcp + 4 + 4 * r, static_cast<uint32_t>(rec));
        Put16(b, rec, v->type->code);
        Put16(b, rec + 2, v->index);
        for (const std::string& text : rows[r].second) {
          if (v->type->cls == 5) {
            // Quotes are removed if present, as a recipe value for a STRING may also be written
            // without them.
            const std::string t = text.size() >= 2 && text.front() == '"' ? text.substr(1, text.size() - 2) : text;
            b.push_back(static_cast<uint8_t>(t.size()));
            b.insert(b.end(), t.begin(), t.end());
            continue;
          }
          Var tmp = *v;
          tmp.init = text;
          uint64_t raw = 0;
          Encode(tmp, &raw);
          static constexpr uint32_t kBytes[] = {1, 2, 4, 8, 4};
          // Low byte first, with the width of the class: an INT column adds two bytes.
          for (uint32_t k = 0; k < kBytes[v->type->cls]; ++k) b.push_back(static_cast<uint8_t>(raw >> (8 * k)));
        }
      }
    }
    Put32(b, ext + 52, static_cast<uint32_t>(list));
  }
  // Slot 14: u16 0, u16 count, u32 offset of each list (0: none); a list is a u16
  // count and 8-byte items {u16 type code, u16 index, u32 CT offset (0)}.
  if (!a.vlists.empty()) {
    // These lists are numbered from 0, so the highest number 3 needs four places.
    const uint32_t count = a.vlists.rbegin()->first + 1;
    const size_t list = Grow(b, 4 + 4ull * count);
    Put16(b, list + 2, count);
    for (const auto& [num, names] : a.vlists) {
      const size_t vl = Grow(b, 2 + 8 * names.size());
      Put32(b, list + 4 + 4ull * num, static_cast<uint32_t>(vl));
      Put16(b, vl, static_cast<uint32_t>(names.size()));
      for (size_t k = 0; k < names.size(); ++k)
        for (const Var& x : a.vars)
          if (x.name == names[k]) {
            Put16(b, vl + 2 + 8 * k, x.type->code);
            Put16(b, vl + 4 + 8 * k, x.index);
          }
    }
    Put32(b, ext + 56, static_cast<uint32_t>(list));
  }
  // Slot 4: static events {u8 type, u8 0, u16 index, u16 identifier, u16 N, up, down}, 0 ends.
  // Slots 5 and 6: link definitions {u16 size, u16 port, u16 flags, u16 first, u16 count,
  // address}, size 0 ends; bound variables {u8 type, u8 kind, u16 index, u16 remote}, 0 ends.
  auto varOf = [&a](const std::string& name) -> const Var& {
    // Parse has made sure that the name exists, so the return after the loop only completes the
    // function.
    for (const Var& o : a.vars)
      if (o.name == name) return o;
    return a.vars.front();
  };
  if (!a.published.empty()) {
    size_t total = 1;
    // Eight bytes of head, plus two thresholds in the width of the variable: a DINT with
    // hysteresis takes 8 + 2 * 4 = 16. The extra byte in the total is the type 0 that ends the
    // list.
    for (const Publish& q : a.published) total += 8 + (q.up.empty() ? 0 : 2 * kWidth[varOf(q.var).type->cls]);
    size_t at = Grow(b, total);
    Put32(b, ext + 16, static_cast<uint32_t>(at));
    for (const Publish& q : a.published) {
      const Var& v = varOf(q.var);
      const uint32_t width = q.up.empty() ? 0 : kWidth[v.type->cls];
      b[at] = static_cast<uint8_t>(v.type->code);
      Put16(b, at + 2, v.index);
      Put16(b, at + 4, q.id);
      Put16(b, at + 6, width);
      at += 8;
      for (const std::string* h : {&q.up, &q.down}) {
        // Without hysteresis the stored width is 0, and no value bytes follow.
        if (!width) break;
        Var tmp = v;
        tmp.init = *h;
        uint64_t raw = 0;
        Encode(tmp, &raw);
        for (uint32_t k = 0; k < width; ++k) b[at + k] = static_cast<uint8_t>(raw >> (8 * k));
        at += width;
      }
    }
  }
  if (!a.links.empty()) {
    size_t total = 2, nvars = 0;
    // Ten bytes of head, the address and its NUL, rounded up to even: 8 characters give 19, so 20.
    // The same expression is used again below, and the two must agree, or the records would
    // overrun the space reserved here.
    for (const Link& l : a.links) total += (10 + l.address.size() + 1 + 1) & ~size_t{1}, nvars += l.vars.size();
    size_t at = Grow(b, total);
    Put32(b, ext + 20, static_cast<uint32_t>(at));
    uint32_t first = 0;
    for (const Link& l : a.links) {
      const size_t size = (10 + l.address.size() + 1 + 1) & ~size_t{1};
      Put16(b, at, static_cast<uint32_t>(size));
      Put16(b, at + 2, l.port);
      Put16(b, at + 4, l.flags);
      // The place of this link's first variable in the common list. The list below is written in
      // the same order of links, which is what makes the running sum right.
      Put16(b, at + 6, first);
      Put16(b, at + 8, static_cast<uint32_t>(l.vars.size()));
      std::memcpy(&b[at + 10], l.address.data(), l.address.size());
      first += static_cast<uint32_t>(l.vars.size());
      at += size;
    }
    // Six bytes for each bound variable, and a type byte of 0 at the end.
    at = Grow(b, 6 * nvars + 1);
    Put32(b, ext + 24, static_cast<uint32_t>(at));
    for (const Link& l : a.links)
      for (const Bound& bv : l.vars) {
        const Var& v = varOf(bv.var);
        b[at] = static_cast<uint8_t>(v.type->code);
        b[at + 1] = bv.kind;
        Put16(b, at + 2, v.index);
        Put16(b, at + 4, bv.remote);
        at += 6;
      }
  }
  if (a.ct) {
    size_t inits = 1;
    // Each initial value takes a length byte, a 4-byte offset and its data; the final single byte
    // is the length 0 that ends them.
    for (const auto& [off, bytes] : a.ctInits) inits += 5 + bytes.size();
    const size_t ct = Grow(b, 8 + inits);  // sizes, then the initial values
    Put32(b, ct, a.ct);
    Put32(b, ct + 4, a.ctUsed);
    size_t at = ct + 8;
    for (const auto& [off, bytes] : a.ctInits) {
      b[at] = static_cast<uint8_t>(bytes.size());
      Put32(b, at + 1, off);
      std::memcpy(&b[at + 5], bytes.data(), bytes.size());
      at += 5 + bytes.size();
    }
    Put32(b, ext + 36, static_cast<uint32_t>(ct));
  }

  // Slot 2: the Modbus configuration: u32 least area size, u32 0, the records, a length of 0.
  if (a.hasMb) {
    // Eight bytes of head and the closing length of 0.
    size_t total = 8 + 2;
    for (const MbRec& r : a.mb) total += r.bytes.size();
    const size_t at = Grow(b, total);
    Put32(b, at, a.mbLeast);
    size_t p = at + 8;
    for (const MbRec& r : a.mb) {
      // The record is copied because the application is read-only here. The type goes to offset 12
      // and the index to 14 and 15, for plain and scaled variables alike.
      std::vector<uint8_t> rec = r.bytes;
      if (!r.var.empty()) {
        for (const Var& x : a.vars)
          if (x.name == r.var) {
            rec[12] = static_cast<uint8_t>(x.type->code);
            rec[14] = x.index & 0xFF;
            rec[15] = (x.index >> 8) & 0xFF;
          }
      }
      std::memcpy(&b[p], rec.data(), rec.size());
      p += rec.size();
    }
    Put32(b, ext + 8, static_cast<uint32_t>(at));
  }
  if (!a.bus.empty()) {
    std::vector<size_t> lists;
    for (const BusDrv& d : a.bus) {
      size_t total = 2;  // the ending length 0
      // Drivers and variables have a 16-byte head, groups and sub-groups 8. With the properties it
      // is rounded up to 4: a group with 5 property bytes takes 13, so 16.
      auto lengthOf = [](const BusRec& r) {
        const size_t head = r.kind == 1 || r.kind == 4 ? 16 : 8;
        return (head + r.props.size() + 3) & ~size_t{3};
      };
      for (const BusRec& r : d.recs) total += lengthOf(r);
      const size_t at = Grow(b, total);
      size_t p = at;
      for (const BusRec& r : d.recs) {
        const size_t len = lengthOf(r), head = r.kind == 1 || r.kind == 4 ? 16 : 8;
        Put16(b, p, static_cast<uint32_t>(len));
        Put16(b, p + 2, r.kind);
        if (r.kind == 1) Put16(b, p + 4, r.arg);
        if (r.kind == 4) {
          Put16(b, p + 8, r.type);
          Put16(b, p + 10, r.index);
          Put32(b, p + 12, r.ct);
        }
        if (!r.props.empty()) std::memcpy(&b[p + head], r.props.data(), r.props.size());
        p += len;
      }
      lists.push_back(at);
    }
    // The record lists are written first, since this table stores their offsets. An entry has 20
    // bytes, 4 for the offset and 16 for the name, and an entry of zeros ends the table.
    const size_t list = Grow(b, 20 * (a.bus.size() + 1));
    for (size_t i = 0; i < a.bus.size(); ++i) {
      Put32(b, list + 20 * i, static_cast<uint32_t>(lists[i]));
      std::memcpy(&b[list + 20 * i + 4], a.bus[i].name.data(), a.bus[i].name.size());
    }
    Put32(b, ext + 28, static_cast<uint32_t>(list));  // slot 7
  }
  if (!a.canPorts.empty()) {
    // One scaled variable is enough to give the whole section version 2 and a scale table that
    // covers the unscaled ones too, with factor 1 and offset 0.
    bool scaled = false;
    for (const CanVar& v : a.canVars) scaled = scaled || v.scaled;
    // Receive and send lists, each grouped by port in port order.
    std::vector<const CanMsg*> lists[2];
    for (uint32_t p = 0; p < a.canPorts.size(); ++p)
      for (const CanMsg& m : a.canMsgs)
        if (m.port == p) lists[m.send].push_back(&m);
    // The position of a message in its own list. The lists are grouped by port, and receive and
    // send messages are apart, so this can differ from the order of declaration. Message names are
    // unique, so the first match is the right one.
    auto indexOf = [&](const std::string& name, bool* send) {
      for (int l = 0; l < 2; ++l)
        for (size_t k = 0; k < lists[l].size(); ++k)
          if (lists[l][k]->name == name) return *send = l == 1, static_cast<uint32_t>(k);
      return 0u;
    };
    const size_t head = Grow(b, 32);
    Put16(b, head, scaled ? 2 : 1);
    Put16(b, head + 2, static_cast<uint32_t>(a.canPorts.size()));
    Put16(b, head + 4, static_cast<uint32_t>(lists[0].size()));
    Put16(b, head + 6, static_cast<uint32_t>(lists[1].size()));
    Put16(b, head + 8, static_cast<uint32_t>(a.canVars.size()));
    Put16(b, head + 10, a.canSlots);
    const size_t ports = Grow(b, 80 * a.canPorts.size());
    Put32(b, head + 12, static_cast<uint32_t>(ports));
    for (size_t p = 0; p < a.canPorts.size(); ++p) {
      const size_t at = ports + 80 * p;
      uint32_t nr = 0, ns = 0;
      for (const CanMsg& m : a.canMsgs)
        if (m.port == p) (m.send ? ns : nr)++;
      Put16(b, at + 2, nr);
      Put16(b, at + 4, ns);
      Put16(b, at + 10, a.canPorts[p].flag);
      Put16(b, at + 12, a.canPorts[p].keep);
      Put16(b, at + 14, a.canPorts[p].options);
      std::memcpy(&b[at + 16], a.canPorts[p].name.data(), a.canPorts[p].name.size());
    }
    for (int l = 0; l < 2; ++l) {
      size_t total = 0;
      // Initial data makes a record 24 bytes long instead of 16; bit 0x80 of its last head byte
      // tells a reader which length applies.
      for (const CanMsg* m : lists[l]) total += m->hasInit ? 24 : 16;
      const size_t at0 = Grow(b, total);
      Put32(b, head + 16 + 4 * l, static_cast<uint32_t>(at0));
      size_t at = at0;
      for (const CanMsg* m : lists[l]) {
        Put32(b, at, m->id);
        Put32(b, at + 4, m->gap);
        Put32(b, at + 8, m->longest);
        Put16(b, at + 12, m->port);
        b[at + 14] = m->len;
        // The mode in the low bits, with two flags above it: "change" with initial data gives 3 |
        // 0x80 = 0x83.
        b[at + 15] = static_cast<uint8_t>(m->mode | (m->appflag ? 0x40 : 0) | (m->hasInit ? 0x80 : 0));
        if (m->hasInit) std::memcpy(&b[at + 16], m->init, 8);
        at += m->hasInit ? 24 : 16;
      }
    }
    const size_t vars = Grow(b, 16 * a.canVars.size());
    Put32(b, head + 24, static_cast<uint32_t>(vars));
    for (size_t i = 0; i < a.canVars.size(); ++i) {
      const CanVar& v = a.canVars[i];
      const Var* var = nullptr;
      for (const Var& o : a.vars)
        if (o.name == v.var) var = &o;
      bool send = false;
      const uint32_t msg = indexOf(v.msg, &send);
      const size_t at = vars + 16 * i;
      // Without type= the value in the message has the type of the variable itself.
      const uint8_t ftype = v.ftype ? v.ftype : static_cast<uint8_t>(var->type->code);
      Put16(b, at, msg);
      b[at + 2] = v.offset;
      b[at + 3] = v.kind;
      b[at + 4] = v.mask;
      // A given length is taken as it is. Without one, kinds below 17 get the width of the type in
      // the message, 2 for a UINT, and the other kinds keep 0.
      b[at + 5] = v.len || v.kind >= 17 ? v.len : static_cast<uint8_t>(kWidth[TypeByCode(ftype)->cls]);
      b[at + 6] = ftype;
      b[at + 7] = v.order;
      b[at + 8] = send ? 1 : 0;
      b[at + 9] = static_cast<uint8_t>(var->type->code);
      Put16(b, at + 10, var->index);
    }
    if (scaled) {
      // In the order of the variables, so that entry i here belongs to variable i above.
      const size_t sc = Grow(b, 8 * a.canVars.size());
      Put32(b, head + 28, static_cast<uint32_t>(sc));
      for (size_t i = 0; i < a.canVars.size(); ++i) {
        std::memcpy(&b[sc + 8 * i], &a.canVars[i].scale, 4);
        std::memcpy(&b[sc + 8 * i + 4], &a.canVars[i].shift, 4);
      }
    }
    Put32(b, ext + 68, static_cast<uint32_t>(head));  // slot 17
  }
  if (!a.tasks.empty()) {
    size_t first = 0;
    for (size_t t = 0; t < a.tasks.size(); ++t) {
      const Task& k = a.tasks[t];
      size_t nameLen = k.name.size() + 1;
      // The name with its NUL is padded to an even size, so that the 16-bit program numbers are
      // aligned. A task "fast" with two programs has its list at 4 + 5 + 1 = 10 and a length of 10
      // + 2 * 3 = 16.
      size_t listAt = 4 + nameLen + (nameLen & 1);
      const size_t recLen = listAt + 2 * (k.progs.size() + 1);
      const size_t rec = Grow(b, recLen);
      if (t == 0) first = rec;
      std::memcpy(&b[rec + 4], k.name.data(), k.name.size());
      Put16(b, rec + 2, static_cast<uint32_t>(listAt));
      for (size_t i = 0; i < k.progs.size(); ++i) Put16(b, rec + listAt + 2 * i, k.progs[i]);
      // The stored step includes the padding that the next Grow adds, so it leads exactly to the
      // following record.
      const size_t next = (recLen + 3) & ~size_t{3};
      Put16(b, rec, static_cast<uint32_t>(next));
    }
    Grow(b, 4);  // the chain's end record
    Put32(b, 20, static_cast<uint32_t>(first));
  }
  // Pairs of type code and index.
  const size_t xvl = Grow(b, 4 * (a.xvList.size() + 1));  // ends with a zero entry
  Put32(b, 24, static_cast<uint32_t>(xvl));
  for (size_t i = 0; i < a.xvList.size(); ++i) {
    Put16(b, xvl + 4 * i, a.xvList[i].first);
    Put16(b, xvl + 4 * i + 2, a.xvList[i].second);
  }
  const size_t ph = Grow(b, 4);
  Put32(b, 48, static_cast<uint32_t>(ph));
  Put16(b, ph, static_cast<uint32_t>(a.progs.size()));
  Put16(b, ph + 2, a.stack);
  // Twelve bytes for each program, with the code offset at 0 and the start mode at 8. The extra
  // entry of zeros ends the list.
  const size_t pl = Grow(b, 12 * (a.progs.size() + 1));
  Put32(b, 56, static_cast<uint32_t>(pl));
  for (size_t i = 0; i < a.progs.size(); ++i) {
    // The code, then a return that ends it and a zero word.
    const size_t c = Grow(b, 2 * a.progs[i].code.size() + 4);
    for (size_t k = 0; k < a.progs[i].code.size(); ++k) Put16(b, c + 2 * k, a.progs[i].code[k]);
    Put16(b, c + 2 * a.progs[i].code.size(), 68);
    Put32(b, pl + 12 * i, static_cast<uint32_t>(c));
    Put16(b, pl + 12 * i + 8, a.progs[i].mode);
  }
  // Variable map: header, then one definition per variable with its symbol.
  const size_t vm = Grow(b, 16);
  Put32(b, 64, static_cast<uint32_t>(vm));
  Put16(b, vm, 16);
  // Map items allocated: room for the variables the allocated indexes can hold.
  uint32_t mapAlloc = 0;
  for (int c = 0; c < 6; ++c) mapAlloc += std::max(count[c], a.alloc[c]);
  Put16(b, vm + 2, std::max(static_cast<uint32_t>(a.vars.size()), mapAlloc));
  Put16(b, vm + 4, static_cast<uint32_t>(a.vars.size()));
  Put16(b, vm + 14, 0x8000);
  for (const Var& v : a.vars) {
    // Sixteen bytes, the name and its NUL, rounded up to even: "speed" takes 22.
    size_t len = 16 + v.name.size() + 1;
    len += len & 1;
    // Grow is not used here, because its padding would leave gaps, and readers step from one
    // definition to the next by the stored length alone.
    const size_t d = b.size();
    b.resize(d + len, 0);
    Put16(b, d, static_cast<uint32_t>(len));
    Put16(b, d + 2, v.type->code);
    Put16(b, d + 4, v.index);
    Put16(b, d + 8, v.type->cls == 5 ? v.cap : 0);
    Put16(b, d + 10, static_cast<uint32_t>(len));
    Put16(b, d + 14, 1);
    std::memcpy(&b[d + 16], v.name.data(), v.name.size());
  }
  b.resize(b.size() + 2, 0);  // record size 0 ends the definitions
  while (b.size() % 4) b.push_back(0);
  return b;
}

}  // namespace

// On an error the image stays empty and error names the line; otherwise the image and the slot
// values are both set.
T5ImgResult T5Img_Assemble(const std::string& text) {
  T5ImgResult r;
  App a;
  if (!Parse(text, a, &r.error)) return r;
  r.image = Build(a);
  r.slots = a.slots;
  return r;
}

// Builds an image that can replace a running one: variables also found in the previous image keep
// their indexes. The previous map is read into keep and keepTop before Parse, because Parse gives
// out the indexes.
T5ImgResult T5Img_AssembleChange(const std::string& text, const std::vector<uint8_t>& previous) {
  T5ImgResult r;
  App a;
  a.change = true;
  const uint32_t vm = Get32(previous, 64), app = Get32(previous, 8);
  // The previous image must at least have its header, its application record and the header of its
  // variable map. The getters give 0 for a short vector, so reading before the size test does no
  // harm.
  if (previous.size() < 68 || !vm || vm + 16 > previous.size() || app + 44 > previous.size()) {
    r.error = "previous image: no variable map";
    return r;
  }
  a.keepBuild = Get32(previous, app + 36);
  // Steps by the length stored in each definition; one below 16, such as the closing 0, ends the
  // walk.
  for (size_t d = vm + Get16(previous, vm); d + 16 < previous.size() && Get16(previous, d) >= 16; d += Get16(previous, d)) {
    const TypeInfo* t = TypeByCode(Get16(previous, d + 2));
    // The name is read up to its NUL, but not beyond its own record or the end of the image.
    const size_t end = std::min<size_t>(previous.size(), d + Get16(previous, d));
    if (!t) continue;
    const std::string name(reinterpret_cast<const char*>(&previous[d + 16]),
                           strnlen(reinterpret_cast<const char*>(&previous[d + 16]), end - d - 16));
    const uint32_t index = Get16(previous, d + 4);
    a.keep[name] = {t->cls, index};
    // Variables missing from the new text count too, so their indexes are left free rather than
    // given to a new variable.
    a.keepTop[t->cls] = std::max(a.keepTop[t->cls], index);
  }
  if (!Parse(text, a, &r.error)) return r;
  r.image = Build(a);
  r.slots = a.slots;
  return r;
}

namespace {

// One word of an instruction as the runtime lays it out: its kind (a letter of the
// operand layout; 'n' a count, 'Z' a literal, '-' a word taken as it is) and value.
struct InsnOperand {
  char kind;
  uint32_t at;     // word index in the program
  uint32_t value;
  std::string text;  // 'Z': the characters
};

// The instruction at word `pos`: its parts after the opcode and its length in words;
// 0 when the opcode has no layout or its operands run past the end.
size_t DecodeInsn(const std::vector<uint16_t>& w, size_t pos, std::vector<InsnOperand>* parts) {
  // The layout string of the opcode says how to split the words that follow it. Nothing is read
  // beyond the end of the program: each step first asks need, and a failure gives 0, which makes
  // the caller treat the word as plain data. parts may then hold what was read so far.
  parts->clear();
  const uint32_t op = w[pos];
  if (op == 0 || op >= kT5TicOps.layout.size() || !kT5TicOps.layout[op]) return 0;
  size_t at = pos + 1;
  auto need = [&](size_t n) { return at + n <= w.size(); };
  for (const char* l = kT5TicOps.layout[op]; *l; ++l) {
    const char k = *l;
    if (k == 'N' || k == 'M') {
      if (!need(1)) return 0;
      // 'N' is a count word followed by that many operands of the next letter; 'M' has one more
      // than the count says. A count of 2 thus means two operands for 'N' and three for 'M'.
      const uint32_t n = w[at] + (k == 'M');
      parts->push_back({'n', static_cast<uint32_t>(at), w[at], {}});
      ++at;
      // Takes the next layout letter here, so that the loop does not read it as an operand of its
      // own.
      const char e = *++l;
      if (!need(n)) return 0;
      for (uint32_t i = 0; i < n; ++i, ++at) parts->push_back({e, static_cast<uint32_t>(at), w[at], {}});
    } else if (k == 'Z') {
      if (!need(1)) return 0;
      const uint32_t len = w[at], words = (len + 1) / 2;
      if (!need(1 + words)) return 0;
      InsnOperand z{'Z', static_cast<uint32_t>(at), len, {}};
      // The literal is shown as text only if the text builds the same words again. Characters that
      // cannot stand between quotes, a length over 255 or a filling byte other than 0 make it a
      // row of plain words instead.
      bool plain = len <= 255;
      for (uint32_t i = 0; i < len && plain; ++i) {
        const uint16_t word = w[at + 1 + i / 2];
        const char c = static_cast<char>(i % 2 ? word >> 8 : word & 0xFF);
        plain = c >= 0x20 && c <= 0x7E && c != '"';
        z.text += c;
      }
      if (plain && len % 2 && (w[at + words] >> 8) != 0) plain = false;  // the builder pads with 0
      if (plain) {
        parts->push_back(z);
      } else {
        // Starts with the length word itself, hence one round more than there are character words.
        for (uint32_t i = 0; i <= words; ++i) parts->push_back({'-', static_cast<uint32_t>(at + i), w[at + i], {}});
      }
      at += 1 + words;
    } else if (k == 'A') {
      // Eight fixed words, of which the last tells how many more follow: a 2 there makes ten words
      // in all.
      if (!need(8) || !need(8 + w[at + 7])) return 0;
      const size_t n = 8 + w[at + 7];
      for (size_t i = 0; i < n; ++i, ++at) parts->push_back({'-', static_cast<uint32_t>(at), w[at], {}});
    } else if (k == 'C' || k == 'G') {
      // Four words for 'C' and three for 'G', passed on as they are.
      const size_t n = k == 'C' ? 4 : 3;
      if (!need(n)) return 0;
      for (size_t i = 0; i < n; ++i, ++at) parts->push_back({'-', static_cast<uint32_t>(at), w[at], {}});
    } else {
      if (!need(1)) return 0;
      parts->push_back({k, static_cast<uint32_t>(at), w[at], {}});
      ++at;
    }
  }
  return at - pos;
}

// The word a jump part leads to, or -1.
int64_t JumpTarget(const InsnOperand& p) {
  // 'j' holds an absolute byte offset: 20 leads to word 10, and an odd value to none.
  if (p.kind == 'j') return p.value & 1 ? -1 : static_cast<int64_t>(p.value / 2);
  if (p.kind == 'r') {
    // 'r' counts bytes from the word after the operand and is signed. At word 4 a value of 10
    // leads to (5 * 2 + 10) / 2 = word 10, and 0xFFF6, which is -10, to word 0.
    const int64_t t = static_cast<int64_t>(p.at + 1) * 2 + static_cast<int16_t>(p.value);
    return t < 0 || (t & 1) ? -1 : t / 2;
  }
  return -1;
}

}  // namespace

// Follows the offsets of the image and prints the declarations that Parse reads. Variables,
// functions and instances come before the programs, as operands need them by name. Bus, CAN and
// bind lines can follow, since Parse resolves their names at the end. Names come from the variable
// map; programs, instances and CAN messages are numbered instead. On a failure the result is empty
// and *error says why.
std::string T5Img_Disassemble(const std::vector<uint8_t>& b, const std::vector<uint32_t>& slots, std::string* error) {
  auto fail = [&](const char* what) {
    *error = what;
    return std::string();
  };
  if (b.size() < 68 || Get32(b, 0) != 1) return fail("not a builder image");
  std::ostringstream o;
  const uint32_t app = Get32(b, 8);
  if (app + 44 > b.size()) return fail("application record outside the image");
  o << "app " << std::string(reinterpret_cast<const char*>(&b[app]), strnlen(reinterpret_cast<const char*>(&b[app]), 16))
    << "\n";
  // Values equal to the default of the text are left out.
  if (Get32(b, app + 24)) o << "cycle " << Get32(b, app + 24) << "\n";
  if (Get16(b, app + 32)) o << "paused\n";
  // The word at 40 leads to the extension slots, and slot 18 is at byte 72 of them.
  if (const uint32_t heap = Get32(b, Get32(b, 40) + 72)) o << "heap " << static_cast<int32_t>(heap) << "\n";
  if (const uint32_t pw = Get32(b, Get32(b, 40) + 4)) o << "password " << pw << "\n";
  const uint32_t it = Get32(b, 36), rd = Get32(b, it + 36);
  // Stamp and build are printed even when they were computed, so that building the text again
  // keeps them whatever the hashes would give.
  o << "stamp " << Get32(b, rd + 88) << "\n";
  o << "build " << Get32(b, app + 36) << "\n";
  const uint32_t sz = Get32(b, 32);
  for (int c = 0; c < 6; ++c) {
    const uint32_t first = 6 * c;
    // An alloc line is needed only when more indexes are allocated than used. One type stands for
    // its class, since Parse stores the figure by class.
    if (Get16(b, sz + 2 * first) > Get16(b, sz + 2 * (first + 1)))
      for (const auto& t : kTypes)
        if (t.cls == c) {
          o << "alloc " << t.name << " " << Get16(b, sz + 2 * first) << "\n";
          break;
        }
  }
  const char* counts[] = {"timers", "steps", "xv", "transitions"};
  // Item numbers in the size section, two bytes each: timers are item 29, at byte 58.
  const uint32_t items[] = {29, 36, 40, 42};
  const uint32_t xvl = Get32(b, 24);
  // A named external list is printed after the variables in one line with its size, so the plain
  // "xv N" is suppressed here.
  const bool xvNamed = xvl && Get16(b, xvl) != 0;
  for (int k = 0; k < 4; ++k)
    if (Get16(b, sz + 2 * items[k]) && !(k == 2 && xvNamed)) o << counts[k] << " " << Get16(b, sz + 2 * items[k]) << "\n";
  if (Get16(b, Get32(b, 48) + 2)) o << "stack " << Get16(b, Get32(b, 48) + 2) << "\n";
  if (const uint32_t ct = Get32(b, Get32(b, 40) + 36)) {
    o << "ct " << Get32(b, ct) << " " << Get32(b, ct + 4) << "\n";
    // Each entry is a length, a 4-byte offset and the data; length 0 ends them.
    for (uint32_t p = ct + 8; p < b.size() && b[p] && p + 5 + b[p] <= b.size(); p += 5 + b[p]) {
      o << "ctinit " << Get32(b, p + 1);
      for (uint32_t k = 0; k < b[p]; ++k) o << " " << static_cast<unsigned>(b[p + 5 + k]);
      o << "\n";
    }
  }
  // The field is 16 bytes and may be filled to the end without a NUL.
  auto nameAt = [&b](uint32_t at) {
    return at + 16 <= b.size() ? std::string(reinterpret_cast<const char*>(&b[at]), strnlen(reinterpret_cast<const char*>(&b[at]), 16))
                               : std::string();
  };
  const uint32_t cf = Get32(b, 12), cl = Get32(b, 16), in = Get32(b, 28);
  std::vector<std::string> classNames, functionNames;
  for (uint32_t i = 0; i < Get16(b, cf + 2); ++i) {
    functionNames.push_back(nameAt(cf + 8 + 20 * i));
    o << "function " << functionNames.back() << "\n";
  }
  for (uint32_t i = 0; i < Get16(b, cl + 2); ++i) {
    classNames.push_back(nameAt(cl + 8 + 20 * i));
    o << "class " << classNames.back() << (Get16(b, cl + 6 + 20 * i) ? " required" : "") << "\n";
  }
  for (uint32_t i = 0; i < Get16(b, in); ++i) {
    const uint32_t e = in + 16 + 8 * i, k = Get16(b, e + 2);
    // The image holds no instance names, so they are called I1, I2 and so on; blockName uses the
    // same names for operands.
    o << "instance I" << i + 1 << " " << (k >= 1 && k <= classNames.size() ? classNames[k - 1] : "?");
    if (Get16(b, e)) o << " builtin";
    if (Get32(b, e + 4)) o << " value " << Get32(b, e + 4);
    o << "\n";
  }
  static constexpr uint32_t kRetAt[] = {64, 80, 68, 84, 72, 76};
  static constexpr uint32_t kEntry[] = {4, 4, 8, 12, 8};
  static constexpr uint32_t kValueAt[] = {2, 2, 4, 4, 4};
  const uint32_t vm = Get32(b, 64);
  // The class is part of the key because each class counts its indexes from 1: DINT 1 and BOOL 1
  // are different variables.
  std::map<uint64_t, std::string> names;  // (class, index) -> name
  for (size_t d = vm + Get16(b, vm); d + 16 <= b.size() && Get16(b, d) != 0; d += Get16(b, d)) {
    const TypeInfo* t = TypeByCode(Get16(b, d + 2));
    // Build writes at least 18 bytes even for a name of one character.
    if (!t || Get16(b, d) < 18) return fail("variable definition not of the builder");
    const uint32_t idx = Get16(b, d + 4);
    std::string name(reinterpret_cast<const char*>(&b[d + 16]), strnlen(reinterpret_cast<const char*>(&b[d + 16]), Get16(b, d) - 16));
    names[static_cast<uint64_t>(t->cls) << 32 | idx] = name;
    o << "var " << name << " " << t->name;
    // Retained variables have the lowest indexes of their class, so a comparison with their count
    // is enough.
    if (idx <= Get16(b, rd + kRetAt[t->cls])) o << " retain";
    if (t->cls == 5) {
      o << " cap " << Get16(b, d + 8);
      // Searches the list of initial texts for this index, stepping over entries by the same
      // padded size that Build gives them.
      for (uint32_t s = Get32(b, it + 20); s && s + 3 <= b.size() && Get16(b, s) != 0;) {
        const uint32_t len = b[s + 2];
        if (Get16(b, s) == idx)
          o << " = \"" << std::string(reinterpret_cast<const char*>(&b[s + 3]), std::min<size_t>(len, b.size() - s - 3)) << "\"";
        uint32_t n = 3 + len + 1;
        s += n + (n & 1);
      }
    } else if (const uint32_t l = Get32(b, it + 4 * t->cls)) {
      // The other classes have entries of fixed size, ended by index 0.
      for (uint32_t e = l; e + kEntry[t->cls] <= b.size() && Get16(b, e) != 0; e += kEntry[t->cls]) {
        if (Get16(b, e) != idx) continue;
        uint64_t raw = 0;
        for (uint32_t k = 0; k < kWidth[t->cls]; ++k) raw |= static_cast<uint64_t>(b[e + kValueAt[t->cls] + k]) << (8 * k);
        o << " = " << Decode(t, raw);
      }
    }
    o << "\n";
  }
  // String tables, signals and recipes (extension slots 15, 16, 13).
  const uint32_t ext = Get32(b, 40);
  // Walks a list of offsets as the numbered sections have it and calls each with the number, from
  // 1, and the offset. Numbers without an entry have offset 0 and are passed over.
  auto entries = [&b](uint32_t list, auto each) {
    if (!list || list + 4 > b.size()) return;
    for (uint32_t n = 1; n <= Get16(b, list + 2) && list + 4 + 4 * n <= b.size(); ++n)
      if (const uint32_t at = Get32(b, list + 4 * n); at && at < b.size()) each(n, at);
  };
  entries(Get32(b, ext + 60), [&](uint32_t n, uint32_t t) {
    const uint32_t first = Get32(b, t), last = Get32(b, t + 4);
    // id has 64 bits so that the loop still ends when last is the largest 32-bit number.
    for (uint64_t id = first; id <= last && t + 8 + 4 * (id - first) + 4 <= b.size(); ++id) {
      const uint32_t rel = Get32(b, static_cast<size_t>(t + 8 + 4 * (id - first)));
      if (!rel || t + rel >= b.size() || t + rel + 1 + b[t + rel] > b.size()) continue;
      o << "string " << n << " " << id << " \"" << std::string(reinterpret_cast<const char*>(&b[t + rel + 1]), b[t + rel])
        << "\"\n";
    }
  });
  entries(Get32(b, ext + 64), [&](uint32_t n, uint32_t sig) {
    o << "signal " << n;
    for (uint32_t k = 0; k < Get32(b, sig) && sig + 12 + 8ull * k <= b.size(); ++k) {
      const uint32_t bits = Get32(b, sig + 8 + 8 * k);
      float v;
      std::memcpy(&v, &bits, 4);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.9g", v);
      o << " " << Get32(b, sig + 4 + 8 * k) << ":" << buf;
    }
    o << "\n";
  });
  entries(Get32(b, ext + 52), [&](uint32_t n, uint32_t rcp) {
    const uint32_t nvars = Get16(b, rcp), ncols = Get16(b, rcp + 2);
    for (uint32_t k = 0; k < nvars && rcp + 8 + 4 * k <= b.size(); ++k) {
      const uint32_t rec = Get32(b, rcp + 4 + 4 * k);
      const TypeInfo* t = rec + 8 <= b.size() ? TypeByCode(Get16(b, rec)) : nullptr;
      if (!t) continue;
      // A type and index that no definition covers print as "?".
      const auto itn = names.find(static_cast<uint64_t>(t->cls) << 32 | Get16(b, rec + 2));
      o << "recipe " << n << " " << (itn != names.end() ? itn->second : "?");
      size_t at = rec + 8;
      for (uint32_t c = 0; c < ncols && at < b.size(); ++c) {
        if (t->cls == 5) {
          // The length byte is bounded by what is left of the image.
          const size_t len = std::min<size_t>(b[at], b.size() - at - 1);
          o << " \"" << std::string(reinterpret_cast<const char*>(&b[at + 1]), len) << "\"";
          at += 1 + len;
          continue;
        }
        static constexpr uint32_t kBytes[] = {1, 2, 4, 8, 4};
        uint64_t raw = 0;
        for (uint32_t q = 0; q < kBytes[t->cls] && at + q < b.size(); ++q) raw |= static_cast<uint64_t>(b[at + q]) << (8 * q);
        o << " " << Decode(t, raw);
        // The values are packed, so the next column starts right after this one.
        at += kBytes[t->cls];
      }
      o << "\n";
    }
  });
  entries(Get32(b, ext + 56), [&](uint32_t n, uint32_t vl) {
    // The walk counts from 1, but variable lists are numbered from 0.
    o << "vlist " << n - 1;
    for (uint32_t k = 0; k < Get16(b, vl) && vl + 2 + 8 * k + 8 <= b.size(); ++k) {
      const TypeInfo* t = TypeByCode(Get16(b, vl + 2 + 8 * k));
      const auto itn = t ? names.find(static_cast<uint64_t>(t->cls) << 32 | Get16(b, vl + 4 + 8 * k)) : names.end();
      o << " " << (itn != names.end() ? itn->second : "?");
    }
    o << "\n";
  });
  if (const uint32_t mb = Get32(b, ext + 8); mb && mb + 8 <= b.size()) {
    if (Get32(b, mb)) o << "mbsize " << Get32(b, mb) << "\n";
    for (uint32_t p = mb + 8; p + 4 <= b.size() && Get16(b, p) >= 4 && p + Get16(b, p) <= b.size(); p += Get16(b, p)) {
      const uint32_t len = Get16(b, p), kind = Get16(b, p + 2);
      // A field beyond the record's own length reads as 0, so nothing is taken from the record
      // that follows.
      auto u16 = [&](uint32_t off) { return off + 2 <= len ? Get16(b, p + off) : 0u; };
      if (kind == 1 && len >= 14) {
        const uint32_t flags = u16(10);
        o << "mbdevice " << u16(4) << " "
          << std::string(reinterpret_cast<const char*>(&b[p + 14]), strnlen(reinterpret_cast<const char*>(&b[p + 14]), len - 14));
        // Offset 6 holds either a one-byte server number or a port; the flag decides.
        if (flags & 0x100) o << " server=" << static_cast<unsigned>(b[p + 6]);
        else if (u16(6)) o << " port=" << u16(6);
        if (u16(8)) o << " pause=" << u16(8);
        if (flags & 1) o << (u16(12) ? " reconnect=" + std::to_string(u16(12)) : std::string(" reconnect"));
        if (flags & 0x10) o << " serial";
        // What is left after the three flags that have words of their own.
        if (flags & ~0x111u) o << " flags=" << (flags & ~0x111u);
        o << "\n";
      } else if (kind == 7 && len >= 8) {
        o << "mbunit " << u16(4) << " " << u16(6) << "\n";
      } else if (kind == 2 && len >= 26) {
        o << "mbrequest " << u16(4) << " " << u16(6) << " " << u16(8) << " " << u16(14) << " " << u16(16) << " " << u16(18);
        const uint32_t mode = u16(10);
        // Mode 0 prints nothing, as a request without a mode word is built with 0.
        if (mode == 1) o << " periodic=" << u16(12);
        else if (mode == 3) o << " change";
        else if (mode) o << " mode=" << mode;
        if (mode != 1 && u16(12)) o << " period=" << u16(12);
        // The size is printed each time, because it need not be the one that function and count
        // would give.
        o << " tries=" << u16(20) << " timeout=" << u16(22) << " size=" << u16(24);
        if (len >= 28) o << " retry=" << u16(26);
        o << "\n";
      } else if (kind >= 3 && kind <= 6 && len >= (kind == 3 ? 18u : kind == 4 ? 22u : 30u)) {
        const TypeInfo* t = TypeByCode(b[p + 12] & 0x7F);
        o << "mbvar ";
        if (kind == 4 || kind == 6) {
          if (!t) return fail("Modbus variable of an unknown type");
          o << "ct:" << Get32(b, p + 18) << ":" << t->name;
        } else {
          const auto itn = t ? names.find(static_cast<uint64_t>(t->cls) << 32 | u16(14)) : names.end();
          if (itn == names.end()) return fail("Modbus variable without a name");
          o << itn->second;
        }
        o << " " << u16(4) << " " << u16(6);
        const uint32_t role = u16(16), format = u16(8), mask = u16(10);
        // Roles with a name are printed by it, and higher ones by number; Parse takes both.
        if (role) o << " role=" << (role < 21 ? kMbRoles[role] : std::to_string(role));
        if (format == 2) o << " long";
        else if (format == 0x8002) o << " longlow";
        else if (format) o << " format=" << format;
        // 0xFFFF is what Parse sets when no mask is given.
        if (mask != 0xFFFF) o << " mask=" << mask;
        if (kind >= 5) {
          float f[2];
          std::memcpy(f, &b[p + 22], 8);
          char text[64];
          std::snprintf(text, sizeof text, " scale=%.9g,%.9g", f[0], f[1]);
          o << text;
        }
        o << "\n";
      }
    }
  }
  auto nameOf = [&](uint32_t code, uint32_t index) -> std::string {
    const TypeInfo* t = TypeByCode(code);
    const auto itn = t ? names.find(static_cast<uint64_t>(t->cls) << 32 | index) : names.end();
    return itn != names.end() ? itn->second : "?";
  };
  for (uint32_t p = Get32(b, ext + 16); p && p + 8 <= b.size() && b[p];) {
    const uint32_t width = Get16(b, p + 6);
    // Identifier and variable first, then the two thresholds if the record has a width.
    o << "publish " << nameOf(b[p], Get16(b, p + 2)) << " " << Get16(b, p + 4);
    const TypeInfo* t = TypeByCode(b[p]);
    for (uint32_t h = 0; t && width && h < 2 && p + 8 + width * (h + 1) <= b.size(); ++h) {
      uint64_t raw = 0;
      for (uint32_t k = 0; k < width && k < 8; ++k) raw |= static_cast<uint64_t>(b[p + 8 + width * h + k]) << (8 * k);
      o << " " << Decode(t, raw);
    }
    o << "\n";
    // Moves on by the head and both thresholds. Bit 0x80 of the second byte makes a record four
    // bytes longer; Build leaves that byte 0.
    p += 8 + 2 * width + ((b[p + 1] & 0x80) ? 4 : 0);
  }
  const uint32_t vdefs = Get32(b, ext + 24);
  for (uint32_t p = Get32(b, ext + 20); p && vdefs && p + 11 <= b.size() && Get16(b, p) >= 11; p += Get16(b, p)) {
    const uint32_t flags = Get16(b, p + 4);
    o << "exchange " << std::string(reinterpret_cast<const char*>(&b[p + 10]), strnlen(reinterpret_cast<const char*>(&b[p + 10]), std::min<size_t>(16, b.size() - p - 10)))
      << " " << Get16(b, p + 2) << (flags & 0x10 ? " pairnext" : "") << (flags & 0x20 ? " pairprev" : "")
      << (flags & 0x40 ? " anystamp" : "") << "\n";
    // Starts at the link's first variable in the common list and takes as many as the link counts.
    for (uint32_t k = 0, v = vdefs + 6 * Get16(b, p + 6); k < Get16(b, p + 8) && v + 6 <= b.size(); ++k, v += 6) {
      const std::string name = nameOf(b[v], Get16(b, v + 2));
      switch (b[v + 1] & 0x0F) {
        case 1: o << "import " << name << " " << Get16(b, v + 4) << "\n"; break;
        case 2: o << "linkstatus " << name << " code\n"; break;
        case 3: o << "linkstatus " << name << " number\n"; break;
        case 4: o << "remotetime " << name << "\n"; break;
        case 5: o << "remotedate " << name << "\n"; break;
        // Takes off the one that Parse added to the bit number: 0x36 prints as bit 2.
        case 6: o << "linkstatus " << name << " bit " << (((b[v + 1] >> 4) & 7) - 1) << "\n"; break;
        default: break;
      }
    }
  }
  if (xvNamed) {
    o << "xv " << Get16(b, sz + 80);
    for (uint32_t e = xvl; e + 4 <= b.size() && Get16(b, e) != 0 && Get16(b, e + 2) != 0; e += 4) {
      const TypeInfo* t = TypeByCode(Get16(b, e));
      const auto itn = t ? names.find(static_cast<uint64_t>(t->cls) << 32 | Get16(b, e + 2)) : names.end();
      o << " " << (itn != names.end() ? itn->second : "?");
    }
    o << "\n";
  }
  for (uint32_t rec = Get32(b, 20); rec && rec + 4 <= b.size() && Get16(b, rec) != 0; rec += Get16(b, rec)) {
    o << "task " << reinterpret_cast<const char*>(&b[rec + 4]);
    // The image keeps no program names, so programs appear as P with their number, the same names
    // the program lines below get.
    for (uint32_t p = rec + Get16(b, rec + 2); p + 2 <= b.size() && Get16(b, p) != 0; p += 2) o << " P" << Get16(b, p);
    o << "\n";
  }
  const uint32_t pl = Get32(b, 56);
  for (uint32_t i = 0; pl + 12 * i + 4 <= b.size() && Get32(b, pl + 12 * i) != 0; ++i) {
    const uint32_t start = Get32(b, pl + 12 * i);
    // The last program has no successor; the variable map, which Build writes after the code,
    // marks its end instead.
    const uint32_t next = Get32(b, pl + 12 * (i + 1));
    // The closing return, a zero word and the alignment follow each program.
    uint32_t end = next ? next : vm;
    while (end > start && Get16(b, end - 2) == 0) end -= 2;
    // Just one return is removed, the one Build adds. A return that the text wrote itself stays,
    // and so do zero words before it.
    if (end > start && Get16(b, end - 2) == 68) end -= 2;
    o << "program P" << i + 1;
    if (Get16(b, pl + 12 * i + 8)) o << " mode " << Get16(b, pl + 12 * i + 8);
    o << "\n";
    std::vector<uint16_t> words;
    for (uint32_t p = start; p + 2 <= end && p + 2 <= b.size(); p += 2) words.push_back(static_cast<uint16_t>(Get16(b, p)));
    // Instructions as the runtime reads them; a word that starts none is a word.
    std::vector<size_t> starts;
    // Marks the words at which an instruction starts. A jump into the middle of one gets no label
    // and is printed as a number, since a label can only stand between instructions.
    std::vector<uint8_t> begins(words.size() + 1, 0);
    std::vector<InsnOperand> parts;
    for (size_t at = 0; at < words.size();) {
      const size_t n = DecodeInsn(words, at, &parts);
      starts.push_back(at);
      begins[at] = 1;
      at += n ? n : 1;
    }
    // The position after the last word is a valid target as well; Build puts the return there.
    begins[words.size()] = 1;
    std::vector<uint8_t> labelled(words.size() + 1, 0);
    // The labels are collected in a pass of their own, because a jump can lead back to an
    // instruction that would already be printed.
    for (size_t at : starts) {
      if (!DecodeInsn(words, at, &parts)) continue;
      for (const InsnOperand& q : parts)
        if (const int64_t t = JumpTarget(q); t >= 0 && t <= static_cast<int64_t>(words.size()) && begins[t]) labelled[t] = 1;
    }
    std::set<std::string> varNames;
    for (const auto& [key, name] : names) varNames.insert(name);
    auto varName = [&](int cls, uint32_t index) -> std::string {
      const auto itn = names.find(static_cast<uint64_t>(cls) << 32 | index);
      return itn != names.end() ? itn->second : std::to_string(index);
    };
    // A block instance or a custom function by the name the text gives it, when that
    // name comes back to the same number.
    auto blockName = [&](char kind, uint32_t n) -> std::string {
      const uint32_t instances = Get16(b, in);
      std::string name = kind == 'i' ? "I" + std::to_string(n) : n >= 1 && n <= functionNames.size() ? functionNames[n - 1] : "";
      // Parse looks for a variable first, so a block that shares its name with one must be given
      // by number.
      if (name.empty() || varNames.count(name) || (kind == 'i' && n > instances)) return std::to_string(n);
      // Repeats the search of Parse, instances first and then functions with the last match
      // winning. If it ends at another number, the number is printed instead of the name.
      uint32_t number = 0;
      for (uint32_t k = 0; k < instances; ++k)
        if ("I" + std::to_string(k + 1) == name) number = k + 1;
      for (size_t k = 0; k < functionNames.size(); ++k)
        if (functionNames[k] == name) number = static_cast<uint32_t>(k + 1);
      return number == n ? name : std::to_string(n);
    };
    for (size_t i = 0; i < starts.size(); ++i) {
      const size_t at = starts[i];
      if (labelled[at]) o << "L" << at << ":\n";
      const size_t n = DecodeInsn(words, at, &parts);
      // The word starts no known instruction, so it is kept as data and decoding goes on with the
      // next word.
      if (!n) {
        o << "  word " << words[at] << "\n";
        continue;
      }
      const Op* op = nullptr;
      for (const auto& k : kOps)
        if (k.code == words[at]) op = &k;
      o << "  " << (op ? std::string(op->name) : "op " + std::to_string(words[at]));
      for (const InsnOperand& q : parts) {
        o << " ";
        // The position of a letter is its class number: 'b' is 0 for 8 bits, 's' is 5 for strings.
        // The kind must not be 0, because strchr would then match the end of the table.
        static constexpr char kClassLetters[] = "bwlqts";
        if (const char* c = q.kind ? std::strchr(kClassLetters, q.kind) : nullptr) {
          o << varName(static_cast<int>(c - kClassLetters), q.value);
        } else if (q.kind == 'i' || q.kind == 'c') {
          o << blockName(q.kind, q.value);
        } else if (q.kind == 'Z') {
          o << '"' << q.text << '"';
        } else if (const int64_t t = JumpTarget(q); t >= 0 && t <= static_cast<int64_t>(words.size()) && labelled[t]) {
          // '&' marks an absolute byte offset and '~' a relative one, the two forms Parse resolves
          // at the end of a program.
          o << (q.kind == 'j' ? "&L" : "~L") << t;
        } else {
          o << q.value;
        }
      }
      o << "\n";
    }
    // A label for jumps to the end has no instruction to stand before, so it comes last.
    if (labelled[words.size()]) o << "L" << words.size() << ":\n";
    o << "end\n";
  }
  for (uint32_t s = 0; s < slots.size(); ++s) {
    if (!slots[s]) continue;
    // Splits a location word: 0x08000005 gives kind 2 and index 5.
    const uint32_t kind = (slots[s] >> 26) & 7, idx = slots[s] & 0xFFFFF;
    int cls = -1;
    for (int c = 0; c < 6; ++c)
      if (kLocKind[c] == kind) cls = c;
    // A name is printed only if the word has no bits outside kind and index; otherwise the raw
    // number is printed, which Parse stores unchanged.
    auto itn = (slots[s] & 0xFC000000u & ~(7u << 26)) == 0 && (slots[s] & 0x03F00000u) == 0 && cls >= 0
                   ? names.find(static_cast<uint64_t>(cls) << 32 | idx)
                   : names.end();
    o << "bind " << s << " " << (itn != names.end() ? itn->second : std::to_string(slots[s])) << "\n";
  }
  if (const uint32_t head = Get32(b, Get32(b, 40) + 68)) {
    const uint32_t ports = Get16(b, head + 2), nr = Get16(b, head + 4), ns = Get16(b, head + 6), nv = Get16(b, head + 8);
    if (Get16(b, head + 10)) o << "canslots " << Get16(b, head + 10) << "\n";
    // Message records of both lists in order: their offsets.
    std::vector<uint32_t> recs[2];
    // Records are 16 or 24 bytes long, so their places are found by walking through them once, and
    // messages can then be reached by number.
    for (int l = 0; l < 2; ++l)
      for (uint32_t k = 0, at = Get32(b, head + 16 + 4 * l); k < (l ? ns : nr) && at + 16 <= b.size(); ++k) {
        recs[l].push_back(at);
        at += (b[at + 15] & 0x80) ? 24 : 16;
      }
    // The lists run on across the ports, so the count of each port is added to find where the next
    // one starts.
    uint32_t first[2] = {0, 0};
    for (uint32_t p = 0; p < ports; ++p) {
      const uint32_t at = Get32(b, head + 12) + 80 * p;
      if (at + 80 > b.size()) return fail("CAN port outside the image");
      o << "canport " << std::string(reinterpret_cast<const char*>(&b[at + 16]), strnlen(reinterpret_cast<const char*>(&b[at + 16]), 64));
      if (Get16(b, at + 10)) o << " flag";
      if (Get16(b, at + 12)) o << " keep " << Get16(b, at + 12);
      if (Get16(b, at + 14) & 1) o << " toggle";
      o << "\n";
      for (int l = 0; l < 2; ++l) {
        const uint32_t count = Get16(b, at + 2 + 2 * l);
        for (uint32_t k = first[l]; k < first[l] + count && k < recs[l].size(); ++k) {
          const uint32_t m = recs[l][k];
          char id[16];
          std::snprintf(id, sizeof id, "0x%X", Get32(b, m));
          // Messages get the names R or S with their place in the list from 1. The canvar lines
          // form the same name from the stored message number plus one.
          o << (l ? "cansnd S" : "canrcv R") << k + 1 << " " << id << " " << static_cast<unsigned>(b[m + 14]);
          if (l) {
            o << " " << ((b[m + 15] & 0x0F) < 4 ? kCanModes[b[m + 15] & 0x0F] : "never") << " " << Get32(b, m + 4);
            if (Get32(b, m + 8)) o << " " << Get32(b, m + 8);
            if (b[m + 15] & 0x40) o << " appflag";
          }
          if (b[m + 15] & 0x80) {
            o << " init ";
            char two[3];
            for (int i = 0; i < 8; ++i) std::snprintf(two, sizeof two, "%02X", b[m + 16 + i]), o << two;
          }
          o << "\n";
        }
        first[l] += count;
      }
    }
    // Only a section of version 2 has a scale table.
    const uint32_t vars = Get32(b, head + 24), sc = Get16(b, head) > 1 ? Get32(b, head + 28) : 0;
    for (uint32_t i = 0; i < nv && vars + 16 * (i + 1) <= b.size(); ++i) {
      const uint32_t v = vars + 16 * i;
      const TypeInfo* t = TypeByCode(b[v + 9]);
      const auto itn = t ? names.find(static_cast<uint64_t>(t->cls) << 32 | Get16(b, v + 10)) : names.end();
      if (itn == names.end()) return fail("CAN variable without a name");
      const char* kind = nullptr;
      for (const CanKind& k : kCanKinds)
        if (k.kind == b[v + 3]) kind = k.name;
      if (!kind) return fail("CAN variable of an unknown kind");
      o << "canvar " << itn->second << " " << (b[v + 8] ? "S" : "R") << Get16(b, v) + 1 << " " << kind << " "
        << static_cast<unsigned>(b[v + 2]);
      if (b[v + 4]) o << " mask=" << static_cast<unsigned>(b[v + 4]);
      // The length is printed even if it was derived, so the rebuilt record does not depend on the
      // rule that derived it.
      o << " len=" << static_cast<unsigned>(b[v + 5]);
      if (const TypeInfo* f = TypeByCode(b[v + 6])) o << " type=" << f->name;
      if (b[v + 7]) o << " motorola";
      if (sc && sc + 8 * (i + 1) <= b.size()) {
        float f[2];
        std::memcpy(f, &b[sc + 8 * i], 8);
        char text[64];
        std::snprintf(text, sizeof text, " scale=%.9g,%.9g", f[0], f[1]);
        o << text;
      }
      o << "\n";
    }
  }
  if (const uint32_t list = Get32(b, Get32(b, 40) + 28)) {
    // Prints the bytes from one offset up to another as a single hex= property, or nothing for an
    // empty range. The original u8, u16, u32 and text properties cannot be told apart any more.
    auto hex = [&b](size_t from, size_t to) {
      std::string h;
      char two[3];
      for (size_t k = from; k < to && k < b.size(); ++k) std::snprintf(two, sizeof two, "%02x", b[k]), h += two;
      return h.empty() ? std::string() : " hex=" + h;
    };
    // An entry with record offset 0 ends the table of drivers.
    for (uint32_t e = list; Get32(b, e); e += 20) {
      for (uint32_t p = Get32(b, e); p < b.size() && Get16(b, p); p += Get16(b, p)) {
        const uint32_t kind = Get16(b, p + 2), len = Get16(b, p);
        const uint32_t head = kind == 1 || kind == 4 ? 16 : 8;
        if (len < head) return fail("bus-driver record shorter than its kind");
        const size_t end = p + len;  // padding included: the same text builds the same record
        if (kind == 1) {
          o << "busdriver " << nameAt(e + 4);
          if (Get16(b, p + 4)) o << " arg " << Get16(b, p + 4);
        } else if (kind == 2 || kind == 3) {
          o << (kind == 2 ? "busgroup" : "bussub");
        } else {
          const TypeInfo* t = TypeByCode(Get16(b, p + 8));
          const auto itn = t ? names.find(static_cast<uint64_t>(t->cls) << 32 | Get16(b, p + 10)) : names.end();
          o << "busvar ";
          // A nonzero CT offset wins; otherwise the index is looked up as a variable.
          if (Get32(b, p + 12) && t) o << "ct:" << Get32(b, p + 12) << ":" << t->name;
          else if (itn != names.end()) o << itn->second;
          else return fail("bus-driver variable without a name");
        }
        o << hex(p + head, end) << "\n";
      }
    }
  }
  return o.str();
}

// Joins image and slots: a head of 16 bytes with the image size at 8, the image, then the slot
// words. An image of 1000 bytes gives 16 + 1000 + 4 * 6464 = 26872 bytes.
std::vector<uint8_t> T5Img_Item0(const T5ImgResult& r) {
  std::vector<uint8_t> item(16 + r.image.size() + 4 * kSlots, 0);
  Put16(item, 0, 74);
  std::memcpy(&item[4], "XTI", 4);
  Put32(item, 8, static_cast<uint32_t>(r.image.size()));
  std::memcpy(&item[16], r.image.data(), r.image.size());
  // Slots missing from the result are written as 0, so the item has the full table in each case.
  for (uint32_t s = 0; s < kSlots; ++s) Put32(item, 16 + r.image.size() + 4 * s, s < r.slots.size() ? r.slots[s] : 0);
  return item;
}

// The reverse of T5Img_Item0. On false neither output has been changed, so a caller can go on and
// treat the bytes as a bare image.
bool T5Img_SplitItem0(const std::vector<uint8_t>& item, std::vector<uint8_t>* image, std::vector<uint32_t>* slots) {
  if (item.size() < 16 || Get16(item, 0) != 74 || std::memcmp(&item[4], "XTI", 4) != 0) return false;
  const uint64_t len = Get32(item, 8);
  // Added up in 64 bits, so that a large stored size cannot wrap around and pass. Extra bytes
  // after the slots are accepted.
  if (16 + len + 4ull * kSlots > item.size()) return false;
  image->assign(item.begin() + 16, item.begin() + 16 + static_cast<size_t>(len));
  slots->assign(kSlots, 0);
  for (uint32_t s = 0; s < kSlots; ++s) (*slots)[s] = Get32(item, 16 + static_cast<size_t>(len) + 4 * s);
  return true;
}
