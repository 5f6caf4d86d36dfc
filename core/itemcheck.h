// What the program store asks of the download items before one replaces the stored
// one: its own structure and lengths, read by the same parsers the start uses, and
// its names and default. A download, an on-line change and a clone load all ask here.
// The item registry answers (items/registry.cpp): it sits above the subsystems whose
// parsers it names, so the store names none of them.
#pragma once
#include <string>

#include "core/types.h"

// The item's bytes are what its parser at the start takes whole: true, or false with
// `why` saying in words where they fail. An item without a structure of its own
// (registers, bitmaps, ...) passes.
bool Item_Check(u32 item, const u8* data, u32 len, char* why, u32 whySize);
// The name the console gives the item ("screens", "I/O configuration", ...); null for
// an item without a check.
const char* Item_CheckName(u32 item);

// Items the start reads through another (the strings through the screens' count of
// sets): the item `item` is read through, or 0xFFFFFFFF for none.
u32 Item_ReadThrough(u32 item);
// `item`'s bytes as the start reads them through `other`'s (the item Item_ReadThrough
// names): true, or false with `why` in words.
bool Item_CheckThrough(u32 item, const u8* data, u32 len, const u8* other, u32 otherLen, char* why, u32 whySize);
// A download's end: each pair where either item is in `items` (a bit per item code)
// checked as it will be stored, `bytesOf` giving an item's bytes then (false: the
// item has none). False with the console's line for the first pair that fails.
bool Items_CheckTogether(u64 items, bool (*bytesOf)(u32 item, const u8** data, u32* len), std::string* line);

// The name the download panel shows while the item comes ("Master Logic"); null for
// an item the panel passes over quietly.
const char* Item_PanelName(u32 item);
// What a controller never loaded holds for the item, as a clear sends it; false for an
// item that has none (the I/O status, the factory identity, the on-line copy of the
// ladder, a code the controller keeps nothing for).
bool Item_Default(u32 item, const u8** data, u32* len);
