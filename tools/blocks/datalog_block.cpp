/*
 * Converts data-log blocks and recipe tables between line-based text and binary payloads. Both
 * parsers cut each line with Split, gather the settings in structs, and write bytes only once the
 * whole text has been accepted, since sizes and offsets depend on the counts. A var line belongs
 * to the last log before it and a column line to the last recipe, so order in the text matters.
 * The two layouts differ in their strings: data-log offsets count from the start of a string area
 * behind the records, recipe offsets from the start of the payload. Output is assigned only on
 * success.
 */
#include "tools/blocks/datalog_block.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "tools/blocks/block_bytes.h"
#include "tools/ladasm/ladasm.h"

namespace blocks {
namespace {


struct Line {
  std::vector<std::string> words;
  std::map<std::string, std::string> keys;
  bool Has(const std::string& k) const { return keys.count(k) != 0; }
};

// Cuts at whitespace, so values cannot contain spaces and a trailing carriage return disappears.
// The first '=' divides key from value: a=b=c gives key a with value b=c. A bare word goes into
// both lists, which lets Has find flags such as minutes or hidden, and a repeated key keeps its
// last value.
Line Split(const std::string& s) {
  Line l;
  std::istringstream in(s);
  std::string w;
  while (in >> w) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) l.keys[w.substr(0, eq)] = w.substr(eq + 1);
    else {
      l.words.push_back(w);
      l.keys[w] = "";
    }
  }
  return l;
}

bool Reg(const std::string& name, uint32_t* v) { return !name.empty() && LadAsm_Address(name, *v); }
// An address for which the assembler returns no name is written as @ and the decimal number.
std::string RegName(uint32_t a) {
  const std::string n = LadAsm_Name(a);
  return n.empty() ? "@" + std::to_string(a) : n;
}

// The position in this array is the type number stored in the block, so reordering the entries
// would change the meaning of existing blocks.
const char* const kTypes[13] = {"bit", "bin16", "int16", "int32", "uint16", "uint32", "hex16",
                                "text", "real", "ip", "date", "time", "lreal"};
constexpr uint32_t kMagic = 0x444C4F47;

struct Var {
  uint32_t reg, type;
  std::string name;
};
// Zero in trigger or status means that none was given; DatalogToText leaves such a field out of
// the text.
struct Log {
  std::string name, folder;
  uint32_t trigger = 0, status = 0, period = 0, minutes = 0, date = 0, time = 0;
  std::vector<Var> vars;
};

}  // namespace

