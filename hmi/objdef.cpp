// The class table and the record walkers.
#include "hmi/objdef.h"

#include <algorithm>
#include <cstdio>

#include "core/pgm.h"

#include "hmi/classes.h"
#include "hmi/cls_menu.h"
#include "hmi/cls_login.h"
#include "hmi/edit_inst.h"
#include "hmi/objm.h"
#include "hmi/cls_alarm.h"
#include "hmi/cls_graph.h"
#include "hmi/cls_bmp.h"

namespace {
// Pastes the class prefix onto _Create, _Paint, _Signal and _Destroy, so a class listed through
// ROW must define all four under exactly those names and fit its instance in OBJ_INST_DEFAULT
// bytes. Classes that need more room, or another size, are written out in full.
#define ROW(N, size) {size, N##_Create, N##_Paint, N##_Signal, N##_Destroy, OBJ_INST_DEFAULT}
#define ROW_NODESTROY(N, size) {size, N##_Create, N##_Paint, N##_Signal, nullptr, OBJ_INST_DEFAULT}
}  // namespace

// The position of a row is its class id, since callers index the table with the id from the
// record. Rows must therefore keep the order of the CLS_ values, and the NULL rows must stay to
// hold the ids behind them in place.
const ObjClassOps oDefTbl[OBJ_CLASS_COUNT] = {
    ROW(SHAPE, 32),
    ROW(TEXT, 32),
    {66, EDIT_Create, EDIT_Paint, EDIT_Signal, EDIT_Destroy, EDIT_INST_SIZE},
    {44, MENU_Create, MENU_Paint, MENU_Signal, MENU_Destroy, MENU_INST_SIZE},
    ROW(BAR, 56),
    ROW(PAGE, 40),
    ROW(SWTCH, 58),
    ROW(LITE, 42),
    // One entry per picture: room for 255.
    {32, BMP_Create, BMP_Paint, BMP_Signal, BMP_Destroy, BMP_INST_MAX},
    ROW(METER, 56),
    // The ring and the trend-log buffer live in the instance area.
    {56, GRAPH_Create, GRAPH_Paint, GRAPH_Signal, GRAPH_Destroy, GRAPH_INST_MAX},
    ROW(SELCT, 52),
    ROW(FAULT, 32),
    ROW(KPAD, 32),
    ROW(SLIDE, 56),
    ROW(NOTE, 40),
    ROW(ALOG, 32),
    // A list keeps one entry per row: room for 200 rows.
    {48, ALM_Create, ALM_Paint, ALM_Signal, ALM_Destroy, ALM_INST_MAX},
    ROW(DIALOG, 32),
    ROW(CALTCH, 32),
    ROW(CFD, 32),
    ROW(CF, 46),
    ROW(NULL, 40),
    ROW(NULL, 32),
    ROW(ROT, 68),
    ROW_NODESTROY(BkRstr, 32),
    ROW_NODESTROY(Clone, 32),
    // The recipe popup opens keypads over itself: the data field's instance layout.
    {32, RSPop_Create, RSPop_Paint, RSPop_Signal, nullptr, EDIT_INST_SIZE},
    ROW(ASCKPD, 32),
    ROW(BOOT, 32),
    ROW(NULL, 32),
    ROW(TRDPop, 32),
    ROW(NULL, 32),
    ROW(VIDPS, 72),
    {66, LOGIN_Create, LOGIN_Paint, LOGIN_Signal, LOGIN_Destroy, LOGIN_INST_SIZE},
    ROW(WIFI, 32),
    ROW(VEXIO, 32),
};

