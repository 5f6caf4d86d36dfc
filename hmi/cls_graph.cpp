// GRAPH: the trend chart. Samples up to four pen registers at a period into a
// ring of pixel heights per pen (optionally mirrored in battery-backed memory, so
// the trend survives a power cycle), draws the trace incrementally on the memory
// context and logs every sample as a trend-file row when asked to.
#include "hmi/cls_graph.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/hdisk.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "graphics/util.h"
#include "hmi/classes.h"
#include "hmi/objm.h"
#include "platform/syslink.h"
#include "platform/system.h"
#include "platform/touch.h"

namespace {

// ---------------------------------------------------------------- sizes

struct GraphSize {
  u8 pens;
  u16 samples;   // N as used
  u16 ringLen;
  u32 extAt;     // 0 without extension block
  u32 ext;
  bool battery;  // a battery-backed ring (not in block mode)
  bool logBuf;   // the trend-log buffer follows the ring
  u32 ringBytes; // head and samples
  u32 logAt;     // offset of the log buffer in the instance area
  u32 bytes;     // instance bytes used
};

// Rounds up to a multiple of a, which must be a power of two: 13 aligned to 8 is (13 + 7) with the
// low three bits cleared, 16.
u32 Align(u32 v, u32 a) { return (v + a - 1) & ~(a - 1); }

// Derives the whole memory layout from the record alone. GRAPH_LoadProgram and GRAPH_Create both
// call it, so the slot reserved at load has the same size as the one asked for when the page
// opens.
GraphSize SizeOf(const u8* rec) {
  const u32 len = Cls_RecLength(rec);
  GraphSize s{};
  // A record names at most four pens: the instance holds four links.
  s.pens = std::min<u8>(Cls_Rec8(rec, len, GR_PENS), TREND_PENS);
  const u8 gf = Cls_Rec8(rec, len, GR_GFLAGS);
  // The extension follows all the pen entries in the record, so its place comes from the uncut pen
  // count: with six pens named it lies 48 bytes after GR_PEN0, though four are used.
  const u32 extAt = GR_PEN0 + 8u * Cls_Rec8(rec, len, GR_PENS);
  // An extension that does not fit whole in the record counts as absent: extAt and ext stay 0,
  // which turns off the grid, the log, the toolbar and the period register.
  if ((gf & GF_EXT) && extAt + GX_SIZE <= len) {
    s.extAt = extAt;
    s.ext = Cls_Rec16(rec, len, extAt + GX_FLAGS) | (u32{Cls_Rec16(rec, len, extAt + GX_FLAGS + 2)} << 16);
  }
  const bool block = (gf & GF_BLOCK) != 0;
  s.battery = (gf & GF_BATTERY) && !block && s.pens > 0;
  // Logging and the toolbar depend on the battery-backed ring. Without one, GRAPH_Create leaves
  // the log pointer null, and the other methods test that pointer before either feature.
  s.logBuf = s.battery && (s.ext & (GX_LOG | GX_TOOLBAR));
  // The 8 extra bytes cover what aligning logAt can add after the ring.
  const u32 logBytes = s.logBuf ? sizeof(TrendLogBuf) + 8 : 0;
  const u32 head = Align(sizeof(GraphInstance), 8);
  if (block) {
    s.samples = Cls_Rec16(rec, len, GR_SAMPLES);
    // Block mode keeps one block of 15 samples per pen and no head, since each block is painted
    // before the next is fetched.
    s.ringLen = 15;
    s.ringBytes = 2u * 15 * s.pens;
  } else {
    u32 n = Cls_Rec16(rec, len, GR_SAMPLES);
    // The ring is cut to what the instance area holds.
    if (s.pens) {
      const u32 room = GRAPH_INST_MAX - head - logBytes - 2 * RH_WORDS;
      // Each pen needs n + 1 entries of two bytes. With 8000 bytes of room and four pens that is
      // 1000 entries each, so n is at most 999.
      n = std::min<u32>(n, room / (2u * s.pens) - 1);
    }
    s.samples = static_cast<u16>(n);
    // One entry more than the samples, so that a full ring still has its oldest sample apart from
    // the write index. PaintNormal takes equal indices to mean that nothing is left to draw.
    s.ringLen = static_cast<u16>(n + 1);
    s.ringBytes = 2u * (RH_WORDS + s.pens * s.ringLen);
  }
  s.logAt = Align(head + s.ringBytes, 8);
  s.bytes = s.logBuf ? s.logAt + static_cast<u32>(sizeof(TrendLogBuf)) : head + s.ringBytes;
  return s;
}

// ---------------------------------------------------------------- battery-backed slots

// Every battery-backed chart of the loaded program keeps one slot, laid out in
// program order at load, so that its history is found again at every page open
// and after every power cycle.
struct Slot {
  // The record's address is the key, so a slot is valid only while the same program stays loaded
  // at the same place.
  const u8* rec;
  u32 offset;
  u32 bytes;
};
constexpr u32 kSlots = 512;
std::array<Slot, kSlots> g_slots;
u32 g_slotCount = 0;

Slot* FindSlot(const u8* rec) {
  for (u32 i = 0; i < g_slotCount; ++i)
    if (g_slots[i].rec == rec) return &g_slots[i];
  return nullptr;
}

// A slot for a record the load did not see (a chart outside the program's pages).
Slot* ClaimSlot(const u8* rec, u32 bytes) {
  // A slot of another size is refused, because the pen rows inside it would start at other
  // offsets.
  if (Slot* s = FindSlot(rec)) return s->bytes == bytes ? s : nullptr;
  if (g_slotCount >= kSlots) return nullptr;
  const u32 at = SYS_AllocBBR();
  // The limit is tested before the reservation grows, so a chart that does not fit takes no space
  // and a smaller one after it may still get a slot.
  if (at + bytes > SYS_BBRLimit()) return nullptr;
  SYS_ExpandBBR(bytes);
  g_slots[g_slotCount] = {rec, at, bytes};
  return &g_slots[g_slotCount++];
}

// Copies words of the in-memory image to the same place in the battery-backed slot, low byte
// first. It does nothing without a slot, so callers need not test for one. The 64-byte buffer
// splits long runs: 100 words go out as 32, 32, 32 and 4.
void PersistWords(const GraphInstance* in, u32 word, u32 count) {
  if (!in->backup) return;
  u8 b[64];
  while (count) {
    const u32 n = std::min<u32>(count, sizeof b / 2);
    for (u32 i = 0; i < n; ++i) LE_Put16(b + 2 * i, in->image[word + i]);
    SYS_WriteCmd(b, in->backup + 2 * word, 2 * n);
    word += n;
    count -= n;
  }
}

u16 Index(const GraphInstance* in) { return in->image[RH_INDEX]; }
u16 Count(const GraphInstance* in) { return in->image[RH_COUNT]; }

// Writes both head copies in memory, each with the 16-bit sum of index and count as its check.
// LoadImage relies on that sum to tell a whole copy from a damaged one. Callers persist the head
// themselves.
void SetHead(GraphInstance* in, u16 index, u16 count) {
  for (u32 c = 0; c < 2; ++c) {
    in->image[3 * c + RH_INDEX] = index;
    in->image[3 * c + RH_COUNT] = count;
    in->image[3 * c + RH_CHECK] = static_cast<u16>(index + count);
  }
}

// Stores a gap marker at the write index and advances (the head stays in memory).
void StoreGap(GraphInstance* in) {
  const u16 i = Index(in);
  // Only the first pen's row gets the marker. That is enough, because DrawColumn looks there
  // before it reads any pen, so the other rows may keep old values in this column.
  in->samples[i] = GRAPH_GAP;
  PersistWords(in, static_cast<u32>(in->samples - in->image) + i, 1);
  // The index wraps at ringLen while the count stops at ringLen - 1, after which each new column
  // replaces the oldest.
  SetHead(in, static_cast<u16>((i + 1) % in->ringLen), static_cast<u16>(std::min<u32>(Count(in) + 1u, in->ringLen - 1u)));
}

// Fills the image from the slot, then settles on one head and writes it to both copies in memory.
// Samples are taken as they are; the head alone is checked.
void LoadImage(GraphInstance* in, u32 words) {
  std::vector<u8> bytes(2 * words, 0);
  u32 got = 0;
  while (got < bytes.size()) {
    const u32 n = SYS_ReadCmd(bytes.data() + got, in->backup + got, static_cast<u32>(bytes.size()) - got);
    // A read may return less than asked, so the loop goes on from where it stopped. A read of
    // nothing ends it and the rest stays zero; a head of zeros passes the check below as an empty
    // ring.
    if (n == 0) break;
    got += n;
  }
  for (u32 i = 0; i < words; ++i) in->image[i] = LE_Get16(bytes.data() + 2 * i);
  // The head copy that checks out and points inside the ring; else an empty ring.
  for (u32 c = 0; c < 2; ++c) {
    const u16 index = in->image[3 * c + RH_INDEX], count = in->image[3 * c + RH_COUNT];
    if (in->image[3 * c + RH_CHECK] == static_cast<u16>(index + count) && index < in->ringLen && count < in->ringLen) {
      SetHead(in, index, count);
      return;
    }
  }
  SetHead(in, 0, 0);
}

// ---------------------------------------------------------------- drawing helpers

void Line(GDI_DC* dc, i32 x0, i32 y0, i32 x1, i32 y1) {
  GDI_MoveTo(dc, static_cast<i16>(x0), static_cast<i16>(y0));
  GDI_LineTo(dc, static_cast<i16>(x1), static_cast<i16>(y1));
}

// Charts without an extension have no font fields of their own there, so the scale font stands in.
u8 ExtFont(const u8* rec, const GraphInstance* in, u32 field) {
  return in->extAt ? Cls_Rec8(rec, Cls_RecLength(rec), in->extAt + field) : Graph_ScaleFont(rec);
}

// Without a usable memory context the trace is drawn straight on the object's context. CopyPlot
// sees that the two are the same and copies nothing.
GDI_DC* MemDC(GraphInstance* in) { return pMemDC && pMemDC->page ? pMemDC : in->head.dc; }

// The trace area: columns left .. left + width - 1, rows top .. bottom - 1.
GDI_Rect Plot(const GraphInstance* in) { return in->head.rect; }

void ClipPlot(GDI_DC* dc, const GraphInstance* in) { Graph_Clip(dc, Plot(in)); }

// The grid's inner lines in the plot (pen style 4, silver).
void DrawGrid(const u8* rec, GraphInstance* in, GDI_DC* dc) {
  const u32 len = Cls_RecLength(rec);
  const u8 v = Cls_Rec8(rec, len, GR_VDIV), h = Cls_Rec8(rec, len, GR_HDIV);
  if (!(in->ext & GX_GRID) || v < 2 || h < 2) return;
  const i32 left = in->head.rect.left, top = in->head.rect.top, bottom = Graph_PlotBottom(in);
  GDI_SetPen(dc, 4, 1, static_cast<i16>(UTIL_SILVER));
  // The divisions count both edges, and only the lines between them are drawn. With five divisions
  // and a width of 200 they lie 50, 100 and 150 columns from the axis at left - 1.
  for (i32 k = 1; k + 1 < v; ++k) {
    const i32 x = left - 1 + k * in->width / (v - 1);
    Line(dc, x, top, x, bottom - 1);
  }
  for (i32 k = 1; k + 1 < h; ++k) {
    const i32 y = bottom - k * in->height / (h - 1);
    Line(dc, left, y, left + in->width - 1, y);
  }
}

// Copies the drawn trace to the object's context (around a bipolar zero row).
void CopyPlot(const u8* rec, GraphInstance* in) {
  GDI_DC* mem = MemDC(in);
  GDI_DC* dc = in->head.dc;
  if (mem == dc) return;
  const GDI_Rect p = Plot(in);
  Graph_Clip(dc, p);
  const i16 w = static_cast<i16>(in->width), top = p.top, bottom = Graph_PlotBottom(in);
  // The zero line is drawn by Graph_DrawAxes on the object's context and is not in the memory
  // context. Copying its row would wipe it out, so the rows above and below go separately.
  const bool split = (Graph_Flags(rec) & GF_BIPOLAR) && in->zero > top && in->zero < bottom;
  if (!split) {
    GDI_BitBlt(dc, p.left, top, w, static_cast<i16>(bottom - top), mem, p.left, top);
    return;
  }
  GDI_BitBlt(dc, p.left, top, w, static_cast<i16>(in->zero - top), mem, p.left, top);
  GDI_BitBlt(dc, p.left, static_cast<i16>(in->zero + 1), w, static_cast<i16>(bottom - in->zero - 1), mem, p.left,
             static_cast<i16>(in->zero + 1));
}

const void* Text(const u8* rec, u32 at) { return Cls_ProgramText(Graph_Rec32(rec, at)); }

// ---------------------------------------------------------------- sampling

// Reads the pens and stores one column at the write index.
void TakeSample(const u8* rec, GraphInstance* in) {
  // GRAPH_Signal clears this flag while the run mode is 0. The first sample afterwards is then
  // preceded by a gap, which keeps the pause visible in the trace.
  if (!in->started) {
    StoreGap(in);
    in->started = 1;
  }
  const u16 i = Index(in);
  const u32 base = static_cast<u32>(in->samples - in->image);
  for (u32 p = 0; p < in->pens; ++p) {
    u8 raw[4] = {};
    SYS_ReadReg(raw, in->pen[p], 4);
    // The log gets the full 32 bits, while Graph_Scale uses the low 16 and the ring keeps the
    // scaled height. The original value cannot be got back from the ring.
    const u32 v = LE_Get32(raw);
    in->samples[p * in->ringLen + i] = Graph_Scale(rec, in, v);
    PersistWords(in, base + p * in->ringLen + i, 1);
    if (in->log) in->log->values[p] = v;
  }
  if (in->log && (in->ext & GX_LOG)) {
    TrendLogBuf* b = in->log;
    // The clock: second, minute, hour, day, month, year.
    for (u32 k = 0; k < 5; ++k) b->clock[k] = static_cast<u8>(SR_Get(44 + k));
    // The log row takes a two-digit year: 2031 becomes 31.
    b->clock[5] = static_cast<u8>(SR_Get(49) % 100);
    b->folder = in->extAt ? Graph_Rec32(rec, in->extAt + GX_FOLDER) : 0;
    b->period = Graph_Unit(rec);
    TrendLog_Take(b);
  }
  SetHead(in, static_cast<u16>((i + 1) % in->ringLen), static_cast<u16>(std::min<u32>(Count(in) + 1u, in->ringLen - 1u)));
  // The head is persisted after the samples. If power fails in between, the stored head does not
  // yet count the unfinished column.
  PersistWords(in, 0, RH_WORDS);
}

// Converts a period to ticks of 10 ms: 250 in unit 1 gives 25 ticks, 3 in unit 2 gives 300. Other
// units are taken as ticks already.
u32 PeriodTicks(u8 unit, u32 value) {
  switch (unit) {
    case 1: return value / 10;
    case 2: return value * 100;
    case 3: return value * 6000;
    case 4: return value * 360000;
    default: return value;
  }
}

u32 ReadPeriod(const u8* rec, GraphInstance* in) {
  // The same record field holds either the period itself or the register it comes from. With a
  // link, the register's value replaces the number read here.
  u32 v = Cls_Rec16(rec, Cls_RecLength(rec), GR_PERIOD);
  if (in->periodLink) {
    u8 raw[2] = {};
    SYS_ReadReg(raw, in->periodLink, 2);
    v = LE_Get16(raw);
  }
  return PeriodTicks(Graph_Unit(rec), v);
}

bool RunOn(GraphInstance* in) {
  u8 raw[4] = {};
  SYS_ReadReg(raw, in->run, 4);
  return LE_Get32(raw) != 0;
}

// Sets each pen's link back to the start of its register block, undoing the steps BlockSample has
// made.
void BlockRepoint(GraphInstance* in) {
  for (u32 p = 0; p < in->pens; ++p) SYS_ModLink(in->pen[p], 0);
}

u16 BlockSample(const u8* rec, GraphInstance* in) {
  // A nonzero drawIdx means that a fetched block still waits for PaintBlock; fetching again would
  // overwrite it. Once drawn reaches nSamples the chart is complete until it is restarted.
  if (in->drawn >= in->nSamples || in->drawIdx != 0) return 0;
  const i32 mx = Graph_Max(rec), mn = Graph_Min(rec);
  for (u32 p = 0; p < in->pens; ++p) {
    u8 raw[30] = {};
    SYS_ReadReg(raw, in->pen[p], 30);
    for (u32 k = 0; k < 15; ++k) {
      u16 s = UTIL_U16Scale(LE_Get16(raw + 2 * k), 16, static_cast<u16>(mx), static_cast<u16>(mn), static_cast<u16>(in->height));
      // Keeps heights at 1 or more, as Graph_Scale does, so the lowest value lands on the last row
      // of the plot and not below it.
      in->samples[p * 15 + k] = s ? s : 1;
    }
    // The link moves on to the next 15 registers, at 16 per register. PaintBlock has not yet
    // advanced drawn, hence the + 15: after the first block the offset is 15 * 16 = 240.
    SYS_ModLink(in->pen[p], static_cast<u32>((in->drawn + 15) % 4096) * 16);
  }
  in->drawIdx = 1;
  return OS_REPAINT;
}

// ---------------------------------------------------------------- trace drawing

void ShiftPlot(const u8* rec, GraphInstance* in, GDI_DC* mem) {
  const GDI_Rect p = Plot(in);
  const i16 bottom = Graph_PlotBottom(in);
  GDI_BitBlt(mem, p.left, p.top, static_cast<i16>(in->width - 1), static_cast<i16>(bottom - p.top), mem,
             static_cast<i16>(p.left + 1), p.top);
  const i32 x = p.left + in->width - 1;
  Graph_FillRect(mem, x, p.top, x + 1, bottom, Graph_Back(rec));
  // The grid's horizontal lines go on into the new column.
  const u32 len = Cls_RecLength(rec);
  // The vertical grid lines are not renewed, so they move left with the trace.
  const u8 v = Cls_Rec8(rec, len, GR_VDIV), h = Cls_Rec8(rec, len, GR_HDIV);
  if ((in->ext & GX_GRID) && v >= 2 && h >= 2)
    for (i32 k = 1; k + 1 < h; ++k) GDI_SetPixel(mem, static_cast<i16>(x), static_cast<i16>(bottom - k * in->height / (h - 1)), static_cast<i16>(UTIL_SILVER));
  // Points DrawColumn at the column just cleared.
  in->drawn = static_cast<i16>(in->width - 1);
}

// Draws one ring column at the next free plot column. A gap becomes one line over the full height;
// otherwise each pen gets a segment from its last row and a pixel at the new point.
void DrawColumn(const u8* rec, GraphInstance* in, GDI_DC* mem, u16 idx) {
  const i32 x = in->head.rect.left + in->drawn;
  const i16 top = in->head.rect.top, bottom = Graph_PlotBottom(in);
  if (in->samples[idx] == GRAPH_GAP) {
    GDI_SetPen(mem, 2, 1, static_cast<i16>(Graph_Fore(rec)));
    Line(mem, x, top, x, bottom - 1);
  } else {
    for (u32 p = 0; p < in->pens; ++p) {
      const u16 colour = Graph_PenColour(rec, p);
      GDI_SetPen(mem, Graph_PenStyle(rec, p), 1, static_cast<i16>(colour));
      const i16 row = Graph_Row(rec, in, in->samples[p * in->ringLen + idx]);
      // Right after ResetTrace there is no earlier point, so the first column gets its pixels
      // alone.
      if (in->connect) {
        GDI_MoveTo(mem, static_cast<i16>(x - 1), in->lastRow[p]);
        mem->patternBit = in->phase[p];  // the pattern goes on from the last segment
        GDI_LineTo(mem, static_cast<i16>(x), row);
        in->phase[p] = mem->patternBit;
      }
      GDI_SetPixel(mem, static_cast<i16>(x), row, static_cast<i16>(colour));
      in->lastRow[p] = row;
    }
    // The trace goes on from the last rows, across any gap after them.
    in->connect = 1;
  }
  ++in->drawn;
}

// Starts the trace on an empty plot. With connect at 0, the rows remembered from the old trace are
// not joined to the new one.
void ResetTrace(const u8* rec, GraphInstance* in, GDI_DC* mem) {
  Graph_ClearPlot(rec, in, mem);
  for (u32 k = 0; k < TREND_PENS; ++k) in->phase[k] = 0x80;
  in->connect = 0;
}

void PaintNormal(const u8* rec, GraphInstance* in, GDI_DC* mem) {
  const u16 write = Index(in);
  // Draws every column stored since the last paint, so several samples may pass between paints.
  // After GRAPH_Signal has set drawIdx back, the same loop redraws the history.
  while (in->drawIdx != write) {
    if (in->drawn >= in->width) ShiftPlot(rec, in, mem);
    DrawColumn(rec, in, mem, in->drawIdx);
    in->drawIdx = static_cast<u16>((in->drawIdx + 1) % in->ringLen);
  }
  in->drawn = static_cast<i16>(std::min<i32>(in->drawn, in->width));
}

// Draws the block that BlockSample fetched, joined to the last row of the block before.
void PaintBlock(const u8* rec, GraphInstance* in, GDI_DC* mem) {
  if (in->drawIdx == 0) return;
  const i32 n = in->nSamples, done = in->drawn;
  // The last block may be short: with 100 samples and 90 drawn, 10 of the 15 are used.
  const i32 take = std::max(0, std::min(15, n - done));
  const i32 span = n > 1 ? n - 1 : 1;
  // Spreads all samples over the full width whatever their number. With 101 samples on 200
  // columns, sample 50 lies 100 columns from the axis.
  auto X = [&](i32 k) { return in->head.rect.left - 1 + k * in->width / span; };
  for (u32 p = 0; p < in->pens; ++p) {
    const u16 colour = Graph_PenColour(rec, p);
    GDI_SetPen(mem, Graph_PenStyle(rec, p), 1, static_cast<i16>(colour));
    for (i32 j = 0; j < take; ++j) {
      const i32 k = done + j;
      const i16 row = Graph_Row(rec, in, in->samples[p * 15 + j]);
      if (k > 0) {
        GDI_MoveTo(mem, static_cast<i16>(X(k - 1)), in->lastRow[p]);
        mem->patternBit = in->phase[p];
        GDI_LineTo(mem, static_cast<i16>(X(k)), row);
        in->phase[p] = mem->patternBit;
      }
      in->lastRow[p] = row;
      // The final sample starts no further segment, so its own pixel is set here.
      if (k + 1 == n) GDI_SetPixel(mem, static_cast<i16>(X(k)), row, static_cast<i16>(colour));
    }
  }
  if (take) in->lastCol = static_cast<u16>(X(done + take - 1));
  in->drawn = static_cast<i16>(done + take);
  // Releases the buffer, so that the next update may fetch another block.
  in->drawIdx = 0;
}

void LabelBand(const u8* rec, GraphInstance* in, GDI_DC* dc);

}  // namespace

