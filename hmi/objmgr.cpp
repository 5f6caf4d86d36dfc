// Object manager: opens pages, keeps static objects, drives and repaints objects,
// routes key and touch events, popups, morphs, the back stack and the message box.
#include "hmi/objm.h"

#include <cstdint>
#include <cstring>

#include "core/cfmgr.h"
#include "core/main.h"
#include "core/pgm.h"
#include "core/plc_regs.h"
#include "graphics/avplayer.h"
#include "graphics/icons.h"
#include "graphics/mxs_pxp.h"
#include "graphics/util.h"
#include "graphics/vdr.h"
#include "graphics/vidmgr.h"
#include "hmi/classes.h"
#include "hmi/edit_inst.h"
#include "hmi/keys.h"
#include "hmi/neighbours.h"
#include "platform/fpga.h"
#include "platform/syslink.h"
#include "platform/system.h"
#include "platform/touch.h"


// Turns page records into live control blocks, feeds them updates, keys and touches, and repaints
// what changed. OBJM_ScanPage registers static objects in soTbl at load; OBJM_OpenPage then builds
// doTbl, borrowing those static blocks, and paints the page. Each OBJM_Update signals the objects
// first and paints the dirty ones afterwards, while KEY_Check feeds input to OBJM_Keypress in
// between. A popup takes one extra slot at the end of doTbl, whereas a morph replaces a block in
// place and keeps the old one in pushOCB. The memory regions must be set first, or every page is
// refused.
ObjCtlBlock doTbl[OBJ_MAX_OBJS];
i16 num_dobjs = 0;
ObjCtlBlock soTbl[OBJ_MAX_OBJS];
i16 num_sobjs = 0;
// Number of open morphs and also the next free slot of pushOCB; the innermost saved block is at
// morfIndex - 1.
u16 morfIndex = 0;
// Index into doTbl, -1 for none. It may name a mere preselection: the object receives input
// directly only while fSelectFocus is set too.
i16 selectObject = -1;
u8 fSelectFocus = 0;
u8 fSelectMorf = 0;
u8 fPopup = 0;
u8 fDispMesg = 0;
// Set wherever something may have been drawn. OBJM_Update then hands the picture to VID_Update and
// clears the flag once it is taken.
u8 flag_draw = 0;
i16 initSelect = -1;
// The back stack is a ring: pushIndex is the slot of the newest entry, pushCount the number of
// valid ones.
u8 pushIndex = 0, pushCount = 0;
u16 pushScreen[OBJ_BACK_DEPTH];
u16 pushSelect[OBJ_BACK_DEPTH];
// Grows from page to page during the scan. Opening a page leaves it alone, so static instances
// outlive page changes.
u32 smem_index = 0;
const u8* pCurPgHdr = nullptr;
PopupCallback pPUCallback = nullptr;
u8 openPageExec = 0;
u32 ISRCountOnOpenPage = 0;
u8 ExternalRegOnPage = 0;

