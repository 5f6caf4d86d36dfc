/*
 * Converts a controller's binary configuration, a list of length-prefixed blocks, to editable text
 * and back. Going to bytes, each line is split into words, a parser checks them and turns them
 * into 32-bit words or fields, and these are appended to one byte vector; the lengths and counts
 * in a block's header are filled in as its content becomes known. Going to text, the blocks are
 * walked by their length fields and the records inside a port block by the rules of their type
 * word. The two directions check each other: a named record line is kept only if building it gives
 * the same words, and the whole text only if it builds the same bytes. A change to a record's
 * layout must therefore be made in the step-over rules, the line parser and the line printer
 * alike.
 */
#include "tools/enetcfg/enetcfg.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tools/proglink/link.h"

namespace enetcfg {
namespace {

using Words = std::vector<uint32_t>;
using Bytes = std::vector<uint8_t>;

// The identifier one above kPortId is taken as a port block too, in both directions.
constexpr uint16_t kPortId = 0xEF00, kEtnIoId = 0xCF01;
// 192 bytes are 64 of module fields and 8 channels of 16 bytes each, so kModuleSize and kChannels
// must change together.
constexpr uint32_t kModuleSize = 192, kModules = 16, kChannels = 8;

// Low byte first: 0xEF00 goes out as 00 EF. Bits above the sixteenth are dropped, so callers check
// the range before.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Both readers give 0 for a field that would run past the end, so a short block reads as zeros
// there rather than out of bounds.
uint32_t Get16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? b[at] | b[at + 1] << 8 : 0; }
uint32_t Get32(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24 : 0;
}

std::string Hex(uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%X", v);
  return s;
}
// The most significant byte is the first of the address: 0xC0A80105 prints as 192.168.1.5.
std::string Ip(uint32_t v) {
  char s[20];
  std::snprintf(s, sizeof s, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
  return s;
}

// A register in the form `proglink` reads (%R1, %Q100, IEC:2:3), a number otherwise.
std::string Reg(uint32_t v) {
  // A register's number is (v - base) / step + 1, so 32784 is %R2: (32784 - 32768) / 16 + 1. The
  // areas' ranges do not overlap, hence at most one of them matches.
  struct Area {
    const char* name;
    uint32_t base, step, count;
  } const areas[] = {{"%R", 32768, 16, 50240}, {"%AI", 16384, 16, 512}, {"%AQ", 24576, 16, 512},
                     {"%I", 8192, 1, 2048},    {"%Q", 10240, 1, 2048},  {"%M", 0x1001C000, 1, 16384},
                     {"%T", 0x10008000, 1, 16384}};
  std::string s = v < 10 ? std::to_string(v) : Hex(v);
  // An IEC variable has bits 31 and 30 set, its kind (0..6) from bit 26 and its offset in the low
  // 20 bits; bits 20..25 must be clear. 0xC8000003 gives IEC:2:3.
  if ((v & 0xC0000000u) == 0xC0000000u && (v & 0x3FF00000u) >> 26 <= 6 && !(v & 0x03F00000u))
    s = "IEC:" + std::to_string((v >> 26) & 7) + ":" + std::to_string(v & 0xFFFFF);
  for (const Area& a : areas)
    if (v >= a.base && (v - a.base) % a.step == 0 && (v - a.base) / a.step < a.count)
      s = std::string(a.name) + std::to_string((v - a.base) / a.step + 1);
  // The name is used only if the parser reads it back to the same value; otherwise the plain
  // hexadecimal number is printed, so no value changes on its way through the text.
  uint32_t back = 0;
  return proglink::ParseRegister(s, &back) && back == v ? s : Hex(v);
}

// ------------------------------------------------------------------ the records

// Where each kind of record ends, as the controller's parser steps them: the index
// of the word after the record (its last field, then one more word).
size_t RecordEnd(const Bytes& block, size_t words, size_t i, uint32_t* kind) {
  // Words past the block read as 0, which ends the scans for a zero word below; the caller then
  // sees an index beyond the block and refuses it.
  auto W = [&](size_t k) -> uint32_t { return k < words ? Get32(block, 4 * k) : 0; };
  // The order of the tests matters because type words share bits: 0x30000000 has bits 28 and 29,
  // and must be caught by the test of bit 28 before the one of bit 29 takes it for a general
  // record.
  const uint32_t type = W(i);
  size_t last;
  if (type & 0x80000000u) {
    *kind = 'E';
    // Five fixed words, then (register, length) pairs up to a zero register. With one range the
    // zero is at i + 7, and the result is i + 9.
    size_t k = i + 5;
    while (k < words && W(k) != 0) k += 2;
    last = k;
  } else if (type & 0x40000000u) {
    *kind = 'P';
    last = i + 7;
  } else if (type & 0x10000000u) {
    *kind = 'I';
    last = i + 6;
  } else if (type & 0x0C000000u) {
    *kind = 'X';  // FTP users or HTTP login: string entries
    // p is a byte offset here, since the entries are strings and not words; it stays a multiple of
    // four.
    size_t p = 4 * (i + 1);
    const size_t end = 4 * words;
    bool more = true;
    while (more) {
      for (int s = 0; s < 3; ++s) {
        if (p >= end) return 0;
        // A length byte and its characters, rounded up to whole words: 3 characters take 4 bytes,
        // 4 characters take 8.
        p += (block[p] + 4u) & ~3u;
        if (p > end) return 0;
      }
      if (end - p < 2) return 0;
      // After three strings comes a word whose second byte tells whether another entry follows.
      more = block[p + 1] != 0;
      p = (p + 2 + 3) & ~size_t{3};
    }
    // p is now just past the last entry's closing word, so that word counts as the record's last
    // field. A return of 0 above means that the strings ran out of the block.
    last = p / 4 - 1;
  } else if (type & 0x01000000u) {
    *kind = 'M';
    last = i + 4;  // the register form; Dis tries the IEC form as well
    // Flag bit 17 adds eight words, the ones the text gives after "extra".
    if (W(i + 1) & (1u << 17)) last += 8;
  } else if (type & 0x00800000u) {
    *kind = 'A';
    last = i + 6;
  } else if (type & 0x00200000u) {
    *kind = 'X';
    last = i + 1 + 10 * 96 / 4;
  } else if (type & 0x20000000u) {
    *kind = 'G';
    // The flags set the length: bit 15 adds a DNS word, bit 29 raises the three pairs to five, or
    // to six with bit 15. Flags 0 give 4 + 6 words and the one after, so the result is i + 11.
    // Parser::Record counts the pairs by the same rule.
    const uint32_t f = W(i + 2);
    size_t k = i + 4 + ((f & (1u << 15)) ? 1 : 0);
    k += 2 * ((f & (1u << 29)) ? ((f & (1u << 15)) ? 6 : 5) : 3);
    last = k - 1;
  } else if (type == 0x00100000u) {
    *kind = 'X';
    last = i + 3;
  } else {
    *kind = 'X';
    last = i + 5;
    if (W(i + 5) != 0) {
      size_t k = i + 6;
      while (k < words && W(k) != 0) ++k;
      last = k;
    }
  }
  return last + 2;
}

// ------------------------------------------------------------------ text in

struct Line {
  int number;
  std::vector<std::string> w;
  // Starts past the keyword in w[0], which exists because Lines drops a line without words.
  size_t at = 1;  // next word
};

// Reads the words of one line at a time. Build sets `line` before each, and the readers move the
// line's cursor as they take words.
struct Parser {
  std::string error;
  int line = 0;

  bool Fail(const std::string& what) {
    // The first failure is the one reported; later ones, which may only follow from it, leave it
    // alone. The result is false so that a caller can return it directly.
    if (error.empty()) error = "line " + std::to_string(line) + ": " + what;
    return false;
  }
  bool Number(const std::string& s, uint32_t* v) {
    // The leading digit is required because strtoull itself would accept a sign or leading blanks.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return Fail("not a number: " + s);
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the C notations: 0x10 is 16, and 010 is octal, thus 8.
    const unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (*end || errno || x > 0xFFFFFFFFull) return Fail("not a 32-bit number: " + s);
    *v = static_cast<uint32_t>(x);
    return true;
  }
  bool Address(const std::string& s, uint32_t* v) {
    unsigned a[4];
    char tail;
    // A fifth conversion would mean text after the address. Printing the parsed value and
    // comparing it refuses other spellings of the same address, such as 192.168.001.5.
    if (std::sscanf(s.c_str(), "%3u.%3u.%3u.%3u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4 || a[0] > 255 ||
        a[1] > 255 || a[2] > 255 || a[3] > 255 || Ip(a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3]) != s)
      return Fail("not an address: " + s);
    *v = a[0] << 24 | a[1] << 16 | a[2] << 8 | a[3];
    return true;
  }
  bool Register(const std::string& s, uint32_t* v) {
    return proglink::ParseRegister(s, v) ? true : Fail("not a register: " + s);
  }
  // `key value` at the line's cursor.
  bool Key(Line& l, const char* key) {
    // On success the cursor is on the value, which is known to exist; this is what lets callers
    // read l.w[l.at++] without a check of their own.
    if (l.at >= l.w.size() || l.w[l.at] != key) return Fail(std::string("expected ") + key);
    ++l.at;
    if (l.at >= l.w.size()) return Fail(std::string("no value after ") + key);
    return true;
  }
  bool KeyNumber(Line& l, const char* key, uint32_t* v) { return Key(l, key) && Number(l.w[l.at++], v); }
  bool KeyAddress(Line& l, const char* key, uint32_t* v) { return Key(l, key) && Address(l.w[l.at++], v); }
  bool KeyRegister(Line& l, const char* key, uint32_t* v) { return Key(l, key) && Register(l.w[l.at++], v); }
  // Looks without moving the cursor, so the caller must still consume the word.
  bool Optional(Line& l, const char* key) { return l.at < l.w.size() && l.w[l.at] == key; }
  bool Done(const Line& l) { return l.at == l.w.size() ? true : Fail("unexpected " + l.w[l.at]); }
  // Appends n values to *out. After a failure the values read so far stay in it, and the caller is
  // expected to give up the line.
  bool Count(Line& l, size_t n, Words* out, bool registers) {
    for (size_t k = 0; k < n; ++k) {
      if (l.at >= l.w.size()) return Fail("too few values");
      uint32_t v;
      if (!(registers ? Register(l.w[l.at++], &v) : Number(l.w[l.at++], &v))) return false;
      out->push_back(v);
    }
    return true;
  }

  // Fills *r with the record's words, including the one word after its last field that RecordEnd
  // counts as well. It assigns *r rather than appending to it, except for a raw record, which
  // relies on an empty *r.
  bool Record(Line& l, Words* r) {
    const std::string& k = l.w[0];
    uint32_t v = 0;
    if (k == "general") {
      uint32_t flags = 0, gw = 0, dns = 0;
      if (!KeyNumber(l, "flags", &flags) || !KeyAddress(l, "gateway", &gw)) return false;
      *r = {0x20000000u, 0, flags, gw};
      if (flags & (1u << 15)) {
        if (!KeyAddress(l, "dns", &dns)) return false;
        r->push_back(dns);
      }
      // Must agree with RecordEnd: flags 0x20008000 give six pairs, 0x8000 a DNS word and three
      // pairs.
      const size_t pairs = (flags & (1u << 29)) ? ((flags & (1u << 15)) ? 6 : 5) : 3;
      if (!Key(l, "regs")) return false;
      for (size_t p = 0; p < pairs; ++p)
        if (!Count(l, 1, r, true) || !Count(l, 1, r, false)) return false;
    } else if (k == "modbus") {
      uint32_t flags, transport, port, inhibit;
      if (!KeyNumber(l, "flags", &flags) || !KeyNumber(l, "transport", &transport) ||
          !KeyNumber(l, "port", &port))
        return false;
      *r = {0x01000000u, flags, transport, port};
      if (Optional(l, "iec")) {
        ++l.at;
        if (!KeyRegister(l, "inhibit", &inhibit)) return false;
        r->push_back(inhibit);
        // The line gives each table as variable and size, but the record holds the four variables
        // first (words 5..8) and then the four sizes (words 9..12), so the sizes are held back
        // until all the variables are in.
        Words sizes;
        for (const char* t : {"holding", "input", "coils", "discrete"}) {
          if (!Key(l, t) || !Count(l, 1, r, true) || !Count(l, 1, &sizes, false)) return false;
        }
        // Read back, a zero there would end the record in the register form.
        if ((*r)[5] == 0) return Fail("the holding table needs a base variable (size 0 leaves it empty)");
        r->insert(r->end(), sizes.begin(), sizes.end());
        if (!KeyNumber(l, "spare", &v)) return false;
        r->push_back(v);
      } else {
        if (!KeyRegister(l, "inhibit", &inhibit)) return false;
        r->push_back(inhibit);
      }
      // These eight words follow either form, after the inhibit register or after the spare word.
      if (flags & (1u << 17)) {
        if (!Key(l, "extra") || !Count(l, 8, r, false)) return false;
      }
    } else if (k == "eip") {
      if (l.at >= l.w.size()) return Fail("eip needs produced, consumed or status");
      const std::string& which = l.w[l.at++];
      uint32_t type;
      // The type word alone tells the three apart; their other fields sit at the same places.
      if (which == "produced") type = 0x10000002u;
      else if (which == "consumed") type = 0x10000000u;
      else if (which == "status") type = 0x30000000u;
      else return Fail("eip needs produced, consumed or status");
      uint32_t reg, bytes;
      if (!KeyRegister(l, "reg", &reg) || !KeyNumber(l, "bytes", &bytes)) return false;
      *r = {type, 0, 0, 0, 0, reg, bytes};
    } else if (k == "egd") {
      uint32_t type;
      if (!KeyNumber(l, "type", &type)) return false;
      if (!(type & 0x80000000u)) return Fail("an EGD type word has bit 31 set");
      *r = {type};
      // The address word: dotted, or a number whose most significant byte is the
      // address's first (192.168.1.5 = 0xC0A80105), as the controller sends to it.
      if (!Key(l, "header") || !Count(l, 1, r, false)) return false;
      if (l.at < l.w.size() && l.w[l.at].find('.') != std::string::npos) {
        uint32_t address;
        if (!Address(l.w[l.at++], &address)) return false;
        r->push_back(address);
      } else if (!Count(l, 1, r, false)) {
        return false;
      }
      if (!Count(l, 2, r, false) || !Key(l, "ranges")) return false;
      // Pairs run to the end of the line, so a register without its length fails for too few
      // values.
      while (l.at < l.w.size()) {
        if (!Count(l, 1, r, true)) return false;
        if (r->back() == 0) return Fail("a range's register is 0 (it would end the list)");
        if (!Count(l, 1, r, false)) return false;
      }
      // This zero ends the range list; the word after the record is added separately below.
      r->push_back(0);
    } else if (k == "ping") {
      uint32_t timeout, target, result;
      if (!KeyNumber(l, "timeout", &timeout) || !KeyRegister(l, "target", &target) ||
          !KeyRegister(l, "result", &result))
        return false;
      *r = {0x40000000u, 0, 0, timeout, 0, target, 0, result};
    } else if (k == "ascii") {
      uint32_t enable;
      if (!KeyNumber(l, "enable", &enable) || !Key(l, "regs")) return false;
      *r = {0x00800000u, enable};
      if (!Count(l, 5, r, true)) return false;
    } else if (k == "record") {
      // Every word of the record, through the one after it.
      if (!Count(l, l.w.size() - 1, r, false)) return false;
      // A zero type word would be read as the end of the port block's records.
      if (r->empty() || r->front() == 0) return Fail("a record starts with a non-zero type word");
      // The controller steps over the record by its own rules: they must end it
      // where its words end.
      Bytes b(16, 0);
      // The 16 zero bytes stand in for a port block's header, which puts the record at word 4 as
      // in a real block; the zero word added next is the one CloseBlock writes.
      for (uint32_t v : *r) Put32(b, v);
      Put32(b, 0);
      uint32_t kind = 0;
      if (RecordEnd(b, b.size() / 4, 4, &kind) != 4 + r->size())
        return Fail("the record's words do not end where its type says it ends");
      // Read back, a Modbus record whose last word is not zero is the IEC form.
      if (kind == 'M' && r->back() != 0) return Fail("a Modbus record ends with a zero word");
      // Returns before the common ending because a raw line already spells out the word after the
      // record.
      return Done(l);
    } else {
      return Fail("unknown line " + k);
    }
    r->push_back(0);  // the word after the record
    return Done(l);
  }
};

// Everything from # on is cut, and lines left empty are dropped. They are still counted, so that
// error messages carry the line number of the user's text.
std::vector<Line> Lines(const std::string& text) {
  std::vector<Line> out;
  std::istringstream in(text);
  std::string s;
  int n = 0;
  while (std::getline(in, s)) {
    ++n;
    if (const size_t h = s.find('#'); h != std::string::npos) s.resize(h);
    std::istringstream ws(s);
    Line l{n, {}};
    for (std::string w; ws >> w;) l.w.push_back(w);
    if (!l.w.empty()) out.push_back(l);
  }
  return out;
}

// Completes the port block that begins at `start`, which can be done only when its last record is
// in; SIZE_MAX means none is open.
void CloseBlock(Bytes& out, size_t start) {
  if (start == SIZE_MAX) return;
  // Records end with a zero type word; the block length covers the whole block.
  Put32(out, 0);
  // The 16-bit length leaves out the identifier and itself, the 32-bit total does not. A block
  // without records is 16 bytes of header and a zero word: length 16, total 20.
  const uint32_t len = static_cast<uint32_t>(out.size() - start - 4);
  out[start + 2] = static_cast<uint8_t>(len);
  out[start + 3] = static_cast<uint8_t>(len >> 8);
  const uint32_t total = static_cast<uint32_t>(out.size() - start);
  for (int i = 0; i < 4; ++i) out[start + 4 + i] = static_cast<uint8_t>(total >> (8 * i));
}

}  // namespace

// Each break out of the loop leaves a message in p.error, so that string alone decides the result
// afterwards. A text without an end line builds too, just without the end mark.
Result Build(const std::string& text) {
  Result res;
  Parser p;
  Bytes out;
  size_t port = SIZE_MAX;   // start of the open port block
  size_t etnio = SIZE_MAX;  // start of the open Ethernet I/O block
  uint32_t modules = 0, channels = 0;
  size_t module = 0;
  bool ended = false;
  // Nothing is left to fill in here: the block's length and module count are brought up to date
  // with each module line.
  auto closeEtnio = [&]() {
    etnio = SIZE_MAX;
    return true;
  };
  for (Line& l : Lines(text)) {
    p.line = l.number;
    const std::string& k = l.w[0];
    if (ended) {
      p.Fail("nothing may follow end");
      break;
    }
    // These keywords end whatever block is open. It must happen before the new block's first byte
    // is appended, since CloseBlock takes the end of `out` as the end of the block.
    if (k == "port" || k == "etnio" || k == "block" || k == "end") {
      CloseBlock(out, port);
      port = SIZE_MAX;
      if (!closeEtnio()) break;
    }
    if (k == "port") {
      uint32_t id = kPortId, address, mask;
      if (p.Optional(l, "id") && !p.KeyNumber(l, "id", &id)) break;
      if (id != kPortId && id != kPortId + 1u) {
        p.Fail("a port block is 0xEF00 or 0xEF01");
        break;
      }
      if (!p.KeyAddress(l, "address", &address) || !p.KeyAddress(l, "netmask", &mask) || !p.Done(l)) break;
      // The length and the total are written as 0 here and filled in by CloseBlock.
      port = out.size();
      Put16(out, id);
      Put16(out, 0);
      Put32(out, 0);
      Put32(out, address);
      Put32(out, mask);
    } else if (k == "etnio") {
      if (!p.Done(l)) break;
      etnio = out.size();
      // The header is complete for zero modules: 4 bytes, then 16 (mark, module count and 12 zero
      // bytes), which is the length given.
      modules = 0;
      Put16(out, kEtnIoId);
      Put16(out, 16);
      Put16(out, 0xAA55);
      Put16(out, 0);
      out.resize(out.size() + 12, 0);
    } else if (k == "module") {
      if (etnio == SIZE_MAX) {
        p.Fail("module outside an etnio block");
        break;
      }
      if (modules == kModules) {
        p.Fail("more than 16 modules");
        break;
      }
      uint32_t address, status, in8, out8, in, outs;
      if (!p.KeyAddress(l, "address", &address) || !p.KeyRegister(l, "status", &status) || !p.Key(l, "mac")) break;
      unsigned m[6];
      char tail;
      const std::string& mac = l.w[l.at++];
      // Six conversions and no seventh mean that nothing follows the address; the length of 17
      // refuses shortened groups such as 1:2:3:4:5:6.
      if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5], &tail) != 6 ||
          mac.size() != 17) {
        p.Fail("not a MAC address: " + mac);
        break;
      }
      if (!p.KeyRegister(l, "in8", &in8) || !p.KeyRegister(l, "out8", &out8) || !p.KeyRegister(l, "in", &in) ||
          !p.KeyRegister(l, "out", &outs) || !p.Done(l))
        break;
      // The new module's bytes start as zeros, so fields that no line sets stay 0. `module` is
      // kept for the channel lines that follow.
      module = out.size();
      out.resize(out.size() + kModuleSize, 0);
      auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[module + at + i] = static_cast<uint8_t>(v >> (8 * i));
      };
      put(0, address);
      put(4, status);
      for (int i = 0; i < 6; ++i) out[module + 8 + i] = static_cast<uint8_t>(m[i]);
      put(32, in8);
      put(36, out8);
      put(40, in);
      put(44, outs);
      ++modules;
      channels = 0;
      out[etnio + 6] = static_cast<uint8_t>(modules);
      // Two modules make 16 + 384 = 400, stored as 90 01. The limit of 16 modules keeps this at
      // 3088 at most, well within 16 bits.
      const uint32_t len = 16 + kModuleSize * modules;
      out[etnio + 2] = static_cast<uint8_t>(len);
      out[etnio + 3] = static_cast<uint8_t>(len >> 8);
    } else if (k == "channel") {
      // The module count is tested as well, because `module` may still point into an earlier block
      // when a new etnio block has none yet.
      if (etnio == SIZE_MAX || modules == 0) {
        p.Fail("channel outside a module");
        break;
      }
      if (channels == kChannels) {
        p.Fail("more than 8 channels");
        break;
      }
      uint32_t type, config;
      if (!p.KeyNumber(l, "type", &type) || !p.KeyNumber(l, "config", &config) || !p.Done(l)) break;
      if (type < 1 || type > 16) {
        p.Fail("channel types are 1..16");
        break;
      }
      // Channels start 64 bytes into the module: the eighth is at 64 + 112 = 176 and ends exactly
      // at 192.
      const size_t at = module + 64 + 16 * channels;
      for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(config >> (8 * i));
      out[at + 4] = static_cast<uint8_t>(type);
      ++channels;
      out[module + 52] = static_cast<uint8_t>(channels);
    } else if (k == "block") {
      uint32_t id = 0;
      if (l.w.size() < 2 || !p.Number(l.w[1], &id)) break;
      // Those blocks have lines of their own, which keep their counts and lengths consistent.
      if (id > 0xFFFF || id == kPortId || id == kPortId + 1 || id == kEtnIoId) {
        p.Fail("block takes another identifier than the port and Ethernet I/O blocks");
        break;
      }
      Bytes data;
      for (size_t i = 2; i < l.w.size() && p.error.empty(); ++i) {
        uint32_t b = 0;
        if (p.Number(l.w[i], &b) && b > 255) p.Fail("a byte: " + l.w[i]);
        data.push_back(static_cast<uint8_t>(b));
      }
      if (!p.error.empty()) break;
      // A length of 0xFFFF is the end mark of the list, so no block may have it.
      if (data.size() >= 0xFFFF) {
        p.Fail("block too long");
        break;
      }
      Put16(out, id);
      // The length counts the data without its padding: 5 bytes give length 5, and 3 zeros fill
      // the block to 12. Padding by the size of `out` works because each block starts at a
      // multiple of four.
      Put16(out, static_cast<uint32_t>(data.size()));
      out.insert(out.end(), data.begin(), data.end());
      while (out.size() % 4) out.push_back(0);
    } else if (k == "end") {
      if (!p.Done(l)) break;
      // Identifier 0 with length 0xFFFF, the mark that Dis takes as the end.
      for (uint8_t b : {0, 0, 0xFF, 0xFF}) out.push_back(b);
      ended = true;
    } else {
      if (port == SIZE_MAX) {
        p.Fail(k == "module" || k == "channel" ? "outside an etnio block" : "a record outside a port block");
        break;
      }
      Words r;
      if (!p.Record(l, &r)) break;
      for (uint32_t w : r) Put32(out, w);
      // Closing adds a 4-byte zero word and the length field leaves out 4 bytes, so this
      // difference is the very length CloseBlock will store.
      if (out.size() - port >= 0xFFFF) {
        p.Fail("port block too long");
        break;
      }
    }
  }
  // The text may stop without an end line, in which case the last port block is still open.
  if (p.error.empty()) {
    CloseBlock(out, port);
    closeEtnio();
  }
  if (!p.error.empty()) {
    res.error = p.error;
    return res;
  }
  res.ok = true;
  res.bytes = std::move(out);
  return res;
}