// ---------------------------------------------------------------- shared helpers

void Graph_FillRect(GDI_DC* dc, i32 l, i32 t, i32 r, i32 b, u16 colour) {
  // Empty or inverted rectangles are dropped, so callers may pass computed edges without testing
  // them.
  if (r <= l || b <= t) return;
  GDI_SetPen(dc, 0, 1, -1);
  GDI_SetGradient(dc, 0);
  GDI_SetFillColor(dc, static_cast<i16>(colour));
  GDI_Rectangle(dc, static_cast<i16>(l), static_cast<i16>(t), static_cast<i16>(r), static_cast<i16>(b));
}

u32 Graph_Rec32(const u8* rec, u32 at) {
  const u32 len = Cls_RecLength(rec);
  return Cls_Rec16(rec, len, at) | (u32{Cls_Rec16(rec, len, at + 2)} << 16);
}
// The limits are used as signed 16-bit numbers. A stored 40000 reads as -25536 here, and the cast
// to u16 in Graph_Scale turns it back into 40000 for a chart that is not bipolar.
i32 Graph_Min(const u8* rec) { return static_cast<i16>(Graph_Rec32(rec, GR_MIN)); }
i32 Graph_Max(const u8* rec) { return static_cast<i16>(Graph_Rec32(rec, GR_MAX)); }