namespace {

// Filled again from offset 0 by each page open, so instances of the previous page are overwritten;
// their Destroy must have run before that.
alignas(16) u8 dmem_pool[DMEM_POOL_SIZE];
alignas(16) u8 smem_pool[SMEM_POOL_SIZE];
alignas(16) u8 pmem_pool[PMEM_POOL_SIZE];
// Instance areas of morphs opened without one of their own: the morphed object's
// own area stays untouched for the morph to read through OBJM_GetRootOCB.
// A morph that opens a keypad over itself (the recipe popup) keeps the data
// field's instance layout in its area.
constexpr u32 kMorphInst = OBJ_INST_DEFAULT > EDIT_INST_SIZE ? OBJ_INST_DEFAULT : EDIT_INST_SIZE;
alignas(16) u8 morf_pool[OBJ_MAX_MORPH][kMorphInst];
// Blocks as they were before each morph replaced them, one per nesting level.
ObjCtlBlock pushOCB[OBJ_MAX_MORPH];

// A morph request waits in these two from OBJM_MorfObj until OpenMorf takes it; a null requestData
// selects an area of morf_pool.
u16 requestObj = 0;
ObjInstance* requestData = nullptr;
// Selection to give back when the popup closes; -1 when nothing had the focus as it opened.
i16 saveSelect = -1;

// A focus candidate of the open page: its index in doTbl and the centre of its rectangle.
struct Candidate {
  i16 index, cx, cy;
};
Candidate scb[OBJ_MAX_OBJS];
i16 selectIndex = 0, selectNumObjs = 0, newIndex = 0, newObject = -1;

u16 g_lastSwitch = 0xFFFF;
bool g_staticFull = false;
GDI_Rect okRect{};
// Whether the last touch lay on the OK button, so that a release there counts as a press.
u8 touchDown = 0;

// Gradient background of the open page.
bool g_gradient = false;
u16 FillColor = 0, EndColor = 0, LeadInLines = 0, LeadOutLines = 0;
// True once pMem3DC holds this page's gradient. Opening a page clears it, so a restore cannot copy
// the gradient of the page before.
bool g_mem3Kept = false;
u32* pGradBkndFB = nullptr;
u32* pGradObjFB = nullptr;
// The context last used. It serves blocks whose instance has none, and the key handler, which is
// not passed one.
GDI_DC* g_dc = nullptr;

// Memory the manager reads pages from: the screen program and the driver's own pages.
struct Region {
  const u8* base = nullptr;
  u32 length = 0;
};
Region g_prog, g_builtin;

// Bytes from p to the end of the region, 0 when p lies outside: with base 1000 and length 100, p =
// 1040 gives 60. Addresses are compared as integers because ordering pointers into different
// arrays is not defined.
u32 AvailIn(const Region& r, const u8* p) {
  if (!r.base || !p) return 0;
  const auto b = reinterpret_cast<uintptr_t>(r.base), a = reinterpret_cast<uintptr_t>(p);
  if (a < b || a >= b + r.length) return 0;
  return static_cast<u32>(b + r.length - a);
}
u32 Avail(const u8* p) {
  const u32 n = AvailIn(g_prog, p);
  return n ? n : AvailIn(g_builtin, p);
}

// A replacement table changes the operations and instance sizes only; Obj_RecordSpan and
// Obj_RecordStep keep taking record sizes from oDefTbl.
const ObjClassOps* g_classes = oDefTbl;
// Does no range check: the id must already be below OBJ_CLASS_COUNT, which PageWalk::Current,
// OpenMorf and OBJM_CreatePopup see to.
const ObjClassOps& Cls(u16 id) { return g_classes[id]; }

constexpr GDI_Rect kWhole = {0, 0, 32767, 32767};

bool Visible(const ObjCtlBlock& b) { return b.instance && (b.instance->state & OST_VISIBLE); }
// Clip to an inclusive rectangle (the context takes exclusive right and bottom).
void Clip(GDI_DC* dc, const GDI_Rect& r) {
  // Inclusive 0..99 becomes 0..100. An edge of 32767 stays as it is, since adding 1 would not fit
  // an i16; kWhole relies on this.
  const GDI_Rect x = {r.left, r.top, static_cast<i16>(r.right < 32767 ? r.right + 1 : r.right),
                      static_cast<i16>(r.bottom < 32767 ? r.bottom + 1 : r.bottom)};
  GDI_SetClipRect(dc, &x, nullptr);
}
GDI_DC* DcOf(const ObjCtlBlock& b) { return b.instance && b.instance->dc ? b.instance->dc : g_dc; }

// Edges are inclusive, so rectangles that share just one column or row intersect. When they do
// not, *out keeps its old value.
bool Intersect(const GDI_Rect& a, const GDI_Rect& b, GDI_Rect* out) {
  GDI_Rect r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
             a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
  if (r.left > r.right || r.top > r.bottom) return false;
  if (out) *out = r;
  return true;
}
GDI_Rect Union(const GDI_Rect& a, const GDI_Rect& b) {
  return {a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top,
          a.right > b.right ? a.right : b.right, a.bottom > b.bottom ? a.bottom : b.bottom};
}
bool InRect(const GDI_Rect& r, i32 x, i32 y) { return x >= r.left && x <= r.right && y >= r.top && y <= r.bottom; }

// Rounds up to the next multiple of 8, which works because the alignment is a power of two: 13
// gives 16, and 16 stays 16.
u32 AlignUp(u32 v) { return (v + OBJ_INST_ALIGN - 1) & ~(OBJ_INST_ALIGN - 1); }

// Copies the operations into the block instead of pointing at the class row, so that a morph can
// exchange Paint and Signal for this one object.
void FillBlock(ObjCtlBlock* b, const ObjClassOps& ops, const u8* rec, ObjInstance* inst, u16 tag) {
  b->Create = ops.Create;
  b->Paint = ops.Paint;
  b->Signal = ops.Signal;
  b->Destroy = ops.Destroy;
  b->record = rec;
  b->instance = inst;
  b->dirty = 0;
  b->pageTag = tag;
}

// The records of a page, each checked to lie whole in its memory and to name a class.
struct PageWalk {
  PageHeader h{};
  const u8* page = nullptr;
  const u8* rec = nullptr;  // current record
  u32 left = 0;             // readable bytes from rec
  i16 index = 0;
  // Limiting the count to OBJ_MAX_OBJS keeps the record index inside doTbl. The subtraction for
  // `left` cannot wrap, because a successful decode proves that the header fits.
  bool Open(const u8* p) {
    page = p;
    const u32 avail = Avail(p);
    if (!Page_Decode(p, avail, &h) || h.count < 0 || h.count > static_cast<i16>(OBJ_MAX_OBJS)) return false;
    rec = p + h.first;
    left = avail - h.first;
    index = 0;
    return true;
  }
  // The current record when it is sound, else null (the page is invalid).
  const u8* Current() const {
    if (left < OBJ_REC_MIN) return nullptr;
    const u32 span = Obj_RecordSpan(rec);
    return span && span <= left ? rec : nullptr;
  }
  // Call only after Current returned a record: that check ensures the step is neither 0 nor larger
  // than `left`.
  void Next() {
    const u32 step = Obj_RecordStep(rec);
    rec += step;
    left -= step;
    ++index;
  }
};

// The record's address is the identity of a static object. Null also comes back for one that found
// no room during the scan; OBJM_OpenPage then creates it as an ordinary object of the page.
const ObjCtlBlock* FindStatic(const u8* rec) {
  for (i16 k = 0; k < num_sobjs; ++k)
    if (soTbl[k].record == rec) return &soTbl[k];
  return nullptr;
}

void PaintObject(ObjCtlBlock& b, u16 mode) {
  if (b.Paint) b.Paint(b.record, b.instance, mode);
}

// The second paint right after a first one, under a clip inside the first's.
// SWTCH and PAGE draw their state part in the first paint as well (their
// pictures only write the page), so for them it would store the same pixels
// again.
bool g_overFirstPaint = false;
void PaintStateAfterFirst(ObjCtlBlock& b) {
  // Compares the block's present Paint, not the record's class, so a morph lying over a switch
  // still gets its second paint.
  if (b.Paint == SWTCH_Paint || b.Paint == PAGE_Paint) return;
  g_overFirstPaint = true;
  PaintObject(b, 2);
  g_overFirstPaint = false;
}

// Restores the page background in rect (clip already set to it).
void RestoreBackground(GDI_DC* dc, const GDI_Rect& r) {
  if (!g_gradient) {
    GDI_SetFillColor(dc, pCurPgHdr ? static_cast<i16>(LE_Get16(pCurPgHdr + PR_BKCOLOR)) : 0);
    GDI_SetGradient(dc, 0);
    GDI_SetPen(dc, 0, 1, -1);
    GDI_Rectangle(dc, r.left, r.top, static_cast<i16>(r.right + 1), static_cast<i16>(r.bottom + 1));
  } else if (!fPxpEnable) {
    // Copies the gradient kept by PaintPage; if none was kept, the rectangle stays as it is.
    if (g_mem3Kept && pMem3DC)
      GDI_BitBlt(dc, r.left, r.top, static_cast<i16>(r.right - r.left + 1), static_cast<i16>(r.bottom - r.top + 1),
                 pMem3DC, r.left, r.top);
  } else if (pGradBkndFB && pGradObjFB) {
    GDI_SetFillColor(dc, 1);
    GDI_SetPen(dc, 0, 1, -1);
    GDI_Rectangle(dc, r.left, r.top, static_cast<i16>(r.right + 1), static_cast<i16>(r.bottom + 1));
    // Both buffers are addressed as y * w + x with four bytes per pixel, so rows and columns
    // outside the screen must be cut off first. Left -5 and right 10 give columns 0 to 10, that is
    // 11 pixels or 44 bytes per row.
    const i32 w = scr_wdt, h = scr_hgt;
    for (i32 y = r.top < 0 ? 0 : r.top; y <= r.bottom && y < h; ++y) {
      const i32 x0 = r.left < 0 ? 0 : r.left, x1 = r.right >= w ? w - 1 : r.right;
      if (x1 >= x0) std::memcpy(pGradObjFB + y * w + x0, pGradBkndFB + y * w + x0, 4u * (x1 - x0 + 1));
    }
  }
}

// From here on fDispMesg sends each event to the box and holds back object painting, until
// OBJM_Keypress sees it closed and repaints the page.
void ShowDenied() {
  OBJM_DisplayMesg("ACCESS DENIED", 0, 0, 0, 0);
  fDispMesg = 1;
}

}  // namespace

