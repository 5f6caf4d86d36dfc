// GRAPH playback: the toolbar under a battery-backed chart, with which the
// operator freezes the chart and pages through the chart's trend files, each
// shown point reducing a group of file rows (average, last row, minimum, maximum).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/cf_api.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/cls_graph.h"
#include "hmi/media_dir.h"
#include "hmi/objm.h"
#include "platform/touch.h"

// Indexed by month - 1, so a caller has to check for 1..12 first, as Graph_ReadoutLines does.
const char* const month_tbl_trends[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// Key texts behind their line count, in key order.
const char* const pKeyname[GK_COUNT] = {"\x01>>", "\x01>", "\x01Play", "\x01Pause", "\x01<", "\x01<<", "\x01Open"};
// The repaint bits don't follow the key order, so this table is needed in place of a shift:
// GK_FFWD is key 0 but has bit 0x08.
constexpr u8 kKeyBit[GK_COUNT] = {GR_FFWD, GR_FWD, GR_PLAY, GR_PAUSE, GR_BACKK, GR_FBACK, GR_OPEN};

// Reading state beside the playback flags.
enum : u8 { RF_SEEK = 0x01, RF_START = 0x02, RF_END = 0x04 };

// The one playback under way (fHisUsed gives it to one chart at a time).
struct Play {
  // The functions that work on the playback compare this with their own chart before they touch
  // the shared state, because P, HisData and HistReadCfg exist once for the whole program.
  GraphInstance* owner;
  u16 points;       // points the chart shows: N, at most the history's 800
  u16 rowsPerRead;
  u16 readSize;     // bytes of one read, restored for every file
  // Points stored in HisData, and the count at which the reading stops. A single step sets
  // expected to loaded + 1, a new range to as many points as it can fill.
  u16 loaded, expected;
  // HisData is used as a ring of `points` slots: first is the slot of the leftmost point and
  // windex the slot the next point goes to. Shown point j lies at (first + j) % points.
  u16 first, windex;
  i8 dir;
  u32 rowsPerPoint;
  // Rows already folded into the current group; 0 makes the next row start the accumulators
  // afresh.
  u32 reduced;
  // Files still to be opened after the current one. It is unsigned, so it must be tested before it
  // is counted down.
  u32 filesLeft;
  u8 rflags;
  u8 error;         // 1 invalid entry, 2 range too long
  i16 media;        // card status the reader reported
  // 64 bits wide because the average first sums a whole group of 32-bit values.
  i64 acc[TREND_PENS];
  HisRecord cur;    // time of the group's middle row
  TrendRow last;
  bool haveLast;
  u32 seekFrom;     // seconds of the first row wanted
  u32 endAt;        // seconds of the last row wanted
  TrendDate fileDate;
  u8 fileHour;
  u32 spinStart;
  u16 spinTimeout;
  u8 spinShow;
};
Play P{};

u16 RowLen(const GraphInstance* in) { return static_cast<u16>(TrendRowLen(in->pens)); }
bool Hourly(const u8* rec) { return Graph_Unit(rec) == 2; }

// The period in the time unit (the register's value when the chart reads it from one).
u32 PeriodValue(const u8* rec, const GraphInstance* in) {
  // The period is kept in 10 ms ticks, so 3000 ticks give 30 in seconds (unit 2) and 30000 give 5
  // in minutes (unit 3). The division truncates: a period shorter than its unit gives 0, which
  // callers must raise to 1 or refuse.
  const u8 unit = Graph_Unit(rec);
  switch (unit) {
    case 1: return in->period * 10;
    case 2: return in->period / 100;
    case 3: return in->period / 6000;
    case 4: return in->period / 360000;
    default: return in->period;
  }
}
// The period in seconds for moving the range (minutes and hours multiplied out).
u32 PeriodSeconds(const u8* rec, const GraphInstance* in) {
  const u32 v = PeriodValue(rec, in);
  switch (Graph_Unit(rec)) {
    case 2: return v;
    case 3: return v * 60;
    default: return v * 3600;
  }
}

// `out` must hold 512 bytes. A chart without an extension block has no folder field, so null is
// passed on instead of a text read from a wrong place in the record.
void Folder(const u8* rec, const GraphInstance* in, char* out) {
  ConvertName(out, in->extAt ? Cls_ProgramText(Graph_Rec32(rec, in->extAt + GX_FOLDER)) : nullptr, 511);
}

// Remembers the date and hour beside building the path, since NextFile steps on from them. If no
// path can be built it is left empty, so the previous file's name does not stay behind.
void SetFile(const u8* rec, GraphInstance* in, const TrendDate& d, u8 hour) {
  char folder[512];
  Folder(rec, in, folder);
  P.fileDate = d;
  P.fileHour = hour;
  if (!TrendFilePath(HistReadCfg.path, sizeof HistReadCfg.path, folder, Hourly(rec), d.year, d.month, d.day, hour))
    HistReadCfg.path[0] = 0;
}

// The file after the current one: the next hour or the next day.
void NextFile(const u8* rec, GraphInstance* in) {
  TrendDate d = P.fileDate;
  u8 h = P.fileHour;
  // The hour moves on just for hourly files; for daily ones the test stops before ++h. From 31
  // Dec, hour 23, an hourly chart gets hour 24, so 0, then day 32, so 1, then month 13, so 1 of
  // the next year.
  if (!Hourly(rec) || ++h > 23) {
    h = Hourly(rec) ? 0 : h;
    if (++d.day > Trend_MonthDays(d.year, d.month)) {
      d.day = 1;
      if (++d.month > 12) {
        d.month = 1;
        ++d.year;
      }
    }
  }
  SetFile(rec, in, d, h);
}

// The first turn of the spinner comes after 70 ticks and later ones 100 apart, so a read that
// finishes sooner shows none.
void ArmSpinner() {
  P.spinStart = sysTic;
  P.spinTimeout = 70;
  P.spinShow = 0;
}

// 0x7F covers the seven key bits and leaves out GR_CURSOR, which marks a cursor drag and not a
// key.
void MarkAll(GraphInstance* in) { in->bar.repaint = static_cast<u8>(in->bar.repaint | 0x7F); }

// While the chart runs live, Pause is the one key that can be pressed. Play lies on the same place
// and is switched off with the rest.
void SetLiveKeys(GraphInstance* in) {
  for (u32 k = 0; k < GK_COUNT; ++k) in->bar.keys[k].state = GKS_OFF;
  in->bar.keys[GK_PAUSE].state = GKS_UP;
  MarkAll(in);
}

u32 RowSeconds(const TrendRow& r) {
  return Conversion_to_UTC_Time_func(TrendDate{r.year, r.month, r.day}, TrendTime{r.hour, r.minute, r.second});
}

// `rows` is the number really gathered, not rowsPerPoint, so an incomplete last group is still
// averaged over its own rows. The accumulators hold a sum for the average only; the other
// reductions already hold their result.
void StorePoint(u32 rows) {
  HisRecord h = P.cur;
  for (u32 p = 0; p < TREND_PENS; ++p) {
    i64 v = P.acc[p];
    if (graphselected == 0 && rows) v /= static_cast<i64>(rows);
    h.value[p] = static_cast<i32>(v);
    P.acc[p] = 0;
  }
  HisData[P.windex] = h;
  ++P.loaded;
  if (P.dir > 0) P.windex = static_cast<u16>((P.windex + 1) % P.points);
  else P.windex = static_cast<u16>((P.windex + P.points - 1) % P.points);
}

// Folds one row into the group and stores the point when the group is full. With three rows 5, 9,
// 7 the point becomes 7 as average (21 / 3), 7 as last row, 5 as minimum or 9 as maximum. The
// first row replaces the accumulator, as a leftover 0 would otherwise win a minimum or maximum.
void Reduce(const TrendRow& r, u32 pens) {
  const u32 j = P.reduced;
  for (u32 p = 0; p < pens; ++p) {
    const i64 v = r.value[p];
    switch (graphselected) {
      case 0: P.acc[p] = j ? P.acc[p] + v : v; break;
      case 1: P.acc[p] = v; break;
      case 2: P.acc[p] = j ? std::min(P.acc[p], v) : v; break;
      default: P.acc[p] = j ? std::max(P.acc[p], v) : v; break;
    }
  }
  // Counted from 0, the middle of a group of 3 is row 1, and a group of 1 uses its own row. The
  // hour is split into 1..12 and pm: 0 becomes 12 am, 13 becomes 1 pm. Graph_ReadoutLines turns it
  // back.
  if (j == P.rowsPerPoint / 2) {
    P.cur.hour12 = static_cast<u8>(r.hour % 12 == 0 ? 12 : r.hour % 12);
    P.cur.pm = r.hour >= 12 ? 1 : 0;
    P.cur.minute = r.minute;
    P.cur.second = r.second;
    P.cur.day = r.day;
    P.cur.month = r.month;
    P.cur.year = r.year;
  }
  if (++P.reduced >= P.rowsPerPoint) {
    StorePoint(P.reduced);
    P.reduced = 0;
  }
}

// Closes a read, whether it ended well or not. The incomplete group must be stored first, because
// the steps below count loaded: 10 rows at 4 a point give two full points and one of 2 rows.
void Finish(GraphInstance* in, u16* status) {
  if (P.reduced && P.loaded < P.points) StorePoint(P.reduced);
  P.reduced = 0;
  // The range shown to the operator is pulled back to the last row really read, if the read asked
  // for it and found a row at all.
  if ((P.rflags & RF_END) && P.haveLast) {
    in->rangeEnd = TrendDate{P.last.year, P.last.month, P.last.day};
    in->rangeEndT = TrendTime{P.last.hour, P.last.minute, P.last.second};
  }
  // Clearing PF_READING and PF_NEWRANGE lets the keys work again; PF_REPAINT makes GraphPlay_Paint
  // draw the points from HisData.
  in->bar.flags = static_cast<u8>((in->bar.flags | PF_REPAINT) & ~(PF_READING | PF_NEWRANGE));
  P.rflags = 0;
  P.spinShow = 0;
  P.expected = P.loaded;
  if (P.dir > 0 && P.loaded) P.windex = static_cast<u16>((P.first + P.loaded - 1) % P.points);
  HistReadCfg.readSize = 0;
  *status |= OS_REPAINT;
}

// Phases 0 and 1 read towards later rows, 4 and 5 are set by the steps back and by a chosen range.
// The flag makes GraphPlay_Touch refuse that direction until the next move or range clears it.
void EndOfData(GraphInstance* in) {
  const u8 phase = in->bar.readPhase;
  if (phase < 2) in->bar.flags |= PF_NO_LATER;
  else if (phase == 4 || phase == 5) in->bar.flags |= PF_NO_EARLIER;
}

// Starts reading the next file from its first row.
void ReadNextFile(const u8* rec, GraphInstance* in) {
  // filesLeft must be above 0 here, or the unsigned count would wrap; both places in
  // GraphPlay_Update test it first.
  --P.filesLeft;
  NextFile(rec, in);
  HistReadCfg.readSize = P.readSize;
  HistReadCfg.fromStart = 1;
  HistReadCfg.fromEnd = 0;
  HistReadCfg.status = 0;
}

enum class Block { Again, More, End };

// Takes one block of rows: Again when it is to be read from further back
// (seeking), End when a row past the range's end was met.
Block TakeBlock(const u8* rec, GraphInstance* in) {
  HistReadConfig& c = HistReadCfg;
  const u16 rl = RowLen(in);
  // The division drops an incomplete row at the end of the block. The loop also stops at
  // `expected`, so rows behind the last wanted point are not reduced.
  const u32 rows = c.bytesRead / rl;
  const u32 period = std::max<u32>(PeriodSeconds(rec, in), 1);
  for (u32 i = 0; i < rows && P.loaded < P.expected; ++i) {
    TrendRow r{};
    if (!TrendRow_Parse(reinterpret_cast<const char*>(TrendReadBuff) + i * rl, rl, in->pens, &r)) continue;
    if (P.rflags & RF_SEEK) {
      const u32 t = RowSeconds(r);
      // RowOffset assumes a row for each period, so missing rows make it land too late. Only the
      // block's first row can show this, and at the header there is nothing further back. With a
      // row 50 s too late and a period of 10 s the offset goes back 5 rows; the minimum of one row
      // makes sure the search moves.
      if (t > P.seekFrom && i == 0 && c.offset > c.headerLen) {
        // The wanted row lies further back (rows missing in the file): step back.
        const u32 back = std::max<u32>((t - P.seekFrom) / period, 1) * rl;
        // Compared with the header's length taken off, so a long step stops at the first row
        // instead of running below zero.
        c.offset = c.offset - c.headerLen > back ? c.offset - back : c.headerLen;
        return Block::Again;
      }
      // Rows before the wanted time are passed over. The flag stays set across blocks and files
      // until the first row at or after that time, which is then used.
      if (t < P.seekFrom) continue;
      P.rflags &= static_cast<u8>(~RF_SEEK);
    }
    // Rows after the range belong to no point of it (an hour missing in between
    // leaves fewer rows than the points were shared out for).
    if (RowSeconds(r) > P.endAt) return Block::End;
    // The range start becomes the time of the first row used, which may be later than the one
    // asked for.
    if (P.rflags & RF_START) {
      in->rangeStart = TrendDate{r.year, r.month, r.day};
      in->rangeStartT = TrendTime{r.hour, r.minute, r.second};
      P.rflags &= static_cast<u8>(~RF_START);
    }
    Reduce(r, in->pens);
    P.last = r;
    P.haveLast = true;
  }
  return Block::More;
}

}  // namespace