// Turns a register value into a distance in rows: up from the plot's bottom, or signed from the
// zero row on a bipolar chart. The first pen's type serves for every pen.
u16 Graph_Scale(const u8* rec, const GraphInstance* in, u32 raw) {
  const u16 type = Cls_Rec8(rec, Cls_RecLength(rec), GR_PEN0 + 6);
  const i32 mx = Graph_Max(rec), mn = Graph_Min(rec);
  const u16 v = static_cast<u16>(raw);
  u16 s;
  if (!(Graph_Flags(rec) & GF_BIPOLAR) || mn >= 0) {
    s = UTIL_U16Scale(v, type, static_cast<u16>(mx), static_cast<u16>(mn), static_cast<u16>(in->height));
  } else if (mx < 0) {
    s = UTIL_S16Scale(v, type, static_cast<u16>(mx), static_cast<u16>(mn), static_cast<u16>(in->height));
  } else if (static_cast<i16>(v) < 0) {
    // Values below zero are scaled over the rows under the zero line and the others over the rows
    // above it, so each side uses its own limit and its full space.
    const i32 below = Graph_PlotBottom(in) - in->zero;
    s = UTIL_S16Scale(v, type, 0, static_cast<u16>(mn), static_cast<u16>(below));
    // The lowest value would land on row bottom, one past the plot. Adding 1 brings it to the last
    // row, bottom - 1.
    if (static_cast<i16>(s) == -below) s = static_cast<u16>(s + 1);
  } else {
    s = UTIL_S16Scale(v, type, static_cast<u16>(mx), 0, static_cast<u16>(in->zero - in->head.rect.top));
  }
  // Neither 0 nor 0xFFFF is stored as a sample. On a bipolar chart this moves a value of zero to
  // the row above the zero line, which matters because CopyPlot leaves the zero row out.
  if (s == 0) return 1;
  if (s == 0xFFFF) return 0xFFFE;
  return s;
}

