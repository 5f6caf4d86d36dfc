// Each download item checked for what the start will make of it, before it replaces
// the stored one: its own structure and lengths, read by the same parsers the start
// uses. A download, an on-line change and a clone load all ask here.
#pragma once
#include "core/types.h"

// The item's bytes are what its parser at the start takes whole: true, or false with
// `why` saying in words where they fail. An item without a structure of its own
// (registers, bitmaps, fonts, ...) passes.
bool Item_Check(u32 item, const u8* data, u32 len, char* why, u32 whySize);
// The name the console gives the item ("screens", "I/O configuration", ...); null for
// an item without a check.
const char* Item_CheckName(u32 item);