// ---------------------------------------------------------------- set-up and keys

void GraphPlay_Create(const u8* rec, GraphInstance* in, i16 keysTop, i16 keysBottom) {
  const GDI_Rect o = Obj_Rect(rec);
  // Places counted from the right edge, 78 pixels apart: a key is 70 wide with a gap of 8. With
  // the right edge at 800, key 0 spans 722..792, and Play and Pause, both in place 2, span
  // 566..636.
  static constexpr u8 kSlot[GK_COUNT] = {0, 1, 2, 2, 3, 4, 5};
  for (u32 k = 0; k < GK_COUNT; ++k) {
    const i16 right = static_cast<i16>(o.right - 8 - 78 * kSlot[k]);
    in->bar.keys[k].rect = {static_cast<i16>(right - 70), keysTop, right, keysBottom};
  }
  in->bar.mode = GM_LIVE;
  in->bar.cursorX = in->head.rect.left;
  SetLiveKeys(in);
}

void DrawKey(GraphInstance* in, u32 key) {
  GDI_DC* dc = in->head.dc;
  const GraphKey& k = in->bar.keys[key];
  GDI_SetGradient(dc, 0);
  GDI_SetPen(dc, 1, 1, 0);
  GDI_SetFillColor(dc, static_cast<i16>(UTIL_SILVER));
  if (k.state == GKS_OFF) {
    GDI_Rectangle(dc, k.rect.left, k.rect.top, k.rect.right, k.rect.bottom);
    GDI_SetTextColor(dc, static_cast<i16>(UTIL_DARK));
  } else {
    // "Play" shows pressed all through playback.
    UTIL_Button(dc, &k.rect, k.state == GKS_DOWN || (key == GK_PLAY && in->bar.mode == GM_PLAYBACK) ? 1 : 0);
    GDI_SetTextColor(dc, 0);
  }
  GDI_SelectFont(dc, 0, nullptr, nullptr);
  GDI_SetFillColor(dc, GDI_NOFILL);
  // The first byte of a key text is its line count and is skipped.
  GDI_RectByteTextOut(dc, 0x24, &k.rect, pKeyname[key] + 1);
  GDI_SetTextAlign(dc, 0);
}