// Turns a stored height into a screen row and holds it inside the plot, so out-of-range readings
// run along the edge. Without the bipolar flag, height 1 is row bottom - 1.
i16 Graph_Row(const u8* rec, const GraphInstance* in, u16 sample) {
  if (Graph_Flags(rec) & GF_BIPOLAR) {
    const i32 row = in->zero - static_cast<i16>(sample);
    return static_cast<i16>(std::clamp<i32>(row, in->head.rect.top, Graph_PlotBottom(in) - 1));
  }
  return static_cast<i16>(std::max<i32>(Graph_PlotBottom(in) - sample, in->head.rect.top));
}

void Graph_ClearPlot(const u8* rec, GraphInstance* in, GDI_DC* dc) {
  const GDI_Rect p = Plot(in);
  // The fill must come before the grid, which it would otherwise cover.
  Graph_FillRect(dc, p.left, p.top, p.left + in->width, Graph_PlotBottom(in), Graph_Back(rec));
  DrawGrid(rec, in, dc);
}

// Paints the whole frame around the trace on the given context. The background rectangle covers
// the full object, so it has to come before the texts, axes, ticks and grid.
void Graph_DrawAxes(const u8* rec, GraphInstance* in, GDI_DC* dc) {
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const GDI_Rect o = Obj_Rect(rec);
  const u16 fore = Graph_Fore(rec), back = Graph_Back(rec);
  GDI_SetGradient(dc, 0);
  GDI_SetPen(dc, (flags & OF_BORDER) ? 1 : 0, 1, static_cast<i16>(fore));
  GDI_SetFillColor(dc, static_cast<i16>(back));
  GDI_Rectangle(dc, o.left, o.top, static_cast<i16>(o.right + 1), static_cast<i16>(o.bottom + 1));
  GDI_SetFillColor(dc, GDI_NOFILL);
  GDI_SetTextColor(dc, static_cast<i16>(fore));
  if (flags & OF_CAPTION)
    if (const void* t = Text(rec, GR_CAPTION)) {
      GDI_SelectFont(dc, Cls_Rec8(rec, len, GR_CAP_FONT), nullptr, nullptr);
      const GDI_Rect c = Cls_DrawRect(in->caption);
      GDI_RectTextOut(dc, Cls_Rec8(rec, len, GR_CAP_ALIGN), &c, t);
    }
  const i16 top = in->head.rect.top, left = in->head.rect.left, bottom = Graph_PlotBottom(in);
  const i16 right = static_cast<i16>(left + in->width);
  // Vertical texts in the scale column: the value-axis caption and the limits.
  i32 cw = 0, ch = 0;
  if (flags & 0x0080)
    if (const void* t = Text(rec, GR_VCAPTION)) {
      GDI_SelectFont(dc, ExtFont(rec, in, GX_VCAP_FONT), &cw, &ch);
      const i32 chars = UTIL_StrLen(t);
      const i32 x = (in->scale.left + in->scale.right) / 2 - cw / 2 + in->tick;
      // The characters stand one below the other, so the text is chars * ch high: ten characters
      // of 16 rows start 80 rows above the middle of the scale.
      const i32 y = (in->scale.top + in->scale.bottom) / 2 - chars * ch / 2;
      GDI_SetTextAlign(dc, 3);
      GDI_TextOut(dc, static_cast<i16>(x), static_cast<i16>(y), t);
    }
  LabelBand(rec, in, dc);
  if (flags & 0x0020) {
    GDI_SelectFont(dc, ExtFont(rec, in, GX_SLABEL_FONT), &cw, &ch);
    GDI_SetTextAlign(dc, 3);
    char hi[16], lo[16];
    std::snprintf(hi, sizeof hi, "%ld", static_cast<long>(static_cast<i32>(Graph_Rec32(rec, GR_MAX))));
    std::snprintf(lo, sizeof lo, "%ld", static_cast<long>(static_cast<i32>(Graph_Rec32(rec, GR_MIN))));
    const i16 x = static_cast<i16>(in->scale.left + 1);
    GDI_ByteTextOut(dc, x, in->scale.top, hi);
    // This text also runs downwards. It starts its own height above the bottom of the scale so
    // that its last character ends there.
    GDI_ByteTextOut(dc, x, static_cast<i16>(in->scale.bottom - static_cast<i32>(std::strlen(lo)) * ch), lo);
    if ((Graph_Flags(rec) & GF_BIPOLAR) && Graph_Max(rec) >= 0 && Graph_Min(rec) < 0)
      GDI_ByteTextOut(dc, x, static_cast<i16>(in->zero + 2), "0");
    GDI_SetTextAlign(dc, 0);
  }
  GDI_SetTextAlign(dc, 0);
  // Axes.
  GDI_SetPen(dc, 1, 1, static_cast<i16>(fore));
  Line(dc, left - 1, top, left - 1, bottom);
  // With a zero line inside the chart, the bottom line changes to pen style 3 and the zero row
  // gets the style 1 axis instead.
  const bool zeroLine = (Graph_Flags(rec) & GF_BIPOLAR) && in->zero != bottom;
  if (zeroLine) GDI_SetPen(dc, 3, 1, static_cast<i16>(fore));
  Line(dc, left - 1, bottom, right, bottom);
  if (zeroLine) {
    GDI_SetPen(dc, 1, 1, static_cast<i16>(fore));
    Line(dc, left - 1, in->zero, right, in->zero);
  }
  // Tick marks.
  const u8 v = Cls_Rec8(rec, len, GR_VDIV), h = Cls_Rec8(rec, len, GR_HDIV);
  GDI_SetPen(dc, 1, 1, static_cast<i16>(fore));
  if (v >= 2)
    for (i32 k = 0; k < v; ++k) {
      // The marks include both ends: five divisions on a width of 200 give marks at 0, 50, 100,
      // 150 and 200 from the axis.
      const i32 x = left - 1 + k * in->width / (v - 1);
      Line(dc, x, bottom + 1, x, bottom + in->tick);
    }
  if (h >= 2)
    for (i32 k = 0; k < h; ++k) {
      const i32 y = bottom - k * in->height / (h - 1);
      Line(dc, left - 2, y, left - 1 - in->tick, y);
    }
  DrawGrid(rec, in, dc);
}

