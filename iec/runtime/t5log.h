// Runtime log: traces, warnings and errors queued by the callers and written by a
// thread of its own every 500 ms to "t5.log" (rotated to "t5.old.log" past 65455
// bytes) and/or the system log. Not opened by the host: its calls then return at once.
#pragma once
#include "core/types.h"
#include "iec/runtime/t5rtclk.h"  // T5RtClk_GetString gives the line's date and time texts

enum : u32 { T5LOG_FILE = 0x0001, T5LOG_SYSLOG = 0x0002, T5LOG_TRACES = 0x0200, T5LOG_ERRORS = 0x0400 };

u32 T5LOG_Open(u32 options);
void T5LOG_Close();
void T5LOG_Trace(const char* text);
void T5LOG_Warn(const char* text);
void T5LOG_Err(const char* text);
