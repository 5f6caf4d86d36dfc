// Data fields: the field control block a screen object keeps for one value,
// the formatters that turn a value into the field's text and the tables they use.
#pragma once
#include "core/types.h"

// Field kinds (FCB::kind).
enum : u8 {
  FK_BIN = 0,
  FK_UDEC = 1,
  FK_SDEC = 2,
  FK_HEX = 3,
  FK_FLOAT = 4,
  FK_FLOATEXP = 5,
  FK_TEXT = 6,
  FK_ENUM = 7,
  FK_PASSWORD = 8,
  FK_TIME = 9,
  FK_IP = 10,
  FK_SECTIME = 11,
  FK_NOEDIT = 12,
  FK_UDEC_NOCHECK = 13,
  FK_RECIPE = 14,
  FK_LREAL = 15,
};

// An entry of a text table built into the firmware: value -> text.
struct FLD_TextEntry {
  u32 value;
  const char* text;
};

// Editing states (FCB::editing).
enum : u8 { FE_IDLE = 0, FE_OPENED = 1, FE_TYPING = 2, FE_CURSOR = 3, FE_PARTS = 4 };

// Field control block. Lives in RAM inside a class's instance area (never
// stored or sent), so it is a plain struct.
struct FCB {
  u8 kind;
  u8 flags;      // bit 7 leading zeros; bits 0-1 and 6 belong to the caller
  u8 width;      // integer digits, text characters or whole-field characters
  u8 format;     // decimals; time: low nibble time / high nibble date; sec timer: layout / resolution
  i32 minimum;
  i32 maximum;
  u32 word3;     // caller's (text-table offset for kind 7)
  u32 word4;     // caller's
  u8* text;      // the characters shown, NUL-terminated (u16 characters for wide kind 7)
  const void* table;  // power table, text table or format string
  u32 tableLen;  // kind 7: bytes of the text table readable from `table`
  // Kind 7: a built-in table (set only by firmware code, never from a download);
  // when set it is used instead of `table`.
  const FLD_TextEntry* entries;
  u32 entryCount;
  u32 step;
  u32 editValue;
  u32 curValue;
  u16 timeEdit[3];  // time kind: seconds/day, minutes/month, hours/year being edited
  u16 timeCur[3];
  u8 part;
  u8 partState;
  u8 cursor;     // 1-based
  u8 length;
  u8 editing;
  u8 decimalEntered;
  u8 keyState[2];  // KeyFilter: last key, repeat count (255 fresh)
  u8 wide;       // kind 7: the table holds 16-bit characters
  u8 status;     // bit 0 no data
  u8 font;       // kind 7 wide: font of the value
  // Editor scratch (not formatter state).
  u8 partWidth;  // time: characters of the current element
  u8 tzChanged;  // time: the offset's sign was toggled
  u8 tzNegative; // time: bit 0 hours, bit 1 minutes were negative
  u8 digits;     // float: integer digits typed; password: positions typed
  u8 fracDigits; // float: digits after the point
  u8 expDigits;  // float: exponent digits (0xFF = not in the exponent)
  u8 textCap;    // bytes the text buffer holds (0 = width + 6)
  double lmin, lmax;   // kind 15
  double lEdit, lCur;  // kind 15
};

// Power tables: first entry = weights that follow.
extern const u32 power_2[33];
extern const u32 power_10[11];
extern const u32 power_16[9];
// Kind -> power table (kinds 0-10; others null). Kind 13 formats with power_10.
const u32* FLD_PowerTable(u8 kind);

// Format tables.
extern const char* const time_tbl[6];      // index 1-5
extern const char* const date_tbl[9];      // index 1-8
extern const char* const sec_time_tbl[10]; // empty where unused
extern const char* const month_tbl[12];
extern const char* const Graphs[4];

// Whether the no-data fill shows (status bit 0 with PGM_bShowAsterixForNodata).
bool FLD_NoData(const FCB* f);
// Fills n characters with c and terminates.
void FLD_Fill(FCB* f, u32 n, char c);

void IntToStr(FCB* f, u32 value, int leading);
void FLD_NumUpdate(FCB* f, u32 value, int reset);
void FLD_FloatUpdate(FCB* f, u32 bits, int reset);
void LrealToStr(FCB* f, double value, int leading);
void FLD_LrealUpdate(FCB* f, u32 low, u32 high, int reset);
// Text tables: u16 form, u16 count, then {u32 value, u32 string}. The string
// offsets go into pPGM_Strings; form 0xFFFF (native addresses) is refused.
// Built-in tables (FCB::entries) hold their texts directly.
u32 FLD_EnumCount(const FCB* f);
// Points a kind-7 field at the program's text table `offset` bytes into the
// text-table block (16-bit texts when the program has them); a table that does
// not start inside the block leaves the field without one, and its entries
// count only as far as the block goes.
void FLD_ProgramTextTable(FCB* f, u32 offset);
// A text-table block (item 10) that walks table by table to its end mark or exactly
// to its end; false, with `why` in words, when a table ends past it (cut short).
bool FLD_TextTablesWhole(const u8* t, u32 len, char* why, u32 whySize);
u32 FLD_EnumValue(const FCB* f, u32 index);
void EnumToStr(FCB* f, const u8* table, u32 index);
void FLD_EnumUpdate(FCB* f, u32 value, int reset);
// Index of the entry whose text equals `text`, or -1.
i32 FLD_EnumSearch(const FCB* f, const char* text);
void FLD_LitUpdate(FCB* f, int reset);
void IPToStr(FCB* f, u32 address, int leading);
void FLD_IPUpdate(FCB* f, u32 address, int reset);
// time: three u16 little-endian (seconds/day, minutes/month, hours/year).
void FLD_TimeUpdate(FCB* f, const u8 time[6], int reset);
// The text of the time field from timeEdit (used by the editor after a change).
void FLD_TimeFormat(FCB* f);
const char* FLD_TimeFormatString(const FCB* f);
// Characters of one time-format letter (0 for a separator).
u8 FLD_TimeLetterWidth(char c);
void FLD_SecTimeUpdate(FCB* f, u32 value, int reset);
// Digits of part letter c ('H','M','S','s','u') for this field.
u32 GetSecTimerFieldSize(const FCB* f, char c);
// Whether a leading-unit count fits 32 bits at the resolution.
bool SecTimerFits(char unit, u32 count, u32 resolution);
// Parses the field's text into a value; false when it does not fit.
bool FLD_TimeConvert(const FCB* f, const char* text, u32* value);
// Parses the text into the edit value (kept within the limits, else the current value).
void Update_Register(FCB* f);
void FLD_BarUpdate(FCB* f, u32 value, int reset);
// Graph mode name into the text.
void ModGraphField(FCB* f);