namespace {

// Time labels, the computed span and the time-axis caption under the plot.
void LabelBand(const u8* rec, GraphInstance* in, GDI_DC* dc) {
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const GDI_Rect band = Cls_DrawRect(in->labels);
  GDI_SetTextColor(dc, static_cast<i16>(Graph_Fore(rec)));
  GDI_SetFillColor(dc, GDI_NOFILL);
  if (flags & 0x0010) {
    GDI_SelectFont(dc, ExtFont(rec, in, GX_TLABEL_FONT), nullptr, nullptr);
    if (const void* t = Text(rec, GR_LLABEL)) GDI_RectTextOut(dc, 0x11, &band, t);
    if (in->ext & GX_PERIOD_REG) {
      const u8 v = Cls_Rec8(rec, len, GR_VDIV);
      // The span is cut to a whole number of samples per division. With five marks there are four
      // divisions, so 103 samples count as 100.
      const u32 per = v >= 2 ? in->nSamples / (v - 1u) * (v - 1u) : in->nSamples;
      // Widened before the multiplication, since samples times a long period can exceed 32 bits.
      // 100 samples at 100 ticks make 10000 ticks, shown as 100 Sec.
      const u64 ticks = static_cast<u64>(per) * in->period;
      char t[48];
      // With a period register this field is a unit code, not a reference to a text as in the
      // branch below.
      switch (Graph_Rec32(rec, GR_RLABEL)) {
        case 1: std::snprintf(t, sizeof t, "           %ld mSec", static_cast<long>(ticks * 10)); break;
        case 2: std::snprintf(t, sizeof t, "           %ld Sec", static_cast<long>(ticks / 100)); break;
        case 3: std::snprintf(t, sizeof t, "           %ld Min", static_cast<long>(ticks / 6000)); break;
        case 4: std::snprintf(t, sizeof t, "           %ld Hrs", static_cast<long>(ticks / 360000)); break;
        case 5: std::snprintf(t, sizeof t, "           %ld Days", static_cast<long>(ticks / 8640000)); break;
        default: std::snprintf(t, sizeof t, "           %ld 10's mSec", static_cast<long>(ticks)); break;
      }
      Cls_DrawText(dc, t, Graph_Fore(rec), 0x12, band);
    } else if (const void* t = Text(rec, GR_RLABEL)) {
      GDI_RectTextOut(dc, 0x12, &band, t);
    }
  }
  if (flags & 0x0040)
    if (const void* t = Text(rec, GR_TCAPTION)) {
      GDI_SelectFont(dc, Graph_ScaleFont(rec), nullptr, nullptr);
      GDI_RectTextOut(dc, 0x14, &band, t);
    }
  GDI_SetTextAlign(dc, 0);
}

}  // namespace