// Bit 0 of `mode` paints the whole toolbar; otherwise just the keys marked in `repaint` are drawn.
void GraphPlay_PaintKeys(const u8* rec, GraphInstance* in, u16 mode) {
  GDI_DC* dc = in->head.dc;
  const bool playback = in->bar.mode == GM_PLAYBACK;
  auto one = [&](u32 key) {
    // Play and Pause share one rectangle, so only the one that fits the mode is drawn; otherwise
    // Pause would cover Play.
    if (key == GK_PLAY || key == GK_PAUSE) {
      if ((key == GK_PLAY) != playback) return;
    }
    GDI_SetClipRect(dc, &in->bar.keys[key].rect, nullptr);
    DrawKey(in, key);
  };
  const GDI_Rect saved = Graph_SavedClip(dc);
  if (mode & 1) {
    for (u32 k = 0; k < GK_COUNT; ++k) one(k);
  } else {
    for (u32 k = 0; k < GK_COUNT; ++k)
      if (in->bar.repaint & kKeyBit[k]) one(k);
  }
  // The key marks are done with, but GR_CURSOR has to survive the paint: the release in
  // GraphPlay_Touch uses it to recognise the end of a drag.
  in->bar.repaint = static_cast<u8>(in->bar.repaint & GR_CURSOR);
  GDI_SetClipRect(dc, &saved, nullptr);
  if ((Graph_Flags(rec) & GF_BIPOLAR) && in->zero != Graph_PlotBottom(in)) {
    GDI_SetPen(dc, 1, 1, static_cast<i16>(Graph_Fore(rec)));
    GDI_MoveTo(dc, static_cast<i16>(in->head.rect.left - 1), in->zero);
    GDI_LineTo(dc, static_cast<i16>(in->head.rect.left + in->width), in->zero);
  }
}

