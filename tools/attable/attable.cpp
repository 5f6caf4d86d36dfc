// attable: the cellular modem's AT script tables from text and back.
//   attable TEXT --cpp OUT.cpp   the firmware's constant tables `at_cmd` and `at_cmd_ext`
//   attable TEXT --bin OUT.bin   both tables in the file format (2072-byte records)
//   attable --text IN.bin        the file as text again
// The text format is described at the top of datalog/at_cmd.txt.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "datalog/at_step.h"

namespace {

struct Table {
  std::string name;
  size_t count = 0;
  std::vector<AtStep> steps;
};

bool Quoted(const std::string& s, size_t* i, std::string* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  ++*i;
  while (*i < s.size()) {
    char c = s[(*i)++];
    if (c == '"') return true;
    if (c == '\\' && *i < s.size()) {
      const char e = s[(*i)++];
      if (e == 'n') c = '\n';
      else if (e == 'r') c = '\r';
      else if (e == 'x' && *i + 2 <= s.size()) {
        c = static_cast<char>(std::strtoul(s.substr(*i, 2).c_str(), nullptr, 16));
        *i += 2;
      } else c = e;
    }
    out->push_back(c);
  }
  return false;
}

bool ParseLine(const std::string& line, AtStep* st, int* index, std::string* why) {
  std::memset(st, 0, sizeof *st);
  st->separator = ',';
  st->jump = 1;
  std::istringstream in(line);
  std::string kind;
  if (!(in >> *index >> kind) || (kind != "cmd" && kind != "label")) {
    *why = "a step is INDEX cmd|label \"TEXT\" ...";
    return false;
  }
  size_t i = static_cast<size_t>(in.tellg());
  while (i < line.size() && line[i] == ' ') ++i;
  std::string text;
  if (!Quoted(line, &i, &text) || text.empty() || text.size() > 1023) {
    *why = "the step's text is missing, not closed or longer than 1023 characters";
    return false;
  }
  std::memcpy(st->text, text.data(), text.size());
  st->textLen = kind == "cmd" ? static_cast<uint8_t>(text.size() > 255 ? 255 : text.size()) : 0;
  std::memcpy(st->expect, "NUL", 3);
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const size_t eq = line.find('=', i), sp = line.find(' ', i);
    const std::string key = line.substr(i, std::min(eq, sp) - i);
    if (eq != std::string::npos && (sp == std::string::npos || eq < sp)) {
      i = eq + 1;
      if (key == "expect") {
        std::string e;
        if (!Quoted(line, &i, &e) || e.size() > 255) {
          *why = "expect= takes a quoted text of at most 255 characters";
          return false;
        }
        std::memset(st->expect, 0, sizeof st->expect);
        std::memcpy(st->expect, e.data(), e.size());
        st->expectLen = static_cast<uint8_t>(e.size());
        continue;
      }
      const size_t end = line.find(' ', i);
      const std::string v = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? line.size() : end;
      char* stop = nullptr;
      const long n = std::strtol(v.c_str(), &stop, 0);
      if (v.empty() || *stop) {
        *why = key + "= takes a number";
        return false;
      }
      if (key == "timeout") st->timeout = static_cast<uint32_t>(n);
      else if (key == "delay") st->delay = static_cast<uint32_t>(n);
      else if (key == "sep") st->separator = static_cast<uint16_t>(n);
      else if (key == "max") st->terminator = static_cast<uint16_t>(n);
      else if (key == "cfg") st->config = static_cast<uint16_t>(n);
      else if (key == "jump") st->jump = static_cast<int16_t>(n);
      else {
        *why = "unknown key " + key;
        return false;
      }
      continue;
    }
    i = sp == std::string::npos ? line.size() : sp;
    if (key == "end") st->flags |= AT_F_END;
    else if (key == "parse") st->flags |= AT_F_PARSE;
    else if (key == "cr") st->terminator = 13;
    else if (key == "ctrlz") st->terminator = 26;
    else {
      *why = "unknown word " + key;
      return false;
    }
  }
  return true;
}

bool Read(const std::string& text, std::vector<Table>* tables, std::string* error) {
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    line = line.substr(first);
    if (line.rfind("table ", 0) == 0) {
      Table t;
      std::istringstream w(line.substr(6));
      if (!(w >> t.name >> t.count)) {
        *error = "line " + std::to_string(n) + ": table NAME COUNT";
        return false;
      }
      tables->push_back(t);
      continue;
    }
    if (tables->empty()) {
      *error = "line " + std::to_string(n) + ": a step before any table";
      return false;
    }
    AtStep st;
    int index = -1;
    std::string why;
    if (!ParseLine(line, &st, &index, &why)) {
      *error = "line " + std::to_string(n) + ": " + why;
      return false;
    }
    Table& t = tables->back();
    if (index != static_cast<int>(t.steps.size())) {
      *error = "line " + std::to_string(n) + ": step " + std::to_string(index) + " where step " +
               std::to_string(t.steps.size()) + " comes";
      return false;
    }
    const int target = index + st.jump;
    if (target < 0 || target > static_cast<int>(t.count)) {
      *error = "line " + std::to_string(n) + ": the jump leaves the table";
      return false;
    }
    t.steps.push_back(st);
  }
  for (const Table& t : *tables)
    if (t.steps.size() != t.count) {
      *error = "table " + t.name + " holds " + std::to_string(t.steps.size()) + " steps, not " + std::to_string(t.count);
      return false;
    }
  return true;
}

std::string CString(const char* p, size_t n) {
  std::string o = "\"";
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\') o += std::string("\\") + static_cast<char>(c);
    else if (c >= 0x20 && c < 0x7F) o.push_back(static_cast<char>(c));
    else {
      char b[8];
      std::snprintf(b, sizeof b, "\\%03o", c);
      o += b;
    }
  }
  return o + "\"";
}

