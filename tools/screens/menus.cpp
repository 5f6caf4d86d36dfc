/*
 * Compiles menupage, item and menuvalue lines into the binary menu block of a screens item, and
 * turns such a block back into lines. Menu_ParseLine takes one line at a time and adds to a shared
 * MenuSrc, where an item joins the page given last, so line order matters. Names of pages, values,
 * texts and tables stay unresolved until Menu_Encode, which lets an item refer to a page or value
 * declared later. Menu_Encode first fixes the offsets, counted from the start of the whole item,
 * then writes the bytes in that same order. Menu_Decode accepts only that packed order and makes
 * up names for pages and values.
 */
#include "tools/screens/menus.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "tools/ladasm/ladasm.h"

namespace scr {

namespace {

// An item is two 16-bit and two 32-bit fields, 12 bytes. A value is four single bytes, min, max,
// two bytes and a 16-bit register, label16 and four words: 4 + 4 + 4 + 4 + 4 + 16 = 36.
// Menu_Encode computes offsets from these sizes, so they must match what it appends.
constexpr uint32_t kItemSize = 12, kValueSize = 36;
// Item kind bits the source names.
constexpr int64_t kEdit = 0x1, kLink = 0x2, kJump = 0x4, kRight = 0x100, kCentre = 0x200, kLabel16 = 0x4000,
                  kPush = 0x8000;
// Page flags: special page, visibility word, selection bar.
constexpr int64_t kSpecial = 0x1, kVisible = 0x2, kBar = 0x2000;


// Reads typed operands from the tokens of one line. Num, Reg, Real and NameOrNum check that the
// token exists, so callers may step past the last one with ++i, and they refuse a quoted token.
// The line is held by reference and must outlive this object.
struct Args {
  const Line& l;
  std::string* why;
  bool Fail(const std::string& what) {
    *why = what;
    return false;
  }
  bool Has(size_t i) const { return i < l.tokens.size(); }
  const std::string& Word(size_t i) const { return l.tokens[i].text; }
  bool Num(size_t i, int64_t lo, int64_t hi, int64_t* v, const std::string& what) {
    if (!Has(i) || l.tokens[i].quoted) return Fail(what + " needs a number");
    if (!ParseNumber(Word(i), v) || *v < lo || *v > hi)
      return Fail(what + ": \"" + Word(i) + "\" is not a number " + std::to_string(lo) + ".." + std::to_string(hi));
    return true;
  }
  bool Reg(size_t i, int64_t hi, int64_t* v, const std::string& what) {
    if (!Has(i) || l.tokens[i].quoted) return Fail(what + " needs a register");
    uint32_t a = 0;
    if (LadAsm_Address(Word(i), a)) {
      *v = a;
    } else if (!ParseNumber(Word(i), v) || *v < 0) {
      return Fail(what + ": \"" + Word(i) + "\" names no register");
    }
    if (*v > hi) return Fail(what + ": the register lies beyond a " + (hi > 65535 ? "32" : "16") + "-bit reference");
    return true;
  }
  bool Real(size_t i, double* v, const std::string& what) {
    if (!Has(i) || l.tokens[i].quoted) return Fail(what + " needs a number");
    char* end = nullptr;
    *v = std::strtod(Word(i).c_str(), &end);
    if (end == Word(i).c_str() || *end) return Fail(what + ": \"" + Word(i) + "\" is not a number");
    return true;
  }
  // A name or a number: *name set for a word that is not a number.
  bool NameOrNum(size_t i, int64_t hi, std::string* name, int64_t* num, const std::string& what) {
    if (!Has(i) || l.tokens[i].quoted) return Fail(what + " needs a name or a number");
    // A word that reads as a number is taken as one, so a thing named like a number can't be
    // referred to by name here.
    if (ParseNumber(Word(i), num)) {
      if (*num < 0 || *num > hi) return Fail(what + ": " + Word(i) + " is not a number 0.." + std::to_string(hi));
      return true;
    }
    *name = Word(i);
    return true;
  }
};

bool ParsePage(Args& a, MenuSrc* m) {
  MenuPageSrc p;
  p.line = a.l.number;
  if (!a.Has(1) || a.l.tokens[1].quoted) return a.Fail("menupage takes NAME [bar] [visible REG] [special CLASS] [flags N]");
  p.name = a.Word(1);
  int64_t flags = -1;
  for (size_t i = 2; i < a.l.tokens.size(); ++i) {
    const std::string& k = a.Word(i);
    if (k == "bar") {
      p.flags |= kBar;
    } else if (k == "visible") {
      if (!a.Reg(++i, 0xFFFFFFFFll, &p.visible, "visible")) return false;
      p.flags |= kVisible;
    } else if (k == "special") {
      if (!a.Num(++i, 0, 65535, &p.special, "special")) return false;
      p.flags |= kSpecial;
    } else if (k == "flags") {
      if (!a.Num(++i, 0, 65535, &flags, "flags")) return false;
    } else {
      return a.Fail("menupage: unknown field \"" + k + "\"");
    }
  }
  // An explicit flags value replaces the bits gathered from bar, visible and special, wherever it
  // stands on the line. Their operands are still kept, and Menu_Encode goes by the final flags
  // when it decides which of them to write.
  if (flags >= 0) p.flags = flags;
  for (const MenuPageSrc& q : m->pages)
    if (q.name == p.name) return a.Fail("menupage \"" + p.name + "\" is given twice");
  m->pages.push_back(std::move(p));
  return true;
}

bool ParseItem(Args& a, MenuSrc* m) {
  if (m->pages.empty()) return a.Fail("item belongs to a menupage");
  MenuPageSrc& p = m->pages.back();
  // Menu_Encode writes just the class word for such a page, so its items would be lost.
  if (p.flags & kSpecial) return a.Fail("a special menupage holds no items");
  if (p.items.size() >= 65535) return a.Fail("a menupage holds at most 65535 items");
  MenuItemSrc it;
  it.line = a.l.number;
  if (!a.Has(1)) return a.Fail("item takes show, edit, link or jump");
  const std::string& type = a.Word(1);
  if (type == "edit") it.kind = kEdit;
  else if (type == "link") it.kind = kLink;
  else if (type == "jump") it.kind = kJump;
  else if (type != "show") return a.Fail("item takes show, edit, link or jump, not \"" + type + "\"");
  int64_t bits = -1;
  bool targetGiven = false;
  for (size_t i = 2; i < a.l.tokens.size(); ++i) {
    const std::string& k = a.Word(i);
    bool ok = true;
    if (k == "label") ok = a.NameOrNum(++i, 0xFFFFFFFFll, &it.label, &it.labelNum, "label");
    else if (k == "value") {
      if (!a.Has(++i) || a.l.tokens[i].quoted) return a.Fail("value needs a menuvalue name");
      it.value = a.Word(i);
    } else if (k == "page") {
      // A page name stays in targetPage and is looked up by Menu_Encode, so the page may come
      // further down; a number goes straight to target.
      ok = a.NameOrNum(++i, 65535, &it.targetPage, &it.target, "page");
      targetGiven = true;
    } else if (k == "screen") {
      ok = a.Reg(++i, 65535, &it.target, "screen");
      targetGiven = true;
    } else if (k == "target") {
      ok = a.Num(++i, 0, 65535, &it.target, "target");
      targetGiven = true;
    } else if (k == "push") it.kind |= kPush;
    else if (k == "right") it.kind |= kRight;
    else if (k == "centre") it.kind |= kCentre;
    else if (k == "label16") it.kind |= kLabel16;
    else if (k == "bits") ok = a.Num(++i, 0, 65535, &bits, "bits");
    else return a.Fail("item: unknown field \"" + k + "\"");
    if (!ok) return false;
  }
  // An explicit bits value replaces the whole kind, type and modifiers included, and also lifts
  // the need for a target. Menu_Decode depends on this when it writes show with bits for kinds it
  // does not put into words.
  if (bits >= 0) it.kind = bits;
  if (bits < 0 && (it.kind & (kLink | kJump)) && !targetGiven)
    return a.Fail(type == "link" ? "a link item needs its page" : "a jump item needs its screen");
  p.items.push_back(std::move(it));
  return true;
}

// The fields min and max accept the signed and the unsigned spelling of 32 bits, so -1 and
// 4294967295 end up as the same bytes. An ext field is named by its byte offset in the descriptor:
// ext24 gives (24 - 20) / 4 = 1, the second word. Giving lmin or lmax marks the value as having
// limits.
bool ParseValue(Args& a, MenuSrc* m) {
  MenuValueSrc v;
  v.line = a.l.number;
  if (!a.Has(1) || a.l.tokens[1].quoted) return a.Fail("menuvalue takes NAME and its fields");
  v.name = a.Word(1);
  bool kind = false;
  for (size_t i = 2; i < a.l.tokens.size(); ++i) {
    const std::string& k = a.Word(i);
    bool ok = true;
    if (k == "kind") ok = a.Num(++i, 0, 255, &v.kind, "kind"), kind = true;
    else if (k == "flags") ok = a.Num(++i, 0, 255, &v.flags, "flags");
    else if (k == "width") ok = a.Num(++i, 0, 255, &v.width, "width");
    else if (k == "decimals") ok = a.Num(++i, 0, 255, &v.decimals, "decimals");
    else if (k == "min") ok = a.Num(++i, -2147483648ll, 0xFFFFFFFFll, &v.min, "min");
    else if (k == "max") ok = a.Num(++i, -2147483648ll, 0xFFFFFFFFll, &v.max, "max");
    else if (k == "column") ok = a.Num(++i, 0, 255, &v.column, "column");
    else if (k == "bits") ok = a.Num(++i, 0, 255, &v.bits, "bits");
    else if (k == "register") ok = a.Reg(++i, 65535, &v.reg, "register");
    else if (k == "table") {
      if (!a.Has(++i) || a.l.tokens[i].quoted) return a.Fail("table needs a texttable name");
      v.table = a.Word(i);
    } else if (k == "label16") ok = a.NameOrNum(++i, 0xFFFFFFFFll, &v.label16, &v.label16Num, "label16");
    else if (k == "lmin") ok = a.Real(++i, &v.lmin, "lmin"), v.limits = true;
    else if (k == "lmax") ok = a.Real(++i, &v.lmax, "lmax"), v.limits = true;
    else if (k == "ext20" || k == "ext24" || k == "ext28" || k == "ext32")
      ok = a.Num(++i, 0, 0xFFFFFFFFll, &v.ext[(std::stoi(k.substr(3)) - 20) / 4], k);
    else return a.Fail("menuvalue: unknown field \"" + k + "\"");
    if (!ok) return false;
  }
  if (!kind) return a.Fail("menuvalue " + v.name + " needs its kind");
  for (const MenuValueSrc& o : m->values)
    if (o.name == v.name) return a.Fail("menuvalue \"" + v.name + "\" is given twice");
  m->values.push_back(std::move(v));
  return true;
}

uint64_t DoubleBits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

std::string Signed(uint32_t v) { return std::to_string(static_cast<int32_t>(v)); }

std::string RegName(uint32_t a) {
  const std::string n = LadAsm_Name(a);
  return n.empty() ? std::to_string(a) : n;
}

// The shortest text strtod reads back to the same bits, or empty.
std::string RealText(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, 8);
  // Infinity and NaN get no text; the empty result makes Menu_Decode fall back to the ext words.
  if (!std::isfinite(d)) return "";
  char buf[64];
  // Plain decimals where they are short enough, else the exponent form.
  if (std::fabs(d) < 1e15) {
    // Precision grows until the text reads back exactly: 0.5 fails as 0 and matches as 0.5. A
    // value such as 1e-20 is still zero at 17 decimals and moves on to the exponent form.
    for (int prec = 0; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*f", prec, d);
      if (DoubleBits(std::strtod(buf, nullptr)) == bits) return buf;
    }
  }
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, d);
    if (DoubleBits(std::strtod(buf, nullptr)) == bits) return buf;
  }
  return "";
}

}  // namespace