void OBJM_SetProgram(const u8* base, u32 length) {
  g_prog = {base, length};
}

void OBJM_SetBuiltinPages(const u8* base, u32 length) { g_builtin = {base, length}; }

void OBJM_UseClassTable(const ObjClassOps* table) { g_classes = table ? table : oDefTbl; }

// Forgets the objects without calling their Destroy. The static table is emptied as well, so the
// pages must be scanned again afterwards.
void OBJM_Init() {
  initSelect = -1;
  num_dobjs = 0;
  num_sobjs = 0;
  pushIndex = 0;
  smem_index = 0;
  g_staticFull = false;
  pushCount = 0;
  morfIndex = 0;
  fPopup = fSelectMorf = fSelectFocus = fDispMesg = 0;
  selectObject = -1;
  pCurPgHdr = nullptr;
}

// The next page can be found only by stepping over every record, so the walk goes on when no more
// static objects fit. After a null return, statics registered earlier on the page remain in soTbl.
const u8* OBJM_ScanPage(GDI_DC* dc, const u8* page) {
  flag_draw = 1;
  PageWalk w;
  if (!w.Open(page)) return nullptr;
  if (w.h.extRef) pPageExtRef = PGM_ExtRefAt(w.h.extRef);
  for (; w.index < w.h.count; w.Next()) {
    const u8* rec = w.Current();
    if (!rec) return nullptr;
    const u16 id = Obj_ClassId(rec);
    if (!(Obj_Flags(rec) & OF_STATIC) || id == CLS_PAGE) continue;
    if (num_sobjs >= static_cast<i16>(OBJ_MAX_OBJS)) continue;
    const ObjClassOps& ops = Cls(id);
    smem_index = AlignUp(smem_index);
    // Room is demanded for the largest instance, although only the part Create reports is
    // consumed. For a 256-byte class an index of 261880 still fits (262136), while 261888 would
    // end at 262144, past the pool's 262140.
    if (g_staticFull || smem_index + ops.instSize > SMEM_POOL_SIZE) {
      if (!g_staticFull) DebugMsg("Static Memory pool ovfl");
      g_staticFull = true;  // no further static object is created
      continue;
    }
    ObjCtlBlock* b = &soTbl[num_sobjs];
    // The tag is the page number plus one; OBJM_Update compares it with PAGE_current.
    FillBlock(b, ops, rec, reinterpret_cast<ObjInstance*>(smem_pool + smem_index), static_cast<u16>(w.h.number + 1));
    ++num_sobjs;
    b->instance->dc = dc;
    b->instance->state = 0;
    b->instance->rect = Obj_Rect(rec);
    const u16 used = ops.Create(rec, b->instance);
    // A reported size above instSize is cut to instSize, so the index never moves past the room
    // that was checked.
    smem_index += used > ops.instSize ? ops.instSize : used;
  }
  return w.rec;
}

