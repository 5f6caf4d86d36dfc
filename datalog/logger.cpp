#include "datalog/logger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/backoff.h"
#include "core/cf_api.h"
#include "core/console_note.h"
#include "core/dpram.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "datalog/drops.h"
#include "hmi/media_dir.h"
#include "platform/fpga.h"
#include "platform/fx_api.h"

namespace {

struct LogRun {
  i16 status;
  u16 fill;
  u32 lastTime;
  u8 prevTrig;
  u32 ringStart, ringSize;
  u32 in, out, held, rows;
  u32 rowSize, capacity;
  char path[512];
  u32 namePos;
  char lastName[16];
  // The file name whose first line was found to be this table's header (or which
  // this table created): rows are appended to it without looking again.
  char checked[16];
  // Another table's file holds the hour's (day's) name: this table's rows go to the
  // name with suffix "_N" behind it; `base` is the name the suffix belongs to.
  u32 suffix;
  char base[16];
  char toldFor[16];
  u8 needHeader;   // the file holds no whole header: it comes before the row
  u32 headerHave;  // bytes of the header the file holds already
  u8 verdict;     // of the first line just read (a Verdict)
  // Rows sampled while the ring was full, since the table was loaded.
  DropTally drops;
  u8 drive;       // the volume of its folder: 0 SD card, 1 USB stick, 2 flash
};

enum Verdict : u8 { kSame, kEmpty, kOther };

LogTable g_tbl;
bool g_have = false;
bool g_started = false;
LogRun g_run[LOG_MAX];
u8 LogRawBuf[LOG_RAW_BYTES];
u8 LogRowBuf[LOG_ROW_MAX];
std::string g_line;
i16 LogStatus = 0;
u16 LogUse = 0;
u32 LogFileWriteState = 16, LogFileWriteGroup = 0, LogFileWriteVar = 0;
bool LogEnable = false, LogEnablePrev = false, LogForce = false;
u16 LogRtc[7];
bool g_fileOpen = false;

// A log whose file the card refuses keeps its rows and is tried again after a
// back-off: 1 s, doubling to 16 s, in ticks of 100 us.
struct LogFail {
  u32 count;      // failed attempts since the table was loaded
  u32 delay;      // 0: not failing
  u32 stamp;      // tick of the last failure
  u32 episode;    // failed attempts since the last write that went through
  u32 dropped;    // rows the full ring dropped meanwhile
  bool cardOut;   // the SD card's state (%SR175) kept it: tried again once that is ready
  i16 told;       // the code the console last told in this run of failures
};
LogFail g_fail[LOG_MAX];
constexpr u32 kRetryFirstTicks = 10000, kRetryMostTicks = 160000;  // 1 s, 16 s in 100 us ticks

// A code of the medium's state (no card, initialising, ...), not of a file.
bool MediaCode(i16 status) { return status >= 1 && status <= 7; }

bool RetryDue(u32 log) {
  const LogFail& f = g_fail[log];
  if (f.cardOut) return CFDL_GetStatus(0) == 0;
  return f.delay == 0 || FPGA_GetFrt() - f.stamp >= f.delay;
}

// ---------------------------------------------------------------- the client record

u8* Area(u32 ofs) { return dpram.area + ofs; }
constexpr u32 kKind = DPRAM_KIND_LOGGER;
constexpr u32 kFile = DPRAM_LOGGER_DATA;             // FX_FILE
constexpr u32 kOut = DPRAM_LOGGER_DATA + 40;         // u32 written count
constexpr u32 kPath = DPRAM_LOGGER_DATA + 48;        // 512 bytes
constexpr u32 kBuf = DPRAM_LOGGER_DATA + 48 + 512;   // the line
static_assert(sizeof(FX_FILE) <= 40);
static_assert(48 + 512 + LOG_LINE_MAX <= DPRAM_LOGGER_DATA_SIZE);

i16 PostRequest(u8 command, u32 drive, u32 a0, u32 a1, u32 a2, u32 a3) {
  u8& req = *Area(kKind - 2);
  u8& ack = *Area(kKind - 1);
  if (req != ack) return -3;
  *Area(kKind) = command;
  *Area(kKind + 1) = static_cast<u8>(drive);
  LE_Put16(Area(kKind + 2), static_cast<u16>(-2));
  LE_Put32(Area(kKind + 6), a0);
  LE_Put32(Area(kKind + 10), a1);
  LE_Put32(Area(kKind + 14), a2);
  LE_Put32(Area(kKind + 18), a3);
  req = static_cast<u8>(ack ^ 1);
  return -2;
}

// ---------------------------------------------------------------- rows dropped

// The log as the console names it.
std::string Who(u32 log) { return "data log " + std::string(g_tbl.logs[log].name, strnlen(g_tbl.logs[log].name, 64)); }

// A sample the full ring cannot take: counted with its time, told at the first.
void Dropped(u32 log) {
  LogRun& r = g_run[log];
  u16 now[6];
  for (u32 k = 0; k < 6; ++k) now[k] = LogRtc[k];
  if (g_fail[log].delay) ++g_fail[log].dropped;
  Drops_One(&r.drops, now, Who(log), "its ring is full (" + std::to_string(r.rows) + " rows not yet written)");
}

// The ring takes rows again: how many were dropped before, sampled when.
void TellGap(u32 log) { Drops_TellGap(&g_run[log].drops, Who(log), "the table was loaded"); }

// A log whose volume is out or not ready: its rows wait in the ring (RAM, lost at a power
// cut), which its status register's fill shows filling.
void TellVolumeOut(u32 log, i16 status) {
  static constexpr const char* kVolume[3] = {"SD card", "USB stick", "flash volume"};
  const LogRun& r = g_run[log];
  const char* state = status == 2 ? "is out" : status == 4 ? "is starting up" : "is not ready";
  char line[400];
  std::snprintf(line, sizeof line,
                "data log %.64s: the %s %s (status %d): its rows wait in its ring (%u of %u rows held, lost at a "
                "power cut; the high word of its status register shows the fill in percent) and are written once "
                "it is back",
                g_tbl.logs[log].name, kVolume[r.drive < 3 ? r.drive : 0], state, status, r.rows, r.capacity);
  Console_Note(line);
}

// ---------------------------------------------------------------- registers

bool Bit(u32 reg) {
  u8 b = 0;
  return PlcReg_Get(&b, reg, 1) && (b & 1);
}

void Put32Reg(u32 reg, u32 v) {
  if (!reg) return;
  u8 b[4];
  LE_Put32(b, v);
  PlcReg_Set(reg, b, 32);
}

// Longest cell text of a type, for the limit on a line.
u32 CellMax(u32 type) {
  static const u8 k[13] = {1, 17, 6, 11, 5, 10, 5, 16, 15, 15, 0, 0, 24};
  return type < 13 ? k[type] : 0;
}

LogRun* Cur() { return &g_run[LogFileWriteGroup]; }

// A file name (as behind the folder in a log's path) into a field of the log's record.
void SetName(char (&dst)[16], const char* src) {
  const size_t n = strnlen(src, sizeof dst - 1);
  std::memmove(dst, src, n);
  dst[n] = 0;
}

// Names "_1".."_99" behind a file of other columns.
constexpr u32 kSuffixMost = 99;

void HeaderLine(const LogCfg& c, std::string& line) {
  line = "Date,Time";
  for (u32 v = 0; v < c.nvars; ++v) {
    line += ',';
    line += c.vars[v].name;
  }
  line += "\r\n";
}

// The folder and the file `name` as the console shows them.
std::string FileOf(const LogRun& r, const char* name) { return std::string(r.path, r.namePos) + name; }

// Told once for each name this table's rows move to.
void TellOtherColumns(u32 log, bool stillOther) {
  LogRun& r = g_run[log];
  const char* name = r.path + r.namePos;
  if (std::strcmp(r.toldFor, name) == 0) return;
  SetName(r.toldFor, name);
  const std::string first = FileOf(r, r.base), now = FileOf(r, name);
  char line[1400];
  if (stillOther)
    std::snprintf(line, sizeof line,
                  "data log %.64s: %s and the names after it hold other columns; they are kept, and this log's "
                  "rows are added to %s under its columns",
                  g_tbl.logs[log].name, first.c_str(), now.c_str());
  else
    std::snprintf(line, sizeof line,
                  "data log %.64s: %s holds other columns and is kept as it is; the rows of these columns go to %s",
                  g_tbl.logs[log].name, first.c_str(), now.c_str());
  Console_Note(line);
}

// The file behind the log's path takes its rows from now on.
void Settled(u32 log, bool stillOther) {
  LogRun& r = g_run[log];
  SetName(r.checked, r.path + r.namePos);
  r.needHeader = 0;
  if (r.suffix) TellOtherColumns(log, stillOther);
}

void RingCopyOut(LogRun& r, u8* dst, u32 at, u32 n) {
  for (u32 k = 0; k < n; ++k) dst[k] = LogRawBuf[r.ringStart + (at + k) % r.ringSize];
}

// Offset in a row image of variable v's bytes (after the 12 bytes of date and time).
u32 VarOffset(const LogCfg& c, u32 var) {
  u32 o = 12;
  for (u32 k = 0; k < var && k < c.nvars; ++k) o += LogTypeBytes(c.vars[k].type);
  return o;
}

void FormatCell(std::string& line, const LogCfg& c, u32 var) {
  u8 raw[16] = {};
  const u32 type = LogBufReadItem(raw, LogFileWriteGroup, var, 0);
  char t[64] = {};
  switch (type) {
    case 0: std::snprintf(t, sizeof t, "%d", raw[0] & 1); break;
    case 1: {
      const u16 v = LE_Get16(raw);
      for (int k = 15; k >= 0; --k) t[15 - k] = ((v >> k) & 1) ? '1' : '0';
      t[16] = 'B';
      t[17] = 0;
      break;
    }
    case 2: std::snprintf(t, sizeof t, "%d", static_cast<i16>(LE_Get16(raw))); break;
    case 3: std::snprintf(t, sizeof t, "%ld", static_cast<long>(static_cast<i32>(LE_Get32(raw)))); break;
    case 4: std::snprintf(t, sizeof t, "%u", LE_Get16(raw)); break;
    case 5: std::snprintf(t, sizeof t, "%lu", static_cast<unsigned long>(LE_Get32(raw))); break;
    case 6: std::snprintf(t, sizeof t, "%04XH", LE_Get16(raw)); break;
    case 7: std::snprintf(t, sizeof t, "%.16s", reinterpret_cast<const char*>(raw)); break;
    case 8: {
      float f;
      const u32 b = LE_Get32(raw);
      std::memcpy(&f, &b, 4);
      std::snprintf(t, sizeof t, "%g", static_cast<double>(f));
      break;
    }
    case 9: {
      const u32 v = LE_Get32(raw);
      std::snprintf(t, sizeof t, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
      break;
    }
    case 12: {
      double d;
      u64 b = 0;
      for (int k = 7; k >= 0; --k) b = (b << 8) | raw[k];
      std::memcpy(&d, &b, 8);
      std::snprintf(t, sizeof t, "%g", d);
      break;
    }
    default: break;
  }
  (void)c;
  line += ',';
  line += t;
}

// The row's date and time: day, month, year and second, minute, hour as u16 each.
void RowStamp(const u8* date, const u8* time, u8 dmy[3], u8 smh[3], u16* year) {
  dmy[0] = static_cast<u8>(LE_Get16(date));
  dmy[1] = static_cast<u8>(LE_Get16(date + 2));
  *year = LE_Get16(date + 4);
  dmy[2] = static_cast<u8>(*year % 100);
  smh[0] = static_cast<u8>(LE_Get16(time));
  smh[1] = static_cast<u8>(LE_Get16(time + 2));
  smh[2] = static_cast<u8>(LE_Get16(time + 4));
}

void ReleaseRow(LogRun& r) {
  r.out = (r.out + r.rowSize) % r.ringSize;
  r.held -= r.rowSize;
  --r.rows;
}

void NextLog() { LogFileWriteGroup = (LogFileWriteGroup + 1) % std::max<u32>(g_tbl.nlogs, 1); }

// The logger's own status: the SD card's state while a log is on the card and it is not
// ready, else the code of the first log whose file is not taken, else 0 (ready).
i16 LoggerStatus() {
  const i16 media = CFDL_GetStatus(0);
  for (u32 k = 0; media && k < g_tbl.nlogs; ++k)
    if (g_run[k].drive == 0) return media;
  for (u32 k = 0; k < g_tbl.nlogs; ++k)
    if (g_fail[k].delay || g_fail[k].cardOut) return g_run[k].status;
  return 0;
}

// The ring's fill in percent: any row held shows (1 at least), 100 only a full ring.
u16 FillPercent(const LogRun& r) {
  if (!r.capacity || !r.rows) return 0;
  if (r.rows >= r.capacity) return 100;
  return static_cast<u16>(std::clamp<u32>((r.rows * 100 + r.capacity - 1) / r.capacity, 1, 99));
}

// Moves on when the post was taken; a busy client is tried again next pass.
void Posted(i16 st, u32 next) {
  if (st == -2) LogFileWriteState = next;
  else if (st != -3) LogFileError(st);
}

void Waited(i16 st, bool ok, u32 next) {
  if (st == -2) return;
  if (ok) LogFileWriteState = next;
  else LogFileError(st);
}

void Writer() {
  LogRun& r = *Cur();
  const LogCfg& c = g_tbl.logs[LogFileWriteGroup];
  switch (LogFileWriteState) {
    case 0:
      LogStatus = CFDL_GetStatus(0);
      if (LogStatus == 0 && *Area(kKind - 2) == *Area(kKind - 1)) LogFileWriteState = 16;
      break;
    case 1: {
      LogStatus = LoggerStatus();
      for (u32 k = 0; k < g_tbl.nlogs && (g_run[LogFileWriteGroup].rows == 0 || !RetryDue(LogFileWriteGroup)); ++k)
        NextLog();
      LogRun& n = *Cur();
      if (n.rows == 0 || !RetryDue(LogFileWriteGroup)) break;
      // A log on the SD card waits while the card's state says it is not ready; the logs
      // on the other volumes go on.
      if (const i16 media = CFDL_GetStatus(0); media && n.drive == 0) {
        LogFileError(media);
        if (media != 6 && media != 7) g_fail[LogFileWriteGroup].cardOut = true;
        break;
      }
      RingCopyOut(n, LogRowBuf, n.out, n.rowSize);
      LogFileWriteState = 2;
      break;
    }
    case 2: {
      std::string dir(r.path, r.namePos);
      Posted(CFDL_MakeDir(0, dir.c_str()), 3);
      break;
    }
    case 3: {
      const i16 st = CFDL_Result();
      Waited(st, st == 0 || st == 81, 4);
      break;
    }
    case 4:
      // A file this table has not yet looked at may hold another table's columns
      // (a download, another program, a clone): its first line is read before
      // any row goes behind it, and nothing of it is ever replaced.
      LogFileFormatFilename(LogFileWriteGroup, LogRowBuf, LogRowBuf + 6);
      if (std::strcmp(r.checked, r.path + r.namePos) == 0) Posted(CFDL_Open(r.path, CF_MODE_APPEND), 5);
      else Posted(CFDL_Open(r.path, CF_MODE_READ), 20);
      break;
    case 5: {
      const i16 st = CFDL_Result();
      if (st == 0) g_fileOpen = true;
      if (st == 66) LogFileWriteState = 6;
      else Waited(st, st == 0, r.needHeader ? 8 : 10);
      break;
    }
    case 6:
      LogFileFormatFilename(LogFileWriteGroup, LogRowBuf, LogRowBuf + 6);
      Posted(CFDL_Open(r.path, 8), 7);
      break;
    case 7: {
      const i16 st = CFDL_Result();
      if (st == 0) {
        g_fileOpen = true;
        r.headerHave = 0;
      }
      Waited(st, st == 0, 8);
      break;
    }
    case 8:
      // The header, or what a write cut short left out of it.
      HeaderLine(c, g_line);
      g_line.erase(0, std::min<size_t>(r.headerHave, g_line.size()));
      Posted(CFDL_Write(g_line.c_str(), static_cast<u32>(g_line.size())), 9);
      break;
    case 9: {
      const i16 st = CFDL_Result();
      if (st == 0) Settled(LogFileWriteGroup, false);
      else if (st != -2) r.checked[0] = 0;  // looked at again: a refused write may leave part of it
      Waited(st, st == 0, 10);
      break;
    }
    case 10:
    case 11: {
      if (LogFileWriteState == 10) {
        u8 dmy[3], smh[3];
        u16 year;
        RowStamp(LogRowBuf, LogRowBuf + 6, dmy, smh, &year);
        g_line.clear();
        char t[16];
        if (c.dateFmt <= 11 && ALRM_FormatDate(t, dmy, static_cast<u8>(c.dateFmt + 1)) > 0) {
          // Four-digit years are the clock's own.
          std::string d = t;
          const std::string four = std::to_string(static_cast<int>(dmy[2] > 95 ? 1900 + dmy[2] : 2000 + dmy[2]));
          const size_t at = d.find(four);
          if (at != std::string::npos && year >= 1000 && year <= 9999) d.replace(at, 4, std::to_string(year));
          g_line += d;
        }
        g_line += ',';
        if (c.timeFmt <= 3 && ALRM_FormatTime(t, smh, static_cast<u8>(c.timeFmt + 1)) > 0) g_line += t;
        LogFileWriteVar = 0;
      }
      LogFileWriteState = 12;
      while (LogFileWriteVar < c.nvars) {
        const u32 v = LogFileWriteVar++;
        FormatCell(g_line, c, v);
        const u32 type = c.vars[v].type;
        if ((type == 8 || type == 12) && LogFileWriteVar < c.nvars) {
          LogFileWriteState = 11;  // one floating-point cell per pass
          break;
        }
      }
      if (LogFileWriteState == 12) g_line += "\r\n";
      break;
    }
    case 12: Posted(CFDL_Write(g_line.c_str(), static_cast<u32>(g_line.size())), 13); break;
    case 13: {
      const i16 st = CFDL_Result();
      // Once rows were dropped the log says so until its table is loaded again.
      if (st == 0) r.status = r.drops.total ? LOG_ROWS_DROPPED : 0;
      Waited(st, st == 0, 14);
      break;
    }
    case 14: Posted(CFDL_Close(), 15); break;
    case 15: {
      const i16 st = CFDL_Result();
      if (st == -2) break;
      g_fileOpen = false;
      if (st == 0) {
        ReleaseRow(r);
        LogFail& f = g_fail[LogFileWriteGroup];
        if (f.delay) {
          char line[200];
          if (f.dropped)
            std::snprintf(line, sizeof line,
                          "data log %.64s: written again after %u failed attempts, %u rows lost meanwhile (the ring "
                          "was full)",
                          c.name, f.episode, f.dropped);
          else
            std::snprintf(line, sizeof line, "data log %.64s: written again after %u failed attempts, no row lost",
                          c.name, f.episode);
          Console_Note(line);
          f.delay = 0;
          f.episode = 0;
          f.dropped = 0;
          f.cardOut = false;
          // Not ready while another log's file is still not taken.
          LogStatus = LoggerStatus();
        }
        NextLog();
        LogFileWriteState = 1;
      } else {
        LogFileError(st);
      }
      break;
    }
    // The first line of a file not yet looked at: read, closed, then judged.
    case 20: {
      const i16 st = CFDL_Result();
      if (st == 0) g_fileOpen = true;
      if (st == 66) LogFileWriteState = 6;  // none there: made with its header
      else Waited(st, st == 0, 21);
      break;
    }
    case 21:
      LE_Put32(Area(kOut), 0);
      Posted(CFDL_Read(LOG_LINE_MAX), 22);
      break;
    case 22: {
      const i16 st = CFDL_Result();
      if (st == -2) break;
      if (st != 0 && st != CF_EOF) {
        LogFileError(st);
        break;
      }
      HeaderLine(c, g_line);
      const u32 n = std::min(LE_Get32(Area(kOut)), LOG_LINE_MAX);
      const char* got = reinterpret_cast<const char*>(Area(kBuf));
      r.headerHave = 0;
      if (n >= g_line.size() && std::memcmp(got, g_line.data(), g_line.size()) == 0) {
        r.verdict = kSame;
      } else if (n < g_line.size() && std::memcmp(got, g_line.data(), n) == 0) {
        r.verdict = kEmpty;  // none of its header, or the start of it
        r.headerHave = n;
      } else {
        r.verdict = kOther;
      }
      LogFileWriteState = 23;
      break;
    }
    case 23: Posted(CFDL_Close(), 24); break;
    case 24: {
      const i16 st = CFDL_Result();
      if (st == -2) break;
      g_fileOpen = false;
      if (st != 0) {
        LogFileError(st);
        break;
      }
      if (r.verdict == kOther && r.suffix < kSuffixMost) {
        // Kept as it is; this table's rows go to the next name.
        ++r.suffix;
        LogFileWriteState = 4;
        break;
      }
      r.needHeader = r.verdict == kEmpty;
      if (!r.needHeader) Settled(LogFileWriteGroup, r.verdict == kOther);
      else SetName(r.checked, r.path + r.namePos);  // appended to, after its header
      LogFileWriteState = 4;
      break;
    }
    case 16:
      if (g_fileOpen) Posted(CFDL_Close(), 17);
      else LogFileWriteState = 1;
      break;
    case 17:
      if (CFDL_Result() != -2) {
        g_fileOpen = false;
        LogFileWriteState = 1;
      }
      break;
    default: LogFileWriteState = 16; break;
  }
}

void Publish() {
  u32 total = 0, free = 0;
  CFDL_GetFreeSpace(&total, &free);
  // The percentage of the medium in use; a medium below 50 units has no hundredth
  // to divide by, so its share is reckoned directly.
  u32 use = 0;
  if (total) {
    const u32 used = total > free ? total - free : 0;
    const u32 div = (total + 50) / 100;
    use = div ? used / div : used * 100 / total;
  }
  LogUse = static_cast<u16>(std::min<u32>(use, 0xFFFF));
  Put32Reg(g_tbl.statusReg, static_cast<u16>(LogStatus) | (static_cast<u32>(LogUse) << 16));
  if (!g_have) return;
  for (u32 i = 0; i < g_tbl.nlogs; ++i) {
    LogRun& r = g_run[i];
    r.fill = FillPercent(r);
    Put32Reg(g_tbl.logs[i].status, static_cast<u16>(r.status) | (static_cast<u32>(r.fill) << 16));
  }
}

}  // namespace

// ---------------------------------------------------------------- the table

u32 LogTypeBytes(u32 type) {
  static const u8 k[13] = {1, 2, 2, 4, 2, 4, 2, 16, 4, 4, 6, 6, 8};
  return type < 13 ? k[type] : 0;
}

int LogTable_Decode(std::span<const u8> p, LogTable* out) {
  *out = LogTable{};
  if (p.size() < 84) return -1;
  const u32 size = LE_Get32(p.data());
  if (size < 84 || LE_Get32(p.data() + 4) != LOG_CFG_MAGIC) return -1;
  const size_t end = std::min<size_t>(size, p.size());
  out->enableReg = LE_Get32(p.data() + 12);
  out->statusReg = LE_Get32(p.data() + 16);
  const u32 n = LE_Get16(p.data() + 22);
  if (n > LOG_MAX) return LOG_BAD_CONFIG;
  out->nlogs = n;
  size_t at = 24;
  u32 recs[LOG_MAX];
  for (u32 i = 0; i < n; ++i) {
    if (at + 44 > end) return LOG_BAD_CONFIG;
    const u32 vars = LE_Get32(p.data() + at + 40);
    if (vars > 64 || at + 44 + 16ull * vars > end) return LOG_BAD_CONFIG;
    recs[i] = static_cast<u32>(at);
    at += 44 + 16 * vars;
  }
  const size_t strings = at;
  auto text = [&](u32 ofs, u32 len, char* dst, size_t cap) -> bool {
    if (strings + ofs > end || len > end - strings - ofs || len >= cap) return false;
    const char* s = reinterpret_cast<const char*>(p.data() + strings + ofs);
    const size_t n2 = strnlen(s, len);
    std::memcpy(dst, s, n2);
    dst[n2] = 0;
    return true;
  };
  for (u32 i = 0; i < n; ++i) {
    const u8* r = p.data() + recs[i];
    LogCfg& c = out->logs[i];
    if (!text(LE_Get16(r), LE_Get32(r + 4), c.name, sizeof c.name)) return LOG_BAD_CONFIG;
    if (!text(LE_Get16(r + 24), LE_Get16(r + 28), c.folder, sizeof c.folder)) return LOG_BAD_CONFIG;
    c.trigger = LE_Get32(r + 8);
    c.status = LE_Get32(r + 12);
    c.period = LE_Get32(r + 16);
    c.unitFlag = LE_Get32(r + 20);
    c.dateFmt = r[32];
    c.timeFmt = r[36];
    c.nvars = LE_Get32(r + 40);
    u32 row = 12, line = 11 + 1 + 11 + 2;
    for (u32 v = 0; v < c.nvars; ++v) {
      const u8* x = r + 44 + 16 * v;
      LogVar& lv = c.vars[v];
      lv.reg = LE_Get32(x);
      lv.type = LE_Get32(x + 4);
      if (lv.type > 12) return LOG_BAD_CONFIG;
      const u32 len = std::min<u32>(LE_Get32(x + 12), 16);
      if (!text(LE_Get32(x + 8), len, lv.name, sizeof lv.name)) return LOG_BAD_CONFIG;
      row += LogTypeBytes(lv.type);
      line += 1 + std::max<u32>(CellMax(lv.type), 16);
    }
    // Limits of the shared row image and line buffer: a block past them is refused
    // rather than overrunning them.
    if (row > LOG_ROW_MAX || line > LOG_LINE_MAX) return LOG_BAD_CONFIG;
  }
  return 0;
}

// ---------------------------------------------------------------- entry points

namespace {

bool SameLog(const LogCfg& a, const LogCfg& b) {
  if (std::strcmp(a.name, b.name) || std::strcmp(a.folder, b.folder) || a.trigger != b.trigger ||
      a.status != b.status || a.period != b.period || a.unitFlag != b.unitFlag || a.dateFmt != b.dateFmt ||
      a.timeFmt != b.timeFmt || a.nvars != b.nvars)
    return false;
  for (u32 v = 0; v < a.nvars; ++v)
    if (a.vars[v].reg != b.vars[v].reg || a.vars[v].type != b.vars[v].type || std::strcmp(a.vars[v].name, b.vars[v].name))
      return false;
  return true;
}

bool SameTable(const LogTable& a, const LogTable& b) {
  if (a.enableReg != b.enableReg || a.statusReg != b.statusReg || a.nlogs != b.nlogs) return false;
  for (u32 i = 0; i < a.nlogs; ++i)
    if (!SameLog(a.logs[i], b.logs[i])) return false;
  return true;
}

}  // namespace

void LOG_Start() {
  const u16 w0 = LE_Get16(datalog_table);
  const u32 w1 = LE_Get32(datalog_table + 4);
  // A table is new when what it logs differs from the table in force, not when the
  // header words kept in %SR145..148 do: those also move for a block that went away
  // and came back the same (another program ran between) and with the register
  // image, so the same logs keep their rings and files over any of that.
  static LogTable next;
  const int rc = LogTable_Decode({datalog_table + 8, DATALOG_BL_SIZE - 8}, &next);
  const bool same = g_started && (rc == 0) == g_have && SameTable(next, g_tbl);
  SR_Put(148, w0);
  SR_Put32(145, w1);
  if (same) return;
  g_started = true;
  // The rings are cut anew for the new table: rows the card has not taken yet are
  // told, not dropped in silence.
  for (u32 i = 0; g_have && i < g_tbl.nlogs; ++i) {
    if (!g_run[i].rows) continue;
    char line[200];
    std::snprintf(line, sizeof line, "data log %.64s: %u rows not yet written are dropped: the data-log table changed",
                  g_tbl.logs[i].name, g_run[i].rows);
    Console_Note(line);
  }
  g_tbl = next;
  g_have = rc == 0;
  LogStatus = rc > 0 ? static_cast<i16>(rc) : 0;
  std::memset(g_run, 0, sizeof g_run);
  std::memset(g_fail, 0, sizeof g_fail);
  if (!g_have) {
    if (rc < 0) g_tbl = LogTable{};
    return;
  }
  LogEnable = false;
  LogEnablePrev = false;
  LogForce = true;
  u32 sum = 0;
  for (u32 i = 0; i < g_tbl.nlogs; ++i) {
    const LogCfg& c = g_tbl.logs[i];
    LogRun& r = g_run[i];
    r.prevTrig = 1;
    r.rowSize = VarOffset(c, c.nvars);
    std::string path = c.folder;
    if (path.empty() || path.back() != '\\') path += '\\';
    path += c.name;
    if (path.size() > 480) path.resize(480);
    std::snprintf(r.path, sizeof r.path, "%s", path.c_str());
    r.namePos = static_cast<u32>(path.size());
    CfPath where;
    r.drive = CF_PathParse(r.path, -1, &where) == CF_OK ? static_cast<u8>(where.media) : 0;
    sum += r.rowSize;
  }
  u32 start = 0;
  for (u32 i = 0; i < g_tbl.nlogs; ++i) {
    LogRun& r = g_run[i];
    r.ringSize = sum ? static_cast<u32>(static_cast<u64>(r.rowSize) * LOG_RAW_BYTES / sum) : 0;
    r.ringStart = start;
    start += r.ringSize;
    r.capacity = r.rowSize ? r.ringSize / r.rowSize : 0;
  }
  LogFileWriteState = 16;
  LogFileWriteGroup = 0;
}

void LOG_Stop() {}

void LOG_PowerDown() {
  for (u32 i = 0; g_have && i < g_tbl.nlogs; ++i) {
    if (!g_run[i].rows) continue;
    char line[200];
    std::snprintf(line, sizeof line,
                  "data log %.64s: %u rows not yet written are lost: the ring is not kept over a power-down", g_tbl.logs[i].name,
                  g_run[i].rows);
    Console_Note(line);
  }
}

void LOG_Update() {
  if (!g_have) {
    if (LogStatus) Publish();
    return;
  }
  bool sample = true;
  if (g_tbl.enableReg) {
    const bool on = Bit(g_tbl.enableReg);
    if (on && !LogEnablePrev) LogForce = true;
    LogEnablePrev = on;
    LogEnable = on;
    sample = on;
  }
  if (sample) {
    for (u32 k = 0; k < 7; ++k) LogRtc[k] = SR_Get(44 + k);
    const u32 dow = LogRtc[6] >= 1 ? LogRtc[6] - 1u : 0u;
    const u32 t = dow * 86400 + LogRtc[2] * 3600u + LogRtc[1] * 60u + LogRtc[0];
    for (u32 i = 0; i < g_tbl.nlogs; ++i) {
      const LogCfg& c = g_tbl.logs[i];
      LogRun& r = g_run[i];
      bool due = false;
      if (c.period) {
        const u32 P = c.unitFlag ? c.period * 60 : c.period;
        if (t < r.lastTime) r.lastTime -= 604800;
        due = t - r.lastTime >= P;
        if (due || LogForce) r.lastTime = t;
      }
      bool trig = false;
      if (c.trigger) {
        const bool b = Bit(c.trigger);
        trig = b && !r.prevTrig;
        r.prevTrig = b;
      } else {
        r.prevTrig = 0;
      }
      if (trig || (c.period && (due || LogForce))) {
        if (LogBufWriteRow(i)) TellGap(i);
        else Dropped(i);
      }
    }
    LogForce = false;
  }
  Writer();
  Publish();
}

int LogBufWriteRow(u32 log) {
  LogRun& r = g_run[log];
  if (r.rows >= r.capacity || r.held + r.rowSize > r.ringSize) return 0;
  const LogCfg& c = g_tbl.logs[log];
  LogBufWriteItem(log, 0, 10);
  LogBufWriteItem(log, 0, 11);
  for (u32 v = 0; v < c.nvars; ++v) LogBufWriteItem(log, v, c.vars[v].type);
  r.held += r.rowSize;
  ++r.rows;
  return 1;
}

void LogBufWriteItem(u32 log, u32 var, u32 type) {
  LogRun& r = g_run[log];
  const LogCfg& c = g_tbl.logs[log];
  u8 raw[16] = {};
  const u32 n = LogTypeBytes(type);
  if (type == 10) {
    LE_Put16(raw, LogRtc[3]);
    LE_Put16(raw + 2, LogRtc[4]);
    LE_Put16(raw + 4, LogRtc[5]);
  } else if (type == 11) {
    LE_Put16(raw, LogRtc[0]);
    LE_Put16(raw + 2, LogRtc[1]);
    LE_Put16(raw + 4, LogRtc[2]);
  } else if (type == 0) {
    raw[0] = Bit(c.vars[var].reg) ? 1 : 0;
  } else {
    PlcReg_Get(raw, c.vars[var].reg, 8 * n);
  }
  for (u32 k = 0; k < n; ++k) LogRawBuf[r.ringStart + (r.in + k) % r.ringSize] = raw[k];
  r.in = (r.in + n) % r.ringSize;
}

u32 LogBufReadItem(u8* dest, u32 log, u32 var, u32 type) {
  const LogCfg& c = g_tbl.logs[log];
  if (type == 0) type = var < c.nvars ? c.vars[var].type : 0;
  const u32 at = VarOffset(c, var);
  const u32 n = LogTypeBytes(type);
  if (at + n <= LOG_ROW_MAX) std::memcpy(dest, LogRowBuf + at, n);
  return type;
}

void LogFileFormatFilename(u32 log, const u8* date, const u8* time) {
  LogRun& r = g_run[log];
  const LogCfg& c = g_tbl.logs[log];
  char name[16];
  const unsigned day = LE_Get16(date), month = LE_Get16(date + 2), year = LE_Get16(date + 4) % 100u;
  const unsigned hour = LE_Get16(time + 4);
  const unsigned a = c.unitFlag ? year % 100 : month % 100, b = c.unitFlag ? month % 100 : day % 100,
                 d = c.unitFlag ? day % 100 : hour % 100;
  std::snprintf(name, sizeof name, "\\%02u%02u%02u.CSV", a, b, d);
  if (std::strcmp(r.base, name) != 0) {
    std::snprintf(r.base, sizeof r.base, "%s", name);
    r.suffix = 0;
  }
  if (r.suffix) std::snprintf(name, sizeof name, "\\%02u%02u%02u_%u.CSV", a, b, d, r.suffix % 100);
  if (r.lastName[0] && std::strcmp(r.lastName, name) != 0) {
    // The previous file is complete: it keeps only its archive attribute.
    std::string prev = std::string(r.path, r.namePos) + r.lastName;
    const size_t colon = prev.find(':');
    if (colon != std::string::npos) prev = prev.substr(colon + 1);
    std::replace(prev.begin(), prev.end(), '\\', '/');
    _fxe_file_attributes_set(CF_Media(r.drive), prev.c_str(), FX_ARCHIVE);  // on the log's own volume
  }
  std::snprintf(r.lastName, sizeof r.lastName, "%s", name);
  std::snprintf(r.path + r.namePos, sizeof r.path - r.namePos, "%s", name);
}

void LogFileError(i16 status) {
  // The card being readied for removal (7, then 6 safe): the step is tried again.
  if (status == 6 || status == 7) {
    LogStatus = status;
    return;
  }
  // Any other code is this log's file not taken: its volume out or not ready (1..5), no
  // room, protected, an I/O error. Its rows stay in the ring for the next attempt, which
  // waits for the back-off, and the logs on other volumes go on. Told once an episode,
  // as a full card is; the status registers say it meanwhile.
  LogRun& r = *Cur();
  r.status = status;
  LogStatus = status;
  LogFail& f = g_fail[LogFileWriteGroup];
  ++f.count;
  ++f.episode;
  f.cardOut = false;
  // Told once for each code in a run of failures (the volume back but the name refused
  // is news; the same refusal again is not).
  const bool tell = f.delay == 0 || f.told != status;
  f.told = status;
  if (tell && MediaCode(status)) {
    TellVolumeOut(LogFileWriteGroup, status);
  } else if (tell) {
    char line[760];
    const char* words = Media_CardText(status);
    std::snprintf(line, sizeof line,
                  "data log %.64s: the card refused %.512s (%s, status %d): its rows are kept and written when it "
                  "takes them",
                  g_tbl.logs[LogFileWriteGroup].name, r.path, words ? words : "card status", status);
    Console_Note(line);
  }
  f.delay = BackOff_Next(f.delay, kRetryFirstTicks, kRetryMostTicks);
  f.stamp = FPGA_GetFrt();
  LogFileWriteState = 16;
}

// ---------------------------------------------------------------- requests

i16 CFDL_GetStatus(u32) { return static_cast<i16>(SR_Get(175)); }

void CFDL_GetFreeSpace(u32* total, u32* free) {
  *total = SR_Get32(178);
  *free = SR_Get32(176);
}

i16 CFDL_MakeDir(u32 drive, const char* path) {
  if (*Area(kKind - 2) != *Area(kKind - 1)) return -3;
  std::snprintf(reinterpret_cast<char*>(Area(kPath)), 512, "%s", path);
  return PostRequest(2, drive, kPath, 0, 0, 0);
}

i16 CFDL_Open(const char* path, u32 mode) {
  if (*Area(kKind - 2) != *Area(kKind - 1)) return -3;
  std::snprintf(reinterpret_cast<char*>(Area(kPath)), 512, "%s", path);
  return PostRequest(3, 0, kFile, kPath, mode, 0);
}

i16 CFDL_Write(const char* buffer, u32 count) {
  if (*Area(kKind - 2) != *Area(kKind - 1)) return -3;
  count = std::min(count, LOG_LINE_MAX);
  std::memcpy(Area(kBuf), buffer, count);
  return PostRequest(4, 0, kFile, kBuf, count, kOut);
}

i16 CFDL_Read(u32 count) {
  if (*Area(kKind - 2) != *Area(kKind - 1)) return -3;
  return PostRequest(6, 0, kFile, kBuf, std::min(count, LOG_LINE_MAX), kOut);
}

i16 CFDL_Close() { return PostRequest(5, 0, kFile, 0, 0, 0); }

i16 CFDL_Result() {
  if (*Area(kKind - 2) == *Area(kKind - 1)) return static_cast<i16>(LE_Get16(Area(kKind + 2)));
  // While a request waits, the SD card's state answers for a log on the card, not for
  // one on another volume.
  const u16 media = SR_Get(175);
  return media && g_have && Cur()->drive == 0 ? static_cast<i16>(media) : -2;
}

i16 LOG_Status() { return LogStatus; }
i16 LOG_LogStatus(u32 log) { return log < LOG_MAX ? g_run[log].status : 0; }
u32 LOG_Rows(u32 log) { return log < LOG_MAX ? g_run[log].rows : 0; }
u32 LOG_RingBytes(u32 log) { return log < LOG_MAX ? g_run[log].ringSize : 0; }
u32 LOG_WriterState() { return LogFileWriteState; }
u32 LOG_WriteFailures(u32 log) { return log < LOG_MAX ? g_fail[log].count : 0; }
u32 LOG_Dropped(u32 log) { return log < LOG_MAX ? g_run[log].drops.total : 0; }

void LOG_Reset() {
  g_started = false;
  g_have = false;
  g_fileOpen = false;
  LogStatus = 0;
  std::memset(g_run, 0, sizeof g_run);
  std::memset(g_fail, 0, sizeof g_fail);
}
