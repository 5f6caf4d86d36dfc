// Trend log and trend reader: a trend chart's samples as rows of CSV files on the
// card (one file per hour or per day under the chart's folder), and the reading
// of such files back for historic playback. Both go through their own card-manager
// client in the mailbox, so no screen pass waits for the medium.
//
// A trend file: the header "Date,Time,Pen1,...,Pen<n>\n" (10 + 5n bytes), then
// rows of 7n + 23 bytes: "DD-MM-YYYY,hh:mm:ss AM," and each pen's value as
// "%06d" (clamped to -99999..999999 so that every cell keeps six characters),
// separated by "," and ended by "\n".
#pragma once
#include "core/types.h"
#include "datalog/drops.h"

constexpr u32 TREND_PENS = 4;
constexpr u32 TREND_ROW_AREA = 1024;

// Row and header lengths of a file with n pens.
constexpr u32 TrendRowLen(u32 pens) { return 7 * pens + 23; }
constexpr u32 TrendHeaderLen(u32 pens) { return 10 + 5 * pens; }

// The file a chart's rows go to, as the trend log looked at it: the hour (day) it
// names, and behind a file of other columns the name's "_N" before ".csv". All zero:
// none looked at.
struct TrendFileSeen {
  u32 known : 1;
  u32 year : 7, month : 4, day : 5, hour : 5;  // of the rows' name; hour 0 for a day's
  u32 suffix : 7;   // 0: the name itself
  u32 settled : 1;  // the name with its suffix takes these rows
  u32 told : 1;     // the move to the suffix was said
};
static_assert(sizeof(TrendFileSeen) == 4);

// The buffer a trend chart keeps in its instance area and hands to the trend log.
struct TrendLogBuf {
  u8 writing;  // a write sequence of this buffer's rows is under way
  u8 start;    // armed by TrendLogToCF_Start
  u8 active;
  u8 pens;     // 1..4
  u8 period;   // the chart's time unit: 2 = one file per hour, other values one per day
  u16 rowLen;  // 7 x pens + 23
  u32 values[TREND_PENS];
  u8 clock[6];  // second, minute, hour, day, month, year modulo 100
  char rows[TREND_ROW_AREA];
  u16 slot;      // row slot of the newest row, 1 .. 1024 / row length
  DropTally drops;  // rows lost to a full buffer since the chart's page opened
  u16 rowCount;
  u16 pending;   // bytes of rows not yet written
  u32 folder;    // offset of the folder name text in the string block
  TrendFileSeen seen;  // kept with the chart: charts writing at once each know their file
};
// The chart's instance area cuts its ring to what the buffer leaves: a size of its
// own would move the rings kept in the battery-backed memory.
static_assert(sizeof(TrendLogBuf) == 1100);

// Set while one buffer's rows are being written; the chart's Create clears it.
extern u8 LogFileBusy;
// A chart's Create: a write sequence of a buffer that went away with its page is
// given up (an answer still on its way is waited for by the next sequence).
void TrendLog_Abandon();
// The chart's page closes: rows its buffer holds that the card has not taken are
// dropped with it, and the console says how many.
void TrendLog_Close(TrendLogBuf* buf);
// A power-down: the rows the buffer holds are lost with it, and the console says
// how many.
void TrendLog_PowerDown(const TrendLogBuf* buf);

void TrendLogToCF_Start(TrendLogBuf* buf);
// One step of writing the buffer's pending rows to their files.
void TrendLogToCF_Scanner(TrendLogBuf* buf);
// One sample into the buffer (its clock and values set): the row goes to the next
// slot; when that slot still holds a row not yet written, that row is dropped,
// counted and told (datalog/drops.h).
void TrendLog_Take(TrendLogBuf* buf);
// Formats one row from the buffer's clock bytes and values at the current slot;
// the bytes written (the row length), 0 for a buffer without a valid slot.
u32 LoadTrendEventsToBuffer(TrendLogBuf* buf);
// Rows the buffer holds (1024 / row length), 0 for a bad row length.
u32 TrendLogSlots(const TrendLogBuf* buf);

// The one trend-read request.
struct HistReadConfig {
  char path[512];   // card path of the file
  u16 readSize;     // bytes to read (at most 1024); the reader clears it when the step ends
  u16 dataReady;    // set by the reader with a block; cleared by the chart
  u32 offset;       // file offset of the read; after a block, where that block began
  u32 fileSize;     // set when the reader opens the file
  u32 bytesRead;
  u8 fromEnd;       // offset counts back from the end (header length for a shorter file)
  u8 headerLen;     // 10 + 5 x pens
  u8 fromStart;     // the read starts right after the header
  i16 status;       // 0 ok, 66 file missing, -3 pending, other card statuses
};
extern HistReadConfig HistReadCfg;
// The rows of the last read, back to back.
extern u8 TrendReadBuff[TREND_ROW_AREA];

// One step of the reader (called in every periodic update of the chart in playback).
void TrendReadCF_Scanner();
// Forgets a read under way (the chart leaves playback); an answer still on its way
// is taken and dropped.
void TrendRead_Cancel();

// Copies a configured name (the text's first character at `src`, in the program's
// text mode) into a byte string of at most `max` characters (dst holds max + 1): '/' becomes '\', a
// 16-bit character above 255 becomes '_'; stops at a code below 4.
void ConvertName(char* dst, const void* src, u32 max);

// A row's fields. Hour in 0..23.
struct TrendRow {
  u8 day, month;
  u16 year;
  u8 hour, minute, second;
  i32 value[TREND_PENS];
};
// Parses one row of `len` bytes with `pens` cells; false when it is not a row.
bool TrendRow_Parse(const char* row, u32 len, u32 pens, TrendRow* out);

// The folder and file name of a row's file ("FOLDER\YY\MMDDHH.CSV" hourly,
// "FOLDER\YY\YYMMDD.CSV" daily) into out (cap bytes); false when it does not fit.
bool TrendFilePath(char* out, u32 cap, const char* folder, bool hourly, u16 year, u8 month, u8 day, u8 hour);

// Test views: the writer's state and the last card status it met.
u32 TrendLog_State();
i16 TrendLog_LastStatus();
void TrendLog_Reset();
