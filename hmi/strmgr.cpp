// String manager: switches the current string set when the selector register changes.
#include "hmi/strmgr.h"

#include <algorithm>
#include <cstdio>

#include "core/nvram.h"
#include "core/pgm.h"
#include "platform/syslink.h"

namespace {
const u8* g_sets = nullptr;  // set 0
// Bytes per set; 0 for an empty or oversized table, and then STR_Text gives null and STR_Room 0
// for every offset.
u32 SegSize = 0;
u16 maxIndex = 0;
u16 lastIndex = 0;
RCB* pStrRcb = nullptr;
}  // namespace

void STR_Init(u32 selectorRef, u16 count) {
  // A program always has one set at least; 0 would divide by zero and leave
  // every selector value "valid".
  if (count == 0) count = 1;
  u32 len = Blk_Len(string_table_bl);
  if (len > STRING_TABLE_BL_SIZE - BLK_HDR) len = 0;
  g_sets = string_table_bl + BLK_HDR + 4;
  // The text follows a 4-byte count: 304 bytes with 3 sets give 100 each. A remainder is dropped
  // here; STR_ThroughScreens refuses such a table.
  SegSize = len >= 4 ? (len - 4) / count : 0;
  maxIndex = static_cast<u16>(count - 1);
  lastIndex = 0;
  pPGM_Strings = g_sets;
  pStrRcb = nullptr;
  // With one set there is nothing to select, so the link stays null and STR_Update returns before
  // reading it.
  if (maxIndex == 0) return;
  pStrRcb = SYS_32LinkReg(selectorRef, 16);
}

// Judges the table by its own set count, where STR_ThroughScreens uses the count in the screens
// header.
bool STR_TableWhole(const u8* data, u32 len, char* why, u32 whySize) {
  if (len <= 8 && std::all_of(data, data + len, [](u8 b) { return b == 0; })) return true;
  const u32 sets = len >= 4 ? LE_Get32(data) : 0;
  if (len < 4 || sets == 0 || sets > 0xFFFF || (len - 4) % sets != 0) {
    std::snprintf(why, whySize, "its %u bytes are not %u string sets of one size (cut short or damaged)", len, sets);
    return false;
  }
  const u32 size = (len - 4) / sets;
  for (u32 k = 0; k < sets; ++k) {
    // Each set must end in a zero byte so that its last string stops inside it; with 100-byte
    // sets, the first ends at byte 103.
    if (size && data[4 + (k + 1) * size - 1] != 0) {
      std::snprintf(why, whySize, "string set %u of its %u ends inside a string (cut short or damaged)", k + 1, sets);
      return false;
    }
  }
  return true;
}

bool STR_ThroughScreens(const u8* data, u32 len, const u8* vex, u32 vexLen, char* why, u32 whySize) {
  if (Blk_EmptyItem(data, len) || len < 4 || vexLen <= 8 || vexLen < SH_MIN) return true;
  const u16 hdrLen = LE_Get16(vex + SH_LENGTH);
  if (hdrLen < SH_MIN || hdrLen > vexLen) return true;
  // Must match the count Load passes to STR_Init: a header under 32 bytes means one set, and 0
  // counts as 1.
  const u32 sets = std::max<u32>(1, hdrLen >= 32 ? LE_Get16(vex + SH_STRCOUNT) : 1);
  const u32 own = LE_Get32(data), room = len - 4;
  if (room == 0) return true;  // no text to divide
  if (room % sets != 0) {
    std::snprintf(why, whySize,
                  "its %u bytes of string sets do not divide into the %u sets the screens count (it says %u): "
                  "its last %u bytes would be dropped",
                  room, sets, own, room % sets);
    return false;
  }
  const u32 size = room / sets;
  for (u32 k = 0; k < sets; ++k) {
    if (data[4 + (k + 1) * size - 1] != 0) {
      std::snprintf(why, whySize,
                    "string set %u of the %u the screens count ends inside a string (it says %u sets of its %u bytes)",
                    k + 1, sets, own, room);
      return false;
    }
  }
  return true;
}

// Returns 1 only when the set changes; PGM_TheLoop then clears PAGE_mode, so the next pass reopens
// the page with the new text. An out-of-range selector keeps the current set.
u32 STR_Update() {
  if (maxIndex == 0) return 0;
  u16 v = 0;
  SYS_ReadReg(&v, pStrRcb, 2);
  if (v > maxIndex || v == lastIndex) return 0;
  lastIndex = v;
  pPGM_Strings = g_sets + static_cast<u32>(v) * SegSize;
  return 1;
}

// Offsets are relative to the current set, so one offset reaches the matching string in whichever
// set is selected.
const u8* STR_Text(u32 offset) { return pPGM_Strings && offset < SegSize ? pPGM_Strings + offset : nullptr; }

u32 STR_Room(u32 offset) { return pPGM_Strings && offset < SegSize ? SegSize - offset : 0; }
