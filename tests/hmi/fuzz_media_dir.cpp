// libFuzzer target: directory entries as a card may list them (any name and
// extension bytes, unterminated fields, any attributes, dates, times and sizes,
// any count) through the browsers' listing, selection, marquee, path builder
// and drawing. Everything must stay inside the entry fields and the buffers.
//   input: u16 entry count, u8 folder-name length, that many folder bytes, then
//          per entry {u8 attributes, u16 time, u16 date, u32 size, u8 name
//          length, u8 extension length, the name bytes, the extension bytes},
//          then one operation per byte.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/main.h"
#include "graphics/gdi.h"
#include "hmi/media_dir.h"
#include "support/fuzz_root.h"

namespace {

constexpr MediaKey kKeys[8] = {
    {15, 415, 74, 60, 1, MK_ENTER, nullptr, nullptr}, {93, 415, 74, 60, 30, MK_UP, nullptr, nullptr},
    {171, 415, 74, 60, 31, MK_DOWN, nullptr, nullptr}, {249, 415, 74, 60, 4, MK_TEXT, "Del", nullptr},
    {327, 415, 74, 60, 5, MK_TEXT, "Del", "All"},     {405, 415, 74, 60, 6, MK_TEXT, "For", "mat"},
    {483, 415, 74, 60, 254, MK_TEXT, "Save", "Pgm"},  {561, 415, 74, 60, 27, MK_TEXT, "Esc", nullptr},
};
CfmEntry g_entries[CFM_MAX_ENTRIES];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  FuzzRoot_Display("mediadirfuzz");
  if (size < 3) return 0;
  const u32 n = LE_Get16(data) % (CFM_MAX_ENTRIES + 1);
  const u8* p = data + 2;
  size_t left = size - 2;
  // The folder the browser stands in (fills pathname, possibly to its end).
  const u32 folder = std::min<u32>(*p, static_cast<u32>(left - 1));
  std::memset(pathname, 0, sizeof pathname);
  std::memset(cwdname, 0, sizeof cwdname);
  for (u32 i = 0; i < folder; ++i) pathname[i] = static_cast<char>(p[1 + i] ? p[1 + i] : 'x');
  p += 1 + folder;
  left -= 1 + folder;
  u32 count = 0;
  while (count < n && left >= 11) {
    CfmEntry& e = g_entries[count];
    std::memset(&e, 0, sizeof e);
    e.attributes = p[0];
    e.time = LE_Get16(p + 1);
    e.date = LE_Get16(p + 3);
    e.size = LE_Get32(p + 5);
    const u32 nameLen = p[9], extLen = p[10];
    p += 11;
    left -= 11;
    // Fields filled to their end stay unterminated.
    const u32 nl = std::min<u32>({nameLen, static_cast<u32>(left), sizeof e.name});
    std::memcpy(e.name, p, nl);
    if (nameLen >= 255) std::memset(e.name + nl, 'n', sizeof e.name - nl);
    p += nl;
    left -= nl;
    const u32 xl = std::min<u32>({extLen, static_cast<u32>(left), sizeof e.ext});
    std::memcpy(e.ext, p, xl);
    p += xl;
    left -= xl;
    pEntryTbl[count] = &e;
    ++count;
  }
  CfmEntryCount = count;
  This_Data = MediaData{};
  RmSlot = static_cast<u8>(n % 3);
  Media_Layout(pDC, kKeys, 8);
  for (u16& s : This_Data.keyState) s = MKS_UP;
  for (; left > 0; --left, ++p) {
    switch (*p % 8) {
      case 0: Media_TakeListing(*p < 128 ? 0 : static_cast<u32>(*p) * 7); break;
      case 1: Media_Move(-1); break;
      case 2: Media_Move(1); break;
      case 3: Media_PaintList(pDC, (*p & 8) != 0); break;
      case 4:
        Media_MarqueeStep();
        Media_PaintMarquee(pDC);
        break;
      case 5: {
        const CfmEntry* e = Media_Selected();
        char name[sizeof e->name + 1] = {}, ext[sizeof e->ext + 1] = {};
        if (e) {
          std::memcpy(name, e->name, sizeof e->name);
          std::memcpy(ext, e->ext, sizeof e->ext);
        }
        Media_BuildPath(filespec, e ? name : "*", e ? ext : "*");
        break;
      }
      case 6:
        DrawKeyClone(pDC, true);
        Media_PaintSpace(pDC);
        break;
      default: {
        char text[64];
        DrawNotifyClone(pDC, static_cast<i32>(*p) * 13 - 100);
        Media_ErrorText(static_cast<i32>(*p) * 1000, text, sizeof text);
        break;
      }
    }
  }
  CfmEntryCount = 0;
  return 0;
}