bool Menu_ParseLine(const Line& l, MenuSrc* m, std::string* why) {
  Args a{l, why};
  const std::string& w = l.tokens[0].text;
  if (w == "menupage") return ParsePage(a, m);
  if (w == "item") return ParseItem(a, m);
  if (w == "menuvalue") return ParseValue(a, m);
  return a.Fail("unknown menu line \"" + w + "\"");
}

// Works in two passes: the first gives each page and value its offset, the second appends bytes in
// the same order. Offsets count from the parameter at, the place of the block in the item, so the
// result is valid only there. On failure *line and *why are set and *out is left alone.
bool Menu_Encode(const MenuSrc& m, uint32_t at, const NameLookup& text, const NameLookup& table, Bytes* out,
                 int* line, std::string* why) {
  auto fail = [&](int ln, const std::string& what) {
    *line = ln;
    *why = what;
    return false;
  };
  std::map<std::string, uint32_t> pageIndex;
  for (size_t i = 0; i < m.pages.size(); ++i) pageIndex[m.pages[i].name] = static_cast<uint32_t>(i);
  // Where everything goes: the table offset, the table, the pages, the descriptors.
  const uint32_t tableAt = at + 4;
  // With at = 200 and two pages, the table lies at 204 and the first page at 212. If that page has
  // 3 items and a visibility word, it takes 4 + 36 + 4 = 44 bytes and the next starts at 256.
  uint32_t p = tableAt + 4 * static_cast<uint32_t>(m.pages.size());
  std::vector<uint32_t> pageAt;
  for (const MenuPageSrc& pg : m.pages) {
    pageAt.push_back(p);
    p += (pg.flags & kSpecial) ? 4 : 4 + kItemSize * static_cast<uint32_t>(pg.items.size()) + ((pg.flags & kVisible) ? 4 : 0);
  }
  std::map<std::string, uint32_t> valueAt;
  for (const MenuValueSrc& v : m.values) {
    valueAt[v.name] = p;
    p += kValueSize;
  }
  Bytes b;
  Append32(b, tableAt);
  for (uint32_t a : pageAt) Append32(b, a);
  for (const MenuPageSrc& pg : m.pages) {
    Append16(b, static_cast<uint64_t>(pg.flags));
    if (pg.flags & kSpecial) {
      Append16(b, static_cast<uint64_t>(pg.special));
      continue;
    }
    Append16(b, pg.items.size());
    for (const MenuItemSrc& it : pg.items) {
      uint32_t target = static_cast<uint32_t>(it.target);
      if (!it.targetPage.empty()) {
        const auto f = pageIndex.find(it.targetPage);
        if (f == pageIndex.end()) return fail(it.line, "no menupage \"" + it.targetPage + "\"");
        target = f->second;
      }
      uint32_t label = static_cast<uint32_t>(it.labelNum);
      if (!it.label.empty() && !text(it.label, &label)) return fail(it.line, "no text \"" + it.label + "\"");
      // Offset 0 stands for no value, which Menu_Decode relies on; no descriptor can lie there, as
      // the page table comes first.
      uint32_t value = 0;
      if (!it.value.empty()) {
        const auto f = valueAt.find(it.value);
        if (f == valueAt.end()) return fail(it.line, "no menuvalue \"" + it.value + "\"");
        value = f->second;
      }
      Append16(b, static_cast<uint64_t>(it.kind));
      Append16(b, target);
      Append32(b, label);
      Append32(b, value);
    }
    if (pg.flags & kVisible) Append32(b, static_cast<uint64_t>(pg.visible));
  }
  for (const MenuValueSrc& v : m.values) {
    // What the table lookup yields takes the place of min, so a table name overrides a min on the
    // same line.
    uint32_t min = static_cast<uint32_t>(v.min);
    if (!v.table.empty() && !table(v.table, &min)) return fail(v.line, "no texttable \"" + v.table + "\"");
    uint32_t label16 = static_cast<uint32_t>(v.label16Num);
    if (!v.label16.empty() && !text(v.label16, &label16)) return fail(v.line, "no text \"" + v.label16 + "\"");
    int64_t ext[4] = {v.ext[0], v.ext[1], v.ext[2], v.ext[3]};
    // Limits override the ext words: lmin fills the first two and lmax the last two, low half
    // first. If just one was given, the other goes out with its default.
    if (v.limits) {
      const uint64_t lo = DoubleBits(v.lmin), hi = DoubleBits(v.lmax);
      ext[0] = static_cast<int64_t>(lo & 0xFFFFFFFF), ext[1] = static_cast<int64_t>(lo >> 32);
      ext[2] = static_cast<int64_t>(hi & 0xFFFFFFFF), ext[3] = static_cast<int64_t>(hi >> 32);
    }
    b.push_back(static_cast<uint8_t>(v.kind));
    b.push_back(static_cast<uint8_t>(v.flags));
    b.push_back(static_cast<uint8_t>(v.width));
    b.push_back(static_cast<uint8_t>(v.decimals));
    Append32(b, min);
    Append32(b, static_cast<uint64_t>(v.max));
    b.push_back(static_cast<uint8_t>(v.column));
    b.push_back(static_cast<uint8_t>(v.bits));
    Append16(b, static_cast<uint64_t>(v.reg));
    Append32(b, label16);
    for (int64_t e : ext) Append32(b, static_cast<uint64_t>(e));
  }
  *out = std::move(b);
  return true;
}

