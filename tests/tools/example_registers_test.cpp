// The example's sources share one register file: the screens must not write into a
// register the ladder program keeps a timer's or counter's record in (a menu putting
// its page there, or a switch its state, would restart or stop the timer).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/read_text.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace example_registers_test {

namespace {


// Registers first..last (%R numbers) and the source line that names them.
struct Span {
  long first = 0, last = 0;
  std::string what;
};

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t hash = line.find('#');
    out.push_back(hash == std::string::npos ? line : line.substr(0, hash));
  }
  return out;
}

bool RegisterNumber(const std::string& operand, long* n) {
  std::smatch m;
  const std::string t = Trim(operand);
  if (!std::regex_match(t, m, std::regex("%R([0-9]+)"))) return false;
  *n = std::stol(m[1]);
  return true;
}

// The instructions that keep a record: which operand names it; a `D` in the name is
// the 32-bit form (three registers, else two).
struct RecordInstruction {
  const char* pattern;
  size_t operand;
};
const RecordInstruction kRecords[] = {
    {"TO[NF](?:MS|CS|DS|S)(D?)R?", 0},
    {"RTO(?:MS|CS|DS|S)(D?)R?", 1},
    {"CT[UD](D?)R?", 1},
};

// The timer and counter records of a ladder program's text.
std::vector<Span> Records(const std::string& lad) {
  std::vector<Span> out;
  for (const std::string& line : Lines(lad)) {
    std::istringstream statements(line);
    for (std::string s; std::getline(statements, s, ';');) {
      s = Trim(s);
      const size_t label = s.find(':');
      if (label != std::string::npos && s.find_first_of(" \t") > label) s = Trim(s.substr(label + 1));
      const size_t space = s.find_first_of(" \t");
      if (space == std::string::npos) continue;
      const std::string mnemonic = s.substr(0, space);
      std::vector<std::string> operands;
      std::istringstream ops(s.substr(space + 1));
      for (std::string o; std::getline(ops, o, ',');) operands.push_back(o);
      for (const RecordInstruction& r : kRecords) {
        std::smatch m;
        long reg = 0;
        if (!std::regex_match(mnemonic, m, std::regex(r.pattern)) || operands.size() <= r.operand ||
            !RegisterNumber(operands[r.operand], &reg))
          continue;
        out.push_back({reg, reg + (m[1].length() ? 2 : 1), "ladder: " + s});
      }
    }
  }
  return out;
}

// What the screens write: an object's key naming the register and the key giving
// its width in bits (16 when absent); a menu's edited values besides.
struct ScreenWrite {
  const char* key;
  const char* bits;
};
const ScreenWrite kScreenWrites[] = {
    {"page-register", "page-bits"},  // a menu's page
    {"output", "output-length"},     // a switch's state
};

long LastOf(long first, long bits) { return first + (bits + 15) / 16 - 1; }

std::vector<Span> ScreenWrites(const std::string& scr) {
  std::vector<Span> out;
  // Objects and menu values, each a list of key/value lines.
  std::vector<std::map<std::string, std::string>> objects;
  std::map<std::string, std::map<std::string, std::string>> values;
  std::set<std::string> edited;
  for (const std::string& raw : Lines(scr)) {
    const std::string line = Trim(raw);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (w[0] == "object") {
      objects.emplace_back();
      objects.back()["object"] = line;
    } else if (w[0] == "menuvalue" && w.size() > 1) {
      auto& v = values[w[1]];
      v["line"] = line;
      for (size_t i = 2; i + 1 < w.size(); i += 2) v[w[i]] = w[i + 1];
    } else if (w[0] == "item") {
      for (size_t i = 1; i + 1 < w.size(); ++i)
        if (w[1] == "edit" && w[i] == "value") edited.insert(w[i + 1]);
    } else if (raw.size() && (raw[0] == ' ' || raw[0] == '\t') && !objects.empty() && w.size() > 1) {
      objects.back()[w[0]] = w[1];
    } else if (raw.size() && raw[0] != ' ' && raw[0] != '\t') {
      objects.emplace_back();  // a new section: keys after it belong to no object
    }
  }
  long reg = 0;
  for (const auto& o : objects)
    for (const ScreenWrite& k : kScreenWrites) {
      const auto at = o.find(k.key);
      if (at == o.end() || !RegisterNumber(at->second, &reg)) continue;
      const auto bits = o.find(k.bits);
      out.push_back({reg, LastOf(reg, bits == o.end() ? 16 : std::stol(bits->second)),
                     "screens: " + std::string(k.key) + " " + at->second + " of " +
                         (o.count("object") ? o.at("object") : std::string("?"))});
    }
  for (const std::string& name : edited) {
    const auto v = values.find(name);
    if (v == values.end() || !v->second.count("register") || !RegisterNumber(v->second.at("register"), &reg)) continue;
    const long bits = v->second.count("bits") ? std::stol(v->second.at("bits")) : 16;
    out.push_back({reg, LastOf(reg, bits), "screens: " + v->second.at("line")});
  }
  return out;
}