// Works on a local copy and writes *out only at the end, so a failed decode leaves the caller's
// header untouched. The header grows with its kind: kind 0 puts the first record at 14, kind 1 at
// 22, kind 2 at 24, or at 32 when option bit 0 is set.
bool Page_Decode(const u8* page, u32 avail, PageHeader* out) {
  if (!page || avail < 14) return false;
  PageHeader h{};
  h.number = LE_Get16(page + PR_NUMBER);
  h.status = static_cast<i16>(LE_Get16(page + PR_STATUS));
  h.count = static_cast<i16>(LE_Get16(page + PR_COUNT));
  h.bkColor = static_cast<i16>(LE_Get16(page + PR_BKCOLOR));
  h.kind = LE_Get16(page + PR_KIND);
  h.extRef = LE_Get32(page + PR_EXTREF);
  h.first = 14;
  if (h.kind >= 1) {
    if (avail < 22) return false;
    h.scanList = LE_Get32(page + PR_SCANLIST);
    h.first = 22;
  }
  if (h.kind >= 2) {
    if (avail < 24) return false;
    h.options = LE_Get16(page + PR_OPTIONS);
    h.first = 24;
    // Without bit 0 the four gradient words are absent, and the bytes at 24 already belong to the
    // first object record.
    if (h.options & 1) {
      if (avail < 32) return false;
      h.gradient = true;
      h.gradStart = LE_Get16(page + PR_GRADSTART);
      h.gradEnd = LE_Get16(page + PR_GRADEND);
      h.leadIn = LE_Get16(page + PR_LEADIN);
      h.leadOut = LE_Get16(page + PR_LEADOUT);
      h.first = 32;
    }
  }
  *out = h;
  return true;
}

// A length of 0 also passes as the empty block, because all_of is true for an empty range. `why`
// is written only when the result is false.
bool Pgm_ScreensWhole(const u8* vex, u32 len, char* why, u32 whySize) {
  // A program without screens carries the empty block (up to 8 zero bytes).
  if (len <= 8 && std::all_of(vex, vex + len, [](u8 b) { return b == 0; })) return true;
  // A block too short for the header yields 0 here, which the next test rejects without having
  // read past the end.
  const u16 hdrLen = len >= SH_MIN ? LE_Get16(vex + SH_LENGTH) : 0;
  if (hdrLen < SH_MIN || hdrLen > len) {
    std::snprintf(why, whySize, "its header does not fit its %u bytes", len);
    return false;
  }
  const u16 pages = LE_Get16(vex + SH_PAGES);
  if (pages == 0) {
    std::snprintf(why, whySize, "it holds no screen");
    return false;
  }
  const u8* const end = vex + len;
  const u8* p = vex + hdrLen;
  for (u32 k = 0; k < pages; ++k) {
    PageHeader h;
    bool whole = p < end && Page_Decode(p, static_cast<u32>(end - p), &h) && h.count >= 0 &&
                 h.count <= static_cast<i16>(OBJ_MAX_OBJS);
    const u8* rec = whole ? p + h.first : end;
    for (i16 i = 0; whole && i < h.count; ++i) {
      const u32 left = static_cast<u32>(end - rec);
      // The span is read from the record's own flags and length word, so 32 bytes must be there
      // before it is asked for.
      const u32 span = left >= OBJ_REC_MIN ? Obj_RecordSpan(rec) : 0;
      // The span can exceed the step: an EDIT record with an own length of 32 advances the walk by
      // 32 but needs 66 readable bytes, so with 40 bytes left it fails.
      whole = span && span <= left;
      if (whole) rec += Obj_RecordStep(rec);
    }
    if (!whole) {
      std::snprintf(why, whySize, "screen %u of its %u ends past its %u bytes (cut short or damaged)", k + 1, pages,
                    len);
      return false;
    }
    // Pages carry no length of their own; the next one starts where the last record of this one
    // ended.
    p = rec;
  }
  return true;
}

// The caller must have OBJ_REC_MIN readable bytes. A result of 0 has to be treated as an invalid
// record, because a walk that used it as a step would stand still.
u32 Obj_RecordStep(const u8* record) {
  const u16 id = Obj_ClassId(record);
  if (id >= OBJ_CLASS_COUNT) return 0;
  if (Obj_Flags(record) & OF_LENGTH) {
    const u16 len = LE_Get16(record + OR_LENGTH);
    return len < OBJ_REC_MIN ? 0 : len;
  }
  return oDefTbl[id].size;
}

u32 Obj_RecordSpan(const u8* record) {
  const u32 step = Obj_RecordStep(record);
  // This also guards the table access below: a class id outside the table has already given a step
  // of 0.
  if (step == 0) return 0;
  const u32 size = oDefTbl[Obj_ClassId(record)].size;
  return step > size ? step : size;
}
