// The byte layout of the screens item's header and of the strings item, as the
// controller's screen program driver reads them (core/pgm.h SH_*, docs/screens.md).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scr {

using Bytes = std::vector<uint8_t>;

// Little-endian fields of the items, `width` bytes at `at`.
inline uint32_t LeGet(const Bytes& b, size_t at, uint32_t width) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
  return v;
}
inline void LePut(Bytes& b, size_t at, uint32_t width, uint32_t v) {
  for (uint32_t i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get16(const Bytes& b, size_t at) { return LeGet(b, at, 2); }
inline uint32_t Get32(const Bytes& b, size_t at) { return LeGet(b, at, 4); }
inline void Put16(Bytes& b, size_t at, uint32_t v) { LePut(b, at, 2, v); }
inline void Put32(Bytes& b, size_t at, uint32_t v) { LePut(b, at, 4, v); }
inline void Append16(Bytes& b, uint32_t v) {
  b.resize(b.size() + 2);
  Put16(b, b.size() - 2, v);
}
inline void Append32(Bytes& b, uint32_t v) {
  b.resize(b.size() + 4);
  Put32(b, b.size() - 4, v);
}

constexpr uint32_t kMaxPages = 1024;    // the page table's entries
constexpr uint32_t kMaxObjects = 1024;  // objects of one page
constexpr uint32_t kHeaderMin = 16, kHeaderMax = 56;
constexpr uint32_t kCaptureSize = 12;
// The capture block with its four file-name counters (register, flags, maximum).
constexpr uint32_t kCaptureCountersSize = kCaptureSize + 4 * 12;
constexpr uint32_t kSelectSize = 4;  // card-manager configuration: the chosen name's register

struct Counter {
  uint32_t reg = 0, flags = 0, max = 0;
};

struct Header {
  uint32_t length = kHeaderMax;  // header bytes; the first page record starts there
  uint32_t pages = 0;            // set by the builder unless given
  bool pagesGiven = false;
  uint32_t home = 0;
  uint32_t flags = 0;            // word 7: 0x100 16-bit texts, 0x200 '*' for no data
  uint32_t alarms = 0, fontId = 0, selector = 0, video = 0, capture = 0, cfm = 0, extref = 0, touchSense = 0,
           menus = 0;
  uint32_t sets = 1;
  bool setsGiven = false;
  uint32_t reserved4 = 0, reserved10 = 0, reserved30 = 0;
  // The capture block the builder appends after the pages (capture = its offset).
  bool captureBlock = false;
  uint32_t captureRegister = 0, captureFormat = 0, captureName = 0;
  bool countersGiven = false;  // the capture block carries the file-name counters
  Counter counters[4];
  // The card-manager configuration block after the capture block (cfm = its offset).
  bool selectBlock = false;
  uint32_t selectRegister = 0;
  // A menu block written from menupage lines (menus = its offset, not printed).
  bool menuBlock = false;
  // Decoded: where the page records start.
  size_t pagesAt = 0;
};

inline bool Header_Unicode(const Header& h) { return (h.flags & 0x100) != 0; }

// One header line of the source ("home 1", "unicode", "capture register %R300 ...");
// a capture file name given by text name goes to *captureText. False with *why.
bool Header_Parse(const std::vector<std::string>& words, Header* h, std::string* captureText, std::string* why);
// Header lines for the source; string offsets shown through `text`.
std::vector<std::string> Header_Print(const Header& h, uint32_t stringSets,
                                      const std::function<std::string(uint32_t)>& text);
// Bytes of the capture and card-manager configuration blocks that follow the pages.
uint32_t Header_BlocksSize(const Header& h);
// The screens item: header, the page records, the capture and card-manager
// configuration blocks, then `tail`.
bool Header_Encode(const Header& h, const Bytes& pages, const Bytes& tail, Bytes* item, std::string* why);
// Reads the header; the capture block is taken as readable when it lies right after
// the pages (`pagesEnd`), which the caller learns by walking the pages.
bool Header_Decode(const Bytes& item, Header* h, std::string* why);
// After the pages are walked: takes the capture block at pagesEnd and the card-manager
// configuration after it when the header points there; returns the offset where the
// remaining tail starts.
size_t Header_TakeCapture(const Bytes& item, size_t pagesEnd, Header* h);

struct StringsLayout {
  uint32_t sets = 1;
  uint32_t setSize = 0;
  size_t first = 4;  // item byte of set 0
};
Bytes Strings_Encode(const Bytes& sets, uint32_t count);
bool Strings_Decode(const Bytes& item, StringsLayout* l, std::string* why);

}  // namespace scr
