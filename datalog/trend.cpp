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
  u32 File() const { return data; }
  u32 Out() const { return data + 40; }
  u32 Path() const { return data + 48; }
  u32 Buf() const { return data + 48 + 512; }
};
static_assert(sizeof(FX_FILE) <= 40);
// The header goes in front of the rows of a new file.
static_assert(48 + 512 + TREND_ROW_AREA + TrendHeaderLen(TREND_PENS) <= DPRAM_TREND_DATA_SIZE);

constexpr Client kLog{DPRAM_KIND_TREND, DPRAM_TREND_DATA};
constexpr Client kRead{DPRAM_KIND_TRENDREAD, DPRAM_TRENDREAD_DATA};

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

// ---------------------------------------------------------------- trend log

enum : u32 {
  W_IDLE,
  W_OPEN,      // append to the row's file
  W_MKDIR,     // the file is new: its folders, one level a step
  W_CREATE,
  W_HEADER,
  W_WRITE,
  W_CLOSE,
};

struct Writer {
  u32 state = W_IDLE;
  TrendLogBuf* owner = nullptr;
  char path[512] = {};
  u32 mkdirAt = 0;  // end of the folder level made last
  u32 rows = 0;     // rows handed to the write
  u32 bytes = 0;
  i16 last = 0;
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

// ---------------------------------------------------------------- trend reader

enum : u32 { R_IDLE, R_OPEN, R_READ, R_CLOSE };
struct Reader {
  u32 state = R_IDLE;
  i16 error = 0;
  bool cancelled = false;
};
Reader g_r;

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
  }
  switch (g_w.state) {
    case W_IDLE: {
      if (!b->active || !b->pending || LogFileBusy || !Idle(kLog)) return;
      if (!Gather(b)) return;
      g_w.owner = b;
      b->writing = 1;
      LogFileBusy = 1;
      PostOpen(CF_MODE_APPEND);
      g_w.state = W_OPEN;
      return;
    }
    case W_OPEN: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      if (st == 0) {
        Post(kLog, K_WRITE, kLog.File(), kLog.Buf(), g_w.bytes, kLog.Out());
        g_w.state = W_WRITE;
      } else if (st == 66) {
        g_w.mkdirAt = 0;
        if (!NextFolder()) {
          PostOpen(CF_MODE_CREATE);
          g_w.state = W_CREATE;
        } else {
          g_w.state = W_MKDIR;
        }
      } else {
        EndSequence(st);
      }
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
      char head[TrendHeaderLen(TREND_PENS) + 1];
      int at = std::snprintf(head, sizeof head, "Date,Time");
      for (u32 p = 0; p < b->pens; ++p) at += std::snprintf(head + at, sizeof head - static_cast<size_t>(at), ",Pen%u", p + 1);
      head[at++] = '\n';
      char* buf = reinterpret_cast<char*>(Area(kLog.Buf()));
      std::memmove(buf + at, buf, g_w.bytes);
      std::memcpy(buf, head, static_cast<size_t>(at));
      Post(kLog, K_WRITE, kLog.File(), kLog.Buf(), g_w.bytes + static_cast<u32>(at), kLog.Out());
      g_w.state = W_WRITE;
      return;
    }
    case W_WRITE: {
      const i16 st = Result(kLog);
      if (st == -2) return;
      g_w.last = st;
      if (st == 0) ReleaseRows(b);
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
// Rows the buffer holds that no write under way may still bring to the card, said
// with what takes them.
void TellUnwritten(const TrendLogBuf* b, const char* what) {
  if (!b || !b->rowLen) return;
  const u32 inFlight = g_w.owner == b && g_w.state != W_IDLE ? g_w.bytes : 0;
  const u32 rows = (b->pending > inFlight ? b->pending - inFlight : 0) / b->rowLen;
  if (!rows) return;
  const std::string line = Who(b) + ": " + std::to_string(rows) + " rows not yet written " + what;
  Console_Note(line.c_str());
}
}  // namespace

void TrendLog_Close(TrendLogBuf* b) { TellUnwritten(b, "are dropped: the page closed"); }

void TrendLog_PowerDown(const TrendLogBuf* b) {
  TellUnwritten(b, "are lost: the buffer is not kept over a power-down");
}

void TrendLog_Abandon() {
  g_w.state = W_IDLE;
  g_w.owner = nullptr;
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
}

void TrendReadCF_Scanner() {
  HistReadConfig& c = HistReadCfg;
  switch (g_r.state) {
    case R_IDLE: {
      g_r.cancelled = false;
      if (!c.readSize || c.dataReady || !Idle(kRead)) return;
      SetPath(kRead, c.path);
      Post(kRead, K_OPEN, kRead.File(), kRead.Path(), 0, 0);
      c.status = -3;
      g_r.error = 0;
      g_r.state = R_OPEN;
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
        c.status = st;
        c.readSize = 0;
        g_r.state = R_IDLE;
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