// Returns false for a block that isn't packed the way Menu_Encode writes it, since lines made from
// it would build to other bytes. *lines is changed only on success.
bool Menu_Decode(const Bytes& b, size_t at, const std::function<std::string(uint32_t)>& text,
                 const std::function<std::string(uint32_t)>& table, std::vector<std::string>* lines, size_t* end) {
  if (at + 8 > b.size() || Get32(b, at) != at + 4) return false;
  const size_t tableAt = at + 4;
  const size_t first = Get32(b, tableAt);
  if (first <= tableAt || (first - tableAt) % 4 || first > b.size()) return false;
  // The page count is not stored. The first page starts where the table ends, so a table at 204
  // with its first page at 212 means (212 - 204) / 4 = 2 pages.
  const size_t pages = (first - tableAt) / 4;
  struct Item {
    uint32_t kind, target, label, value;
  };
  struct Page {
    uint32_t flags, word;
    std::vector<Item> items;
    uint32_t visible = 0;
  };
  std::vector<Page> list;
  size_t p = first;
  for (size_t i = 0; i < pages; ++i) {
    // Each page must start where the previous one ended; a gap or overlap would be lost on
    // rebuilding.
    if (Get32(b, tableAt + 4 * i) != p || p + 4 > b.size()) return false;
    Page pg{Get16(b, p), Get16(b, p + 2), {}};
    p += 4;
    if (!(pg.flags & kSpecial)) {
      const size_t n = pg.word;
      if (p + kItemSize * n + ((pg.flags & kVisible) ? 4 : 0) > b.size()) return false;
      for (size_t k = 0; k < n; ++k, p += kItemSize)
        pg.items.push_back({Get16(b, p), Get16(b, p + 2), Get32(b, p + 4), Get32(b, p + 8)});
      if (pg.flags & kVisible) {
        pg.visible = Get32(b, p);
        p += 4;
      }
    }
    list.push_back(std::move(pg));
  }
  // The descriptors follow the pages, each once, in a row.
  std::set<uint32_t> used;
  for (const Page& pg : list)
    for (const Item& it : pg.items)
      if (it.value) used.insert(it.value);
  const size_t valuesAt = p;
  std::map<uint32_t, std::string> valueName;
  for (uint32_t v : used) {
    // The size of valueName counts those accepted so far, so with descriptors from 300 on, the
    // offsets must run 300, 336, 372. A descriptor that no item refers to isn't seen, and either
    // breaks the row or falls after *end.
    if (v != valuesAt + kValueSize * valueName.size() || v + kValueSize > b.size()) return false;
    // The right side is evaluated before the new entry is made, as C++17 fixes, so the first name
    // is v0.
    valueName[v] = "v" + std::to_string(valueName.size());
  }
  *end = valuesAt + kValueSize * valueName.size();

  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const Page& pg = list[i];
    std::string s = "menupage m" + std::to_string(i);
    // Flags beyond the named ones are written whole; the named fields still add
    // their words (the special page's class, the visibility register).
    const bool raw = (pg.flags & ~static_cast<uint32_t>(kSpecial | kBar | kVisible)) != 0 ||
                     ((pg.flags & kSpecial) && (pg.flags & kVisible));
    if (raw) s += " flags " + HexNumber(pg.flags);
    else if (pg.flags & kBar) s += " bar";
    if (pg.flags & kSpecial) s += " special " + std::to_string(pg.word);
    else if (pg.flags & kVisible) s += " visible " + RegName(pg.visible);
    out.push_back(s);
    for (const Item& it : pg.items) {
      const uint32_t base = it.kind & 7, mods = it.kind & (kRight | kCentre | kLabel16 | kPush);
      // Words are used when the kind has one type at most, no bits outside 0xC307 (three type bits
      // and four modifiers), push just with jump, and a target just with link or jump. So 0x101
      // prints as edit right, while 0x3 is written as raw bits.
      const bool plain = (it.kind & ~0xC307u) == 0 && (base == 0 || base == kEdit || base == kLink || base == kJump) &&
                         ((mods & kPush) == 0 || base == kJump) && (base & (kLink | kJump) || it.target == 0);
      std::string t = "  item ";
      if (!plain) {
        t += "show bits " + HexNumber(it.kind);
        if (it.target) t += " target " + std::to_string(it.target);
      } else {
        t += base == kEdit ? "edit" : base == kLink ? "link" : base == kJump ? "jump" : "show";
        if (base == kLink) t += " page " + (it.target < pages ? "m" + std::to_string(it.target) : std::to_string(it.target));
        if (base == kJump) t += " screen " + (it.target > 1024 ? RegName(it.target) : std::to_string(it.target));
        if (mods & kPush) t += " push";
        if (mods & kRight) t += " right";
        if (mods & kCentre) t += " centre";
        if (mods & kLabel16) t += " label16";
      }
      if (it.label) t += " label " + text(it.label);
      if (it.value) t += " value " + valueName[it.value];
      out.push_back(t);
    }
  }
  // The map runs in offset order, so values are declared in the order they lie in the block and
  // keep that order when rebuilt.
  for (const auto& [v, name] : valueName) {
    const uint32_t kind = b[v], min = Get32(b, v + 4);
    std::string s = "menuvalue " + name + " kind " + std::to_string(kind);
    if (b[v + 1]) s += " flags " + HexNumber(b[v + 1]);
    if (b[v + 2]) s += " width " + std::to_string(b[v + 2]);
    if (b[v + 3]) s += " decimals " + std::to_string(b[v + 3]);
    const std::string tname = (kind & 0x1F) == 7 ? table(min) : "";
    if (!tname.empty()) s += " table " + tname;
    else if (min) s += " min " + Signed(min);
    if (Get32(b, v + 8)) s += " max " + Signed(Get32(b, v + 8));
    if (b[v + 12]) s += " column " + std::to_string(b[v + 12]);
    if (b[v + 13]) s += " bits " + std::to_string(b[v + 13]);
    if (Get16(b, v + 14)) s += " register " + RegName(Get16(b, v + 14));
    if (Get32(b, v + 16)) s += " label16 " + text(Get32(b, v + 16));
    const uint64_t lo = Get32(b, v + 20) | static_cast<uint64_t>(Get32(b, v + 24)) << 32;
    const uint64_t hi = Get32(b, v + 28) | static_cast<uint64_t>(Get32(b, v + 32)) << 32;
    const std::string ltext = RealText(lo), htext = RealText(hi);
    // Limits are printed as numbers only if both read back bit for bit; otherwise the raw words
    // are written, leaving out zeros.
    if ((kind & 0x1F) == 15 && (lo || hi) && !ltext.empty() && !htext.empty()) {
      s += " lmin " + ltext + " lmax " + htext;
    } else {
      for (int k = 0; k < 4; ++k)
        if (Get32(b, v + 20 + 4 * k)) s += " ext" + std::to_string(20 + 4 * k) + " " + HexNumber(Get32(b, v + 20 + 4 * k));
    }
    out.push_back(s);
  }
  *lines = std::move(out);
  return true;
}

}  // namespace scr