// Resets the selection, popup and morph state, builds doTbl, chooses the preselected object and
// paints. Blocks of the previous page are dropped here without Destroy, so OBJM_DestroyPage has to
// come first where they hold something to release.
u32 OBJM_OpenPage(GDI_DC* dc, const u8* page) {
  g_dc = dc;
  openPageExec = 1;
  flag_draw = 1;
  KEY_DisableFunctionKeys();
  VideoStop();
  SYS_ResetRCBs(0);
  fDispMesg = 0;
  fPopup = 0;
  morfIndex = 0;
  fSelectMorf = 0;
  num_dobjs = 0;
  pCurPgHdr = nullptr;

  PageWalk w;
  if (!w.Open(page)) return 0;
  g_gradient = w.h.gradient;
  if (g_gradient) {
    FillColor = w.h.gradStart;
    EndColor = w.h.gradEnd;
    LeadInLines = w.h.leadIn;
    LeadOutLines = w.h.leadOut;
  }
  if (w.h.extRef) pPageExtRef = PGM_ExtRefAt(w.h.extRef);
  ExternalRegOnPage = 0;
  if (w.h.kind >= 1) {
    ExternalRegOnPage = w.h.scanList != 0;
    // The page's dynamic scan-list info: ten 12-byte items, all inside the program.
    PMGR_LoadDynamicScanListInfo(w.h.scanList ? PGM_BlockAt(w.h.scanList, 120) : nullptr);
  }
  VDR_BmpClrMem();
  g_mem3Kept = false;

  u32 dindex = 0;
  i16 made = 0;
  bool ok = true;
  for (; w.index < w.h.count; w.Next()) {
    const u8* rec = w.Current();
    if (!rec) {
      ok = false;
      break;
    }
    ObjCtlBlock* b = &doTbl[w.index];
    const u16 id = Obj_ClassId(rec);
    // A static object already lives in soTbl; creating it again would lose the state it gathered
    // while other pages were open.
    const ObjCtlBlock* st = (Obj_Flags(rec) & OF_STATIC) && id != CLS_PAGE ? FindStatic(rec) : nullptr;
    if (st) {
      *b = *st;
      b->dirty = 0;
      // The copied block shares its instance with soTbl, and this tag keeps OBJM_DestroyPage from
      // destroying it with the page.
      b->pageTag = 0xFF;
    } else {
      const ObjClassOps& ops = Cls(id);
      dindex = AlignUp(dindex);
      if (dindex + ops.instSize > DMEM_POOL_SIZE) {
        ok = false;
        break;
      }
      FillBlock(b, ops, rec, reinterpret_cast<ObjInstance*>(dmem_pool + dindex), 0);
      b->instance->dc = dc;
      b->instance->state = 0;
      b->instance->rect = Obj_Rect(rec);
      const u16 used = ops.Create(rec, b->instance);
      dindex += used > ops.instSize ? ops.instSize : used;
    }
    // Counts the finished blocks only, so that after a failure the clean-up does not touch a
    // half-filled one.
    made = static_cast<i16>(w.index + 1);
  }
  if (!ok) {
    // Objects already created are closed again; nothing of the page stays live.
    num_dobjs = made;
    // Walks num_dobjs blocks, which is why the count is set to the finished ones just before.
    OBJM_DestroyPage();
    num_dobjs = 0;
    return 0;
  }
  num_dobjs = made;

  SYS_LoadRCBs();
  fPopup = 0;
  morfIndex = 0;
  selectIndex = 0;
  selectObject = -1;
  fSelectFocus = 0;
  fSelectMorf = 0;

  selectNumObjs = 0;
  // The preselected object is the candidate with the smallest cx + cy, the one towards the top
  // left: centre (100,50) scores 150 and beats (20,200) with 220. On a tie the earlier record
  // stays.
  i32 best = INT32_MAX;
  for (i16 i = 0; i < num_dobjs; ++i) {
    const u8* rec = doTbl[i].record;
    const u32 fl = Obj_Flags(rec);
    if (!(fl & OF_FOCUS)) continue;
    const GDI_Rect r = Obj_Rect(rec);
    const i16 cx = static_cast<i16>((r.left + r.right) / 2), cy = static_cast<i16>((r.top + r.bottom) / 2);
    const i16 pos = selectNumObjs;
    scb[selectNumObjs++] = {i, cx, cy};
    if (Obj_ClassId(rec) == CLS_MENU && (fl & OF_INITFOCUS)) {
      selectIndex = pos;
      selectObject = i;
      fSelectFocus = 1;
      // No later sum can be smaller than this, so only another menu with OF_INITFOCUS can still
      // replace the choice.
      best = INT32_MIN;
    } else if (cx + cy < best) {
      best = cx + cy;
      selectIndex = pos;
      selectObject = i;
    }
  }
  // After going back to a screen, the object selected when it was left wins over the search above.
  // It is only preselected; fSelectFocus does not change.
  if (PAGE_mode == 1 && initSelect != -1 && initSelect < num_dobjs) {
    selectObject = initSelect;
    for (i16 k = 0; k < selectNumObjs; ++k)
      if (scb[k].index == initSelect) selectIndex = k;
  }
  newIndex = selectIndex;
  newObject = selectObject;
  // Must be set before PaintPage, which reads the background colour and the fault status through
  // it.
  pCurPgHdr = page;
  PaintPage(dc);
  KEY_EnableFunctionKeys();
  SR_Put(206, static_cast<u16>(ISRCountOnOpenPage));
  ISRCountOnOpenPage = 0;
  openPageExec = 0;
  return 1;
}

bool OBJM_OverFirstPaint() { return g_overFirstPaint; }

// Paints the background and then the objects in record order, so later records lie on top. Each
// object is signalled first, so it paints current values; of its answer only OS_REPAINT is used
// here.
void PaintPage(GDI_DC* dc) {
  if (!dc) return;
  while (!VID_WaitUpdate()) {
  }
  flag_draw = 1;
  Clip(dc, kWhole);
  const i16 bk = pCurPgHdr ? static_cast<i16>(LE_Get16(pCurPgHdr + PR_BKCOLOR)) : 0;
  GDI_SetFillColor(dc, bk);
  GDI_SetGradient(dc, 0);
  GDI_SetPen(dc, 0, 1, -1);
  const GDI_Rect ext = dc->extent;
  if (pCurPgHdr && static_cast<i16>(LE_Get16(pCurPgHdr + PR_STATUS)) < 0) {
    PGM_DisplayFault(dc);
  } else if (!g_gradient) {
    GDI_Rectangle(dc, ext.left, ext.top, static_cast<i16>(ext.right + 1), static_cast<i16>(ext.bottom + 1));
  } else {
    GDI_SetGradient(dc, 3);
    GDI_SetFillColor(dc, static_cast<i16>(FillColor));
    GDI_SetEndColor(dc, static_cast<i16>(EndColor));
    GDI_GradientRect(dc, LeadInLines, LeadOutLines, ext.left, ext.top, static_cast<i16>(ext.right + 1),
                     static_cast<i16>(ext.bottom + 1));
    GDI_SetGradient(dc, 0);
    if (!fPxpEnable) {
      // The gradient is copied before any object is painted; taken later, the copy would contain
      // objects and RestoreBackground would bring them back.
      if (pMem3DC && pMem3DC->page) {
        GDI_SetClipRect(pMem3DC, &kWhole, nullptr);
        GDI_BitBlt(pMem3DC, 0, 0, static_cast<i16>(ext.right - ext.left + 1), static_cast<i16>(ext.bottom - ext.top + 1),
                   dc, 0, 0);
        g_mem3Kept = true;
      }
    } else {
      pGradBkndFB = PXP_GradientBkndEnab(1);
      pGradObjFB = PXP_GradientEnabled(1);
    }
  }
  for (i16 i = 0; i < num_dobjs; ++i) {
    ObjCtlBlock& b = doTbl[i];
    const u16 s = b.Signal(b.record, b.instance, OM_UPDATE, 1);
    if (Visible(b)) {
      Clip(DcOf(b), kWhole);
      PaintObject(b, 1);
      if (s & OS_REPAINT) {
        // The static part was painted unclipped; the dynamic part is held to the update rectangle
        // the instance keeps.
        Clip(DcOf(b), b.instance->rect);
        PaintStateAfterFirst(b);
      }
    }
    b.dirty = 0;
  }
  CFM_SetDmemCorrupt(0);
}

