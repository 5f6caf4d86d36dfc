#include "datalog/trend.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/cf_api.h"
#include "core/console_note.h"
#include "core/dpram.h"
#include "core/plc_regs.h"
#include "hmi/cls_common.h"
#include "platform/fx_api.h"

u8 LogFileBusy = 0;
HistReadConfig HistReadCfg{};
u8 TrendReadBuff[TREND_ROW_AREA];

namespace {

// ---------------------------------------------------------------- the two clients

// A card-manager client region of the mailbox and its data area: the file handle,
// the count a read or write returns, a path and a buffer, named by offsets.
struct Client {
  u32 kind;
  u32 data;
  constexpr u32 File() const { return data; }
  constexpr u32 Out() const { return data + 40; }
  constexpr u32 Path() const { return data + 48; }
  constexpr u32 Buf() const { return data + 48 + 512; }
};
static_assert(sizeof(FX_FILE) <= 40);
// The header goes in front of the rows of a new file; a file's first line, read
// before rows go behind it, comes after both.
static_assert(48 + 512 + TREND_ROW_AREA + 2 * TrendHeaderLen(TREND_PENS) <= DPRAM_TREND_DATA_SIZE);

constexpr Client kLog{DPRAM_KIND_TREND, DPRAM_TREND_DATA};
constexpr Client kRead{DPRAM_KIND_TRENDREAD, DPRAM_TRENDREAD_DATA};
// Where the trend log reads a file's first line.
constexpr u32 kPeek = kLog.Buf() + TREND_ROW_AREA + TrendHeaderLen(TREND_PENS);

u8* Area(u32 ofs) { return dpram.area + ofs; }
bool Idle(const Client& c) { return *Area(c.kind - 2) == *Area(c.kind - 1); }

// Command kinds of the trend clients.
enum : u8 { K_MKDIR = 2, K_OPEN = 3, K_WRITE = 4, K_CLOSE = 5, K_READ = 6 };

void Post(const Client& c, u8 kind, u32 a0, u32 a1, u32 a2, u32 a3) {
  *Area(c.kind) = kind;
  *Area(c.kind + 1) = 0;
  LE_Put16(Area(c.kind + 2), static_cast<u16>(-2));
  LE_Put32(Area(c.kind + 6), a0);
  LE_Put32(Area(c.kind + 10), a1);
  LE_Put32(Area(c.kind + 14), a2);
  LE_Put32(Area(c.kind + 18), a3);
  *Area(c.kind - 2) = static_cast<u8>(*Area(c.kind - 1) ^ 1);
}
void SetPath(const Client& c, const char* path) {
  const size_t n = strnlen(path, 511);
  std::memcpy(Area(c.Path()), path, n);
  Area(c.Path())[n] = 0;
}
// The answer of the last post, -2 while it is outstanding.
i16 Result(const Client& c) { return Idle(c) ? static_cast<i16>(LE_Get16(Area(c.kind + 2))) : -2; }
FX_FILE* FileOf(const Client& c) { return reinterpret_cast<FX_FILE*>(Area(c.File())); }

// The header of a file of `pens` pens (at most four); its length.
u32 HeaderText(u32 pens, char (&head)[TrendHeaderLen(TREND_PENS) + 1]) {
  int at = std::snprintf(head, sizeof head, "Date,Time");
  for (u32 p = 0; p < pens && p < TREND_PENS; ++p)
    at += std::snprintf(head + at, sizeof head - static_cast<size_t>(at), ",Pen%u", p + 1);
  head[at++] = '\n';
  return static_cast<u32>(at);
}

// Behind a file of other columns an hour's (day's) rows go to its name with "_N"
// before the ".csv": `base` itself for 0, else that name (512 bytes at `out`).
void SuffixedName(const char* base, u32 suffix, char* out) {
  std::snprintf(out, 512, "%s", base);
  const size_t n = std::strlen(out);
  if (suffix && n >= 4 && n + 4 < 512) std::snprintf(out + n - 4, 512 - (n - 4), "_%u%s", suffix, base + n - 4);
}

// Names "_1".."_99" behind a file of other columns.
constexpr u32 kSuffixMost = 99;

// ---------------------------------------------------------------- trend log

enum : u32 {
  W_IDLE,
  W_OPEN,      // append to the row's file
  W_MKDIR,     // the file is new: its folders, one level a step
  W_CREATE,
  W_HEADER,
  W_WRITE,
  W_CLOSE,
  W_PEEK_OPEN,   // a file not yet looked at: its first line is read first
  W_PEEK_READ,
  W_PEEK_CLOSE,
};

// What the first line of a file told, against the chart's header.
enum Verdict : u8 { kSame, kPart, kOther };

struct Writer {
  u32 state = W_IDLE;
  TrendLogBuf* owner = nullptr;
  char path[512] = {};
  u32 mkdirAt = 0;  // end of the folder level made last
  u32 rows = 0;     // rows handed to the write
  u32 bytes = 0;
  i16 last = 0;
  char base[512] = {};          // the name of the rows' hour (day), before any "_N"
  TrendFileSeen seen{};         // that name, as a chart's record of it starts
  TrendFileSeen* file = nullptr;  // the owner's record: the name the rows go to
  u32 headerHave = 0;       // bytes of the header the file holds (~0: all of it)
  Verdict verdict = kSame;
  i16 peekStatus = 0;       // of the read of its first line
};
Writer g_w;

u32 Slots(const TrendLogBuf* b) { return b->rowLen ? TREND_ROW_AREA / b->rowLen : 0; }

const char* SlotRow(const TrendLogBuf* b, u32 slot) { return b->rows + (slot - 1) * b->rowLen; }

bool RowFile(const TrendLogBuf* b, const TrendRow& r, char* out) {
  char folder[512];
  ConvertName(folder, Cls_ProgramText(b->folder), 511);
  return TrendFilePath(out, 512, folder, b->period == 2, r.year, r.month, r.day, r.hour);
}

void EndSequence(i16 status) {
  // A file the card refused may be another one when it takes files again.
  if (status != 0 && g_w.file) *g_w.file = TrendFileSeen{};
  g_w.file = nullptr;
  g_w.last = status;
  if (g_w.owner) g_w.owner->writing = 0;
  g_w.owner = nullptr;
  g_w.state = W_IDLE;
  LogFileBusy = 0;
}

// Gathers the oldest pending rows that share one file into the client's buffer.
bool Gather(TrendLogBuf* b) {
  const u32 n = Slots(b);
  const u32 pendingRows = b->pending / b->rowLen;
  if (!n || !pendingRows || b->slot < 1 || b->slot > n) return false;
  // The oldest pending row: the buffer holds `pending` bytes of rows ending at `slot`.
  u32 slot = (b->slot + n - pendingRows % n) % n + 1;
  TrendRow first{};
  char* out = reinterpret_cast<char*>(Area(kLog.Buf()));
  u32 taken = 0;
  for (u32 k = 0; k < pendingRows; ++k) {
    const char* row = SlotRow(b, slot);
    TrendRow r{};
    const bool ok = TrendRow_Parse(row, b->rowLen, b->pens, &r);
    if (k == 0) {
      if (!ok) {
        // A row that is not one (never written by this buffer) is dropped.
        b->pending = static_cast<u16>(b->pending - b->rowLen);
        return false;
      }
      first = r;
      g_w.seen = TrendFileSeen{};
      g_w.seen.known = 1;
      g_w.seen.year = r.year % 100u;
      g_w.seen.month = r.month;
      g_w.seen.day = r.day;
      g_w.seen.hour = b->period == 2 ? r.hour : 0;
      if (!RowFile(b, r, g_w.path)) {
        b->pending = static_cast<u16>(b->pending - b->rowLen);
        return false;
      }
    } else if (!ok || r.year != first.year || r.month != first.month || r.day != first.day ||
               (b->period == 2 && r.hour != first.hour)) {
      break;
    }
    std::memcpy(out + taken * b->rowLen, row, b->rowLen);
    ++taken;
    slot = slot % n + 1;
  }
  g_w.rows = taken;
  g_w.bytes = taken * b->rowLen;
  return taken > 0;
}

void PostOpen(u32 mode) {
  SetPath(kLog, g_w.path);
  Post(kLog, K_OPEN, kLog.File(), kLog.Path(), mode, 0);
}

// The next folder level of the path to make, or false when all are made.
bool NextFolder() {
  const char* p = g_w.path;
  const u32 len = static_cast<u32>(std::strlen(p));
  u32 at = g_w.mkdirAt;
  while (true) {
    ++at;
    while (at < len && p[at] != '\\' && p[at] != '/') ++at;
    if (at >= len) return false;
    // A drive letter's "A:" is no folder.
    if (at >= 1 && p[at - 1] == ':') continue;
    if (at == 0) continue;
    break;
  }
  g_w.mkdirAt = at;
  char dir[512];
  std::memcpy(dir, p, at);
  dir[at] = 0;
  SetPath(kLog, dir);
  Post(kLog, K_MKDIR, kLog.Path(), 0, 0, 0);
  return true;
}

// The chart's rows as the console names them: by their folder.
std::string Who(const TrendLogBuf* b) {
  char folder[512];
  ConvertName(folder, Cls_ProgramText(b->folder), 511);
  return std::string("trend rows of ") + folder;
}

void ReleaseRows(TrendLogBuf* b) {
  const u32 bytes = std::min<u32>(g_w.bytes, b->pending);
  b->pending = static_cast<u16>(b->pending - bytes);
  Drops_TellGap(&b->drops, Who(b), "the page opened");
}

// The header of a file with the chart's pens; its length.
u32 Header(const TrendLogBuf* b, char (&head)[TrendHeaderLen(TREND_PENS) + 1]) { return HeaderText(b->pens, head); }

// The chart's record of the file the gathered rows go to, started anew for another
// hour (day).
TrendFileSeen* Lookup(TrendLogBuf* b) {
  TrendFileSeen& f = b->seen;
  const TrendFileSeen& k = g_w.seen;
  if (!f.known || f.year != k.year || f.month != k.month || f.day != k.day || f.hour != k.hour) f = k;
  std::snprintf(g_w.base, sizeof g_w.base, "%s", g_w.path);
  return &f;
}

// Told once for each name a chart's rows move to.
void TellMoved(const TrendLogBuf* b, TrendFileSeen& f, bool stillOther) {
  if (!f.suffix || f.told) return;
  f.told = 1;
  char to[512];
  SuffixedName(g_w.base, f.suffix, to);
  const std::string line =
      Who(b) + ": " + g_w.base +
      (stillOther ? " and the names after it hold other columns; they are kept, and these rows are added to "
                  : " holds other columns and is kept as it is; the rows of these columns go to ") +
      to + (stillOther ? " under its columns" : "");
  Console_Note(line.c_str());
}

// The rows go behind the part of the header the file lacks (all of it for a new file).
void PostRows(TrendLogBuf* b) {
  char head[TrendHeaderLen(TREND_PENS) + 1];
  const u32 len = Header(b, head), from = std::min(g_w.headerHave, len);
  char* buf = reinterpret_cast<char*>(Area(kLog.Buf()));
  if (from < len) {
    std::memmove(buf + (len - from), buf, g_w.bytes);
    std::memcpy(buf, head + from, len - from);
  }
  Post(kLog, K_WRITE, kLog.File(), kLog.Buf(), g_w.bytes + (len - from), kLog.Out());
  g_w.state = W_WRITE;
}

// The file is not there: its folders, then the file.
void MakeFile() {
  g_w.headerHave = 0;
  g_w.mkdirAt = 0;
  if (!NextFolder()) {
    PostOpen(CF_MODE_CREATE);
    g_w.state = W_CREATE;
  } else {
    g_w.state = W_MKDIR;
  }
}

// Opens the file the name stands for: to append when it was looked at, else to read its first line.
void OpenNamed() {
  const TrendFileSeen& f = *g_w.file;
  SuffixedName(g_w.base, f.suffix, g_w.path);
  if (f.settled) {
    PostOpen(CF_MODE_APPEND);
    g_w.state = W_OPEN;
  } else {
    PostOpen(CF_MODE_READ);
    g_w.state = W_PEEK_OPEN;
  }
}

// ---------------------------------------------------------------- trend reader

enum : u32 { R_IDLE, R_OPEN, R_READ, R_CLOSE, R_PEEK_OPEN, R_PEEK_READ, R_PEEK_CLOSE };
struct Reader {
  u32 state = R_IDLE;
  i16 error = 0;
  bool cancelled = false;
  // The file asked for, and the name that holds the chart's columns for it (the file
  // itself, or a name behind it when it holds other columns): its first line is read
  // once, at the first request of that file.
  char asked[512] = {};
  char file[512] = {};
  u8 headerLen = 0;  // of the chart it was looked at for
  bool found = false;
  u32 suffix = 0;
  bool other = false;
};
Reader g_r;

// The first line of the next name to look at for the file asked.
void PeekNext() {
  SuffixedName(g_r.asked, g_r.suffix, g_r.file);
  SetPath(kRead, g_r.file);
  Post(kRead, K_OPEN, kRead.File(), kRead.Path(), 0, 0);
  g_r.state = R_PEEK_OPEN;
}

void OpenFound() {
  SetPath(kRead, g_r.file);
  Post(kRead, K_OPEN, kRead.File(), kRead.Path(), 0, 0);
  g_r.state = R_OPEN;
}

// The request ends without a block.
void ReadFailed(i16 status) {
  HistReadCfg.status = status;
  HistReadCfg.readSize = 0;
  g_r.state = R_IDLE;
}

}  // namespace

