// GRAPH: the trend chart. Shared by its live part (sampling, the ring, the
// battery-backed history, the trace) and its playback part (toolbar, trend files).
#pragma once
#include "core/types.h"
#include "datalog/trend.h"
#include "hmi/cls_common.h"
#include "hmi/trend_dates.h"

struct RCB;

// Record fields.
enum : u32 {
  GR_BACK = 18,
  GR_FORE = 20,
  GR_CAPTION = 22,
  GR_CAP_ALIGN = 26,
  GR_CAP_FONT = 27,
  GR_PENS = 28,
  GR_TCAPTION = 32,   // time-axis caption
  GR_VCAPTION = 36,   // value-axis caption
  GR_UNIT = 40,
  GR_SCALE_FONT = 41,
  GR_VDIV = 42,
  GR_HDIV = 43,
  GR_PERIOD = 44,
  GR_SAMPLES = 46,
  GR_RUN = 48,
  GR_RUN_TYPE = 50,
  GR_GFLAGS = 51,
  GR_MIN = 52,
  GR_MAX = 56,
  GR_LLABEL = 60,
  GR_RLABEL = 64,
  GR_PEN0 = 68,  // 8 bytes a pen: colour, style, register, type
};
// Graph flags (GR_GFLAGS).
enum : u8 { GF_BLOCK = 0x01, GF_RESUME = 0x02, GF_SCROLL = 0x04, GF_BATTERY = 0x08, GF_EXT = 0x10, GF_BIPOLAR = 0x80 };
// Extension block fields (after the pens) and flags.
enum : u32 { GX_FLAGS = 4, GX_VCAP_FONT = 8, GX_TLABEL_FONT = 9, GX_SLABEL_FONT = 10, GX_FOLDER = 12, GX_SIZE = 16 };
enum : u32 { GX_GRID = 0x01, GX_PERIOD_REG = 0x02, GX_LOG = 0x04, GX_TOOLBAR = 0x08, GX_CURSOR = 0x10 };

constexpr u16 GRAPH_GAP = 0xFFFF;
// Points of the history buffer; a chart with more samples shows this many.
constexpr u32 HIS_POINTS = 800;
// Largest instance area of a chart: the ring is cut to what fits in it.
constexpr u32 GRAPH_INST_MAX = 32768;

// Toolbar keys, in the order of their texts.
enum : u32 { GK_FFWD, GK_FWD, GK_PLAY, GK_PAUSE, GK_BACK, GK_FBACK, GK_OPEN, GK_COUNT };
enum : u16 { GKS_UP = 0, GKS_DOWN = 1, GKS_OFF = 2 };
// Repaint mask bits.
enum : u8 { GR_FWD = 0x01, GR_BACKK = 0x02, GR_FBACK = 0x04, GR_FFWD = 0x08, GR_PLAY = 0x10, GR_PAUSE = 0x20, GR_OPEN = 0x40, GR_CURSOR = 0x80 };
// Toolbar modes.
enum : u8 { GM_PLAYBACK = 2, GM_LIVE = 3 };
// Playback flags.
enum : u8 {
  PF_COPIED = 0x01,
  PF_NO_EARLIER = 0x02,
  PF_NO_LATER = 0x04,
  PF_READING = 0x08,
  PF_NEWRANGE = 0x10,
  PF_CURSOR = 0x20,
  PF_REPAINT = 0x40,
};

struct GraphKey {
  GDI_Rect rect;  // exclusive right and bottom
  u16 state;
};
struct GraphToolbar {
  GraphKey keys[GK_COUNT];
  u8 repaint;
  u8 mode;
  u8 openRequest;
  u8 cursorOn;
  i16 cursorX;
  u8 readPhase;
  u8 flags;
};

// One point of the history: the reduced values and the time of the group's middle row.
struct HisRecord {
  u8 hour12;  // 1..12
  u8 minute, second;
  u8 pm;
  i32 value[TREND_PENS];  // the file's values (wider than a 16-bit register's)
  u8 day, month;
  u16 year;
};

struct GraphInstance {
  ObjInstance head;  // rect: the plot
  GDI_Rect caption;
  GDI_Rect labels;   // time labels and time-axis caption under the plot
  GDI_Rect scale;    // scale labels and value-axis caption left of the plot
  TrendDate rangeStart, rangeEnd;
  TrendTime rangeStartT, rangeEndT;
  i16 zero;          // pixel row of value 0
  i16 chartBottom;
  RCB* run;
  RCB* pen[TREND_PENS];
  RCB* ctl;
  RCB* periodLink;
  u8 running, firstPass, restart, connect, started;
  u8 pens;           // 0..4
  u8 ctlOn;          // control bit 0 as last read
  u16 lastTick;
  u32 elapsed;
  u32 period;        // 10 ms ticks
  i16 height, width;
  u8 phase[TREND_PENS];
  i16 lastRow[TREND_PENS];
  u16 lastCol;
  u32 backup;        // offset of the ring image in battery-backed memory, 0 none
  i16 drawn;
  u16 drawIdx;
  u16 ringLen;       // N + 1, or 15 in block mode
  u16 nSamples;      // N as used (cut to what the area holds)
  i16 tick;
  u32 ext;
  u32 extAt;         // offset of the extension block in the record, 0 none
  TrendLogBuf* log;
  HistReadConfig* play;
  GraphToolbar bar;
  u8 spinPos;
  i16 spinX, spinY;
  u16* image;        // the ring head (6 words) with the samples right after it
  u16* samples;      // pen p's sample i at samples[p * ringLen + i]
};