// Lays out a 24-byte head, then for each log a 44-byte record directly followed by 16 bytes per
// variable, then all strings. One log with two variables puts the strings at 24 + 44 + 32 = 100.
bool DatalogFromText(const std::string& text, Bytes* item, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int no = 0;
  uint32_t enable = 0, status = 0;
  std::vector<Log> logs;
  // Captures the line counter by reference, so a message names the line being parsed, counted from
  // 1. It returns false so that a caller can report and leave in one statement.
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(no) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++no;
    if (raw.empty() || raw[0] == '#') continue;
    const Line l = Split(raw);
    if (l.words.empty()) continue;
    const std::string& k = l.words[0];
    if (k == "enable" || k == "status") {
      if (l.words.size() != 2 || !Reg(l.words[1], k == "enable" ? &enable : &status)) return fail("a register");
    } else if (k == "log") {
      Log g;
      g.name = l.Has("name") ? l.keys.at("name") : "";
      g.folder = l.Has("folder") ? l.keys.at("folder") : "";
      if (g.name.empty()) return fail("a log needs name=");
      if (l.Has("period") && !Num(l.keys.at("period"), &g.period)) return fail("period=");
      g.minutes = l.Has("minutes") ? 1 : 0;
      if (l.Has("trigger") && !Reg(l.keys.at("trigger"), &g.trigger)) return fail("trigger=");
      if (l.Has("status") && !Reg(l.keys.at("status"), &g.status)) return fail("status=");
      if (l.Has("date") && (!Num(l.keys.at("date"), &g.date) || g.date > 11)) return fail("date=0..11");
      if (l.Has("time") && (!Num(l.keys.at("time"), &g.time) || g.time > 3)) return fail("time=0..3");
      logs.push_back(g);
    } else if (k == "var") {
      if (logs.empty()) return fail("var before any log");
      if (l.words.size() < 3) return fail("var REGISTER TYPE [NAME]");
      Var v;
      if (!Reg(l.words[1], &v.reg)) return fail("unknown register " + l.words[1]);
      // 99 lies outside the type numbers 0 to 12 and marks a name that was not found.
      v.type = 99;
      for (uint32_t t = 0; t < 13; ++t)
        if (l.words[2] == kTypes[t]) v.type = t;
      if (v.type == 99) return fail("unknown type " + l.words[2]);
      v.name = l.words.size() > 3 ? l.words[3] : "";
      logs.back().vars.push_back(v);
    } else {
      return fail("unknown line " + k);
    }
  }
  Bytes b(24, 0);
  Put32(b, 4, kMagic);
  Put32(b, 12, enable);
  Put32(b, 16, status);
  Put16(b, 22, static_cast<uint32_t>(logs.size()));
  size_t recs = 24;
  for (const Log& g : logs) recs += 44 + 16 * g.vars.size();
  std::string strings;
  // Returns the string's offset within the string area, taken before appending. For name TEMPS and
  // folder A:\LOGS the offsets are 0 and 6, and the first variable's name follows at 14. An empty
  // string still takes one byte for its terminator.
  auto str = [&](const std::string& s) {
    const uint32_t at = static_cast<uint32_t>(strings.size());
    strings += s;
    strings += '\0';
    return at;
  };
  size_t at = 24;
  // The payload must be exactly recs bytes long before the strings are appended, because their
  // start is not stored and the reader derives it from the record lengths.
  b.resize(recs, 0);
  for (const Log& g : logs) {
    Put16(b, at, str(g.name));
    Put32(b, at + 4, static_cast<uint32_t>(g.name.size()));
    Put32(b, at + 8, g.trigger);
    Put32(b, at + 12, g.status);
    Put32(b, at + 16, g.period);
    Put32(b, at + 20, g.minutes);
    Put16(b, at + 24, str(g.folder));
    Put16(b, at + 28, static_cast<uint32_t>(g.folder.size()));
    b[at + 32] = static_cast<uint8_t>(g.date);
    b[at + 36] = static_cast<uint8_t>(g.time);
    Put32(b, at + 40, static_cast<uint32_t>(g.vars.size()));
    size_t v = at + 44;
    for (const Var& x : g.vars) {
      Put32(b, v, x.reg);
      Put32(b, v + 4, x.type);
      Put32(b, v + 8, str(x.name));
      Put32(b, v + 12, static_cast<uint32_t>(x.name.size()));
      v += 16;
    }
    at = v;
  }
  b.insert(b.end(), strings.begin(), strings.end());
  while (b.size() < 84) b.push_back(0);
  // The total length is written after the padding so that it counts it. Without any log the 24
  // bytes grow to 84, the smallest length DatalogToText accepts.
  Put32(b, 0, static_cast<uint32_t>(b.size()));
  *item = b;
  return true;
}

