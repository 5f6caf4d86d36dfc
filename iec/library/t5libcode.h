// The code image's string tables, signals and recipes as the library reads them;
// every read is checked against the image's size.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5vmcode.h"

// Offset of entry n (from 1) of the numbered list at extension slot 13 (recipes),
// 15 (string tables) or 16 (signals); 0 when there is none.
u32 T5LibCode_Numbered(const T5CodeImage& c, u32 slot, u32 n);
u32 T5LibCode_Count(const T5CodeImage& c, u32 slot);

// A signal: its point count and first point's offset; false when the image has none
// of that number or its points do not fit.
bool T5LibCode_Signal(const T5CodeImage& c, u32 n, u32* points, u32* first);
// The value of the signal at t ms: the first value at or before the first time,
// a step where a time repeats, linear between points, the last value beyond.
float T5LibCode_SignalAt(const T5CodeImage& c, u32 points, u32 first, u32 t);
// Time of the signal's last point.
u32 T5LibCode_SignalEnd(const T5CodeImage& c, u32 points, u32 first);
