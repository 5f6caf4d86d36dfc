// The menu block of a screen program: user-menu pages, their items and the
// items' value descriptors, as source lines and as the bytes the MENU class
// reads (hmi/cls_menu.cpp; docs/scrgen.md "Menus").
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/screens/layout.h"
#include "tools/screens/text.h"

namespace scr {

struct MenuValueSrc {
  int line = 0;
  std::string name;
  int64_t kind = 0, flags = 0, width = 0, decimals = 0, min = 0, max = 0, column = 0, bits = 0, reg = 0;
  std::string table;    // kind 7: the minimum is this text table's offset
  std::string label16;  // text name of the 16-bit label (offset 16)
  int64_t label16Num = 0;
  int64_t ext[4] = {0, 0, 0, 0};  // words at 20, 24, 28, 32
  bool limits = false;            // lmin / lmax given
  double lmin = 0, lmax = 0;
};

struct MenuItemSrc {
  int line = 0;
  int64_t kind = 0;         // the item's kind word
  int64_t target = 0;
  std::string targetPage;   // link target by menu page name
  std::string label;        // text name, or labelNum
  int64_t labelNum = 0;
  std::string value;        // menuvalue name, or none
};

struct MenuPageSrc {
  int line = 0;
  std::string name;
  int64_t flags = 0;
  int64_t special = 0;      // class id (flags bit 0)
  int64_t visible = 0;      // visibility register (flags bit 1)
  std::vector<MenuItemSrc> items;
};

struct MenuSrc {
  std::vector<MenuPageSrc> pages;
  std::vector<MenuValueSrc> values;
  bool Present() const { return !pages.empty(); }
};

// One source line of the menus (menupage, item, menuvalue); false with *why.
bool Menu_ParseLine(const Line& l, MenuSrc* m, std::string* why);

using NameLookup = std::function<bool(const std::string& name, uint32_t* offset)>;

// The menu block placed at byte `at` of the screens item: its u32 table offset,
// the page table, the pages and the value descriptors. False with *line, *why.
bool Menu_Encode(const MenuSrc& m, uint32_t at, const NameLookup& text, const NameLookup& table, Bytes* out,
                 int* line, std::string* why);

// Reads a menu block at `at` when it has exactly the layout Menu_Encode writes;
// then its source lines and *end (past the descriptors). False: not such a block.
bool Menu_Decode(const Bytes& item, size_t at, const std::function<std::string(uint32_t)>& text,
                 const std::function<std::string(uint32_t)>& table, std::vector<std::string>* lines, size_t* end);

}  // namespace scr