bool DatalogToText(const Bytes& b, std::string* text, std::string* error) {
  if (b.size() < 24 || Get32(b, 4) != kMagic || Get32(b, 0) < 84) {
    *error = "not a data-log block";
    return false;
  }
  std::ostringstream o;
  if (Get32(b, 12)) o << "enable " << RegName(Get32(b, 12)) << "\n";
  if (Get32(b, 16)) o << "status " << RegName(Get32(b, 16)) << "\n";
  const uint32_t n = Get16(b, 22);
  // The first walk only looks for the string area, which begins where the last record ends.
  // Records vary in length, so each one's variable count gives the step: two variables advance it
  // by 44 + 32 = 76 bytes.
  size_t at = 24, strings = 24;
  for (uint32_t i = 0; i < n; ++i) {
    if (at + 44 > b.size()) break;
    strings = at + 44 + 16 * static_cast<size_t>(Get32(b, at + 40));
    at = strings;
  }
  if (strings > b.size()) {
    *error = "log records run past the block";
    return false;
  }
  // An offset at or beyond the payload's end gives an empty string. Otherwise the length is cut to
  // the bytes that remain, and the text stops early at a zero byte.
  auto str = [&](uint32_t ofs, uint32_t len) {
    if (strings + ofs >= b.size()) return std::string();
    const size_t max = std::min<size_t>(len, b.size() - strings - ofs);
    return std::string(reinterpret_cast<const char*>(&b[strings + ofs]), strnlen(reinterpret_cast<const char*>(&b[strings + ofs]), max));
  };
  at = 24;
  for (uint32_t i = 0; i < n; ++i) {
    o << "log name=" << str(Get16(b, at), Get32(b, at + 4)) << " folder=" << str(Get16(b, at + 24), Get16(b, at + 28))
      << " period=" << Get32(b, at + 16);
    if (Get32(b, at + 20)) o << " minutes";
    if (Get32(b, at + 8)) o << " trigger=" << RegName(Get32(b, at + 8));
    if (Get32(b, at + 12)) o << " status=" << RegName(Get32(b, at + 12));
    o << " date=" << int(b[at + 32]) << " time=" << int(b[at + 36]) << "\n";
    const uint32_t vars = Get32(b, at + 40);
    for (uint32_t v = 0; v < vars; ++v) {
      const size_t x = at + 44 + 16 * v;
      // A type number without a name prints as ?, which DatalogFromText refuses as an unknown
      // type.
      const uint32_t t = Get32(b, x + 4);
      o << "var " << RegName(Get32(b, x)) << " " << (t < 13 ? kTypes[t] : "?") << " "
        << str(Get32(b, x + 8), Get32(b, x + 12)) << "\n";
    }
    at += 44 + 16 * static_cast<size_t>(vars);
  }
  *text = o.str();
  return true;
}

namespace {
struct Column {
  // The low two bits of flags hold the kind as an index into kKinds; 0x10 is hidden, 0x20 keep and
  // 0x40 says that a unit is present. The initial values here are what an omitted key leaves in
  // place.
  uint8_t flags = 0, format = 1, width = 8, digits = 0, bits = 16;
  uint32_t low = 0, high = 0, reg = 0;
  double dlow = 0, dhigh = 0;  // format 15: the limits as double reals
  std::string unit;
};
struct Recipe {
  std::string name, file;
  uint32_t select = 0;
  bool byNumber = false;
  std::vector<Column> columns;
};
const char* const kKinds[4] = {"numeric", "text", "time", "enum"};
}  // namespace