// Calls Destroy only for the classes listed in the switch; blocks of other classes are simply
// dropped. Borrowed static blocks and the popup, which sits in the last slot, are passed over.
void OBJM_DestroyPage() {
  flag_draw = 1;
  for (i16 i = 0; i < num_dobjs; ++i) {
    ObjCtlBlock& b = doTbl[i];
    if (b.pageTag == 0xFF || !b.Destroy || (fPopup && i == num_dobjs - 1)) continue;
    switch (Obj_ClassId(b.record)) {
      case CLS_SWTCH: case CLS_BMP: case CLS_GRAPH: case CLS_SLIDE: case CLS_NOTE: case CLS_VIDPS:
      // The boot installer gives back the time slice, the watchdog time and the card it took.
      case CLS_BOOT:
        b.Destroy(b.record, b.instance);
        break;
      default:
        break;
    }
  }
  // The blocks are gone: a second close or a cycle before the next open finds none.
  num_dobjs = 0;
  fPopup = 0;
  morfIndex = 0;
  fSelectMorf = 0;
  fSelectFocus = 0;
  selectObject = -1;
}

u32 OBJM_Update(GDI_DC* dc) {
  const u32 start = FPGA_GetFrt();
  // While this gives 0 the cycle is skipped whole: no input is read and no object is signalled.
  if (!VID_WaitUpdate()) return 1;
  g_dc = dc;
  KEY_Check(OBJM_Keypress);

  const u16 sr3 = SYS_ReadSys(3);
  for (i16 k = 0; k < num_sobjs; ++k) {
    ObjCtlBlock& b = soTbl[k];
    // Statics of the open page get their update through their copies in doTbl, in the loop below.
    // The other two conditions have them signalled here as well.
    if (b.pageTag != PAGE_current || sr3 != 0 || PAGE_current == 0) {
      b.Signal(b.record, b.instance, OM_UPDATE, 0);
      KEY_Check(OBJM_Keypress);
    }
  }

  // First pass: signal each object and act on its answer. Ordinary repaints only mark the block
  // dirty, so the second pass can paint them together with whatever overlaps them.
  for (i16 i = 0; i < num_dobjs; ++i) {
    ObjCtlBlock& b = doTbl[i];
    const u16 s = b.Signal(b.record, b.instance, OM_UPDATE, 0);
    if (i >= num_dobjs) break;  // the object closed its popup
    if (s & OS_REPAINT) {
      flag_draw = 1;
      const GDI_Rect rr = Obj_Rect(b.record);
      // An object that appears is painted whole at once, and dirty leaves its dynamic part to the
      // second pass. Later records lie above it, so those that intersect are painted again over
      // it.
      if ((s & OS_SHOW) && !fSelectMorf && !fDispMesg) {
        Clip(DcOf(b), rr);
        PaintObject(b, 1);
        b.dirty = 1;
        if ((Obj_Flags(b.record) & OF_OVERLAP) || fPopup) {
          for (i16 j = static_cast<i16>(i + 1); j < num_dobjs; ++j) {
            ObjCtlBlock& o = doTbl[j];
            if (!Visible(o) || !Intersect(Obj_Rect(o.record), rr, nullptr)) continue;
            PaintObject(o, 1);
            o.dirty = 1;
          }
        }
      } else if ((s & (OS_HIDE | OS_RESTORE)) && !fSelectMorf && !fDispMesg) {
        // The whole record rectangle is wiped, so what lay there is rebuilt in record order:
        // earlier objects only if they carry OF_OVERLAP, later ones only if this object carries it
        // or a popup is open.
        GDI_DC* odc = DcOf(b);
        Clip(odc, rr);
        RestoreBackground(odc, rr);
        for (i16 j = 0; j < num_dobjs; ++j) {
          ObjCtlBlock& o = doTbl[j];
          if (j == i) {
            if (s & OS_RESTORE) {
              PaintObject(o, 1);
              o.dirty = 1;
            }
            if (!((Obj_Flags(b.record) & OF_OVERLAP) || fPopup)) break;
            continue;
          }
          if ((j > i || (Obj_Flags(o.record) & OF_OVERLAP)) && Intersect(Obj_Rect(o.record), rr, nullptr) &&
              Visible(o)) {
            PaintObject(o, 1);
            PaintStateAfterFirst(o);
          }
        }
      } else {
        // Also reached for a show or hide while a morph or the message box is up; the PaintPage
        // that follows their closing brings the full picture.
        b.dirty = 1;
      }
    }
    if (s & OS_BACK) {
      flag_draw = 1;
      if (PAGE_mode == 1) OBJM_PopUserScreen();
    }
    if (s & OS_WANTFOCUS) {
      flag_draw = 1;
      // Asking is not enough: the object must also accept OM_FOCUS, and a refusal leaves the
      // present selection alone.
      const u16 r = b.Signal(b.record, b.instance, OM_FOCUS, 0);
      if (!(r & OS_REFUSE)) {
        fSelectFocus = 1;
        selectObject = i;
        b.dirty = 1;
      }
    }
    if (s & OS_REFUSE) {
      flag_draw = 1;
      // Only the object under the morph closes it; another object just gives up the focus.
      if (morfIndex > 0 && i == selectObject)
        CloseMorf(&b);
      else if (i == selectObject)
        fSelectFocus = 0;
    }
    if (s & OS_MORPH) {
      fSelectFocus = 1;
      flag_draw = 1;
      selectObject = i;
      OpenMorf(&b);
    }
    // Input is polled after each object, so the selection, the block contents and num_dobjs can
    // change between two turns of this loop.
    KEY_Check(OBJM_Keypress);
  }

  // While a morph has the focus, only its block is painted; dirty objects underneath wait until it
  // closes.
  const bool morphFocus = fSelectMorf && fSelectFocus && !fDispMesg;
  if (!morphFocus) {
    for (i16 i = 0; !fDispMesg && i < num_dobjs; ++i) {
      ObjCtlBlock& b = doTbl[i];
      if (!b.dirty) continue;
      b.dirty = 0;
      flag_draw = 1;
      if (!Visible(b)) continue;
      GDI_DC* odc = DcOf(b);
      GDI_Rect dr = b.instance->rect;
      Clip(odc, dr);
      PaintObject(b, 2);
      if ((Obj_Flags(b.record) & OF_OVERLAP) || fPopup) {
        for (i16 j = static_cast<i16>(i + 1); j < num_dobjs; ++j) {
          ObjCtlBlock& o = doTbl[j];
          if (!Intersect(Obj_Rect(o.record), dr, nullptr)) continue;
          GDI_Rect part = o.instance->rect;
          // A clean object becomes dirty only where its update rectangle meets the changed area,
          // and `part` is that common piece. One already dirty will be redrawn in full, so the
          // area grows to include it: columns 0..50 and 40..90 become 0..90, and later objects are
          // tested against that.
          if (!o.dirty) {
            o.dirty = Intersect(dr, o.instance->rect, &part) ? 1 : 0;
          } else {
            dr = Union(dr, o.instance->rect);
          }
          Clip(odc, dr);
          if (Visible(o)) PaintObject(o, 1);
          if (o.dirty) {
            // Its dynamic part is painted right here, so the outer loop must not paint it a second
            // time.
            o.dirty = 0;
            Clip(odc, part);
            if (Visible(o)) PaintStateAfterFirst(o);
          }
        }
      }
      // A consumed event may have changed the page or the focus. The pass ends, and blocks still
      // dirty are painted in a later cycle.
      if (KEY_Check(OBJM_Keypress)) break;
    }
  } else if (selectObject >= 0 && selectObject < num_dobjs) {
    ObjCtlBlock& b = doTbl[selectObject];
    if (b.dirty) {
      b.dirty = 0;
      flag_draw = 1;
      // The morph may reach beyond the rectangle of the object it replaced, so it is not clipped
      // to it.
      Clip(DcOf(b), kWhole);
      if (Visible(b)) PaintObject(b, 2);
    }
    if (!StillOpened && flag_draw) {
      if (VID_Update() || !fPxpEnable) flag_draw = 0;
    }
    return 0;
  }

  if (flag_draw) {
    // With fPxpEnable set, a picture that was not taken leaves flag_draw set, and the next cycle
    // tries again.
    const int taken = VID_Update();
    if (!fPxpEnable || taken) flag_draw = 0;
  }
  // Stores the low 16 bits of the cycle's run time; the morph branch above returns without
  // updating it.
  SR_Put(207, static_cast<u16>(FPGA_GetFrt() - start));
  return 1;
}