// ---------------------------------------------------------------- the class

HisRecord HisData[HIS_POINTS];
u32 fHisUsed = 0;
u32 graphselected = 0;

// Walks the program page by page and record by record, and claims a slot for each battery-backed
// chart. The order of the walk fixes the offsets, so the same program finds its old history again.
void GRAPH_LoadProgram(const u8* program, u32 length, u32 firstPage, u32 pages) {
  // Slots are known by record address, so those of the program loaded before must be forgotten
  // first.
  g_slotCount = 0;
  if (!program || firstPage >= length) return;
  const u8* end = program + length;
  const u8* p = program + firstPage;
  for (u32 k = 0; k < pages && p < end; ++k) {
    PageHeader h;
    if (!Page_Decode(p, static_cast<u32>(end - p), &h) || h.count < 0) break;
    const u8* rec = p + h.first;
    for (i16 i = 0; i < h.count; ++i) {
      // Both tests come before the record is used: the minimum size before its span is read, then
      // the span against what is left. A bad record ends the walk, because the place of the next
      // one depends on it.
      if (end - rec < static_cast<std::ptrdiff_t>(OBJ_REC_MIN)) return;
      const u32 span = Obj_RecordSpan(rec), step = Obj_RecordStep(rec);
      if (!span || span > static_cast<u32>(end - rec)) return;
      if (Obj_ClassId(rec) == CLS_GRAPH) {
        const GraphSize s = SizeOf(rec);
        if (s.battery) ClaimSlot(rec, s.ringBytes);
      }
      rec += step;
    }
    // The next page header begins where the last record of this page ended.
    p = rec;
  }
}

