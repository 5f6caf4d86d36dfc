/*
 * Collects the text's settings in full before writing, because the number of files decides where
 * the names begin. The payload then gets 16 bytes of fields, a table of 12-byte entries and the
 * zero-terminated names. Reading goes the other way by following the stored offsets, each checked
 * against the payload first. Those offsets include the header, so both directions convert by
 * kHeader between an offset and a vector index. The caller's output is assigned only on success.
 */
#include "tools/blocks/audio_block.h"

#include <cstdlib>
#include <sstream>

namespace blocks {
namespace {

constexpr uint32_t kHeader = 8;      // written by the controller in front of the item
constexpr uint32_t kRegBase = 32768;  // bit address of %R1
constexpr uint32_t kMaxFiles = 256;
constexpr uint32_t kCapacity = 0x40000;

void Put32(Bytes* b, size_t at, uint32_t v) {
  if (b->size() < at + 4) b->resize(at + 4);
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Has no bounds check, so callers must first make sure that four bytes exist at this index. The
// top byte is cast before its shift because a promoted int could reach the sign bit.
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Registers lie 16 bits apart and count from 1, so %R100 becomes 32768 + 16 * 99 = 34352. Other
// text is read with base 0: decimal, 0x hex or 0 octal. Trailing characters fail either form.
bool ParseRegister(const std::string& s, uint32_t* ref) {
  char* end = nullptr;
  if ((s.rfind("%R", 0) == 0 || s.rfind("%r", 0) == 0) && s.size() > 2) {
    const unsigned long n = std::strtoul(s.c_str() + 2, &end, 10);
    if (*end || n < 1 || n > 50000) return false;
    *ref = kRegBase + 16 * static_cast<uint32_t>(n - 1);
    return true;
  }
  const unsigned long n = std::strtoul(s.c_str(), &end, 0);
  if (s.empty() || *end) return false;
  *ref = static_cast<uint32_t>(n);
  return true;
}

// Only an address on a 16-bit step from kRegBase gets a name: 34352 prints as %R100, 34353 as a
// plain number.
std::string RegisterName(uint32_t ref) {
  if (ref >= kRegBase && (ref - kRegBase) % 16 == 0) return "%R" + std::to_string((ref - kRegBase) / 16 + 1);
  return std::to_string(ref);
}

}  // namespace

bool AudioFromText(const std::string& text, Bytes* item, std::string* error) {
  uint32_t control = 0, trigger = 0;
  struct File {
    std::string name;
    uint32_t reg = 0;
    bool isReg = false;
  };
  std::vector<File> files;
  std::istringstream in(text);
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream words(line.substr(first));
    std::string key, arg;
    words >> key;
    auto fail = [&](const std::string& why) {
      *error = "line " + std::to_string(n) + ": " + why;
      return false;
    };
    if (key == "control" || key == "trigger") {
      words >> arg;
      uint32_t ref = 0;
      if (!ParseRegister(arg, &ref)) return fail("\"" + arg + "\" is not a register (%Rn or a bit address)");
      (key == "control" ? control : trigger) = ref;
    } else if (key == "file") {
      // The rest of the line is taken whole, so a name may contain spaces. If it is blank, the
      // search gives npos, the erase empties it and the check below reports it.
      std::string rest;
      std::getline(words, rest);
      rest.erase(0, rest.find_first_not_of(" \t"));
      File f;
      if (rest.rfind("register ", 0) == 0) {
        f.isReg = true;
        if (!ParseRegister(rest.substr(9), &f.reg)) return fail("\"" + rest.substr(9) + "\" is not a register");
      } else {
        if (rest.empty()) return fail("a file needs a name");
        if (rest.size() > 511) return fail("the name is longer than 511 characters");
        f.name = rest;
      }
      if (files.size() >= kMaxFiles) return fail("more than 256 files");
      files.push_back(f);
    } else {
      return fail("unknown keyword \"" + key + "\" (control, trigger, file)");
    }
  }
  Bytes b;
  const uint32_t table = kHeader + 16;
  Put32(&b, 0, control);
  Put32(&b, 4, trigger);
  Put32(&b, 8, static_cast<uint32_t>(files.size()));
  Put32(&b, 12, table);
  // Offset of the next name, header included. With two files it starts at 24 + 24 = 48 and the
  // resize makes the payload 40 bytes, so the first appended name lands there.
  uint32_t text0 = table + 12 * static_cast<uint32_t>(files.size());
  b.resize(text0 - kHeader, 0);
  for (size_t i = 0; i < files.size(); ++i) {
    const size_t e = table - kHeader + 12 * i;
    if (files[i].isReg) {
      Put32(&b, e, files[i].reg);
      Put32(&b, e + 8, 1);
      continue;
    }
    Put32(&b, e, text0);
    b.insert(b.end(), files[i].name.begin(), files[i].name.end());
    b.push_back(0);
    text0 += static_cast<uint32_t>(files[i].name.size()) + 1;
  }
  if (b.size() + kHeader > kCapacity) {
    *error = "the block does not fit its 256 KiB";
    return false;
  }
  *item = b;
  return true;
}

bool AudioToText(const Bytes& b, std::string* text, std::string* error) {
  if (b.size() < 16) {
    *error = "shorter than the 16 bytes of the block's fields";
    return false;
  }
  const uint32_t count = Get32(b, 8), table = Get32(b, 12);
  // Testing the lower bound first keeps table - kHeader from wrapping.
  if (table < kHeader + 16 || count > kMaxFiles || table - kHeader + 12ull * count > b.size()) {
    *error = "the file table lies outside the block";
    return false;
  }
  std::ostringstream out;
  out << "control " << RegisterName(Get32(b, 0)) << "\n";
  out << "trigger " << RegisterName(Get32(b, 4)) << "\n";
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = table - kHeader + 12 * i;
    const uint32_t name = Get32(b, e), flags = Get32(b, e + 8);
    if (flags & 1) {
      out << "file register " << RegisterName(name) << "\n";
      continue;
    }
    if (name < kHeader || name - kHeader >= b.size()) {
      *error = "file " + std::to_string(i) + ": its name lies outside the block";
      return false;
    }
    std::string s;
    // A name ends at its zero byte or at the payload's end, whichever comes first.
    for (size_t k = name - kHeader; k < b.size() && b[k]; ++k) s.push_back(static_cast<char>(b[k]));
    out << "file " << s << "\n";
  }
  *text = out.str();
  return true;
}

}  // namespace blocks
