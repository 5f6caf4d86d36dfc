/*
 * Converts the header of a screens item between source lines, a Header struct and bytes, and
 * frames the strings item with its set count. Going out, Header_Parse is fed one split line at a
 * time and gathers them in a Header, and Header_Encode lays down the header, the pages, the
 * optional capture and select blocks and the tail. Coming back, Header_Decode reads the fixed
 * fields, Header_TakeCapture must follow once the end of the pages is known, and Header_Print
 * relies on the block flags that it sets. One field table drives parsing, printing, encoding and
 * decoding.
 */
#include "tools/screens/layout.h"

#include <algorithm>

#include "tools/ladasm/ladasm.h"
#include "tools/screens/text.h"

namespace scr {

namespace {

// Header fields: name, byte offset, width, the header length that carries them.
struct HField {
  const char* name;
  uint32_t off, width;
  uint32_t Header::*member;
  bool reg;  // written as a register name
};
// Row order is the order of the printed lines. The page count at byte 0 and the header length at
// byte 8 have no row, because Header_Encode and Header_Decode handle them by hand.
const HField kHFields[] = {
    {"home", 2, 2, &Header::home, false},          {"reserved4", 4, 4, &Header::reserved4, false},
    {"reserved10", 10, 4, &Header::reserved10, false}, {"flags", 14, 2, &Header::flags, false},
    {"alarms", 16, 4, &Header::alarms, false},     {"font-id", 20, 4, &Header::fontId, false},
    {"selector", 24, 4, &Header::selector, true},  {"sets", 28, 2, &Header::sets, false},
    {"reserved30", 30, 2, &Header::reserved30, false}, {"video", 32, 4, &Header::video, false},
    {"capture-offset", 36, 4, &Header::capture, false}, {"cfm", 40, 4, &Header::cfm, false},
    {"extref", 44, 4, &Header::extref, false},     {"touch-sense", 48, 4, &Header::touchSense, true},
    {"menus", 52, 4, &Header::menus, false},
};

// A register name is tried first when reg is set, then a plain number. *v stays as it was on
// failure, which lets a caller try something else with the same word.
bool Number(const std::string& t, uint32_t width, uint32_t* v, bool reg) {
  if (reg) {
    uint32_t a = 0;
    if (LadAsm_Address(t, a)) {
      *v = a;
      return true;
    }
  }
  int64_t n = 0;
  // A width of 2 gives the bound 1 << 16, so 65535 passes and 65536 fails.
  if (!ParseNumber(t, &n) || n < 0 || (width < 4 && n >= (1ll << (8 * width)))) return false;
  *v = static_cast<uint32_t>(n);
  return true;
}

// Bytes of a field inside a header of `length` bytes (a header may end inside one).
uint32_t Inside(const HField& f, uint32_t length) { return f.off >= length ? 0 : std::min(f.width, length - f.off); }

std::string Show(uint32_t v, bool reg) {
  if (reg) {
    const std::string n = LadAsm_Name(v);
    if (!n.empty()) return n;
  }
  return std::to_string(v);
}

}  // namespace

// Fields pile up in *h over many calls, so a line changes just what it names. The word list must
// hold at least the keyword. Failures use the comma operator to set *why and return false in one
// statement; a failed capture or counter line may already have stored its earlier fields.
bool Header_Parse(const std::vector<std::string>& w, Header* h, std::string* captureText, std::string* why) {
  const std::string& k = w[0];
  if (k == "unicode" || k == "asterisk") {
    if (w.size() != 1) return *why = k + " takes no arguments", false;
    h->flags |= k == "unicode" ? 0x100 : 0x200;
    return true;
  }
  if (k == "header-length") {
    uint32_t v = 0;
    if (w.size() != 2 || !Number(w[1], 2, &v, false) || v < kHeaderMin || v > kHeaderMax || v % 2)
      return *why = "header-length takes an even number 16..56", false;
    h->length = v;
    return true;
  }
  if (k == "pages") {
    if (w.size() != 2 || !Number(w[1], 2, &h->pages, false)) return *why = "pages takes a number 0..65535", false;
    h->pagesGiven = true;
    return true;
  }
  if (k == "capture") {
    // capture register REG format N name TEXT|OFFSET
    if (w.size() != 7 || w[1] != "register" || w[3] != "format" || w[5] != "name")
      return *why = "capture register REG format N name TEXT", false;
    if (!Number(w[2], 4, &h->captureRegister, true)) return *why = "capture: \"" + w[2] + "\" names no register", false;
    if (!Number(w[4], 1, &h->captureFormat, false)) return *why = "capture: format is a number 0..255", false;
    // A word that is not a number is passed back as a text name, and captureName keeps its old
    // value.
    if (!Number(w[6], 4, &h->captureName, false)) *captureText = w[6];
    h->captureBlock = true;
    return true;
  }
  if (k == "counter") {
    // counter N register REG [flags F] [max M]
    uint32_t n = 0;
    if (w.size() < 4 || w.size() % 2 || !Number(w[1], 1, &n, false) || n < 1 || n > 4 || w[2] != "register")
      return *why = "counter N register REG [flags F] [max M] (N 1..4)", false;
    Counter& c = h->counters[n - 1];
    if (!Number(w[3], 4, &c.reg, true)) return *why = "counter: \"" + w[3] + "\" names no register", false;
    for (size_t i = 4; i < w.size(); i += 2) {
      uint32_t* v = w[i] == "flags" ? &c.flags : w[i] == "max" ? &c.max : nullptr;
      if (!v || !Number(w[i + 1], 4, v, false)) return *why = "counter: flags and max take numbers of 32 bits", false;
    }
    // One counter line is enough to make all four counters part of the block; those without a line
    // are written as zeros.
    h->countersGiven = true;
    return true;
  }
  if (k == "select") {
    // select REG: the register that receives the name chosen on the file screen
    if (w.size() != 2 || !Number(w[1], 4, &h->selectRegister, true)) return *why = "select REG", false;
    h->selectBlock = true;
    return true;
  }
  for (const HField& f : kHFields) {
    if (k != f.name) continue;
    // The value is merged rather than assigned, or it would wipe the bits that unicode and
    // asterisk set.
    if (f.member == &Header::flags) {
      uint32_t v = 0;
      if (w.size() != 2 || !Number(w[1], 2, &v, false)) return *why = "flags takes a number of 16 bits", false;
      h->flags |= v;
      return true;
    }
    if (w.size() != 2 || !Number(w[1], f.width, &(h->*f.member), f.reg))
      return *why = k + " takes " + (f.reg ? "a register or " : "") + "a number of " + std::to_string(8 * f.width) + " bits",
             false;
    if (f.member == &Header::sets) h->setsGiven = true;
    return true;
  }
  *why = "unknown screens field \"" + k + "\"";
  return false;
}

std::vector<std::string> Header_Print(const Header& h, uint32_t stringSets,
                                      const std::function<std::string(uint32_t)>& text) {
  std::vector<std::string> out;
  if (h.length != kHeaderMax) out.push_back("header-length " + std::to_string(h.length));
  uint32_t flags = h.flags;
  if (flags & 0x100) out.push_back("unicode");
  if (flags & 0x200) out.push_back("asterisk");
  for (const HField& f : kHFields) {
    if (!Inside(f, h.length)) continue;
    uint32_t v = h.*f.member;
    // These two bits already went out as words: 0x305 prints as unicode, asterisk and a flags line
    // with the value 5, and Header_Parse ORs them together again.
    if (f.member == &Header::flags) v &= ~0x300u;
    // Header_Encode works out the offsets of the capture and select blocks anew, so their numbers
    // are left out when the block has a line of its own.
    if (f.member == &Header::capture && h.captureBlock) continue;
    if (f.member == &Header::cfm && h.selectBlock) continue;
    if (f.member == &Header::menus && h.menuBlock) continue;
    if (f.member == &Header::sets) continue;
    if (v) out.push_back(std::string(f.name) + " " + (f.member == &Header::flags ? HexNumber(v) : Show(v, f.reg)));
  }
  // The header's set count (1 when the header is too short for it) against the strings'.
  if (h.sets != stringSets) out.push_back("sets " + std::to_string(h.sets));
  if (h.pagesGiven) out.push_back("pages " + std::to_string(h.pages));
  if (h.captureBlock)
    out.push_back("capture register " + Show(h.captureRegister, true) + " format " + std::to_string(h.captureFormat) +
                  " name " + text(h.captureName));
  for (uint32_t i = 0; h.countersGiven && i < 4; ++i) {
    const Counter& c = h.counters[i];
    out.push_back("counter " + std::to_string(i + 1) + " register " + Show(c.reg, true) + " flags " +
                  std::to_string(c.flags) + " max " + std::to_string(c.max));
  }
  if (h.selectBlock) out.push_back("select " + Show(h.selectRegister, true));
  return out;
}

uint32_t Header_BlocksSize(const Header& h) {
  const uint32_t capture = !h.captureBlock ? 0 : h.countersGiven ? kCaptureCountersSize : kCaptureSize;
  return capture + (h.selectBlock ? kSelectSize : 0);
}

bool Header_Encode(const Header& h, const Bytes& pages, const Bytes& tail, Bytes* item, std::string* why) {
  Bytes b(h.length, 0);
  LePut(b, 0, 2, h.pages);
  LePut(b, 8, 2, h.length);
  Header c = h;
  if (h.captureBlock) c.capture = static_cast<uint32_t>(h.length + pages.size());
  // The select block is the last of the two, hence the total minus its own size. With a 56-byte
  // header, 100 bytes of pages, capture and counters: 56 + 100 + 64 - 4 = 216.
  if (h.selectBlock) c.cfm = static_cast<uint32_t>(h.length + pages.size() + Header_BlocksSize(h) - kSelectSize);
  for (const HField& f : kHFields) {
    const uint32_t v = c.*f.member;
    const uint32_t n = Inside(f, h.length);
    // Bits that don't fit in the bytes left for the field are an error. A 46-byte header leaves
    // extref two bytes, so 65535 passes and 65536 fails; with no bytes left, a nonzero value
    // fails. The default set count of 1 is excused there, and n < 4 avoids shifting 32 bits by 32,
    // which is undefined.
    if (n < 4 && v >> (8 * n) && !(f.member == &Header::sets && v == 1 && n == 0)) {
      *why = std::string(f.name) + " lies past the header's " + std::to_string(h.length) + " bytes";
      return false;
    }
    if (n) LePut(b, f.off, n, v);
  }
  // The block is found through the offset at bytes 36..39, so the header has to carry that field
  // whole.
  if (h.captureBlock && h.length < 40) {
    *why = "the capture block needs a header of 40 bytes at least";
    return false;
  }
  if (h.countersGiven && !h.captureBlock) {
    *why = "counter lines belong to a capture line";
    return false;
  }
  b.insert(b.end(), pages.begin(), pages.end());
  if (h.captureBlock) {
    Bytes cap(kCaptureSize, 0);
    // Bytes 4, 6 and 7 stay zero, which Header_TakeCapture demands before it accepts the block.
    LePut(cap, 0, 4, h.captureRegister);  // low half, then high half
    cap[5] = static_cast<uint8_t>(h.captureFormat);
    LePut(cap, 8, 4, h.captureName);
    for (uint32_t i = 0; h.countersGiven && i < 4; ++i) {
      const Counter& k = h.counters[i];
      cap.resize(cap.size() + 12);
      LePut(cap, cap.size() - 12, 4, k.reg);
      LePut(cap, cap.size() - 8, 4, k.flags);
      LePut(cap, cap.size() - 4, 4, k.max);
    }
    b.insert(b.end(), cap.begin(), cap.end());
  }
  if (h.selectBlock) {
    b.resize(b.size() + kSelectSize);
    LePut(b, b.size() - kSelectSize, 4, h.selectRegister);
  }
  b.insert(b.end(), tail.begin(), tail.end());
  *item = std::move(b);
  return true;
}

// Fills just the fields in the header itself; captureBlock and selectBlock stay false until
// Header_TakeCapture.
bool Header_Decode(const Bytes& b, Header* h, std::string* why) {
  *h = Header{};
  if (b.size() < kHeaderMin) return *why = "shorter than the 16-byte screens header", false;
  h->length = LeGet(b, 8, 2);
  if (h->length < kHeaderMin || h->length > kHeaderMax || h->length % 2 || h->length > b.size())
    return *why = "header length " + std::to_string(h->length) + " is not an even 16..56 inside the item", false;
  h->pages = LeGet(b, 0, 2);
  h->sets = 0;
  for (const HField& f : kHFields)
    if (const uint32_t n = Inside(f, h->length)) h->*f.member = LeGet(b, f.off, n);
  // A header this short has no set count, and 1 is the value Header_Encode lets through for it.
  if (h->length < 30) h->sets = 1;
  h->pagesAt = h->length;
  return true;
}

// Takes the blocks just where Header_Encode would put them. Other bytes are left for the tail, and
// the result equals pagesEnd when no block is taken.
size_t Header_TakeCapture(const Bytes& b, size_t pagesEnd, Header* h) {
  size_t at = pagesEnd;
  if (h->length >= 40 && h->capture == at && at + kCaptureSize <= b.size() && !b[at + 4] && !b[at + 6] && !b[at + 7]) {
    h->captureBlock = true;
    h->captureRegister = LeGet(b, at, 4);
    h->captureFormat = b[at + 5];
    h->captureName = LeGet(b, at + 8, 4);
    at += kCaptureSize;
    // Counters are read back when one names a register and no other block starts
    // inside them; else their bytes stay in the tail.
    const size_t end = pagesEnd + kCaptureCountersSize;
    bool counters = end <= b.size();
    // With pages ending at 100, counters would fill 112..159. A select block without counters
    // starts at 112, so its offset in cfm rules them out and keeps those bytes from being read as
    // counters.
    for (uint32_t off : {h->alarms, h->video, h->cfm, h->extref, h->menus}) counters &= off == 0 || off < at || off >= end;
    bool named = false;
    for (uint32_t i = 0; counters && i < 4; ++i) named |= LeGet(b, at + 12 * i, 4) != 0;
    if (counters && named) {
      h->countersGiven = true;
      for (uint32_t i = 0; i < 4; ++i)
        h->counters[i] = {LeGet(b, at + 12 * i, 4), LeGet(b, at + 12 * i + 4, 4), LeGet(b, at + 12 * i + 8, 4)};
      at = end;
    }
  }
  if (h->length >= 44 && h->cfm == at && at + kSelectSize <= b.size()) {
    h->selectBlock = true;
    h->selectRegister = LeGet(b, at, 4);
    at += kSelectSize;
  }
  return at;
}

Bytes Strings_Encode(const Bytes& sets, uint32_t count) {
  Bytes b(4, 0);
  LePut(b, 0, 4, count);
  b.insert(b.end(), sets.begin(), sets.end());
  return b;
}

bool Strings_Decode(const Bytes& b, StringsLayout* l, std::string* why) {
  if (b.size() < 4) return *why = "the strings item starts with its u32 number of sets", false;
  l->sets = LeGet(b, 0, 4);
  l->first = 4;
  // Zero is tested before the remainder, which would otherwise divide by zero. With 3 sets and 304
  // bytes, 300 / 3 gives a set size of 100.
  if (l->sets == 0 || l->sets > 0xFFFF || (b.size() - 4) % l->sets)
    return *why = std::to_string(l->sets) + " string sets do not divide the " + std::to_string(b.size() - 4) + " bytes",
           false;
  l->setSize = static_cast<uint32_t>((b.size() - 4) / l->sets);
  return true;
}

}  // namespace scr