// ---------------------------------------------------------------- rows and names

u32 TrendLogSlots(const TrendLogBuf* buf) { return buf ? Slots(buf) : 0; }

bool TrendFilePath(char* out, u32 cap, const char* folder, bool hourly, u16 year, u8 month, u8 day, u8 hour) {
  const char* f = folder ? folder : "";
  if (*f == '\\' || *f == '/') ++f;
  const size_t flen = std::strlen(f);
  const char* sep = flen && f[flen - 1] != '\\' && f[flen - 1] != '/' ? "\\" : "";
  const unsigned yy = year % 100u;
  int n;
  if (hourly)
    n = std::snprintf(out, cap, "%s%s%02u\\%02u%02u%02u.csv", f, sep, yy, month % 100u, day % 100u, hour % 100u);
  else
    n = std::snprintf(out, cap, "%s%s%02u\\%02u%02u%02u.csv", f, sep, yy, yy, month % 100u, day % 100u);
  return n > 0 && static_cast<u32>(n) < cap;
}

bool TrendRow_Parse(const char* s, u32 len, u32 pens, TrendRow* out) {
  if (!s || pens > TREND_PENS || len < TrendRowLen(pens)) return false;
  auto digits = [&](u32 at, u32 n, u32* v) {
    u32 x = 0;
    for (u32 i = 0; i < n; ++i) {
      const char c = s[at + i];
      if (c < '0' || c > '9') return false;
      x = x * 10 + static_cast<u32>(c - '0');
    }
    *v = x;
    return true;
  };
  u32 d, mo, y, h, mi, se;
  if (!digits(0, 2, &d) || s[2] != '-' || !digits(3, 2, &mo) || s[5] != '-' || !digits(6, 4, &y) || s[10] != ',' ||
      !digits(11, 2, &h) || s[13] != ':' || !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &se) ||
      s[19] != ' ' || s[21] != 'M' || s[22] != ',')
    return false;
  if (d < 1 || d > 31 || mo < 1 || mo > 12 || h < 1 || h > 12 || mi > 59 || se > 59) return false;
  const char ap = s[20];
  if (ap != 'A' && ap != 'P') return false;
  // 12 AM is midnight, 12 PM noon.
  if (ap == 'A') h = h == 12 ? 0 : h;
  else h = h == 12 ? 12 : h + 12;
  out->day = static_cast<u8>(d);
  out->month = static_cast<u8>(mo);
  out->year = static_cast<u16>(y);
  out->hour = static_cast<u8>(h);
  out->minute = static_cast<u8>(mi);
  out->second = static_cast<u8>(se);
  for (u32 p = 0; p < pens; ++p) {
    const u32 at = 23 + 7 * p;
    const char end = s[at + 6];
    if (end != (p + 1 == pens ? '\n' : ',')) return false;
    bool neg = s[at] == '-';
    u32 v = 0;
    if (!digits(at + (neg ? 1 : 0), neg ? 5 : 6, &v)) return false;
    out->value[p] = neg ? -static_cast<i32>(v) : static_cast<i32>(v);
  }
  for (u32 p = pens; p < TREND_PENS; ++p) out->value[p] = 0;
  return true;
}

