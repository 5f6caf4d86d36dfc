// The byte layout of the screens item's header and of the strings item, shared
// with the controller's screen program loader (hmi/objdef.h, docs/screens.md).
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace scr {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMaxPages = 1024;    // the page table's entries
constexpr uint32_t kMaxObjects = 1024;  // objects of one page

struct Header {
  bool unicode = false;
  bool asterisk = false;
  uint32_t firstPage = 0;
  uint32_t pages = 0;       // set by the builder
  uint32_t sets = 1;        // string sets, set by the builder
  uint32_t selector = 0;    // string-set selector register
  bool capture = false;
  uint32_t captureRegister = 0, captureFormat = 0, captureName = 0;
  // Decoded: where the page records lie in the item.
  size_t pagesAt = 0, pagesEnd = 0;
};

// One header line of the source ("first-page 1", "unicode", ...); false with *why.
bool Header_Parse(const std::vector<std::string>& words, Header* h, std::string* captureText, std::string* why);
// Header lines for the source; text names of string offsets through `text`.
std::vector<std::string> Header_Print(const Header& h, const std::function<std::string(uint32_t)>& text);
// The screens item: header, the page records, then `tail`.
bool Header_Encode(const Header& h, const Bytes& pages, const Bytes& tail, Bytes* item, std::string* why);
bool Header_Decode(const Bytes& item, Header* h, std::string* why);

struct StringsLayout {
  uint32_t sets = 1;
  uint32_t setSize = 0;
  size_t first = 0;  // item byte of set 0
};
Bytes Strings_Encode(const Bytes& sets, uint32_t count, uint32_t setSize);
bool Strings_Decode(const Bytes& item, StringsLayout* l, std::string* why);

}  // namespace scr