// Each pair of a screen write and a record that share a register.
std::vector<std::string> Clashes(const std::string& lad, const std::string& scr) {
  std::vector<std::string> out;
  for (const Span& w : ScreenWrites(scr))
    for (const Span& r : Records(lad))
      if (w.first <= r.last && r.first <= w.last) out.push_back(w.what + " <-> " + r.what);
  return out;
}

}  // namespace

TEST(ExampleRegisters, ScreenWritesAndRecordsAreFoundWhereTheyClash) {
  const std::string menu = "page 5\n  object MENU 0 0 9 9\n    page-register %R30\n    page-bits 16\n";
  const std::string menu32 = "page 5\n  object MENU 0 0 9 9\n    page-register %R28\n    page-bits 32\n";
  const std::string sw = "page 1\n  object SWTCH 0 0 9 9\n    output %R12\n    output-length 16\n";
  const std::string edit =
      "menupage main\n  item edit label a value v\n  item show label b value s\n"
      "menuvalue v kind 1 width 4 max 9 bits 16 register %R7\n"
      "menuvalue s kind 1 width 4 max 9 bits 16 register %R2\n";
  struct Case {
    const char* lad;
    std::string scr;
    size_t clashes;
  };
  const Case cases[] = {
      {"C %Q5; NOT; TONDS %R30, 10; OUT %Q5\nEND\n", menu, 1},   // the page on a timer's value
      {"C %Q5; TONDS %R29, 10; OUT %Q5\nEND\n", menu, 1},        // on a timer's status
      {"C %Q5; TONDSD %R28, 10; OUT %Q5\nEND\n", menu, 1},       // on a 32-bit timer's status
      {"C %Q5; TONDS %R31, 10; OUT %Q5\nEND\n", menu, 0},        // after the page
      {"C %Q5; TONDS %R26, 10; OUT %Q5\nEND\n", menu32, 0},      // before a 32-bit page
      {"C %Q5; TONDS %R29, 10; OUT %Q5\nEND\n", menu32, 1},      // on a 32-bit page's second word
      {"x: C %I1; RTOS %I2, %R11, 5; OUT %Q1\nEND\n", sw, 1},    // a labelled accumulating timer
      {"C %Q1; CTU %Q16, %R6, 10; DROP\nEND\n", edit, 1},        // an edited value on a count's status
      {"C %Q1; CTUD %Q16, %R5, 10; DROP\nEND\n", edit, 1},       // on a 32-bit count's status
      {"C %Q1; CTU %Q16, %R2, 10; DROP\nEND\n", edit, 0},        // a shown value writes nothing
      {"C %Q1; CTU %Q16, %R12, 10; DROP  # TONDS %R30, 1\nEND\n", menu, 0},  // comments name nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lad) + c.scr);
    EXPECT_EQ(Clashes(c.lad, c.scr).size(), c.clashes);
  }
}

TEST(ExampleRegisters, TheScreensWriteNoTimerOrCounterRecordOfTheProgram) {
  const std::string lad = ReadText(SOURCE_DIR "/tools/example/example.lad");
  const std::string scr = ReadText(SOURCE_DIR "/tools/example/screens.scr");
  // The sources were read and hold both sides: the blink's timers and count, the
  // second's tick; the menu's page and values, the switches.
  ASSERT_GE(Records(lad).size(), 4u);
  ASSERT_GE(ScreenWrites(scr).size(), 4u);
  for (const std::string& clash : Clashes(lad, scr)) ADD_FAILURE() << clash;
}

}  // namespace example_registers_test