namespace {

std::string Join(const std::vector<std::string>& w) {
  std::string s;
  for (const std::string& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

// The named line of one record, or the raw one when its words say more than the
// named form keeps.
std::string RecordLine(const Words& r, uint32_t kind) {
  // r includes the word after the record. Each case prints the fields its line can express and
  // does not check the others; the trial build below does that.
  std::vector<std::string> w;
  auto num = [](uint32_t v) { return v < 0x8000 ? std::to_string(v) : Hex(v); };
  const size_t n = r.size();
  switch (kind) {
    case 'G': {
      const uint32_t f = r[2];
      w = {"general", "flags", Hex(f), "gateway", Ip(r[3])};
      size_t k = 4;
      if (f & (1u << 15)) w.insert(w.end(), {"dns", Ip(r[k++])});
      w.push_back("regs");
      // The bound leaves out the word after the record: with flags 0, n is 11 and the pairs start
      // at 4, 6 and 8.
      for (; k + 2 < n; k += 2) w.insert(w.end(), {Reg(r[k]), num(r[k + 1])});  // (register, length) pairs
      break;
    }
    case 'M': {
      const uint32_t f = r[1];
      w = {"modbus", "flags", Hex(f), "transport", num(r[2]), "port", std::to_string(r[3])};
      const size_t extra = (f & (1u << 17)) ? 8 : 0;
      size_t k = 4;
      // The size tells the forms apart: the register form has 6 words, the IEC form 15, each with
      // 8 more when flag bit 17 is set.
      if (n == 6 + extra) {
        w.insert(w.end(), {"inhibit", Reg(r[k++])});
      } else {
        w.insert(w.end(), {"iec", "inhibit", Reg(r[4])});
        const char* t[] = {"holding", "input", "coils", "discrete"};
        for (int i = 0; i < 4; ++i) w.insert(w.end(), {t[i], Reg(r[5 + i]), std::to_string(r[9 + i])});
        w.insert(w.end(), {"spare", num(r[13])});
        k = 14;
      }
      if (extra) {
        w.push_back("extra");
        for (size_t e = 0; e < 8; ++e) w.push_back(num(r[k + e]));
      }
      break;
    }
    case 'I':
      // Any other type word is called consumed here; the trial build then finds the difference and
      // the raw line is used.
      w = {"eip", r[0] == 0x10000002u ? "produced" : r[0] == 0x30000000u ? "status" : "consumed", "reg", Reg(r[5]),
           "bytes", std::to_string(r[6])};
      break;
    case 'E':
      // An address dotted; a group number (1..32) or a register (type bit 17) as a number.
      w = {"egd", "type", Hex(r[0]), "header", num(r[1]),
           !(r[0] & (1u << 17)) && r[2] > 32 ? Ip(r[2]) : num(r[2]), num(r[3]), num(r[4]), "ranges"};
      for (size_t k = 5; k + 3 < n + 1 && r[k] != 0; k += 2) w.insert(w.end(), {Reg(r[k]), num(r[k + 1])});
      break;
    case 'P':
      w = {"ping", "timeout", std::to_string(r[3]), "target", Reg(r[5]), "result", Reg(r[7])};
      break;
    case 'A':
      w = {"ascii", "enable", num(r[1]), "regs"};
      for (size_t k = 2; k < 7; ++k) w.push_back(Reg(r[k]));
      break;
    // Kinds without a named line leave w empty and go straight to the raw form.
    default: break;
  }
  if (!w.empty()) {
    Bytes built;
    // Builds the line in a port block of its own, whose result is 16 bytes of header, the n words
    // and the closing zero word. A field the named line drops, such as a non-zero second word of a
    // ping, makes the comparison fail.
    const Result b = Build("port address 0.0.0.0 netmask 0.0.0.0\n" + Join(w) + "\n");
    if (b.ok && b.bytes.size() == 16 + 4 * n + 4) {
      bool same = true;
      for (size_t k = 0; k < n && same; ++k) same = Get32(b.bytes, 16 + 4 * k) == r[k];
      if (same) return Join(w);
    }
  }
  w = {"record"};
  for (size_t k = 0; k < n; ++k) w.push_back(num(r[k]));
  return Join(w);
}

}  // namespace

Result Dis(const Bytes& bytes) {
  Result res;
  std::string text;
  size_t at = 0;
  // Reads `at` when called, so the message names the block being walked, or the byte that `at` was
  // set to just before.
  auto fail = [&](const std::string& what) {
    res.error = "block at byte " + std::to_string(at) + ": " + what;
    return res;
  };
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return fail("cut short");
    const uint32_t id = Get16(bytes, at), len = Get16(bytes, at + 2);
    if (len == 0xFFFF) {
      // The mark must have identifier 0 and be the last four bytes.
      if (id != 0 || at + 4 != bytes.size()) return fail("the end of the list is not the last");
      text += "end\n";
      at += 4;
      break;
    }
    // The padding belongs to the block: length 5 takes 4 + 8 = 12 bytes.
    const size_t size = 4 + ((len + 3u) & ~3u);
    if (bytes.size() - at < size) return fail("longer than the file");
    const Bytes block(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + size));
    if (id == kEtnIoId) {
      const uint32_t count = Get16(block, 6);
      if (Get16(block, 4) != 0xAA55 || count > kModules) return fail("not an Ethernet I/O block");
      text += "etnio\n";
      for (uint32_t m = 0; m < count; ++m) {
        // Modules follow the 4 bytes of identifier and length and the 16 of the header.
        const size_t b = 20 + kModuleSize * m;
        // Needed before the MAC bytes are read, since they are indexed directly and not through
        // the bounded readers.
        if (b + kModuleSize > block.size()) return fail("module cut short");
        char mac[18];
        std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", block[b + 8], block[b + 9], block[b + 10],
                      block[b + 11], block[b + 12], block[b + 13]);
        text += "module address " + Ip(Get32(block, b)) + " status " + Reg(Get32(block, b + 4)) + " mac " + mac +
                " in8 " + Reg(Get32(block, b + 32)) + " out8 " + Reg(Get32(block, b + 36)) + " in " +
                Reg(Get32(block, b + 40)) + " out " + Reg(Get32(block, b + 44)) + "\n";
        const uint32_t channels = Get16(block, b + 52);
        // More channels would reach past the module's 192 bytes into the next one.
        if (channels > kChannels) return fail("more than 8 channels");
        for (uint32_t c = 0; c < channels; ++c) {
          const size_t cb = b + 64 + 16 * c;
          const uint32_t cfg = Get32(block, cb);
          text += "channel type " + std::to_string(Get16(block, cb + 4)) + " config " +
                  (cfg < 0x8000 ? std::to_string(cfg) : Hex(cfg)) + "\n";
        }
      }
    } else if ((id == kPortId || id == kPortId + 1) && len >= 16) {
      const size_t words = block.size() / 4;
      text += "port" + (id == kPortId ? std::string() : " id " + Hex(id)) + " address " + Ip(Get32(block, 8)) +
              " netmask " + Ip(Get32(block, 12)) + "\n";
      // Word 4 is the first after identifier and length, total, address and netmask. The walk
      // stops at a zero type word or at the block's end.
      size_t i = 4;
      while (i < words && Get32(block, 4 * i) != 0) {
        uint32_t kind = 0;
        size_t next = RecordEnd(block, words, i, &kind);
        if (next == 0 || next > words) return fail("a record runs past the block");
        Words r;
        for (size_t k = i; k < next; ++k) r.push_back(Get32(block, 4 * k));
        std::string line = RecordLine(r, kind);
        // A Modbus record parsed with an IEC application is thirteen words longer.
        if (kind == 'M') {
          // The IEC form has nine more words: four variables, four sizes and a spare. If they do
          // not fit in the block, the register form stands.
          const size_t iecNext = next + 9;
          if (iecNext <= words) {
            Words ri;
            for (size_t k = i; k < iecNext; ++k) ri.push_back(Get32(block, 4 * k));
            // The text " iec " is in the line only if the named form rebuilt all of these words;
            // otherwise RecordLine gives a raw record line.
            const std::string iec = RecordLine(ri, 'M');
            // The register form ends with a zero word where the IEC form has its
            // holding table's base variable.
            if (iec.find(" iec ") != std::string::npos && r.back() != 0) {
              line = iec;
              // The walk must step over the nine extra words too, or they would be read as the
              // next record.
              next = iecNext;
            }
          }
        }
        text += line + "\n";
        i = next;
      }
    } else {
      // A port identifier with a length under 16 also comes here. Build refuses such a block line,
      // so Dis then fails instead of giving a text that cannot be built.
      text += "block " + Hex(id);
      // Prints the data without the padding.
      for (uint32_t k = 0; k < len; ++k) text += " " + std::to_string(block[4 + k]);
      text += "\n";
    }
    at += size;
  }
  // Only a text that builds these very bytes is given.
  const Result back = Build(text);
  if (!back.ok) return fail("cannot be written as text: " + back.error);
  // Catches whatever the lines do not show, such as non-zero padding or module bytes without a
  // keyword: the rebuilt bytes have zeros there.
  if (back.bytes != bytes) {
    size_t k = 0;
    while (k < back.bytes.size() && k < bytes.size() && back.bytes[k] == bytes[k]) ++k;
    // The first differing byte, or the shorter length when one is the beginning of the other; fail
    // reports it as the position.
    at = k;
    return fail("its bytes differ from what the text builds (from this byte on)");
  }
  res.ok = true;
  res.text = text;
  return res;
}

}  // namespace enetcfg