namespace {

bool Hit(const GraphKey& k, i32 x, i32 y) { return x >= k.rect.left && x < k.rect.right && y >= k.rect.top && y < k.rect.bottom; }

// A press just shows the key down; its action follows on release, so sliding off the key before
// letting go cancels it.
u16 Press(GraphInstance* in, u32 key) {
  in->bar.keys[key].state = GKS_DOWN;
  in->bar.repaint |= kKeyBit[key];
  TCH_Beep(3);
  return OS_REPAINT;
}

// Gives the history back so that another chart can enter playback. With owner and `play` cleared,
// later update and range calls for this chart return at once.
void Release(GraphInstance* in) {
  HistReadCfg = HistReadConfig{};
  TrendRead_Cancel();
  in->play = nullptr;
  fHisUsed = 0;
  P.owner = nullptr;
}

// "Pause": the chart freezes and shows the last points of the current file.
u16 EnterPlayback(const u8* rec, GraphInstance* in) {
  // HisData serves one chart at a time; while another holds it the key does nothing.
  if (fHisUsed) return 0;
  HistReadCfg = HistReadConfig{};
  TrendRead_Cancel();
  P = Play{};
  in->play = &HistReadCfg;
  fHisUsed = 1;
  P.owner = in;
  in->bar.mode = GM_PLAYBACK;
  for (u32 k = 0; k < GK_COUNT; ++k) in->bar.keys[k].state = GKS_UP;
  MarkAll(in);
  in->bar.cursorX = in->head.rect.left;
  in->bar.cursorOn = 0;
  in->bar.flags = 0;
  graphselected = 0;
  // A chart with more samples than the history holds shows the history's 800.
  P.points = static_cast<u16>(std::clamp<u32>(in->nSamples, 1, HIS_POINTS));
  P.expected = P.points;
  P.rowsPerPoint = 1;
  P.dir = 1;
  // RF_SEEK stays unset here as well, so rows are taken as they come and neither a start nor an
  // end time filters them.
  P.endAt = 0xFFFFFFFFu;  // the file's last rows, whatever their time
  const u16 rl = RowLen(in);
  HistReadConfig& c = HistReadCfg;
  c.headerLen = static_cast<u8>(TrendHeaderLen(in->pens));
  P.rowsPerRead = static_cast<u16>(std::min<u32>(TREND_ROW_AREA / rl, P.points));
  P.readSize = static_cast<u16>(P.rowsPerRead * rl);
  c.readSize = P.readSize;
  // The distance covers one row for each point, counted back from the end of the file: 100 points
  // of 40-byte rows ask for the last 4000 bytes.
  c.offset = static_cast<u32>(P.points) * rl;
  c.fromEnd = 1;
  // The range: from the start of the current hour (or day) to now.
  const TrendDate now{SR_Get(49), static_cast<u8>(SR_Get(48)), static_cast<u8>(SR_Get(47))};
  in->rangeEnd = now;
  in->rangeEndT = TrendTime{static_cast<u8>(SR_Get(46)), static_cast<u8>(SR_Get(45)), static_cast<u8>(SR_Get(44))};
  in->rangeStart = now;
  in->rangeStartT = TrendTime{static_cast<u8>(Hourly(rec) ? in->rangeEndT.hour : 0), 0, 0};
  SetFile(rec, in, now, in->rangeStartT.hour);
  in->bar.readPhase = 0;
  in->bar.flags |= PF_READING | PF_NEWRANGE;
  ArmSpinner();
  return OS_REPAINT;
}

u16 BackToLive(GraphInstance* in) {
  in->bar.mode = GM_LIVE;
  SetLiveKeys(in);
  in->bar.cursorOn = 0;
  in->bar.flags = 0;
  Release(in);
  // The live trace is drawn again from the ring.
  const u16 m = static_cast<u16>(std::min<i32>(in->image[RH_COUNT], in->width));
  in->drawIdx = static_cast<u16>((in->image[RH_INDEX] + in->ringLen - m) % in->ringLen);
  in->drawn = 0;
  return OS_REPAINT;
}

void SetRange(GraphInstance* in, u32 s, u32 e) {
  Trend_FromUtc(s, &in->rangeStart, &in->rangeStartT);
  Trend_FromUtc(e, &in->rangeEnd, &in->rangeEndT);
}

// Files after the first up to the one of `to`.
u32 FilesBetween(const u8* rec, u32 from, u32 to) {
  TrendDate a, b;
  TrendTime at, bt;
  Trend_FromUtc(from, &a, &at);
  Trend_FromUtc(to, &b, &bt);
  const i32 days = DateDiff(a, at, b, bt);
  if (days < 0) return 0;
  // The times of day are left out so that changes of date are counted: from 22:00 to 02:00 the
  // next day is only four hours but needs a second daily file.
  if (!Hourly(rec)) return static_cast<u32>(DateDiff(a, TrendTime{}, b, TrendTime{}));
  const i32 hours = TimeDiff(a, at, b, bt, nullptr);
  return hours < 0 ? 0 : static_cast<u32>(days * 24 + hours);
}

// Row offset of a time within its file.
u32 RowOffset(const u8* rec, const GraphInstance* in, const TrendTime& t) {
  // Takes one row for each period from the start of the file. In an hourly file with a 10 s
  // period, 10:15:30 is second 930 and so row 93; in a daily one with 5 minutes, 10:15 is minute
  // 615 and row 123.
  const u32 per = std::max<u32>(PeriodValue(rec, in), 1);
  u32 pos;
  switch (Graph_Unit(rec)) {
    case 2: pos = t.minute * 60u + t.second; break;
    case 3: pos = t.hour * 60u + t.minute; break;
    default: pos = t.hour; break;
  }
  return TrendHeaderLen(in->pens) + RowLen(in) * (pos / per);
}

// Starts reading from the file and row of `from`, up to the file of `to`.
void StartRead(const u8* rec, GraphInstance* in, u32 from, u32 to, u16 readSize) {
  // The caller sets the ring position and `expected` for the points it wants. RF_SEEK is added to
  // rflags, so RF_START and RF_END set by the caller beforehand are kept. Clearing `reduced` keeps
  // a broken-off group out of the first new point.
  TrendDate d;
  TrendTime t;
  Trend_FromUtc(from, &d, &t);
  SetFile(rec, in, d, t.hour);
  P.filesLeft = FilesBetween(rec, from, to);
  P.seekFrom = from;
  P.endAt = to;
  P.rflags |= RF_SEEK;
  P.reduced = 0;
  P.error = 0;
  P.media = 0;
  HistReadConfig& c = HistReadCfg;
  c.offset = RowOffset(rec, in, t);
  c.fromEnd = c.fromStart = 0;
  c.dataReady = 0;
  c.status = 0;
  P.readSize = readSize;
  c.readSize = readSize;
  in->bar.flags |= PF_READING;
  ArmSpinner();
}

u16 Move(const u8* rec, GraphInstance* in, u32 key) {
  const u32 p = PeriodSeconds(rec, in);
  // Without a period in whole seconds the range can't be moved by time.
  if (!p) return OS_REPAINT;
  const u32 g = std::max<u32>(P.rowsPerPoint, 1);
  const u32 N = P.points;
  const u32 S = Conversion_to_UTC_Time_func(in->rangeStart, in->rangeStartT);
  const u32 E = Conversion_to_UTC_Time_func(in->rangeEnd, in->rangeEndT);
  const bool full = P.loaded >= N;
  const u16 rl = RowLen(in);
  in->bar.flags &= static_cast<u8>(~(PF_NO_EARLIER | PF_NO_LATER));
  switch (key) {
    case GK_FWD: {
      // One point on: its rows follow the range's end.
      SetRange(in, full ? S + p * g : S, E + p * g);
      // A full chart slides: its leftmost point is dropped and the new one is written to that
      // slot. With N 100 and first 0, first becomes 1, loaded 99 and windex (1 + 99) % 100 = 0. A
      // chart not yet full keeps its start and just grows.
      if (full) {
        P.loaded = static_cast<u16>(N - 1);
        P.first = static_cast<u16>((P.first + 1) % N);
      }
      P.windex = static_cast<u16>((P.first + P.loaded) % N);
      P.dir = 1;
      P.expected = static_cast<u16>(P.loaded + 1);
      in->bar.readPhase = 1;
      // One point needs g rows; a larger group is read in blocks cut to the whole rows that fit
      // the row area.
      StartRead(rec, in, E + p, E + p * g, static_cast<u16>(std::min<u32>(g * rl, TREND_ROW_AREA / rl * rl)));
      break;
    }
    case GK_BACK: {
      // The times are unsigned seconds, so a step to before zero would wrap to a far later date.
      if (S < p * g) return OS_REPAINT;
      SetRange(in, S - p * g, full ? E - p * g : E);
      // Mirrors the step forward: a full chart loses its rightmost point, and the slot before
      // first, now free, takes the new one. The read ends at S - 1 so the old first row isn't
      // counted twice.
      if (full) P.loaded = static_cast<u16>(N - 1);
      P.first = static_cast<u16>((P.first + N - 1) % N);
      P.windex = P.first;
      P.dir = 1;
      P.expected = static_cast<u16>(P.loaded + 1);
      in->bar.readPhase = 4;
      StartRead(rec, in, S - p * g, S - 1, static_cast<u16>(std::min<u32>(g * rl, TREND_ROW_AREA / rl * rl)));
      break;
    }
    case GK_FFWD:
    case GK_FBACK: {
      u32 s, e;
      if (key == GK_FFWD) {
        // Replaces the chart by the next N points: with a 10 s period, 2 rows a point and 100
        // points the new range covers 2000 s. RF_START and RF_END then fit it to the rows found.
        s = E + p;
        e = E + p * g * N;
      } else {
        if (S < p * g * N) return OS_REPAINT;
        s = S - p * g * N;
        e = S - 1;
      }
      SetRange(in, s, e);
      P.loaded = 0;
      P.first = P.windex = 0;
      P.dir = 1;
      P.expected = static_cast<u16>(N);
      P.rflags |= RF_START | RF_END;
      in->bar.flags |= PF_NEWRANGE;
      in->bar.readPhase = key == GK_FFWD ? 0 : 5;
      StartRead(rec, in, s, e, static_cast<u16>(P.rowsPerRead * rl));
      break;
    }
    default: break;
  }
  return OS_REPAINT;
}

}  // namespace