// Writes a list of recipe offsets, then each recipe's 36-byte record, its column list and its
// 52-byte columns, and last the strings. With one recipe of one column the record is at 12, the
// column list at 48, the column at 56 and the first string at 108.
bool RecipeFromText(const std::string& text, Bytes* item, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int no = 0;
  std::vector<Recipe> recipes;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(no) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++no;
    if (raw.empty() || raw[0] == '#') continue;
    const Line l = Split(raw);
    if (l.words.empty()) continue;
    if (l.words[0] == "recipe") {
      Recipe r;
      r.name = l.Has("name") ? l.keys.at("name") : "";
      r.file = l.Has("file") ? l.keys.at("file") : "";
      if (r.file.empty()) return fail("a recipe needs file=");
      if (!l.Has("select") || !Reg(l.keys.at("select"), &r.select)) return fail("select=REGISTER");
      r.byNumber = l.Has("by-number");
      recipes.push_back(r);
    } else if (l.words[0] == "column") {
      if (recipes.empty()) return fail("column before any recipe");
      Column c;
      const std::string kind = l.Has("kind") ? l.keys.at("kind") : "numeric";
      int k = -1;
      for (int i = 0; i < 4; ++i)
        if (kind == kKinds[i]) k = i;
      if (k < 0) return fail("kind=numeric|text|time|enum");
      c.flags = static_cast<uint8_t>(k);
      if (!l.Has("reg") || !Reg(l.keys.at("reg"), &c.reg)) return fail("reg=REGISTER");
      uint32_t v = 0;
      // Pairs each key with the byte it fills. The fields are one byte wide, hence the limit of
      // 255, and a missing key keeps the default.
      for (const auto& [key, dst] : std::vector<std::pair<const char*, uint8_t*>>{
               {"format", &c.format}, {"width", &c.width}, {"digits", &c.digits}, {"bits", &c.bits}}) {
        if (!l.Has(key)) continue;
        if (!Num(l.keys.at(key), &v) || v > 255) return fail(std::string(key) + "=");
        *dst = static_cast<uint8_t>(v);
      }
      if (l.Has("low") && !Num(l.keys.at("low"), &c.low)) return fail("low=");
      if (l.Has("high") && !Num(l.keys.at("high"), &c.high)) return fail("high=");
      for (const auto& [key, dst] : std::vector<std::pair<const char*, double*>>{{"dlow", &c.dlow}, {"dhigh", &c.dhigh}}) {
        if (!l.Has(key)) continue;
        const std::string& v = l.keys.at(key);
        char* end = nullptr;
        *dst = std::strtod(v.c_str(), &end);
        // Refuses an empty value, trailing characters, infinities and NaN.
        if (v.empty() || *end || !std::isfinite(*dst)) return fail(std::string(key) + "=");
      }
      if (l.Has("unit")) {
        c.unit = l.keys.at("unit");
        c.flags |= 0x40;
      }
      if (l.Has("hidden")) c.flags |= 0x10;
      if (l.Has("keep")) c.flags |= 0x20;
      // A text column falls back to 8 bits instead of the general 16, but only when the line gives
      // no bits itself.
      if (kind == "text" && !l.Has("bits")) c.bits = 8;
      recipes.back().columns.push_back(c);
    } else {
      return fail("unknown line " + l.words[0]);
    }
  }
  Bytes b(8, 0);
  Put16(b, 2, static_cast<uint32_t>(recipes.size()));
  Put32(b, 4, 8);
  const size_t listEnd = 8 + 4 * recipes.size();
  b.resize(listEnd, 0);
  std::vector<std::pair<size_t, std::string>> texts;  // where to put a string's offset
  for (size_t r = 0; r < recipes.size(); ++r) {
    const Recipe& rc = recipes[r];
    // Records are addressed by index rather than by pointer, since every later resize may move the
    // vector's storage.
    const size_t R = b.size();
    Put32(b, 8 + 4 * r, static_cast<uint32_t>(R));
    b.resize(R + 36, 0);
    // The stored byte is the inverse of the option: 0 selects by number, and RecipeToText prints
    // by-number for 0.
    b[R] = rc.byNumber ? 0 : 1;
    // The count includes an unused slot 0, which stays zero. Three columns store 4 and take a
    // 16-byte list whose entries 1 to 3 hold the offsets, so the reader starts at 1.
    Put16(b, R + 4, static_cast<uint32_t>(rc.columns.size() + 1));
    Put32(b, R + 16, rc.select);
    texts.push_back({R + 24, rc.name});
    texts.push_back({R + 32, rc.file});
    const size_t list = b.size();
    Put32(b, R + 8, static_cast<uint32_t>(list));
    b.resize(list + 4 * (rc.columns.size() + 1), 0);
    for (size_t c = 0; c < rc.columns.size(); ++c) {
      const Column& col = rc.columns[c];
      const size_t I = b.size();
      Put32(b, list + 4 * (c + 1), static_cast<uint32_t>(I));
      b.resize(I + 52, 0);
      b[I] = col.flags;
      b[I + 1] = col.format;
      b[I + 2] = col.width;
      b[I + 3] = col.digits;
      b[I + 4] = col.bits;
      Put32(b, I + 8, col.low);
      Put32(b, I + 12, col.high);
      Put32(b, I + 16, col.reg);
      // The two limits are copied as raw doubles in the host's byte order; memcpy is needed
      // because the position need not be aligned for a double.
      std::memcpy(&b[I + 36], &col.dlow, 8);
      std::memcpy(&b[I + 44], &col.dhigh, 8);
      // An empty unit keeps flag 0x40 but offset 0. RecipeToText then reads at the payload's first
      // byte, which is zero here, and prints unit= with nothing after it.
      if (!col.unit.empty()) texts.push_back({I + 24, col.unit});
    }
  }
  // Strings go last because their positions are known only once all records are in place. Each
  // slot already exists, so Put32 fills in the offset without growing the payload, and the string
  // is appended at that offset.
  for (const auto& [where, s] : texts) {
    Put32(b, where, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  *item = b;
  return true;
}

bool RecipeToText(const Bytes& b, std::string* text, std::string* error) {
  if (b.size() < 8) {
    *error = "not a recipe table";
    return false;
  }
  auto str = [&](uint32_t ofs) {
    if (ofs >= b.size()) return std::string();
    return std::string(reinterpret_cast<const char*>(&b[ofs]), strnlen(reinterpret_cast<const char*>(&b[ofs]), b.size() - ofs));
  };
  std::ostringstream o;
  const uint32_t n = Get16(b, 2), list = Get32(b, 4);
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t R = Get32(b, list + 4 * r);
    if (R + 36 > b.size()) {
      *error = "recipe " + std::to_string(r) + " runs past the table";
      return false;
    }
    o << "recipe name=" << str(Get32(b, R + 24)) << " file=" << str(Get32(b, R + 32))
      << " select=" << RegName(Get32(b, R + 16)) << (b[R] ? "" : " by-number") << "\n";
    const uint32_t cols = Get16(b, R + 4), il = Get32(b, R + 8);
    for (uint32_t c = 1; c < cols; ++c) {
      const uint32_t I = Get32(b, il + 4 * c);
      if (I + 52 > b.size()) {
        *error = "a column runs past the table";
        return false;
      }
      // The mask drops the option bits and keeps the index within the four kinds.
      o << "column kind=" << kKinds[b[I] & 3] << " reg=" << RegName(Get32(b, I + 16)) << " format=" << int(b[I + 1])
        << " width=" << int(b[I + 2]) << " digits=" << int(b[I + 3]) << " bits=" << int(b[I + 4])
        << " low=" << Get32(b, I + 8) << " high=" << Get32(b, I + 12);
      double d[2];
      std::memcpy(d, &b[I + 36], 16);
      char num[40];
      for (int k = 0; k < 2; ++k) {
        // Positive zero is the default and can be left out. Negative zero also compares equal to
        // 0, so the sign test is what gets it printed.
        if (d[k] == 0 && !std::signbit(d[k])) continue;
        // 17 significant digits are enough for strtod to give back the same finite double.
        std::snprintf(num, sizeof num, "%.17g", d[k]);
        o << (k ? " dhigh=" : " dlow=") << num;
      }
      if (b[I] & 0x40) o << " unit=" << str(Get32(b, I + 24));
      if (b[I] & 0x10) o << " hidden";
      if (b[I] & 0x20) o << " keep";
      o << "\n";
    }
  }
  *text = o.str();
  return true;
}

}  // namespace blocks