u32 OBJM_Keypress(u32 code, i32 x, i32 y) {
  u16 msg;
  // The key codes for touch and release are swapped against the message values: 0x200 becomes
  // OM_TOUCH (256) and 0x100 becomes OM_RELEASE (512). They must be translated, not passed on.
  if (code == 16)
    msg = OM_KEY;
  else if (code == 0x200)
    msg = OM_TOUCH;
  else if (code == 0x100)
    msg = OM_RELEASE;
  else
    return 0;
  flag_draw = 1;
  // Packs x into the high and y into the low half, so x = 3, y = 5 gives 0x00030005. A program key
  // with PressKeyON set passes x alone.
  const u32 arg = (code == 16 && PressKeyON) ? static_cast<u32>(x) : (static_cast<u32>(x) << 16) | (static_cast<u32>(y) & 0xFFFF);

  if (fDispMesg) {
    if (OBJM_DisplayMesg(nullptr, 1, x, y, msg)) {
      fSelectFocus = 0;
      fDispMesg = 0;
      PaintPage(g_dc);
    }
    return 0;
  }

  // Nobody has the focus, so the search runs from the last record to the first and the topmost
  // object is asked first.
  if (selectObject < 0 || selectObject >= num_dobjs || !fSelectFocus) {
    for (i16 i = static_cast<i16>(num_dobjs - 1); i >= 0; --i) {
      ObjCtlBlock& b = doTbl[i];
      const bool hit = code == 16 || InRect(Obj_Rect(b.record), x, y);
      if (!hit || (b.instance->state & OST_INACTIVE)) continue;
      const u32 fl = Obj_Flags(b.record);
      // A visible object that takes no input shields what lies under it; an invisible one is
      // looked through.
      if (!(fl & (OF_DIRECT | OF_FOCUS))) {
        if (Visible(b)) return 0;
        continue;
      }
      // A direct object gets the message itself and the focus stays where it is. Only if it
      // answers OS_WANTFOCUS does it go on to the focus request below.
      if ((fl & OF_DIRECT) && !(fl & OF_FOCUS)) {
        const u16 r = b.Signal(b.record, b.instance, msg, arg);
        if (r & OS_DENIED) ShowDenied();
        if (!(r & OS_WANTFOCUS)) {
          if (r & OS_REPAINT) b.dirty = 1;
          if (r & OS_BACK) {
            if (PAGE_mode == 1) OBJM_PopUserScreen();
            return 1;
          }
          if (r & OS_MORPH) {
            fSelectFocus = 1;
            selectObject = i;
            OpenMorf(&b);
            return 1;
          }
          return 0;
        }
      }
      // A release may finish a direct touch above, but it never gives an object the focus.
      if (msg == OM_RELEASE) return 0;
      if (code == 16 && PressKeyON) return 0;
      const u16 r = b.Signal(b.record, b.instance, OM_FOCUS, arg);
      if (r & OS_DENIED) ShowDenied();
      // A plain refusal lets the search go on to the object below. After a denial the message box
      // is up, so the search ends here even if the object refused.
      if (!(r & OS_REFUSE) || fDispMesg) {
        if (r & OS_REPAINT) b.dirty = 1;
        fSelectFocus = 1;
        selectObject = i;
        if (r & OS_MORPH) {
          OpenMorf(&b);
          return 1;
        }
        return 0;
      }
    }
    return 0;
  }

  // The focused object receives the event wherever the touch lies; deciding whether it was hit is
  // left to its Signal.
  ObjCtlBlock& b = doTbl[selectObject];
  const u16 r = b.Signal(b.record, b.instance, msg, arg);
  if (r & OS_DENIED) ShowDenied();
  if (r & OS_REPAINT) b.dirty = 1;
  if (r & OS_REFUSE) {
    if (morfIndex > 0)
      CloseMorf(&b);
    else
      fSelectFocus = 0;
  }
  if (r & OS_MORPH) {
    OpenMorf(&b);
    return 1;
  }
  if (r & OS_BACK) {
    if (PAGE_mode == 1) OBJM_PopUserScreen();
    return 1;
  }
  return 0;
}