u16 GraphPlay_Touch(const u8* rec, GraphInstance* in, u16 msg, u32 arg) {
  const i32 x = Cls_ArgX(arg), y = Cls_ArgY(arg);
  GraphToolbar& b = in->bar;
  const bool playback = b.mode == GM_PLAYBACK;
  if (msg == OM_TOUCH) {
    for (u32 k : {GK_FWD, GK_FFWD, GK_BACK, GK_FBACK}) {
      if (!Hit(b.keys[k], x, y)) continue;
      // A move while a read is under way would change the ring and the file position beneath it.
      if (b.keys[k].state == GKS_OFF || (b.flags & PF_READING)) return 0;
      // At the end of the data the way on is refused.
      const bool later = k == GK_FWD || k == GK_FFWD;
      if (b.flags & (later ? PF_NO_LATER : PF_NO_EARLIER)) {
        TCH_Beep(125);
        return 0;
      }
      return Press(in, k);
    }
    if (Hit(b.keys[GK_OPEN], x, y)) {
      if (b.keys[GK_OPEN].state == GKS_OFF || (b.flags & PF_NEWRANGE)) return 0;
      return Press(in, GK_OPEN);
    }
    // This rectangle is also that of Pause, so the mode decides which of the two keys is pressed.
    if (Hit(b.keys[GK_PLAY], x, y)) {
      if (playback) return (b.flags & PF_NEWRANGE) ? 0 : Press(in, GK_PLAY);
      return fHisUsed ? 0 : Press(in, GK_PAUSE);
    }
    const GDI_Rect p = in->head.rect;
    // The cursor can be dragged only after it has been drawn once, which is what sets cursorOn.
    if (playback && b.cursorOn && Cls_PtIn(p, x, y)) {
      b.cursorX = static_cast<i16>(x);
      b.repaint |= GR_CURSOR;
      b.flags |= PF_CURSOR;
      TCH_Ctrl(1, 0);
      return OS_REPAINT;
    }
    return 0;
  }
  // Release: a pressed key under the finger acts; any other pressed key lets go.
  u32 act = GK_COUNT;
  // Tells a key that was let go outside its rectangle, and needs repainting, from a release with
  // no key down.
  bool let = false;
  for (u32 k = 0; k < GK_COUNT; ++k) {
    if (b.keys[k].state != GKS_DOWN) continue;
    let = true;
    b.keys[k].state = GKS_UP;
    b.repaint |= kKeyBit[k];
    if (Hit(b.keys[k], x, y)) act = k;
  }
  if (b.repaint & GR_CURSOR) {
    TCH_Ctrl(0, 0);
    b.repaint &= static_cast<u8>(~GR_CURSOR);
    if (act == GK_COUNT) return 0;
  }
  switch (act) {
    case GK_PAUSE: return EnterPlayback(rec, in);
    case GK_PLAY:
      b.keys[GK_PLAY].state = GKS_UP;
      return BackToLive(in);
    case GK_OPEN:
      b.repaint |= GR_OPEN;
      b.cursorOn = 0;
      // Without PF_COPIED, GraphPlay_Paint draws no cursor over the saved plot until a new plot
      // has been made.
      b.flags &= static_cast<u8>(~PF_COPIED);
      OBJM_MorfObj(CLS_TRDPOP, nullptr);
      return OS_MORPH | OS_REPAINT;
    case GK_FWD:
    case GK_FFWD:
    case GK_BACK:
    case GK_FBACK: return Move(rec, in, act);
    default: return let ? OS_REPAINT : 0;
  }
}