u16 GRAPH_Create(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<GraphInstance*>(inst);
  const GraphSize sz = SizeOf(rec);
  GDI_DC* dc = inst->dc;
  // The object manager's part of the instance is saved over the clearing, or its context would be
  // lost.
  const ObjInstance head = *inst;
  std::memset(static_cast<void*>(in), 0, sizeof *in);
  in->head = head;
  const u32 len = Cls_RecLength(rec);
  const u32 flags = Obj_Flags(rec);
  const u8 gf = Graph_Flags(rec);
  in->pens = sz.pens;
  in->nSamples = sz.samples;
  in->ringLen = sz.ringLen;
  in->ext = sz.ext;
  in->extAt = sz.extAt;
  in->image = reinterpret_cast<u16*>(reinterpret_cast<u8*>(in) + Align(sizeof(GraphInstance), 8));
  in->samples = (gf & GF_BLOCK) ? in->image : in->image + RH_WORDS;
  // The ring lies behind the struct, so the clearing above did not reach it.
  std::memset(in->image, 0, sz.ringBytes);

  // Layout.
  const GDI_Rect o = Obj_Rect(rec);
  i32 sw = 0, sh = 0;
  // Without a context no font can be measured; the text sizes stay 0 and the layout reserves no
  // rows for them.
  if (dc) GDI_SelectFont(dc, Graph_ScaleFont(rec), &sw, &sh);
  i32 chartBottom = o.bottom, keysTop = 0, keysBottom = 0;
  const bool toolbar = sz.logBuf && (sz.ext & GX_TOOLBAR);
  if (toolbar) {
    keysBottom = o.bottom - 8;
    // An object taller than 86 rows gives its lowest 45 to the toolbar. In a lower one the keys
    // start at the top of the object and the chart keeps its full height.
    if (o.bottom - o.top > 86) {
      keysTop = o.bottom - 45;
      chartBottom = o.bottom - 45;
    } else {
      keysTop = o.top;
    }
  }
  i32 plotTop = o.top + 5;
  if (flags & OF_CAPTION) {
    i32 ch = 0;
    if (dc) GDI_SelectFont(dc, Cls_Rec8(rec, len, GR_CAP_FONT), nullptr, &ch);
    const void* t = Text(rec, GR_CAPTION);
    const i32 lines = t ? UTIL_StringLines(t) : 1;
    in->caption = {static_cast<i16>(o.left + 4), static_cast<i16>(o.top + 4), static_cast<i16>(o.right - 5),
                   static_cast<i16>(o.top + 4 + ch * lines)};
    plotTop = in->caption.bottom;
  }
  i32 plotBottom = chartBottom - 6;
  if (flags & (0x0010 | 0x0040)) {
    const void* t = Text(rec, GR_VCAPTION);
    const i32 lines = t ? std::max<i32>(UTIL_StringLines(t), 1) : 1;
    in->labels = {o.left, static_cast<i16>(chartBottom - 1 - sh * lines), static_cast<i16>(o.right - 5),
                  static_cast<i16>(chartBottom)};
    plotBottom = in->labels.top - 2;
  }
  i32 leftEdge = o.left + 5;
  if (flags & (0x0020 | 0x0080)) {
    const i32 w = (o.right - o.left) / 21;
    in->scale = {o.left, static_cast<i16>(plotTop), static_cast<i16>(o.left + w), static_cast<i16>(plotBottom + 1)};
    leftEdge = o.left + w;
  }
  const u8 v = Cls_Rec8(rec, len, GR_VDIV), h = Cls_Rec8(rec, len, GR_HDIV);
  i32 tick = 0;
  // One 42nd of the shorter side, but at least 1: an object of 420 by 210 gets ticks of 5.
  if (v >= 2 || h >= 2) tick = std::max(1, std::min((o.bottom - o.top) / 42, (o.right - o.left) / 42));
  if (v >= 2) {
    plotBottom -= tick;
    in->scale.bottom = static_cast<i16>(in->scale.bottom - tick);
  }
  if (h >= 2) {
    leftEdge += tick;
    in->scale.right = static_cast<i16>(in->scale.right - tick);
  }
  in->tick = static_cast<i16>(tick);
  const i32 left = leftEdge + tick + 1, right = o.right - 5;
  // An object too small for its captions ends up with width or height 0, and GRAPH_Paint then
  // skips the trace.
  in->width = static_cast<i16>(std::max(0, right - left));
  in->height = static_cast<i16>(std::max(0, plotBottom - plotTop));
  // The head rectangle is the trace area (inclusive): update painting covers it.
  in->head.rect = {static_cast<i16>(left), static_cast<i16>(plotTop), static_cast<i16>(right - 1),
                   static_cast<i16>(plotBottom - 1)};
  in->chartBottom = static_cast<i16>(chartBottom);
  // Without limits on both sides of zero, the zero row is the plot's bottom. With 150 and -50 on
  // 200 rows it is 150 * 200 / 200 = 150 rows below the top.
  in->zero = static_cast<i16>(plotBottom);
  const i32 mx = Graph_Max(rec), mn = Graph_Min(rec);
  if ((gf & GF_BIPOLAR) && mx >= 0 && mn < 0) in->zero = static_cast<i16>(plotTop + mx * in->height / (mx - mn));

  if (flags & OF_VISIBLE) in->head.state |= OST_VISIBLE;
  in->restart = in->started = in->firstPass = 1;

  // Links.
  in->run = SYS_LinkReg(Cls_Rec16(rec, len, GR_RUN), Cls_Rec8(rec, len, GR_RUN_TYPE));
  if (const u16 ref = Obj_CtlReg(rec)) in->ctl = SYS_LinkReg(ref, 16);
  for (u32 p = 0; p < in->pens; ++p) {
    const u16 ref = Cls_Rec16(rec, len, GR_PEN0 + 8 * p + 4);
    if (gf & GF_BLOCK) {
      // Register packing is switched off while the block link is made and then put back, so other
      // links are not affected.
      const u8 old = SYS_PackRegs(0);
      in->pen[p] = SYS_LinkReg(ref, 222);
      SYS_PackRegs(old);
    } else {
      in->pen[p] = SYS_LinkReg(ref, Cls_Rec8(rec, len, GR_PEN0 + 8 * p + 6));
    }
  }
  if (in->ext & GX_PERIOD_REG) in->periodLink = SYS_LinkReg(Cls_Rec16(rec, len, GR_PERIOD), 16 | 0x40);
  // Must follow the link above, because ReadPeriod uses the register only once periodLink is set.
  in->period = ReadPeriod(rec, in);
  in->lastTick = static_cast<u16>(sysTic);

  if (sz.battery) {
    // Without a slot backup stays 0: the chart still works, but its ring lives in memory only.
    if (const Slot* s = ClaimSlot(rec, sz.ringBytes)) {
      in->backup = s->offset;
      LoadImage(in, sz.ringBytes / 2);
    }
    // Separates the restored history from what is sampled after this page open. It has to come
    // after LoadImage, which would overwrite it.
    StoreGap(in);
    in->play = nullptr;
    TrendLog_Abandon();
    if (sz.logBuf) {
      in->log = reinterpret_cast<TrendLogBuf*>(reinterpret_cast<u8*>(in) + sz.logAt);
      std::memset(static_cast<void*>(in->log), 0, sizeof(TrendLogBuf));
      in->log->pens = in->pens;
      in->log->rowLen = static_cast<u16>(TrendRowLen(in->pens));
    }
    if (toolbar) GraphPlay_Create(rec, in, static_cast<i16>(keysTop), static_cast<i16>(keysBottom));
  }
  return static_cast<u16>(std::min<u32>(sz.bytes, GRAPH_INST_MAX));
}

// Bit 0 of mode paints the frame and bit 1 brings the trace up to date. New columns go to the
// memory context first and are then copied to the screen.
void GRAPH_Paint(const u8* rec, ObjInstance* inst, u16 mode) {
  auto* in = reinterpret_cast<GraphInstance*>(inst);
  GDI_DC* dc = in->head.dc;
  if (!dc) return;
  const bool toolbar = in->log && (in->ext & GX_TOOLBAR);
  const bool playback = toolbar && in->bar.mode == GM_PLAYBACK;
  if (mode & 1) {
    Graph_DrawAxes(rec, in, dc);
    if (toolbar) GraphPlay_PaintKeys(rec, in, 1);
  }
  if (!(mode & 2)) return;
  // The clip is changed several times below, so the caller's own is kept and put back at the end.
  const GDI_Rect saved = Graph_SavedClip(dc);
  if (toolbar) GraphPlay_PaintKeys(rec, in, 2);
  // The span text follows the period register, so it is renewed on updates. When bit 0 is set, the
  // frame has just drawn it.
  if (!playback && (Obj_Flags(rec) & 0x0010) && (Graph_Flags(rec) & GF_EXT) && (in->ext & GX_PERIOD_REG) &&
      !(mode & 1)) {
    const GDI_Rect band = in->labels;
    Graph_Clip(dc, band);
    const GDI_Rect b = Cls_DrawRect(band);
    Graph_FillRect(dc, b.left, b.top, b.right, b.bottom, Graph_Back(rec));
    LabelBand(rec, in, dc);
  }
  if (in->width > 0 && in->height > 0 && in->pens) {
    GDI_DC* mem = MemDC(in);
    ClipPlot(mem, in);
    // GRAPH_Signal sets drawn to 0 to ask for a fresh start; the plot is cleared here, before any
    // column is drawn.
    if (in->drawn == 0) ResetTrace(rec, in, mem);
    if (Graph_Flags(rec) & GF_BLOCK) PaintBlock(rec, in, mem);
    else PaintNormal(rec, in, mem);
    // During playback the live trace still advances in memory but is not copied, so that
    // GraphPlay_Paint has the plot to itself.
    if (!playback) CopyPlot(rec, in);
  }
  if (playback) GraphPlay_Paint(rec, in);
  GDI_SetClipRect(dc, &saved, nullptr);
}