// Only records the request. The morph opens when the object's Signal then returns OS_MORPH and the
// caller runs OpenMorf on its block.
void OBJM_MorfObj(u16 classId, ObjInstance* instance) {
  requestObj = classId;
  requestData = instance;
  if (instance) instance->dc = pDC;
}

// Puts another class's Paint and Signal into the block while the record, Create and Destroy stay
// those of the original object. The new class therefore works on the original's record.
void OpenMorf(ObjCtlBlock* block) {
  flag_draw = 1;
  VideoStop();
  const u16 cls = requestObj;
  ObjInstance* data = requestData;
  // Cleared before the checks, so a dropped request cannot be picked up by a later morph.
  requestObj = 0;
  requestData = nullptr;
  // More than 16 nested morphs, or no such class: the request is dropped.
  if (morfIndex >= OBJ_MAX_MORPH || cls >= OBJ_CLASS_COUNT) return;
  fSelectMorf = 1;
  pushOCB[morfIndex] = *block;
  if (!data) {
    data = reinterpret_cast<ObjInstance*>(morf_pool[morfIndex]);
    // Must precede the change of block->instance, because DcOf still reads the context of the
    // replaced object.
    data->dc = DcOf(*block);
  }
  ++morfIndex;
  data->state = 0;
  data->rect = Obj_Rect(block->record);
  block->instance = data;
  block->Paint = Cls(cls).Paint;
  block->Signal = Cls(cls).Signal;
  Cls(cls).Create(block->record, block->instance);
  Clip(DcOf(*block), kWhole);
  PaintObject(*block, 1);
  // The static part is on the page now; the morph branch of OBJM_Update paints the dynamic part.
  block->dirty = 1;
}

// Restores the saved block, then tells the revived object with OM_RESTORED. With the last morph
// gone the focus is dropped unless that object asks for it again.
void CloseMorf(ObjCtlBlock* block) {
  flag_draw = 1;
  if (morfIndex == 0) return;
  --morfIndex;
  if (morfIndex == 0) {
    fSelectFocus = 0;
    fSelectMorf = 0;
  }
  *block = pushOCB[morfIndex];
  const u16 r = block->Signal(block->record, block->instance, OM_RESTORED, 0);
  if (r & OS_WANTFOCUS) fSelectFocus = 1;
  // A morph is still open below, so repainting that one is enough. After the last one the whole
  // page is painted, as the morph may have covered other objects.
  if (morfIndex > 0) {
    Clip(DcOf(*block), kWhole);
    PaintObject(*block, 1);
    block->dirty = 1;
  } else {
    PaintPage(g_dc ? g_dc : DcOf(*block));
  }
}

ObjCtlBlock* OBJM_GetRootOCB() { return morfIndex ? &pushOCB[morfIndex - 1] : nullptr; }

// Appends the popup to doTbl, paints it over the page and gives it the focus. It returns 0 and
// changes no object while another popup or a morph is open, when the table is full, or when the
// class needs more than the popup pool.
u32 OBJM_CreatePopup(GDI_DC* dc, const u8* record, PopupCallback callback, u16 argument) {
  flag_draw = 1;
  if (fPopup || fSelectMorf || !record || !dc) return 0;
  const u16 id = Obj_ClassId(record);
  if (id >= OBJ_CLASS_COUNT || num_dobjs >= static_cast<i16>(OBJ_MAX_OBJS)) return 0;
  const ObjClassOps& ops = Cls(id);
  if (ops.instSize > PMEM_POOL_SIZE) return 0;
  static_assert(sizeof(PopupInstance) <= PMEM_POOL_SIZE);
  g_dc = dc;
  ObjCtlBlock& b = doTbl[num_dobjs];
  std::memset(pmem_pool, 0, sizeof pmem_pool);
  FillBlock(&b, ops, record, reinterpret_cast<ObjInstance*>(pmem_pool), 0);
  fPopup = 1;
  auto* p = reinterpret_cast<PopupInstance*>(pmem_pool);
  p->head.dc = dc;
  p->head.state = 0;
  p->head.rect = Obj_Rect(record);
  // Argument and callback are stored before Create, so Create can already read them.
  p->argument = argument;
  p->callback = callback;
  b.Create(record, b.instance);
  const u16 s = b.Signal(record, b.instance, OM_UPDATE, 1);
  Clip(dc, kWhole);
  PaintObject(b, 1);
  if (s & OS_REPAINT) {
    Clip(dc, b.instance->rect);
    PaintStateAfterFirst(b);
  }
  b.dirty = 0;
  // Remember who had the focus; with nobody focused, -1 makes OBJM_DestroyPopup clear the focus
  // again.
  if (fSelectFocus) {
    saveSelect = selectObject;
  } else {
    saveSelect = -1;
    fSelectFocus = 1;
  }
  selectObject = num_dobjs;
  ++num_dobjs;
  pPUCallback = callback;
  return 1;
}

void OBJM_DestroyPopup(GDI_DC* dc) {
  if (!fPopup) return;
  // The slot is given up before PaintPage, so the page is painted without the popup.
  --num_dobjs;
  flag_draw = 1;
  selectObject = saveSelect;
  if (saveSelect == -1) fSelectFocus = 0;
  PaintPage(dc ? dc : g_dc);
  fPopup = 0;
}

