/*
 * Builds the set of items that a download or a verify works on, and says why an item would not be
 * accepted. CollectItems reads its arguments (numbered files, ladder text, folders) into one map
 * by item number, fills gaps with defaults when asked, and passes the result through ItemProblem
 * before it reports success. Names, defaults and the question whether an item is kept all rest on
 * the controller's item table. Objections are returned as text, where an empty string means none.
 * Nothing is sent from here.
 */
#include "tools/proglink/items.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "items/registry.h"
#include "tools/ladasm/ladasm.h"
#include "tools/proglink/bitmaps.h"

namespace proglink {

namespace {

// Does no bounds check: the caller must know that four bytes are there. The last byte is widened
// first because shifting it by 24 as an int could reach the sign bit.
uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool ReadBytes(const std::string& path, Bytes* out, std::string* error) {
  std::string bytes;
  if (!LadAsm_ReadFile(path, &bytes, error)) {
    *error = "cannot read " + *error;
    return false;
  }
  out->assign(bytes.begin(), bytes.end());
  return true;
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Largest payload each item's block takes on the controller.
uint32_t Capacity(int item) {
  switch (item) {
    case 0: return 0x200000;
    case 5: return 0x7F000;
    case 6: return 4096;
    case 2: return 256;
    case 4: return 80;
    case 7: return 0x100000;
    case 8:
    case 10: return 0x7F000;
    case 9: return kBitmapDirSize + kBitmapSlots * kBitmapSlotSize;
    default: return 0x400000;
  }
}

// The name of the codes the controller keeps no block for.
constexpr const char kNoItem[] = "no such item";

// The items the controller keeps, in words from its table: "0, 2, 4 to 11, ... 33 and 34".
std::string KeptItems() {
  const std::span<const ItemRow> rows = Item_Rows();
  std::vector<std::string> runs;
  for (size_t i = 0; i < rows.size();) {
    size_t j = i;
    while (j + 1 < rows.size() && rows[j + 1].item == rows[j].item + 1) ++j;
    // Only a run of three or more is shortened; two neighbours are listed singly. Rows 0, 2, 4, 5,
    // 6 give "0, 2 and 4 to 6", provided consecutive numbers stand next to each other in the
    // table.
    if (j > i + 1) {
      runs.push_back(std::to_string(rows[i].item) + " to " + std::to_string(rows[j].item));
    } else {
      for (size_t k = i; k <= j; ++k) runs.push_back(std::to_string(rows[k].item));
    }
    i = j + 1;
  }
  std::string text;
  for (size_t k = 0; k < runs.size(); ++k) text += (k == 0 ? "" : k + 1 == runs.size() ? " and " : ", ") + runs[k];
  return text;
}

}  // namespace

const char* ItemName(int item) {
  const ItemRow* row = item < 0 ? nullptr : Item_Row(static_cast<u32>(item));
  // kNoItem must be returned as this very pointer: ItemKept and ItemProblem compare addresses, not
  // text, so a copy of the words would make an unkept item look kept.
  return row ? row->name : kNoItem;
}

bool ItemKept(int item) { return ItemName(item) != kNoItem; }

// Never null, so callers test the first character. In a folder both items are passed over with a
// note; an explicit 19:FILE is not stopped by this, while 17:FILE is refused by ItemProblem.
const char* ItemLeftOut(int item) {
  if (item == 17) return "the controller builds it from the I/O configuration (item 5): it is only uploaded";
  if (item == 19)
    return "it is the identity (MAC address) of the controller it was read from: two controllers with one "
           "address disturb the network; give it alone as 19:FILE to replace a controller's identity";
  return "";
}

bool ItemDefault(int item, Bytes* out, std::string* why) {
  const ItemRow* row = item < 0 ? nullptr : Item_Row(static_cast<u32>(item));
  if (!row || !row->defaultBytes) {
    // ItemProblem calls back into this method, but only for an item that has a row; without one it
    // returns before that point, so the two cannot recurse endlessly.
    if (why) *why = row ? row->holds : ItemProblem(item, {});
    return false;
  }
  // Bitmaps go as a directory that names no slot: the controller empties every slot.
  *out = item == 9 ? BitmapItem_Build({}) : Bytes(row->defaultBytes, row->defaultBytes + row->defaultLen);
  return true;
}

const char* ItemDefaultHolds(int item) {
  const ItemRow* row = item < 0 ? nullptr : Item_Row(static_cast<u32>(item));
  return row ? row->holds : "";
}

// An empty result means no objection. The order of the checks matters: b.back() needs the empty
// check before it, and a default must be recognised before the size and format checks could refuse
// it.
std::string ItemProblem(int item, const Bytes& b) {
  char buf[160];
  if (item < 0 || item > 34) return "there is no item " + std::to_string(item) + " (items are 0..34)";
  if (ItemName(item) == kNoItem)
    return "the controller keeps no item " + std::to_string(item) +
           " (it keeps items " + KeptItems() + ")";
  if (item == 17) return ItemLeftOut(17);
  if (b.empty())
    return "it is empty (`proglink clear " + std::to_string(item) + "` clears it to the controller's default)";
  // The controller's own default passes whatever the checks below want of a program's.
  if (Bytes d; ItemDefault(item, &d, nullptr) && d == b) return "";
  if (b.size() > Capacity(item)) {
    std::snprintf(buf, sizeof buf, "%zu bytes do not fit the item's block (at most %u)", b.size(), Capacity(item));
    return buf;
  }
  if (item == 9) {
    std::vector<BitmapSlot> slots;
    std::string why;
    return BitmapItem_Parse(b, &slots, &why) ? "" : "not a bitmap item: " + why;
  }
  // The rest concerns ladder programs only. A 108-byte file whose bytes 4 to 7 hold 100, whose
  // bytes 2 and 3 are zero and whose first word is the CRC of the last 100 bytes is taken for a
  // stored block.
  if (item != 0) return "";
  // A stored "ladder.pgm" still has its header: the controller writes that itself.
  if (b.size() >= 8 && Le32(b, 4) == b.size() - 8 && b[2] == 0 && b[3] == 0 &&
      LadAsm_Crc16(b.data() + 8, b.size() - 8) == (b[0] | (b[1] << 8)))
    return "it is a stored block with its 8-byte header; the item is the payload after it";
  size_t text = 0;
  for (uint8_t c : b) text += (c == '\n' || c == '\t' || c == '\r' || (c >= 32 && c < 127));
  // Tested before the odd length, so that a ladder source gets this advice whatever its size. A
  // single byte that is not text is enough to go on.
  if (text == b.size()) return "it is text, not an assembled program: give the ladder text as PROGRAM.lad";
  if (b.size() % 2) return "a ladder program is 16-bit words, but this has an odd length (" + std::to_string(b.size()) + ")";
  if (b.back() < 254 && b.size() < 10)
    return "too short for the program trailer (10 bytes after the program words; ladasm asm writes it)";
  return "";
}

// A later argument replaces an earlier one for the same item: after 0:old.bin, new.lad wins.
// *items is not emptied on entry, and on false it and *notes may hold part of the work, so use
// them only on true.
bool CollectItems(const std::vector<std::string>& args, std::map<int, Bytes>* items, std::vector<std::string>* notes,
                  std::string* error, std::vector<int>* clearMissing, ItemsFor use) {
  std::vector<std::string> folders;
  for (const std::string& a : args) {
    const size_t colon = a.find(':');
    // The first colon splits, so 5:a:b.bin reads the file a:b.bin as item 5. A folder path that
    // contains a colon is taken for this form too.
    if (colon != std::string::npos) {
      const std::string num = a.substr(0, colon);
      char* end = nullptr;
      errno = 0;
      const long item = std::strtol(num.c_str(), &end, 10);
      if (num.empty() || *end || errno || item < 0 || item > 34) {
        *error = "\"" + a + "\": ITEM:FILE needs an item number 0..34 before the colon";
        return false;
      }
      Bytes b;
      if (!ReadBytes(a.substr(colon + 1), &b, error)) return false;
      (*items)[static_cast<int>(item)] = std::move(b);
      continue;
    }
    struct stat st {};
    if (::stat(a.c_str(), &st) != 0) {
      *error = "cannot read " + a + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (!EndsWith(a, ".lad")) {
        *error = "\"" + a + "\" is a file: give a folder of item-N.bin files, ITEM:FILE or a ladder text PROGRAM.lad";
        return false;
      }
      std::string text;
      if (!LadAsm_ReadFile(a, &text, error)) {
        *error = "cannot read " + *error;
        return false;
      }
      const LadAsmResult r = LadAsm_AssembleProgram(text);
      if (!r.ok) {
        *error = a + ": " + r.error;
        return false;
      }
      const std::vector<uint8_t> payload = LadAsm_Payload(r);
      (*items)[0] = Bytes(payload.begin(), payload.end());
      continue;
    }
    DIR* d = ::opendir(a.c_str());
    if (!d) {
      *error = "cannot read " + a + ": " + std::strerror(errno);
      return false;
    }
    bool any = false;
    folders.push_back(a);
    while (dirent* e = ::readdir(d)) {
      int n = -1;
      char tail[8] = {};
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Both conversions must succeed and the tail must be "bin": item-5.bin.bak gives the tail
      // "bin.bak" and is passed over with a note.
      const bool itemFile = std::sscanf(e->d_name, "item-%d.%7s", &n, tail) == 2 && std::strcmp(tail, "bin") == 0;
      if (!itemFile || n < 0 || n > 34) {
        // A file passed over is said, so that a restore never drops one unnoticed.
        notes->push_back(a + "/" + name + " left out: " +
                         (itemFile ? "there is no item " + std::to_string(n) + " (items are 0..34)"
                                   : std::string("not an item file (item-N.bin, N the item 0..34)")));
        continue;
      }
      // Set before the left-out test: a folder with only item-19.bin does hold item files, and
      // fails later with "nothing to download" if nothing else was given.
      any = true;
      if (*ItemLeftOut(n)) {
        notes->push_back(a + "/" + e->d_name + " (item " + std::to_string(n) + ", " + ItemName(n) +
                         ") left out: " + ItemLeftOut(n));
        continue;
      }
      Bytes b;
      if (!ReadBytes(a + "/" + e->d_name, &b, error)) {
        ::closedir(d);
        return false;
      }
      (*items)[n] = std::move(b);
    }
    ::closedir(d);
    if (!any) {
      *error = a + " holds no item-N.bin files";
      return false;
    }
  }
  // Comes before the defaults are filled in, so a folder that yields nothing is an error even with
  // clearMissing and does not turn into clearing every item.
  if (items->empty()) {
    *error = "nothing to download";
    return false;
  }
  if (!folders.empty()) {
    // Items a folder lacks are not sent: the controller keeps its own, which a restore
    // from a backup of a controller that held them empty leaves behind.
    // Asked to, the items the folders lack are cleared to the controller's default.
    std::string missing, cleared;
    std::map<int, Bytes> defaults;
    for (int item = 0; item <= 34; ++item) {
      // Looks at everything gathered, so an item that came as ITEM:FILE or from a second folder
      // does not count as missing.
      if (!ItemKept(item) || *ItemLeftOut(item) || items->count(item)) continue;
      const std::string named = std::to_string(item) + " (" + ItemName(item) + ")";
      Bytes d;
      std::string why;
      // An item without a default cannot be cleared even when asked, and is listed with the
      // missing ones.
      if (clearMissing && ItemDefault(item, &d, &why)) {
        defaults[item] = std::move(d);
        clearMissing->push_back(item);
        cleared += std::string(cleared.empty() ? "" : ", ") + named;
      } else {
        missing += std::string(missing.empty() ? "" : ", ") + named;
      }
    }
    items->merge(defaults);
    std::string where;
    for (const std::string& f : folders) where += (where.empty() ? "" : ", ") + f;
    // Only a download clears what a folder lacks; a verify changes nothing and compares
    // only what the folder has.
    if (!missing.empty())
      notes->push_back(where + " has no file for items " + missing +
                       (use == ItemsFor::Verify ? ": they are not compared (verify compares the items the folder has)"
                        : use == ItemsFor::Change || clearMissing
                            ? ": they are left as the controller holds them"
                            : ": they are left as the controller holds them (--clear-missing clears each to the "
                              "controller's default)"));
    if (!cleared.empty())
      notes->push_back(where + " has no file for items " + cleared + ": each is cleared to the controller's default");
  }
  // The whole set must pass before success is reported, so one bad item fails them all; the map's
  // order makes the lowest bad number the one named. Defaults filled in above go through the same
  // check.
  for (const auto& [item, bytes] : *items) {
    const std::string why = ItemProblem(item, bytes);
    if (!why.empty()) {
      *error = "item " + std::to_string(item) + " (" + ItemName(item) + ") not sent: " + why;
      return false;
    }
  }
  return true;
}

}  // namespace proglink