// Ring head words: write index, count, check word (index + count), then a copy.
enum : u32 { RH_INDEX = 0, RH_COUNT = 1, RH_CHECK = 2, RH_WORDS = 6 };

// Clips to an inclusive rectangle; `saved` (optional) gets the old clip in the
// form GDI_SetClipRect takes back.
inline void Graph_Clip(GDI_DC* dc, const GDI_Rect& r, GDI_Rect* saved = nullptr) {
  const GDI_Rect x{r.left, r.top, static_cast<i16>(r.right + 1), static_cast<i16>(r.bottom + 1)};
  GDI_SetClipRect(dc, &x, saved);
}

// The context's clip in the form GDI_SetClipRect takes.
inline GDI_Rect Graph_SavedClip(const GDI_DC* dc) {
  return {dc->clip.left, dc->clip.top, static_cast<i16>(dc->clip.right + 1), static_cast<i16>(dc->clip.bottom + 1)};
}

// Record helpers.
u32 Graph_Rec32(const u8* rec, u32 at);
inline u8 Graph_Flags(const u8* rec) { return Cls_Rec8(rec, Cls_RecLength(rec), GR_GFLAGS); }
inline u16 Graph_Back(const u8* rec) { return Cls_Rec16(rec, Cls_RecLength(rec), GR_BACK); }
inline u16 Graph_Fore(const u8* rec) { return Cls_Rec16(rec, Cls_RecLength(rec), GR_FORE); }
inline u8 Graph_Unit(const u8* rec) { return Cls_Rec8(rec, Cls_RecLength(rec), GR_UNIT); }
inline u8 Graph_ScaleFont(const u8* rec) { return Cls_Rec8(rec, Cls_RecLength(rec), GR_SCALE_FONT); }
inline u16 Graph_PenColour(const u8* rec, u32 p) { return Cls_Rec16(rec, Cls_RecLength(rec), GR_PEN0 + 8 * p); }
inline i16 Graph_PenStyle(const u8* rec, u32 p) {
  return static_cast<i16>(Cls_Rec16(rec, Cls_RecLength(rec), GR_PEN0 + 8 * p + 2));
}
// The row under the trace area (the head rectangle is inclusive).
inline i16 Graph_PlotBottom(const GraphInstance* in) { return static_cast<i16>(in->head.rect.bottom + 1); }
// Fills l..r-1 x t..b-1 without outline or gradient.
void Graph_FillRect(GDI_DC* dc, i32 l, i32 t, i32 r, i32 b, u16 colour);
// The caption-free scale limits (low 16 bits as the scaling uses them).
i32 Graph_Min(const u8* rec);
i32 Graph_Max(const u8* rec);
// Scales a raw value like a live sample (1..0xFFFE).
u16 Graph_Scale(const u8* rec, const GraphInstance* in, u32 raw);
// Pixel row of a stored sample.
i16 Graph_Row(const u8* rec, const GraphInstance* in, u16 sample);
// Draws frame, captions, labels, axes, ticks and grid (the static part).
void Graph_DrawAxes(const u8* rec, GraphInstance* in, GDI_DC* dc);
void Graph_ClearPlot(const u8* rec, GraphInstance* in, GDI_DC* dc);

// Playback (cls_graph_play.cpp).
void GraphPlay_Create(const u8* rec, GraphInstance* in, i16 keysTop, i16 keysBottom);
u16 GraphPlay_Update(const u8* rec, GraphInstance* in);
u16 GraphPlay_Touch(const u8* rec, GraphInstance* in, u16 msg, u32 arg);
u16 GraphPlay_Range(const u8* rec, GraphInstance* in);
void GraphPlay_PaintKeys(const u8* rec, GraphInstance* in, u16 mode);
void GraphPlay_Paint(const u8* rec, GraphInstance* in);
void GraphPlay_Destroy(const u8* rec, GraphInstance* in);
void DrawKey(GraphInstance* in, u32 key);

// The history buffer and its owner flag.
extern HisRecord HisData[HIS_POINTS];
extern u32 fHisUsed;
extern u32 graphselected;
extern const char* const month_tbl_trends[12];

// The lines of the cursor readout for the record at the cursor column (one per
// pen, then the date and time); 0 when the column shows no loaded point.
u32 Graph_ReadoutLines(const u8* rec, const GraphInstance* in, char lines[TREND_PENS + 1][40]);

// Battery-backed ring slots, per record and stable over page opens: laid out once
// for every battery-backed chart of the screen program when it is loaded.
// `program` holds `length` bytes, its first page lies at `firstPage`; the slots
// follow the allocator's offset at the call.
void GRAPH_LoadProgram(const u8* program, u32 length, u32 firstPage, u32 pages);

// A power-down: every chart created (the open page's and the static ones) says how
// many rows its trend-log buffer loses.
void GRAPH_PowerDown();

// Test views of the playback under way.
u16 GraphPlay_Loaded();
u32 GraphPlay_RowsPerPoint();
i16 GraphPlay_Media();
u8 GraphPlay_Error();
// The last message drawn in a chart's plot (a card or range error).
const char* GraphPlay_LastMessage();
void GraphPlay_ForgetMessage();