std::string Cpp(const std::vector<Table>& tables) {
  std::string o = "// Made by tools/attable from datalog/at_cmd.txt: do not edit.\n#include \"datalog/at_step.h\"\n\n";
  for (const Table& t : tables) {
    o += "const AtStep " + t.name + "[" + std::to_string(t.count) + "] = {\n";
    for (const AtStep& s : t.steps) {
      char b[200];
      std::snprintf(b, sizeof b, ", 0, %uu, 0x%02x, %u, %u, %u, %d, 0, %uu},\n", s.timeout, s.flags, s.separator,
                    s.terminator, s.config, s.jump, s.delay);
      o += "    {" + std::to_string(s.textLen) + ", " + CString(s.text, std::strlen(s.text)) + ", " +
           std::to_string(s.expectLen) + ", " + CString(s.expect, std::strlen(s.expect)) + b;
    }
    o += "};\n";
  }
  return o;
}

void Put(std::string& o, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
}

std::string Bin(const std::vector<Table>& tables) {
  std::string o;
  for (const Table& t : tables)
    for (const AtStep& s : t.steps) {
      Put(o, s.textLen, 1);
      o.append(s.text, sizeof s.text);
      Put(o, s.expectLen, 1);
      o.append(s.expect, sizeof s.expect);
      Put(o, 0, 2);
      Put(o, s.timeout, 4);
      Put(o, s.flags, 2);
      Put(o, s.separator, 2);
      Put(o, s.terminator, 2);
      Put(o, s.config, 2);
      Put(o, static_cast<uint16_t>(s.jump), 2);
      Put(o, 0, 2);
      Put(o, s.delay, 4);
    }
  return o;
}

uint32_t Get(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::string Escape(const char* p, size_t cap) {
  std::string o = "\"";
  for (size_t i = 0; i < cap && p[i]; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\') o += std::string("\\") + static_cast<char>(c);
    else if (c == '\n') o += "\\n";
    else if (c == '\r') o += "\\r";
    else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      o += b;
    } else o.push_back(static_cast<char>(c));
  }
  return o + "\"";
}

std::string Text(const std::string& b) {
  std::string o;
  const size_t n = b.size() / sizeof(AtStep);
  for (size_t k = 0; k < n; ++k) {
    if (k == 0) o += "table at_cmd " + std::to_string(n > AT_STEPS ? AT_STEPS : n) + "\n";
    if (k == AT_STEPS) o += "table at_cmd_ext " + std::to_string(n - AT_STEPS) + "\n";
    const size_t at = k * sizeof(AtStep);
    const size_t idx = k < AT_STEPS ? k : k - AT_STEPS;
    const uint32_t flags = Get(b, at + 2056, 2), term = Get(b, at + 2060, 2);
    o += std::to_string(idx) + (b[at] ? " cmd " : " label ") + Escape(b.data() + at + 1, 1024);
    if (Get(b, at + 1025, 1)) o += " expect=" + Escape(b.data() + at + 1026, 1024);
    if (Get(b, at + 2052, 4)) o += " timeout=" + std::to_string(Get(b, at + 2052, 4));
    if (flags & AT_F_END) o += " end";
    if (flags & AT_F_PARSE) o += " parse";
    const bool send = b[at] || (flags & AT_F_END);
    if (send && term == 13) o += " cr";
    else if (send && term == 26) o += " ctrlz";
    else if (term) o += " max=" + std::to_string(term);
    if (Get(b, at + 2058, 2) != ',') o += " sep=" + std::to_string(Get(b, at + 2058, 2));
    if (Get(b, at + 2062, 2)) o += " cfg=" + std::to_string(Get(b, at + 2062, 2));
    if (static_cast<int16_t>(Get(b, at + 2064, 2)) != 1)
      o += " jump=" + std::to_string(static_cast<int16_t>(Get(b, at + 2064, 2)));
    if (Get(b, at + 2068, 4)) o += " delay=" + std::to_string(Get(b, at + 2068, 4));
    o += "\n";
  }
  return o;
}

int Usage(FILE* to = stderr) {
  std::fputs("usage: attable TEXT --cpp OUT.cpp | attable TEXT --bin OUT.bin | attable --text IN.bin\n"
             "exit codes: 0 done, 1 the table is refused or a file cannot be read or written\n"
             "(the message says why), 2 usage\n",
             to);
  return to == stdout ? 0 : 2;
}

std::string Slurp(const char* path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return Usage(stdout);
  bool ok = false;
  if (argc == 3 && std::strcmp(argv[1], "--text") == 0) {
    const std::string b = Slurp(argv[2], &ok);
    if (!ok || b.empty() || b.size() % sizeof(AtStep)) {
      std::fprintf(stderr, "attable: %s is not a table file of %zu-byte steps\n", argv[2], sizeof(AtStep));
      return 1;
    }
    std::fputs(Text(b).c_str(), stdout);
    return 0;
  }
  if (argc != 4 || (std::strcmp(argv[2], "--cpp") != 0 && std::strcmp(argv[2], "--bin") != 0)) return Usage();
  const std::string text = Slurp(argv[1], &ok);
  if (!ok) {
    std::fprintf(stderr, "attable: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<Table> tables;
  std::string error;
  if (!Read(text, &tables, &error)) {
    std::fprintf(stderr, "attable: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const std::string out = std::strcmp(argv[2], "--cpp") == 0 ? Cpp(tables) : Bin(tables);
  std::ofstream f(argv[3], std::ios::binary);
  f << out;
  if (!f) {
    std::fprintf(stderr, "attable: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
