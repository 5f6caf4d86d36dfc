// What the alarm list (ALM) and the alarm viewer (ALOG) share: the record
// fields, the alarm configuration's colours and the drawing of one alarm row.
#pragma once
#include <string>

#include "datalog/alarm.h"
#include "hmi/cls_common.h"

// ALM record fields (the viewer reads the same record).
enum : u32 {
  ALM_TITLE = 22, ALM_TALIGN = 26, ALM_TFONT = 27, ALM_TRIG = 32, ALM_TRIGBITS = 34,
  ALM_FORM = 35, ALM_SOURCE = 36, ALM_DATEFMT = 38, ALM_TIMEFMT = 40, ALM_STATECOL = 42,
  ALM_FONT = 44, ALM_UNACKONLY = 45, ALM_GROUPS = 46, ALM_RECORD_SIZE = 48,
};

// Largest ALM instance area (200 list rows).
constexpr u32 ALM_INST_MAX = 3328;

// A u16 of the alarm configuration record, 0 outside it.
u16 Alm_Config16(u32 offset);
// Row text colour of an alarm state.
u16 Alm_StateColour(u16 state);
// "ALM", "ACK", "CLR" or "RTN".
const char* Alm_StateText(u16 state);
// Draws the date, time and state columns of `acb` from x on line y, each
// followed by `gap`; returns the x after them (x unchanged when none was drawn).
// `text` receives what was drawn, columns separated by blanks.
i32 Alm_DrawColumns(GDI_DC* dc, const u8* rec, const Acb* acb, i32 x, i32 y, i32 gap, std::string* text);

// Text at (x, y) in alignment 6 (drawn from the current position).
void Alm_TextAt(GDI_DC* dc, i16 x, i16 y, const char* text);

// Test views: the texts drawn last in each row (empty for a blank row).
const char* ALM_RowText(u16 row);
const char* ALOG_RowText(u16 row);
// The viewer's key enables (7 keys), its selected row and alarm index, and visible rows.
bool ALOG_KeyEnabled(u16 key);
u16 ALOG_SelectedRow();
u16 ALOG_SelectedIndex();
u16 ALOG_VisibleRows();
const char* ALOG_Title();
