// Walking the downloaded I/O configuration: blocks {u16 identifier, u16 length,
// data padded to 4 bytes}, the list ended by a length of 0xFFFF. The remote
// I/O scanners look for their block among the first blocks of the list.
#pragma once
#include "core/types.h"

enum class IoBlockWalk {
  Found,    // the block, at the asked position
  End,      // the end marker came first
  NoEnd,    // no end marker within the blocks walked (or the list ran out)
};

struct IoBlockRef {
  const u8* data = nullptr;
  u32 length = 0;  // never past the list
};

// Looks for block `id` among the first `maxBlocks` blocks of the list at `list`
// (`size` bytes). With `onlyAt` not 0 the block counts only at that position
// (1-based); elsewhere it is passed over.
IoBlockWalk IoCfg_FindBlock(const u8* list, u32 size, u16 id, u32 maxBlocks, u32 onlyAt, IoBlockRef* out);

// An I/O configuration (item 5) the start takes whole: every block lies inside it, up
// to the end marker or the item's end (the module slots alone have no marker). The
// start's Ethernet reader walks the same blocks, takes them with or without the marker
// and reads each bounded by the list, so the list's own walk is the whole rule. A list
// cut right after a whole block (after the module slots, say) cannot be told: the item
// has no count or length of its own (the block header's length is the download's),
// each block's length tells only that block, and the slots alone without the marker
// are what `iocfg` writes and older backups hold. `why` says where it fails.
bool IoCfg_ListWhole(const u8* list, u32 size, char* why, u32 whySize);

// The stored I/O configuration's block list and its size.
const u8* IoCfg_List(u32* size);