// Handles touches and keys first, then the update: visibility, logging, repaint and at last
// sampling. The early returns matter, since a call that rewinds the trace for a repaint takes no
// sample.
u16 GRAPH_Signal(const u8* rec, ObjInstance* inst, u16 msg, u32 arg) {
  auto* in = reinterpret_cast<GraphInstance*>(inst);
  const bool toolbar = in->log && (in->ext & GX_TOOLBAR);
  if (msg == OM_TOUCH && !Cls_TouchGranted(rec)) return OS_DENIED | OS_REFUSE;
  if (msg == OM_RELEASE && !UserGotAccess(static_cast<u8>(Obj_AccessLevel(rec)))) return OS_REFUSE;
  if (msg == OM_TOUCH || msg == OM_RELEASE) return toolbar ? GraphPlay_Touch(rec, in, msg, arg) : 0;
  if (msg == OM_KEY) return toolbar ? GraphPlay_Range(rec, in) : 0;
  if (msg != OM_UPDATE) return 0;

  u16 status = 0;
  bool shown = false;
  if (in->ctl) {
    u8 raw[2] = {};
    SYS_ReadReg(raw, in->ctl, 2);
    const bool on = (LE_Get16(raw) & Obj_CtlMask(rec) & 1) != 0;
    const bool visible = (in->head.state & OST_VISIBLE) != 0;
    if (on && !visible) {
      in->head.state |= OST_VISIBLE;
      status |= OS_SHOW | OS_REPAINT;
      shown = true;
    } else if (!on && visible) {
      in->head.state &= static_cast<u16>(~OST_VISIBLE);
      status |= OS_HIDE | OS_REPAINT;
    }
  }
  const u8 gf = Graph_Flags(rec);
  if (in->firstPass) {
    in->firstPass = 0;
    if ((gf & GF_RESUME) && RunOn(in)) {
      // Marking the chart as running already keeps the start branch further down from emptying the
      // ring, so a resumed chart goes on from its restored history.
      in->running = 1;
      in->restart = 1;
      if (in->log && (in->ext & GX_LOG)) TrendLogToCF_Start(in->log);
    }
  }
  if (in->log && (in->ext & GX_LOG)) TrendLogToCF_Scanner(in->log);
  if (toolbar) status |= GraphPlay_Update(rec, in);
  if (!in->pens) return status;

  const bool block = (gf & GF_BLOCK) != 0;
  if ((arg == 1 || shown) && toolbar && in->bar.mode == GM_PLAYBACK) {
    // The page was painted anew: so is the history.
    if (!(in->bar.flags & PF_READING)) in->bar.flags |= PF_REPAINT;
    status |= OS_REPAINT;
  }
  if (arg == 1 || shown) {
    if (block) {
      BlockRepoint(in);
      in->drawIdx = 0;
      in->drawn = 0;
      return status | OS_REPAINT;
    }
    // Goes back over as many columns as are stored and fit the plot. With a ring of 101, write
    // index 10 and 50 columns, drawing starts at (10 + 101 - 50) % 101 = 61.
    const u16 m = static_cast<u16>(std::min<i32>(Count(in), in->width));
    in->drawIdx = static_cast<u16>((Index(in) + in->ringLen - m) % in->ringLen);
    in->drawn = 0;
    if (m) status |= OS_REPAINT;
    return status;
  }
  if (SYS_RunMode() == 0) {
    // Makes TakeSample put a gap before the next sample, which restart then lets through without
    // waiting for the period.
    in->started = 0;
    in->restart = 1;
    return status;
  }
  if (RunOn(in)) {
    // The run register has just come on: the old trace is dropped, and the period is read again,
    // so a changed period register takes effect here.
    if (!in->running) {
      in->started = in->running = in->restart = 1;
      in->drawn = 0;
      in->drawIdx = 0;
      in->period = ReadPeriod(rec, in);
      if (!block) {
        SetHead(in, 0, 0);
        in->image[RH_CHECK] = 0;
        // Writes just the first head copy. LoadImage tries that one first and accepts its zeros as
        // an empty ring, so the older second copy in the slot is not consulted.
        PersistWords(in, 0, 3);
      }
    }
  } else {
    in->running = 0;
    // The links go back to the first block now, ready for the next start; the trace drawn so far
    // stays.
    if (block) BlockRepoint(in);
    return status;
  }
  if (block) return status | BlockSample(rec, in);
  // A full plot without the scroll flag takes no more samples until the run register starts the
  // chart anew.
  if (!(in->drawn < in->width || (gf & GF_SCROLL))) return status;
  const u16 now = static_cast<u16>(sysTic);
  // The 16-bit subtraction stays right when the tick counter wraps: from 65530 to 4 it gives 10.
  const u16 delta = static_cast<u16>(now - in->lastTick);
  in->lastTick = now;
  if (!in->restart) {
    in->elapsed += delta;
    if (in->elapsed < in->period) return status;
  }
  in->restart = 0;
  in->elapsed = 0;
  TakeSample(rec, in);
  if (toolbar && in->bar.openRequest) {
    in->bar.openRequest = 0;
    OBJM_MorfObj(CLS_TRDPOP, nullptr);
    status |= OS_MORPH;
  }
  return status | OS_REPAINT;
}

void GRAPH_PowerDown() {
  auto tell = [](const ObjCtlBlock& b) {
    // Charts are recognised by their Destroy function. The instance may be cast only after this
    // test, since the tables hold objects of other classes too.
    if (b.Destroy != GRAPH_Destroy || !b.instance) return;
    const auto* in = reinterpret_cast<const GraphInstance*>(b.instance);
    if (in->log) TrendLog_PowerDown(in->log);
  };
  for (i16 k = 0; k < num_sobjs; ++k) tell(soTbl[k]);
  for (i16 k = 0; k < num_dobjs; ++k) tell(doTbl[k]);
}

void GRAPH_Destroy(const u8* rec, ObjInstance* inst) {
  auto* in = reinterpret_cast<GraphInstance*>(inst);
  // The log is closed before the toolbar is taken down. The ring needs no saving here, as its
  // samples were persisted when they were taken.
  if (in->log) TrendLog_Close(in->log);
  if (in->log && (in->ext & GX_TOOLBAR)) GraphPlay_Destroy(rec, in);
}