// ---------------------------------------------------------------- trend log

void TrendLogToCF_Start(TrendLogBuf* buf) {
  if (!buf) return;
  buf->start = 1;
  buf->active = 1;
}

u32 LoadTrendEventsToBuffer(TrendLogBuf* b) {
  const u32 n = b ? Slots(b) : 0;
  if (!n || b->pens < 1 || b->pens > TREND_PENS || b->rowLen != TrendRowLen(b->pens) || b->slot < 1 || b->slot > n)
    return 0;
  const u8 s = b->clock[0], mi = b->clock[1], h = b->clock[2], d = b->clock[3], mo = b->clock[4], y = b->clock[5];
  const unsigned h12 = h % 12 == 0 ? 12 : h % 12;
  char row[TrendRowLen(TREND_PENS) + 1];
  int at = std::snprintf(row, sizeof row, "%02u-%02u-%04u,%02u:%02u:%02u %2s,", d % 100u, mo % 100u, 2000u + y % 100u,
                         h12, mi % 100u, s % 100u, h >= 12 && h < 24 ? "PM" : "AM");
  for (u32 p = 0; p < b->pens; ++p) {
    // A cell keeps its six characters: wider values stop at the widest that fit.
    const i32 v = std::clamp(static_cast<i32>(b->values[p]), -99999, 999999);
    at += std::snprintf(row + at, sizeof row - static_cast<size_t>(at), "%06d%c", static_cast<int>(v),
                        p + 1 == b->pens ? '\n' : ',');
  }
  std::memcpy(b->rows + (b->slot - 1) * b->rowLen, row, b->rowLen);
  return b->rowLen;
}