// ---------------------------------------------------------------- a chosen range

u16 GraphPlay_Range(const u8* rec, GraphInstance* in) {
  if (!in->play || P.owner != in) return 0;
  in->bar.flags &= static_cast<u8>(~(PF_NO_EARLIER | PF_NO_LATER));
  SetFile(rec, in, in->rangeStart, in->rangeStartT.hour);
  const i32 days = DateDiff(in->rangeStart, in->rangeStartT, in->rangeEnd, in->rangeEndT);
  TrendTime diff{};
  i32 hours = 0;
  // Daily files need just the days; for hourly ones the hours left over count too, so 2 days and 5
  // hours make 53 files after the first.
  if (days >= 0 && Hourly(rec)) hours = TimeDiff(in->rangeStart, in->rangeStartT, in->rangeEnd, in->rangeEndT, &diff);
  P.error = 0;
  P.media = 0;
  if (days < 0 || hours < 0) P.error = 1;
  else if (days > 366) P.error = 2;
  // Ends any read and its spinner, because GraphPlay_Paint shows the error only with PF_READING
  // clear and no files left.
  if (P.error) {
    P.filesLeft = 0;
    in->bar.flags = static_cast<u8>(in->bar.flags & ~(PF_READING | PF_NEWRANGE | PF_REPAINT));
    HistReadCfg.readSize = 0;
    return OS_REFUSE | OS_REPAINT;
  }
  P.filesLeft = Hourly(rec) ? static_cast<u32>(days * 24 + hours) : static_cast<u32>(days);
  P.loaded = 0;
  P.reduced = 0;
  for (i64& a : P.acc) a = 0;
  // Otherwise, if the new range holds no rows, Finish would set its end from a row of an earlier
  // read.
  P.haveLast = false;
  P.rflags = RF_SEEK | RF_START | RF_END;
  const u16 rl = RowLen(in);
  P.rowsPerRead = static_cast<u16>(std::min<u32>(TREND_ROW_AREA / rl, P.points));
  P.readSize = static_cast<u16>(P.rowsPerRead * rl);
  P.first = P.windex = 0;
  P.dir = 1;
  in->bar.readPhase = 5;
  in->bar.flags |= PF_READING | PF_NEWRANGE;
  ArmSpinner();
  // Rows per point: the span in periods, shared out over the points.
  const u32 S = Conversion_to_UTC_Time_func(in->rangeStart, in->rangeStartT);
  const u32 E = Conversion_to_UTC_Time_func(in->rangeEnd, in->rangeEndT);
  const u32 secs = E - S;
  u32 span;
  switch (Graph_Unit(rec)) {
    case 2: span = secs; break;
    case 3: span = secs / 60; break;
    default: span = secs / 3600; break;
  }
  const u32 per = std::max<u32>(PeriodValue(rec, in), 1);
  const u32 periods = span / per;
  u32 rpp = periods / P.points;
  // For hourly files the quotient is rounded up so the rows fit the points: 720 periods on 500
  // points give 1, rest 220, so 2 rows a point and about 360 points. With 1 row the chart would be
  // full before the range's end.
  if (Hourly(rec) && periods % P.points) ++rpp;
  P.rowsPerPoint = std::max<u32>(rpp, 1);
  // One more than the periods, as the rows at both ends of the range count.
  P.expected = static_cast<u16>(std::min<u32>(periods + 1, P.points));
  P.seekFrom = S;
  P.endAt = E;
  HistReadConfig& c = HistReadCfg;
  c.offset = RowOffset(rec, in, in->rangeStartT);
  c.fromEnd = c.fromStart = 0;
  c.dataReady = 0;
  c.status = 0;
  c.readSize = P.readSize;
  return OS_REFUSE | OS_REPAINT;
}

// ---------------------------------------------------------------- periodic reading

u16 GraphPlay_Update(const u8* rec, GraphInstance* in) {
  if (!in->play || P.owner != in) return 0;
  u16 status = 0;
  HistReadConfig& c = HistReadCfg;
  // The reader runs first, so that a block it completes is handled in the same call.
  TrendReadCF_Scanner();
  GraphToolbar& b = in->bar;
  if (b.flags & PF_READING) {
    // A missing file is a gap, not an error: the next one is tried, and filesLeft bounds the
    // search. Only when the last is missing too does the read end with the message.
    if (c.status == CF_NOT_FOUND && !c.readSize) {
      c.status = 0;
      if (P.filesLeft == 0) {
        P.media = CF_NOT_FOUND;
        EndOfData(in);
        Finish(in, &status);
      } else {
        ReadNextFile(rec, in);
      }
    } else if (c.status == 0 && c.dataReady) {
      c.dataReady = 0;
      const Block got = TakeBlock(rec, in);
      // TakeBlock has already moved the offset back, so the same file is read again from there.
      if (got == Block::Again) {
        c.readSize = P.readSize;
      } else if (got == Block::End || P.loaded >= P.expected) {
        P.filesLeft = 0;
        Finish(in, &status);
      } else if (c.bytesRead == P.readSize && c.offset + c.bytesRead < c.fileSize) {
        c.offset += c.bytesRead;
        c.readSize = P.readSize;
      } else if (P.filesLeft > 0) {
        ReadNextFile(rec, in);
      } else {
        Finish(in, &status);
      }
    } else if (c.status != 0 && c.status != -3 && !c.readSize) {
      P.media = c.status;
      c.status = 0;
      P.filesLeft = 0;
      Finish(in, &status);
    }
  }
  // The difference is taken in 16 bits, so it stays right when the tick counter wraps between the
  // two readings.
  if (((b.flags & PF_READING) || P.filesLeft) && static_cast<u16>(sysTic - P.spinStart) >= P.spinTimeout) {
    P.spinShow = 1;
    P.spinStart = sysTic;
    P.spinTimeout = 100;
    status |= OS_REPAINT;
  }
  return status;
}