void OBJM_SwitchUserScreen(u16 screen, u16 push) {
  if (push) {
    // When all 16 slots are used the count stays at 16 and the new entry overwrites the oldest.
    // The slot number wraps from 15 to 0.
    if (pushCount < OBJ_BACK_DEPTH) ++pushCount;
    pushIndex = static_cast<u8>((pushIndex + 1) % OBJ_BACK_DEPTH);
    pushSelect[pushIndex] = static_cast<u16>(selectObject);
    pushScreen[pushIndex] = PAGE_current;
  }
  initSelect = -1;
  g_lastSwitch = screen;
  // The switch is only requested here, through the system register; no page is opened in this
  // call.
  SYS_WriteSys(1, screen);
}

// Requests the newest saved screen and hands its selection to the next OBJM_OpenPage through
// initSelect. The slot is read before the index steps back, wrapping from 0 to 15. With nothing
// saved, fault page recovery is called instead.
void OBJM_PopUserScreen() {
  if (pushCount) {
    --pushCount;
    g_lastSwitch = pushScreen[pushIndex];
    SYS_WriteSys(1, pushScreen[pushIndex]);
    initSelect = static_cast<i16>(pushSelect[pushIndex]);
    pushIndex = static_cast<u8>(pushIndex == 0 ? OBJ_BACK_DEPTH - 1 : pushIndex - 1);
  } else {
    initSelect = -1;
    PGM_FaultPageRecover();
  }
}

u16 OBJM_TakeSwitch() {
  const u16 s = g_lastSwitch;
  g_lastSwitch = 0xFFFF;
  return s;
}

void OBJM_FlushUserScreens() {
  initSelect = -1;
  // pushIndex can stay where it is: with a count of 0 the ring may start at any slot.
  pushCount = 0;
}

u32 OBJM_DisplayMesg(const char* text, u16 mode, i32 x, i32 y, u32 code) {
  GDI_DC* dc = pDC;
  if (mode == 0) {
    if (!dc) return 1;
    Clip(dc, kWhole);
    i32 fw = 0, fh = 0;
    GDI_SelectFont(dc, 32, &fw, &fh);
    const i32 w = dc->extent.right - dc->extent.left + 1, h = dc->extent.bottom - dc->extent.top + 1;
    // A third of the screen in each direction, centred: 800 by 480 gives columns 267..533 and rows
    // 160..320.
    const GDI_Rect box = {static_cast<i16>(w / 2 - w / 6), static_cast<i16>(h / 2 - h / 6), static_cast<i16>(w / 2 + w / 6),
                          static_cast<i16>(h / 2 + h / 6)};
    // The button is inset by a quarter of the box height: in that example q is 40 and the button
    // covers columns 307..493 and rows 275..316.
    const i32 q = (box.bottom - box.top) / 4;
    okRect = {static_cast<i16>(box.left + q), static_cast<i16>(box.bottom - 45), static_cast<i16>(box.right - q),
              static_cast<i16>(box.bottom - 4)};
    GDI_SetGradient(dc, 0);
    GDI_SetPen(dc, 1, 1, 0);
    GDI_SetFillColor(dc, static_cast<i16>(0xC638));
    GDI_RoundRect(dc, box.left, box.top, box.right, box.bottom, 15, 15);
    const i16 bl = static_cast<i16>(box.left + 4), br = static_cast<i16>(box.right - 4);
    const i16 bt = static_cast<i16>(box.top + 4), bb = static_cast<i16>(box.top + 39);
    GDI_SetPen(dc, 0, 1, 0);
    GDI_SetFillColor(dc, static_cast<i16>(0xF820));
    GDI_Rectangle(dc, bl, bt, br, bb);
    const i16 in = static_cast<i16>((br - bl) * 3 / 8);
    const i16 il = static_cast<i16>(bl + in), ir = static_cast<i16>(br - in);
    GDI_Rectangle(dc, il, static_cast<i16>(box.top + 8), ir, bb);
    GDI_SetPen(dc, 1, 1, static_cast<i16>(0xFFDF));
    GDI_SetFillColor(dc, -1);
    // The corners are packed with x in the low and y in the high half, the reverse of the touch
    // argument in OBJM_Keypress.
    Draw_alarmIcon(dc, static_cast<u32>(static_cast<u16>(il)) | (static_cast<u32>(static_cast<u16>(box.top + 8)) << 16),
                   static_cast<u32>(static_cast<u16>(ir)) | (static_cast<u32>(static_cast<u16>(bb)) << 16));
    // Texts carry a line count in front of the line.
    static char line[128];
    line[0] = 1;
    // At most 126 characters fit between the count byte and the final zero. strncpy writes no
    // terminator when the text is that long, so the next line sets it.
    std::strncpy(line + 1, text ? text : "", sizeof line - 2);
    line[sizeof line - 1] = 0;
    GDI_SetTextColor(dc, 0);
    GDI_SetFillColor(dc, -1);
    const GDI_Rect tr = {box.left, bb, box.right, okRect.top};
    GDI_RectByteTextOut(dc, 36, &tr, line + 1);
    GDI_SetGradient(dc, 1);
    GDI_SetFillColor(dc, static_cast<i16>(0xC638));
    GDI_SetEndColor(dc, static_cast<i16>(0x7BEF));
    GDI_SetPen(dc, 1, 1, 0);
    UTIL_GradButton(dc, 0, 0, &okRect, 0);
    GDI_SetGradient(dc, 0);
    static const char ok[] = "\x01OK";
    GDI_SetFillColor(dc, -1);
    GDI_RectByteTextOut(dc, 36, &okRect, ok + 1);
    flag_draw = 1;
    return 1;
  }
  // The code here is the translated OM_ message. Each touch message tests the position again, so
  // sliding off the button before the release cancels the press.
  if (code == OM_TOUCH) {
    touchDown = InRect(okRect, x, y) ? 1 : 0;
    return 0;
  }
  if (InRect(okRect, x, y) && touchDown) {
    touchDown = 0;
    TCH_Beep(50);
    return 1;
  }
  return 0;
}