void TrendLog_Take(TrendLogBuf* b) {
  const u32 n = b ? Slots(b) : 0;
  if (!n) return;
  b->slot = static_cast<u16>(b->slot % n + 1);
  ++b->rowCount;
  const u32 cap = b->rowLen * n;
  const bool rows = b->pens >= 1 && b->pens <= TREND_PENS && b->rowLen == TrendRowLen(b->pens);
  if (rows && b->pending + b->rowLen > cap) {
    // The slot's row was never written: it is dropped, told by its own sampling time.
    TrendRow r{};
    u16 when[6];
    if (TrendRow_Parse(SlotRow(b, b->slot), b->rowLen, b->pens, &r)) {
      const u16 t[6] = {r.second, r.minute, r.hour, r.day, r.month, r.year};
      std::memcpy(when, t, sizeof when);
    } else {
      for (u32 k = 0; k < 5; ++k) when[k] = b->clock[k];
      when[5] = static_cast<u16>(2000 + b->clock[5]);
    }
    Drops_One(&b->drops, when, Who(b), "its buffer is full (" + std::to_string(n) + " rows not yet written)");
  }
  b->pending = static_cast<u16>(std::min<u32>(b->pending + LoadTrendEventsToBuffer(b), cap));
}

void TrendLogToCF_Scanner(TrendLogBuf* b) {
  if (!b) return;
  if (g_w.state != W_IDLE && g_w.owner != b) {
    // A sequence whose buffer went away (its page closed) is wound up by the next one.
    if (LogFileBusy) return;
    g_w.state = W_IDLE;
    g_w.owner = nullptr;
    g_w.file = nullptr;
  }
  switch (g_w.state) {
    case W_IDLE: {
      if (!b->active || !b->pending || LogFileBusy || !Idle(kLog)) return;
      if (!Gather(b)) return;
      g_w.owner = b;
      b->writing = 1;
      LogFileBusy = 1;
      // A file of this name may hold other columns (the chart's pens changed with a
      // download, another program wrote it): its first line is read before any row
      // goes behind it, and nothing of it is ever replaced.
      g_w.file = Lookup(b);
      g_w.headerHave = ~0u;
      OpenNamed();
      return;
    }
    case W_OPEN: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      if (st == 0) {
        PostRows(b);
      } else if (st == 66) {
        MakeFile();
      } else {
        EndSequence(st);
      }
      return;
    }
    case W_PEEK_OPEN: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      if (st == 66) {
        // None there: made with this chart's header.
        g_w.file->settled = 1;
        TellMoved(b, *g_w.file, false);
        MakeFile();
      } else if (st == 0) {
        char head[TrendHeaderLen(TREND_PENS) + 1];
        LE_Put32(Area(kLog.Out()), 0);
        Post(kLog, K_READ, kLog.File(), kPeek, Header(b, head), kLog.Out());
        g_w.state = W_PEEK_READ;
      } else {
        EndSequence(st);
      }
      return;
    }
    case W_PEEK_READ: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      char head[TrendHeaderLen(TREND_PENS) + 1];
      const u32 len = Header(b, head);
      // Reading at the end gives -1 and no bytes: an empty file.
      const u32 got = st == 0 ? std::min(LE_Get32(Area(kLog.Out())), len) : 0;
      g_w.peekStatus = st == 0 || st == -1 ? 0 : st;
      g_w.verdict = std::memcmp(Area(kPeek), head, got) != 0 ? kOther : got == len ? kSame : kPart;
      if (g_w.verdict != kOther) g_w.headerHave = got;
      Post(kLog, K_CLOSE, kLog.File(), 0, 0, 0);
      g_w.state = W_PEEK_CLOSE;
      return;
    }
    case W_PEEK_CLOSE: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      if (g_w.peekStatus || st != 0) {
        EndSequence(g_w.peekStatus ? g_w.peekStatus : st);
        return;
      }
      TrendFileSeen& f = *g_w.file;
      if (g_w.verdict == kOther && f.suffix < kSuffixMost) {
        // Kept as it is; these rows go to the next name.
        ++f.suffix;
        f.told = 0;
        OpenNamed();
        return;
      }
      f.settled = 1;
      TellMoved(b, f, g_w.verdict == kOther);
      if (g_w.verdict == kOther) g_w.headerHave = ~0u;  // all 99 names taken: added under its columns
      PostOpen(CF_MODE_APPEND);
      g_w.state = W_OPEN;
      return;
    }
    case W_MKDIR: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      if (st != 0 && st != 81) {
        EndSequence(st);
        return;
      }
      if (!NextFolder()) {
        PostOpen(CF_MODE_CREATE);
        g_w.state = W_CREATE;
      }
      return;
    }
    case W_CREATE: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      if (st != 0) {
        EndSequence(st);
        return;
      }
      // The rows wait in the buffer's area; the header goes in front of them.
      PostRows(b);
      return;
    }
    case W_WRITE: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      g_w.last = st;
      if (st == 0) {
        ReleaseRows(b);
        // The file now holds its header whole.
        g_w.file->settled = 1;
      }
      Post(kLog, K_CLOSE, kLog.File(), 0, 0, 0);
      g_w.state = W_CLOSE;
      return;
    }
    case W_CLOSE: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      EndSequence(g_w.last ? g_w.last : st);
      return;
    }
    default: EndSequence(0); return;
  }
}