// Must run before the chart's instance goes away: P.owner points to it, and the history would stay
// taken for other charts.
void GraphPlay_Destroy(const u8*, GraphInstance* in) {
  if (!in->play || P.owner != in) return;
  in->bar.mode = GM_LIVE;
  SetLiveKeys(in);
  Release(in);
}

// ---------------------------------------------------------------- playback drawing

u32 Graph_ReadoutLines(const u8*, const GraphInstance* in, char lines[TREND_PENS + 1][40]) {
  if (P.owner != in || !P.points) return 0;
  // One pixel column is one point. With first 5 and 100 points, column 98 reads slot (98 + 5) %
  // 100 = 3; columns past the loaded points give no lines.
  const i32 col = in->bar.cursorX - in->head.rect.left;
  if (col < 0 || col >= P.loaded) return 0;
  const HisRecord& h = HisData[(static_cast<u32>(col) + P.first) % P.points];
  u32 n = 0;
  for (u32 p = 0; p < in->pens; ++p) std::snprintf(lines[n++], 40, "Pen%u %d", p + 1, static_cast<int>(h.value[p]));
  const u32 hour = h.hour12 % 12 + (h.pm ? 12 : 0);
  // The remainders limit the number of digits, so the line fits its 40 bytes whatever the record
  // holds.
  std::snprintf(lines[n++], 40, "%02u-%3s-%04u %02u:%02u:%02u", h.day % 100u,
                h.month >= 1 && h.month <= 12 ? month_tbl_trends[h.month - 1] : "???", h.year % 10000u, hour,
                h.minute % 100u, h.second % 100u);
  return n;
}

namespace {

const char* MediaText(i16 st) {
  switch (st) {
    case 1: return "Bad Format";
    case 1000: return "Directory path does not exist";
    case 1001: return "Path exceeds buffer space";
    case 1002: return "Directory Empty";
    case 1003: return "Access Denied";
    case 1050: return "Incompatible File";
    case 2001: return "Invalid Password.";
    case 2002: return "Program does not match model";
    case 2004: return "Program Port Busy";
    case 2005: return "Program Port Owned by Ladder";
    case 2007: return "Incompatible program version";
    case 2500: return "No File Select Configuration";
    case -3: return "Block Pending.";
    // GraphPlay_Paint tests the result for null and then prints the bare number.
    default: return CF_StatusText(st);
  }
}

// A copy of the drawn text, cut to 63 characters; it outlasts P.error and P.media, which are
// cleared once the message is shown.
char g_lastMessage[64];

void Message(const u8* rec, GraphInstance* in, GDI_DC* dc, const char* text) {
  std::snprintf(g_lastMessage, sizeof g_lastMessage, "%s", text);
  const GDI_Rect r{in->head.rect.left, in->head.rect.top, static_cast<i16>(in->head.rect.left + in->width),
                  Graph_PlotBottom(in)};
  Graph_FillRect(dc, r.left, r.top, r.right, r.bottom, Graph_Back(rec));
  GDI_SelectFont(dc, Graph_ScaleFont(rec), nullptr, nullptr);
  Cls_DrawText(dc, text, Graph_Fore(rec), 0x24, r);
  GDI_SetTextAlign(dc, 0);
}

void Spinner(const u8* rec, GraphInstance* in, GDI_DC* dc) {
  const i32 cx = in->head.rect.left + in->width / 2, cy = in->head.rect.top + in->height / 2;
  const u16 back = Graph_Back(rec), fore = Graph_Fore(rec);
  Graph_FillRect(dc, cx - 75, cy - 75, cx + 75, cy + 75, back);
  GDI_SetPen(dc, 1, 1, static_cast<i16>(fore));
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_Ellipse(dc, static_cast<i16>(cx - 75 + 18), static_cast<i16>(cy - 75 + 18), static_cast<i16>(cx + 75 - 18),
              static_cast<i16>(cy + 75 - 18));
  GDI_Ellipse(dc, static_cast<i16>(cx - 75 + 25), static_cast<i16>(cy - 75 + 25), static_cast<i16>(cx + 75 - 25),
              static_cast<i16>(cy + 75 - 25));
  // Clockwise from straight up, with y growing downwards. Position 1 puts the hand's end at (cx +
  // 30, cy - 30); spinPos stays in 0..7 and moves on one place with each drawing.
  static constexpr i8 kStep[8][2] = {{0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}};
  if (in->spinX || in->spinY) {
    GDI_SetPen(dc, 1, 1, static_cast<i16>(back));
    GDI_MoveTo(dc, static_cast<i16>(cx), static_cast<i16>(cy));
    GDI_LineTo(dc, in->spinX, in->spinY);
  }
  const u8 k = in->spinPos;
  in->spinX = static_cast<i16>(cx + 30 * kStep[k][0]);
  in->spinY = static_cast<i16>(cy + 30 * kStep[k][1]);
  in->spinPos = static_cast<u8>((k + 1) % 8);
  GDI_SetPen(dc, 1, 1, static_cast<i16>(fore));
  GDI_MoveTo(dc, static_cast<i16>(cx), static_cast<i16>(cy));
  GDI_LineTo(dc, in->spinX, in->spinY);
  GDI_MoveTo(dc, static_cast<i16>(cx), static_cast<i16>(cy));
  GDI_LineTo(dc, static_cast<i16>(cx - 25), static_cast<i16>(cy));
}

void HistoryPlot(const u8* rec, GraphInstance* in, GDI_DC* dc) {
  Graph_ClearPlot(rec, in, dc);
  // One column a point, so points beyond the plot's width are not drawn.
  const i32 n = std::min<i32>(P.loaded, in->width);
  for (u32 p = 0; p < in->pens; ++p) {
    const u16 colour = Graph_PenColour(rec, p);
    GDI_SetPen(dc, Graph_PenStyle(rec, p), 1, static_cast<i16>(colour));
    i16 prev = 0;
    for (i32 j = 0; j < n; ++j) {
      const HisRecord& h = HisData[(P.first + static_cast<u32>(j)) % P.points];
      const i16 row = Graph_Row(rec, in, Graph_Scale(rec, in, static_cast<u32>(h.value[p])));
      const i16 x = static_cast<i16>(in->head.rect.left + j);
      if (j) {
        GDI_MoveTo(dc, static_cast<i16>(x - 1), prev);
        GDI_LineTo(dc, x, row);
      }
      // Makes a lone first point visible, which has no line to it.
      GDI_SetPixel(dc, x, row, static_cast<i16>(colour));
      prev = row;
    }
  }
}

void Cursor(const u8* rec, GraphInstance* in, GDI_DC* dc, bool restore) {
  const GDI_Rect& p = in->head.rect;
  const i16 top = p.top, bottom = Graph_PlotBottom(in);
  // Moving the cursor copies the saved plot back, which wipes the old line and readout without
  // drawing the traces again. Right after HistoryPlot the plot is fresh and this is left out.
  if (restore && pMem2DC && pMem2DC->page)
    GDI_BitBlt(dc, p.left, top, in->width, static_cast<i16>(bottom - top), pMem2DC, p.left, top);
  const i16 x = in->bar.cursorX;
  GDI_SetPen(dc, 1, 1, static_cast<i16>(Graph_Fore(rec)));
  GDI_MoveTo(dc, x, top);
  GDI_LineTo(dc, x, static_cast<i16>(bottom - 1));
  in->bar.cursorOn = 1;
  char lines[TREND_PENS + 1][40];
  const u32 n = Graph_ReadoutLines(rec, in, lines);
  if (!n) return;
  i32 cw = 0, ch = 0;
  GDI_SelectFont(dc, Graph_ScaleFont(rec), &cw, &ch);
  // The readout is 60 pixels wide and goes to the left when it would cross the right edge: with
  // the plot at 100..500 and x 450, 512 is past 500, so it takes 388..448.
  const bool leftSide = x + 2 + 60 > p.left + in->width;
  GDI_Rect box = leftSide ? GDI_Rect{static_cast<i16>(x - 2 - 60), top, static_cast<i16>(x - 2), bottom}
                          : GDI_Rect{static_cast<i16>(x + 2), top, static_cast<i16>(x + 2 + 60), bottom};
  for (u32 i = 0; i < n; ++i) {
    Cls_DrawText(dc, lines[i], i < in->pens ? Graph_PenColour(rec, i) : Graph_Fore(rec), leftSide ? 0x12 : 0x11, box);
    box.top = static_cast<i16>(box.top + ch);
  }
  GDI_SetTextAlign(dc, 0);
}

}  // namespace

