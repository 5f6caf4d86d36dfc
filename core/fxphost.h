// File transfer over the programming protocol: text commands (28) run on the
// volumes' file API, file data in (29) and out (30) through a 2048-byte ring that
// the main loop's pass moves to and from the file.
#pragma once
#include "core/types.h"

constexpr u32 FXP_RING = 2048;
constexpr u32 FXP_TEXT = 512;

struct FxpInterface {
  u32 result;
  u32 value;         // returned with 619
  u16 writeIndex;
  u16 readIndex;
  u16 count;         // bytes in the ring
  u8 pending;
  u8 done;
  u8 endOfData;
  u8 state;          // 0 none, 1 reading, 2 read to its end, 3 writing, 4 written, 5 listing, 6 listed
  char text[FXP_TEXT];
  u8 ring[FXP_RING];
};
extern FxpInterface FxpIf;

void Fxp_Initialise();
// With a text: stores the command (-1); a text that does not fit is refused (500).
// Without (null): the poll: -1 running, 612 refused, 615 nothing, else the result.
i32 Fxp_DoParseCommand(const char* text, u32 length, u32* value);
i32 Fxp_DoWriteData(const u8* data, u32 n);
i32 Fxp_DoReadData(u8* buffer, u32 max);
void FxpMain(int arg);
// Decimal text with at least two digits.
void FxpIntAscii(u32 n, char* text);

// Handlers of the programming commands 28 (text command), 29 (data in), 30 (data out).
void parse_fxp_cmd();
void write_fxp_data();
void read_fxp_data();