namespace {
// Rows the buffer holds, but those of a write under way when `inFlightGoes`, said
// with what takes them.
void TellUnwritten(const TrendLogBuf* b, bool inFlightGoes, const char* what) {
  if (!b || !b->rowLen) return;
  const u32 inFlight = inFlightGoes && g_w.owner == b && g_w.state != W_IDLE ? g_w.bytes : 0;
  const u32 rows = (b->pending > inFlight ? b->pending - inFlight : 0) / b->rowLen;
  if (!rows) return;
  const std::string line = Who(b) + ": " + std::to_string(rows) + " rows not yet written " + what;
  Console_Note(line.c_str());
}
}  // namespace

// Rows handed to a write under way may still reach the card; the others go with the page.
void TrendLog_Close(TrendLogBuf* b) { TellUnwritten(b, true, "are dropped: the page closed"); }

// The process ends with the power-down: a write under way is not waited for.
void TrendLog_PowerDown(const TrendLogBuf* b) {
  TellUnwritten(b, false, "are lost: the buffer is not kept over a power-down");
}

void TrendLog_Abandon() {
  g_w.state = W_IDLE;
  g_w.owner = nullptr;
  g_w.file = nullptr;
  LogFileBusy = 0;
}

u32 TrendLog_State() { return g_w.state; }
i16 TrendLog_LastStatus() { return g_w.last; }
void TrendLog_Reset() {
  g_w = Writer{};
  g_r = Reader{};
  LogFileBusy = 0;
  HistReadCfg = HistReadConfig{};
}

