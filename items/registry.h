// The items of the download, upload and verify commands: one row per item the
// controller keeps, naming the item, its default, its check and the item the start
// reads it through. The registry sits above the subsystems whose parsers it names
// (each subsystem offers its own check); the program store asks it through
// core/itemcheck.h, and the host tools read its rows.
#pragma once
#include <span>

#include "core/itemcheck.h"
#include "core/types.h"

// The item's bytes whole as the start reads them: true, or false with `why` in words.
using ItemCheck = bool (*)(const u8* data, u32 len, char* why, u32 whySize);
// The item's bytes as the start reads them through `other`'s.
using ItemCheckThrough = bool (*)(const u8* data, u32 len, const u8* other, u32 otherLen, char* why, u32 whySize);

inline constexpr u32 kNoItem = 0xFFFFFFFFu;

struct ItemRow {
  u32 item = kNoItem;
  const char* name = nullptr;  // the tools' and the download panel's ("Master Logic")
  bool shown = false;          // the download panel shows the name while the item comes
  // What a controller never loaded holds (a clear sends it); null: none.
  const u8* defaultBytes = nullptr;
  u32 defaultLen = 0;
  const char* holds = nullptr;  // what the controller does with the default, or why it has none
  // For an item the start parses: the console's name and the check; null: any bytes.
  const char* words = nullptr;
  ItemCheck check = nullptr;
  // The item the start reads this one through, and how: the pair is checked at the
  // download's end, each as it will then be stored.
  u32 through = kNoItem;
  ItemCheckThrough checkThrough = nullptr;
};

// Every row, in item order.
std::span<const ItemRow> Item_Rows();
// The row of an item the controller keeps; null for the codes it keeps nothing for.
const ItemRow* Item_Row(u32 item);
