// String manager: the string sets of the screen program and the selector register.
#pragma once
#include "core/types.h"

// Start of the current string set (objects add their string offset).
extern const u8* pPGM_Strings;

// Sets up the sets of the loaded string block; count 0 is taken as 1.
void STR_Init(u32 selectorRef, u16 count);
// A strings item (item 8) the sets divide whole: its u32 number of sets, then that
// many sets of equal size, each ending with a string's end.
bool STR_TableWhole(const u8* data, u32 len, char* why, u32 whySize);
// The strings as the screen driver divides them: into the number of sets the screens'
// header counts (from a header of 32 bytes; 0 counts as one), whatever the strings'
// own count says. A remainder would be dropped, and a set boundary inside a string
// would cut it and start the next set with its tail. Screens the driver does not
// load (none, or a header that does not fit) read no strings. `vex` is the screens
// item (item 7). True, or false with `why` in words.
bool STR_ThroughScreens(const u8* data, u32 len, const u8* vex, u32 vexLen, char* why, u32 whySize);
// 1 when the selector switched the set (the page is opened again), else 0.
u32 STR_Update();
// The text at offset in the current set, or null when it lies outside the set.
const u8* STR_Text(u32 offset);
// Bytes of the current set from offset to its end (0 when outside).
u32 STR_Room(u32 offset);