// ---------------------------------------------------------------- trend reader

void TrendRead_Cancel() {
  if (g_r.state != R_IDLE) g_r.cancelled = true;
  // The next playback looks at its files again.
  g_r.found = false;
}

void TrendReadCF_Scanner() {
  HistReadConfig& c = HistReadCfg;
  switch (g_r.state) {
    case R_IDLE: {
      g_r.cancelled = false;
      if (!c.readSize || c.dataReady || !Idle(kRead)) return;
      c.status = -3;
      g_r.error = 0;
      if (g_r.found && g_r.headerLen == c.headerLen && std::strncmp(g_r.asked, c.path, sizeof g_r.asked) == 0) {
        OpenFound();
        return;
      }
      // A file of the hour (day) not looked at yet: the chart's rows are in the one
      // whose first line is its header.
      const size_t n = strnlen(c.path, sizeof g_r.asked - 1);
      std::memcpy(g_r.asked, c.path, n);
      g_r.asked[n] = 0;
      g_r.headerLen = c.headerLen;
      g_r.found = false;
      g_r.suffix = 0;
      PeekNext();
      return;
    }
    case R_PEEK_OPEN: {
      const i16 st = Result(kRead);
      if (st == -2) return;
      if (g_r.cancelled || st != 0) {
        if (st == 0) {
          Post(kRead, K_CLOSE, kRead.File(), 0, 0, 0);
          g_r.state = R_CLOSE;
        } else if (g_r.cancelled) {
          g_r.state = R_IDLE;
        } else {
          ReadFailed(st);  // 66: no file of these columns
        }
        return;
      }
      LE_Put32(Area(kRead.Out()), 0);
      Post(kRead, K_READ, kRead.File(), kRead.Buf(), std::min<u32>(c.headerLen, TrendHeaderLen(TREND_PENS)),
           kRead.Out());
      g_r.state = R_PEEK_READ;
      return;
    }
    case R_PEEK_READ: {
      const i16 st = Result(kRead);
      if (st == -2) return;
      char head[TrendHeaderLen(TREND_PENS) + 1];
      const u32 len = HeaderText(c.headerLen > 10 ? (c.headerLen - 10) / 5 : 0, head);
      const u32 got = st == 0 ? std::min(LE_Get32(Area(kRead.Out())), len) : 0;
      g_r.error = st == 0 || st == -1 ? 0 : st;
      // A header cut short is the start of the chart's own (the writer completes it).
      g_r.other = std::memcmp(Area(kRead.Buf()), head, got) != 0;
      Post(kRead, K_CLOSE, kRead.File(), 0, 0, 0);
      g_r.state = R_PEEK_CLOSE;
      return;
    }
    case R_PEEK_CLOSE: {
      const i16 st = Result(kRead);
      if (st == -2) return;
      if (g_r.cancelled) {
        g_r.state = R_IDLE;
        g_r.cancelled = false;
        return;
      }
      if (g_r.error || st != 0) {
        ReadFailed(g_r.error ? g_r.error : st);
        return;
      }
      if (!g_r.other) {
        g_r.found = true;
        OpenFound();
      } else if (g_r.suffix < kSuffixMost) {
        ++g_r.suffix;
        PeekNext();
      } else {
        ReadFailed(66);
      }
      return;
    }
    case R_OPEN: {
      const i16 st = Result(kRead);
      if (st == -2) return;
      if (g_r.cancelled) {
        if (st == 0) {
          Post(kRead, K_CLOSE, kRead.File(), 0, 0, 0);
          g_r.state = R_CLOSE;
        } else {
          g_r.state = R_IDLE;
        }
        return;
      }
      if (st != 0) {
        // Gone since it was looked at: looked at again next time.
        g_r.found = false;
        ReadFailed(st);
        return;
      }
      FX_FILE* f = FileOf(kRead);
      c.fileSize = static_cast<u32>(std::min<u64>(f->size, 0xFFFFFFFFu));
      u32 pos = c.offset;
      if (c.fromEnd) {
        pos = c.fileSize >= c.offset && c.fileSize - c.offset >= c.headerLen ? c.fileSize - c.offset : c.headerLen;
        c.fromEnd = 0;
      } else if (c.fromStart) {
        pos = c.headerLen;
        c.fromStart = 0;
      }
      c.offset = pos;
      // The handle is this client's own: placing it is no card job.
      _fxe_file_seek(f, pos);
      Post(kRead, K_READ, kRead.File(), kRead.Buf(), std::min<u32>(c.readSize, TREND_ROW_AREA), kRead.Out());
      g_r.state = R_READ;
      return;
    }
    case R_READ: {
      const i16 st = Result(kRead);
      if (st == -2) return;
      if (!g_r.cancelled) {
        if (st == 0 || st == -1) {
          // Reading at the end gives -1 and no bytes: an empty block.
          const u32 got = std::min<u32>(st == 0 ? LE_Get32(Area(kRead.Out())) : 0, TREND_ROW_AREA);
          std::memcpy(TrendReadBuff, Area(kRead.Buf()), got);
          c.bytesRead = got;
        } else {
          g_r.error = st;
        }
      }
      Post(kRead, K_CLOSE, kRead.File(), 0, 0, 0);
      g_r.state = R_CLOSE;
      return;
    }
    case R_CLOSE: {
      if (Result(kRead) == -2) return;
      g_r.state = R_IDLE;
      if (g_r.cancelled) {
        g_r.cancelled = false;
        return;
      }
      c.readSize = 0;
      if (g_r.error) {
        c.status = g_r.error;
      } else {
        c.status = 0;
        c.dataReady = 1;
      }
      return;
    }
    default: g_r.state = R_IDLE; return;
  }
}