void GraphPlay_Paint(const u8* rec, GraphInstance* in) {
  if (P.owner != in) return;
  GDI_DC* dc = in->head.dc;
  const GDI_Rect clip = in->head.rect;
  Graph_Clip(dc, clip);
  GraphToolbar& b = in->bar;
  bool cursor = false, restore = false;
  if (b.flags & PF_REPAINT) {
    HistoryPlot(rec, in, dc);
    // The copy has to be taken before the cursor is drawn, or each drag would bring the old cursor
    // back with the plot.
    if (pMem2DC && pMem2DC->page) {
      Graph_Clip(pMem2DC, clip);
      GDI_BitBlt(pMem2DC, clip.left, clip.top, in->width, in->height, dc, clip.left, clip.top);
    }
    b.flags = static_cast<u8>((b.flags | PF_COPIED) & ~PF_REPAINT);
    cursor = (in->ext & GX_CURSOR) != 0;
  } else if ((in->ext & GX_CURSOR) && (b.flags & PF_COPIED) && (b.flags & PF_CURSOR)) {
    cursor = restore = true;
  }
  b.flags &= static_cast<u8>(~PF_CURSOR);
  if (cursor) Cursor(rec, in, dc, restore);
  // Waits until the read is over. The message covers the plot, so PF_COPIED is dropped below to
  // keep a drag from putting the saved plot over it.
  if ((P.error || P.media) && P.filesLeft == 0 && !(b.flags & PF_READING)) {
    char t[48];
    const char* text = nullptr;
    if (P.error == 1) text = "Invalid Entry";
    else if (P.error == 2) text = "Date Difference should be < 366";
    else if (P.error) std::snprintf(t, sizeof t, "Play Back Error - Unknown: %d", P.error), text = t;
    else if (!(text = MediaText(P.media))) std::snprintf(t, sizeof t, "Media Error - Unknown: %d", P.media), text = t;
    Message(rec, in, dc, text);
    P.error = 0;
    P.media = 0;
    b.flags &= static_cast<u8>(~PF_COPIED);
  }
  // Each request from GraphPlay_Update moves the hand one step; clearing it here keeps other
  // repaints from turning it faster.
  if (P.spinShow && (b.flags & PF_READING)) {
    Spinner(rec, in, dc);
    P.spinShow = 0;
  }
}

// Test views of the playback under way.
u16 GraphPlay_Loaded() { return P.loaded; }
u32 GraphPlay_RowsPerPoint() { return P.rowsPerPoint; }
i16 GraphPlay_Media() { return P.media; }
u8 GraphPlay_Error() { return P.error; }
const char* GraphPlay_LastMessage() { return g_lastMessage; }
void GraphPlay_ForgetMessage() { g_lastMessage[0] = 0; }
