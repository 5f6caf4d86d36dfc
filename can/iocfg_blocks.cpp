#include "can/iocfg_blocks.h"

#include <algorithm>
#include <cstdio>

#include "core/nvram.h"
#include "core/plc_regs.h"

IoBlockWalk IoCfg_FindBlock(const u8* list, u32 size, u16 id, u32 maxBlocks, u32 onlyAt, IoBlockRef* out) {
  u32 off = 0;
  for (u32 n = 1; n <= maxBlocks; ++n) {
    if (off + 4 > size) return IoBlockWalk::NoEnd;
    const u16 bid = LE_Get16(list + off);
    const u32 len = LE_Get16(list + off + 2);
    if (len == 0xFFFF) return IoBlockWalk::End;
    const u32 avail = size - off - 4;
    if (bid == id && (onlyAt == 0 || onlyAt == n)) {
      out->data = list + off + 4;
      out->length = std::min(len, avail);
      return IoBlockWalk::Found;
    }
    off += 4 + ((len + 3) & ~3u);
  }
  return IoBlockWalk::NoEnd;
}

const u8* IoCfg_List(u32* size) {
  // The length word of the block header, bounded by the buffer.
  *size = std::min<u32>(Blk_Len(io_config_bl), IO_CONFIG_BL_SIZE - BLK_HDR);
  return io_config_bl + BLK_HDR;
}

bool IoCfg_ListWhole(const u8* list, u32 size, char* why, u32 whySize) {
  // The walk the start makes (the module slots first, then the scanners' blocks): each
  // block lies inside the item, and the list ends at the end marker or with the item
  // (a list of the module slots alone has no marker).
  u32 off = 0, n = 1;
  for (; off < size; ++n) {
    if (size - off < 4) break;
    const u32 len = LE_Get16(list + off + 2);
    if (len == 0xFFFF) return true;
    if (len > size - off - 4) break;
    off += 4 + ((len + 3) & ~3u);
  }
  if (off >= size) return true;
  std::snprintf(why, whySize, "block %u of its list ends past its %u bytes (cut short or damaged)", n, size);
  return false;
}
