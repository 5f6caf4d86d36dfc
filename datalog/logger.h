// Data logger: up to 10 logs of register values, sampled into RAM rings and
// written one row at a time as comma-separated files on the card, through the
// card manager's logger client so that no scan waits for the medium.
#pragma once
#include <span>

#include "core/types.h"

constexpr u32 LOG_MAX = 10;
constexpr u32 LOG_RAW_BYTES = 40960;
constexpr u32 LOG_ROW_MAX = 492;
constexpr u32 LOG_LINE_MAX = 595;
constexpr u32 LOG_CFG_MAGIC = 0x444C4F47;
// Status of a block the logger refuses (too many logs, a row or line too long,
// records outside the block).
constexpr i16 LOG_BAD_CONFIG = 86;
// Status of a log whose full ring dropped rows since its table was loaded (shown
// once its file takes rows again; the console says how many and when).
constexpr i16 LOG_ROWS_DROPPED = 87;
// Status of a log whose rows are not written: the file of their hour (day) and every
// name after it hold other columns (the console says so and how many).
constexpr i16 LOG_NO_NAME = 89;

struct LogVar {
  u32 reg, type;
  char name[17];
};
struct LogCfg {
  char name[64];
  char folder[256];
  u32 trigger, status, period, unitFlag;
  u8 dateFmt, timeFmt;
  u32 nvars;
  LogVar vars[64];
};
struct LogTable {
  u32 enableReg, statusReg;
  u32 nlogs;
  LogCfg logs[LOG_MAX];
};
// Decodes the payload with bounds checks and the logger's limits: 0 ok, else
// LOG_BAD_CONFIG; -1 for no configuration (size below 84 or another magic).
int LogTable_Decode(std::span<const u8> payload, LogTable* out);
// The data log configuration (item 22) as the start takes it: without its size word and
// marker the logger takes it for no configuration; with them, every log's record and
// text inside its bytes and the logger's limits. True, or false with `why` in words.
bool LOG_ConfigWhole(const u8* data, u32 len, char* why, u32 whySize);
// Raw bytes of a variable type in the ring (0 for an unknown type).
u32 LogTypeBytes(u32 type);

void LOG_Start();
void LOG_Stop();
// The controller ends: rows the rings hold that the card has not taken are lost with
// it, and the console says how many, log by log.
void LOG_PowerDown();
void LOG_Update();
int LogBufWriteRow(u32 log);
void LogBufWriteItem(u32 log, u32 var, u32 type);
u32 LogBufReadItem(u8* dest, u32 log, u32 var, u32 type);
void LogFileFormatFilename(u32 log, const u8* date, const u8* time);
void LogFileError(i16 status);

// The logger client's requests.
i16 CFDL_GetStatus(u32 drive);
void CFDL_GetFreeSpace(u32* total, u32* free);
i16 CFDL_MakeDir(u32 drive, const char* path);
i16 CFDL_Open(const char* path, u32 mode);
i16 CFDL_Write(const char* buffer, u32 count);
// Reads up to `count` bytes of the open file into the line buffer.
i16 CFDL_Read(u32 count);
i16 CFDL_Close();
i16 CFDL_Result();

// Views for tests: the global status, a log's status, rows held, ring size.
i16 LOG_Status();
i16 LOG_LogStatus(u32 log);
u32 LOG_Rows(u32 log);
u32 LOG_RingBytes(u32 log);
u32 LOG_WriterState();
// Writes of a log's rows that failed since the table was loaded.
u32 LOG_WriteFailures(u32 log);
// Rows a full ring dropped since the table was loaded.
u32 LOG_Dropped(u32 log);
// Rows not written since the table was loaded: every name of their hour (day) held
// other columns.
u32 LOG_Unwritten(u32 log);
// Forgets the loaded table (a power-up).
void LOG_Reset();
