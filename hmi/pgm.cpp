// Screen program driver: brings the screens block into use, opens the screen the
// screen registers ask for, and drives the screen objects once per pass.
#include "core/pgm.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string_view>

#include "core/bkuprstr.h"
#include "core/cfmgr.h"
#include "core/main.h"
#include "core/nvram.h"
#include "core/plc_regs.h"
#include "datalog/alarm.h"
#include "graphics/fonts.h"
#include "graphics/vidmgr.h"
#include "hmi/cls_graph.h"
#include "hmi/keys.h"
#include "hmi/neighbours.h"
#include "hmi/objm.h"
#include "hmi/strmgr.h"
#include "platform/syslink.h"
#include "platform/system.h"
#include "platform/touch.h"

u8 PGM_state = 0;
u16 PGM_fault = 0;
u8 Sys_ALstmcInited = 0;

const u8* vex_pgm = nullptr;
u32 vex_pgm_len = 0;
u16 PGM_NumPages = 0;
u16 PGM_FirstPage = 0;
const u8* pPGM_Alarms = nullptr;
const u8* pPGM_Video = nullptr;
const u8* pPGM_CfmConfig = nullptr;
const u8* pPGM_Menus = nullptr;
const u8* pPGM_TextTables = nullptr;
const u8* pPGM_Bitmaps = nullptr;
u8 PGM_bShowAsterixForNodata = 0;
u16 PGM_popupState = 0;

const u8* pPGM_Scap = nullptr;
const u8* pPGM_Strings = nullptr;
const u8* pPGM_Fonts = nullptr;
u8 PGM_UnicodePresent = 0;
u16 PAGE_current = 0;
u8 PAGE_mode = 0;

namespace {

// The driver's own pages and the status dialog record, in one block.
// Page heads are of kind 0 (14 bytes); object records of 32 bytes (44 for MENU).
struct Builtin {
  u32 bad, fault, caltch, boot, menu, dialog, size;
};
constexpr Builtin kAt = {0, 46, 60, 106, 152, 210, 242};
std::array<u8, kAt.size> g_builtin{};

void PutPage(u8* p, u16 number, i16 status, i16 count, i16 bk) {
  LE_Put16(p + 0, number);
  LE_Put16(p + 2, static_cast<u16>(status));
  LE_Put16(p + 4, static_cast<u16>(count));
  LE_Put16(p + 6, static_cast<u16>(bk));
}
void PutObject(u8* r, u16 cls, u32 flags, i16 l, i16 t, i16 rr, i16 b, i16 fill, i16 pen) {
  LE_Put16(r + OR_CLASS, cls);
  LE_Put32(r + OR_FLAGS, flags);
  LE_Put16(r + OR_LEFT, static_cast<u16>(l));
  LE_Put16(r + OR_TOP, static_cast<u16>(t));
  LE_Put16(r + OR_RIGHT, static_cast<u16>(rr));
  LE_Put16(r + OR_BOTTOM, static_cast<u16>(b));
  LE_Put16(r + 18, static_cast<u16>(fill));
  LE_Put16(r + 20, static_cast<u16>(pen));
}

bool g_builtinReady = false;
void BuildBuiltins() {
  g_builtinReady = true;
  u8* b = g_builtin.data();
  std::memset(b, 0, g_builtin.size());
  const i16 w = static_cast<i16>(scr_wdt ? scr_wdt - 1 : 799), h = static_cast<i16>(scr_hgt ? scr_hgt - 1 : 479);
  // Bad page: a fault page (the recovery acts on it) with one FAULT panel.
  PutPage(b + kAt.bad, 0, -1, 1, static_cast<i16>(0xC638));
  PutObject(b + kAt.bad + 14, CLS_FAULT, OF_VISIBLE | OF_DIRECT, 0, 0, w, h, static_cast<i16>(0xC638), 0);
  b[kAt.bad + 14 + 26] = 36;  // alignment
  b[kAt.bad + 14 + 27] = 32;  // font
  // Fault page: the fault display in place of the background.
  PutPage(b + kAt.fault, 0, -1, 0, 0);
  PutPage(b + kAt.caltch, 0, 0, 1, static_cast<i16>(0xFFDF));
  PutObject(b + kAt.caltch + 14, CLS_CALTCH, OF_VISIBLE, 0, 0, w, h, static_cast<i16>(0xFFDF), 0);
  PutPage(b + kAt.boot, 0, 0, 1, static_cast<i16>(0xC638));
  PutObject(b + kAt.boot + 14, CLS_BOOT, OF_VISIBLE | OF_DIRECT, 0, 0, w, h, static_cast<i16>(0xC638), 0);
  PutPage(b + kAt.menu, 0, 0, 1, static_cast<i16>(0xC638));
  PutObject(b + kAt.menu + 14, CLS_MENU, OF_VISIBLE | OF_BORDER | OF_FOCUS | OF_INITFOCUS, 0, 0, w, h,
            static_cast<i16>(0xFFDF), 0);
  b[kAt.menu + 14 + 26] = 2;    // title placement
  b[kAt.menu + 14 + 27] = 32;   // title font, rows too
  LE_Put16(b + kAt.menu + 14 + 30, 38);            // record length
  LE_Put16(b + kAt.menu + 14 + 32, 3104);          // %SR3, not linked (size 0)
  b[kAt.menu + 14 + 35] = 255;  // the system menu
  LE_Put16(b + kAt.menu + 14 + 36, 1);             // first page (the menu takes MENU_SetPage's)
  // Status dialog record (the dialog centres itself).
  PutObject(b + kAt.dialog, CLS_DIALOG, OF_VISIBLE | OF_BORDER, 0, 0, w, h, static_cast<i16>(0xC638), 0);
  OBJM_SetBuiltinPages(b, static_cast<u32>(g_builtin.size()));
}
const u8* BadPage() { return g_builtin.data() + kAt.bad; }

std::array<const u8*, PGM_PAGE_TABLE> g_pages{};
u16 g_popupMode = 0;
u8 g_ledMem = 255;
RCB* g_runCtl = nullptr;
u16 g_lastRunMode = 0xFFFF;
bool g_loaded = false;
bool g_modeChanged = false;
bool g_faultShown = false;

void Fault(u16 code) {
  PGM_fault = code;
  PGM_state = 1;
  g_faultShown = false;
  // No program in use: a string selector of the last one must not switch sets
  // (and reopen the fault page) under the new one.
  STR_Init(0, 1);
}

// The screens program the battery-backed trend rings were last laid out for (its length
// and a hash of its bytes); unset when no load laid them out. A download dropped for the
// stored program keeps the rings only when that program is the one they hold samples of.
struct RingLayout {
  bool set = false;
  u32 len = 0;
  size_t hash = 0;
};
RingLayout g_ringLayout;

RingLayout LayoutOf(const u8* program, u32 len) {
  return {true, len, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(program), len))};
}

bool RingsLaidOutForStoredScreens() {
  const u32 len = Blk_Len(vex_pgm_bl);
  if (!g_ringLayout.set || len == 0 || len > VEX_PGM_BL_SIZE - BLK_HDR) return false;
  const RingLayout now = LayoutOf(vex_pgm_bl + BLK_HDR, len);
  return now.len == g_ringLayout.len && now.hash == g_ringLayout.hash;
}

u32 HeaderField32(u16 hdrLen, u32 at) { return hdrLen >= at + 4 ? LE_Get32(vex_pgm + at) : 0; }

// State 4: brings the screen program into use. false when it has no pages.
bool Load() {
  g_ringLayout = {};
  u32 len = Blk_Len(vex_pgm_bl);
  if (len > VEX_PGM_BL_SIZE - BLK_HDR) len = 0;
  if (len <= 8) return false;
  vex_pgm = vex_pgm_bl + BLK_HDR;
  vex_pgm_len = len;
  OBJM_SetProgram(vex_pgm, len);
  BuildBuiltins();
  g_pages.fill(BadPage());
  const u16 hdrLen = LE_Get16(vex_pgm + SH_LENGTH);
  if (hdrLen < SH_MIN || hdrLen > len) return false;
  pPGM_TextTables = text_table_bl + BLK_HDR;
  pPGM_Strings = string_table_bl + BLK_HDR + 4;
  pPGM_Bitmaps = bmp_table;
  const u16 flags = LE_Get16(vex_pgm + SH_FLAGS);
  PGM_UnicodePresent = (flags & 0x100) ? 1 : 0;
  PGM_bShowAsterixForNodata = (flags & 0x200) ? 1 : 0;
  pPGM_Alarms = PGM_BlockAt(HeaderField32(hdrLen, SH_ALARMS), 1);
  const u32 fontId = HeaderField32(hdrLen, SH_FONTID);
  const u32 fontLen = Blk_Len(font_table_bl);
  pPGM_Fonts = fontId && fontLen >= 80 && fontLen <= FONT_TABLE_BL_SIZE - BLK_HDR &&
                       LE_Get32(font_table_bl + BLK_HDR + 4) == fontId
                   ? font_table_bl + BLK_HDR
                   : nullptr;
  pPGM_Video = PGM_BlockAt(HeaderField32(hdrLen, SH_VIDEO), 1);
  pPGM_Scap = PGM_BlockAt(HeaderField32(hdrLen, SH_SCAP), 12);
  pPGM_CfmConfig = PGM_BlockAt(HeaderField32(hdrLen, SH_CFMCFG), 1);
  const u32 extRef = HeaderField32(hdrLen, SH_EXTREF);
  pPGM_ExtRef = extRef ? PGM_ExtRefAt(extRef) : nullptr;
  pPageExtRef = pPGM_ExtRef;
  const u32 tchSen = HeaderField32(hdrLen, SH_TCHSEN);
  pPGM_Menus = PGM_BlockAt(HeaderField32(hdrLen, SH_MENUS), 1);
  PGM_NumPages = LE_Get16(vex_pgm + SH_PAGES);
  PGM_FirstPage = LE_Get16(vex_pgm + SH_HOME);

  OBJM_Init();
  SYS_InitBBR();
  SYS_ResetRCBs(1);
  {
    // The alarm record runs to the end of the program at most; the strings are the string block's.
    std::span<const u8> alarms;
    if (pPGM_Alarms) alarms = {pPGM_Alarms, static_cast<size_t>(vex_pgm + len - pPGM_Alarms)};
    const u32 strLen = std::min<u32>(Blk_Len(string_table_bl), STRING_TABLE_BL_SIZE - BLK_HDR);
    std::span<const u8> strings;
    if (strLen > 4) strings = {string_table_bl + BLK_HDR + 4, strLen - 4};
    ALRM_LoadProgram(alarms, strings, PGM_UnicodePresent != 0);
  }
  ALRM_Init();
  GRAPH_LoadProgram(vex_pgm, len, hdrLen, PGM_NumPages);
  g_ringLayout = LayoutOf(vex_pgm, len);
  USRMGR_Init();
  if (hdrLen >= 32)
    STR_Init(LE_Get32(vex_pgm + SH_STRSEL), LE_Get16(vex_pgm + SH_STRCOUNT));
  else
    STR_Init(0, 1);
  SYS_InitTchSen(tchSen);
  VIDM_Init();
  CFM_Init();
  const u8* p = vex_pgm + hdrLen;
  u32 found = 0;
  for (u32 k = 0; k < PGM_NumPages && p && p < vex_pgm + len; ++k) {
    PageHeader h;
    if (!Page_Decode(p, static_cast<u32>(vex_pgm + len - p), &h)) break;
    const u8* next = OBJM_ScanPage(pDC, p);
    // Screen numbers run 1..1023; a page numbered past them cannot be shown.
    if (h.number < PGM_PAGE_TABLE - 1) g_pages[h.number + 1u] = p;
    ++found;
    p = next;
  }
  SYS_LoadRCBs();
  if (PGM_NumPages == 0 || found == 0) return false;
  SR_Put(1, static_cast<u16>(PGM_FirstPage + 1));
  g_loaded = true;
  return true;
}

void ShowPopup() {
  if (!PGM_popupState) return;
  if (PAGE_mode == 3) {
    PGM_popupState = 0;
    return;
  }
  OBJM_CreatePopup(pDC, g_builtin.data() + kAt.dialog, PGM_SetPopupState, PGM_popupState);
}

bool OpenAs(u8 mode, u16 screen, const u8* page) {
  OBJM_DestroyPage();
  PAGE_mode = mode;
  PAGE_current = screen;
  return OBJM_OpenPage(pDC, page) != 0;
}

void StatusPopupCheck() {
  if (PGM_popupState >= 3) return;
  if (g_popupMode == 0) {
    g_ledMem = 'w';
    return;
  }
  const u8 v = static_cast<u8>(SYS_GetOkLed() + 16 * SYS_GetRunLed());
  if (v == g_ledMem) return;
  const bool raise = v != 17 || g_popupMode == 2;
  if (raise) PGM_popupState = g_ledMem == 255 ? 1 : 2;
  g_ledMem = v;
}

void ChooseScreen() {
  if (!g_builtinReady) BuildBuiltins();
  u16 s = SR_Get(3);
  if (BootMode && s != 21) s = 22;
  if (s != 0) {
    if (PAGE_mode == 3 && PAGE_current == s) {
      // The menu's own page moves follow into %SR3 without reopening it.
      if (s != 21 && s != 22) {
        PAGE_current = MENU_GetPage();
        SR_Put(3, PAGE_current);
      }
      return;
    }
    OBJM_DestroyPage();
    TCH_TickleSaver();
    const u8* page = s == 21   ? g_builtin.data() + kAt.caltch
                     : s == 22 ? g_builtin.data() + kAt.boot
                     : MENU_SetPage(s) ? g_builtin.data() + kAt.menu
                                       : BadPage();
    if (!OpenAs(3, s, page)) Fault(1025);
    return;
  }
  if (PGM_state == 1) {
    if (PAGE_mode != 4 || !g_faultShown) {
      SYS_ResetRCBs(0);
      g_faultShown = true;
      OpenAs(4, 0, g_builtin.data() + kAt.fault);
    }
    return;
  }
  if (!g_loaded) return;
  const u16 sr2 = SR_Get(2);
  if (sr2 != 0) {
    const u16 n = sr2 >= PGM_PAGE_TABLE ? 0 : sr2;
    if (PAGE_mode == 2 && PAGE_current == n) return;
    if (!OpenAs(2, n, g_pages[n])) Fault(1026);
    return;
  }
  const u16 sr1 = SR_Get(1);
  const u16 n = sr1 >= PGM_PAGE_TABLE ? 0 : sr1;
  const bool reopen = ExternalRegOnPage && g_modeChanged;
  g_modeChanged = false;
  if (PAGE_mode == 1 && PAGE_current == n && !reopen) return;
  // A screen chosen by the program (not by the objects' own switching) starts a
  // new back stack.
  const u16 switched = OBJM_TakeSwitch();
  if (PAGE_mode == 1 && n != PAGE_current && n != switched) OBJM_FlushUserScreens();
  if (!OpenAs(1, n, g_pages[n])) Fault(1027);
}

}  // namespace

const u8* PGM_PageOf(u32 screen) { return screen < PGM_PAGE_TABLE && g_pages[screen] ? g_pages[screen] : BadPage(); }

const u8* PGM_BlockAt(u32 offset, u32 n) {
  if (!vex_pgm || offset == 0 || offset >= vex_pgm_len || n > vex_pgm_len - offset) return nullptr;
  return vex_pgm + offset;
}

const u8* PGM_ExtRefAt(u32 offset) {
  constexpr u32 kListBytes = 8 * 1022;
  constexpr u32 kRoom = VEX_PGM_BL_SIZE - BLK_HDR;
  if (!vex_pgm || offset == 0 || offset >= vex_pgm_len || offset > kRoom - kListBytes) return nullptr;
  return vex_pgm + offset;
}

void PGM_SetPopupMode(u16 mode) { g_popupMode = mode; }
u16 PGM_GetPopupMode() { return g_popupMode; }
void PGM_SetSlice(u32) {}
int PGM_QuickCheck() { return Blk_Len(vex_pgm_bl) != 0; }

void PGM_InitRunCtrl() { g_runCtl = SYS_LinkReg(3136, 16); }

void PGM_SetPopupState(int state) {
  if (state == 4) {
    const u16 run = 2;
    SYS_WriteReg(g_runCtl, &run, 2);
    PGM_popupState = 0;
  } else {
    PGM_popupState = static_cast<u16>(state);
  }
}

void PGM_Create(int fromStart) {
  if (fromStart) g_ledMem = 255;
  PGM_state = 3;
}

void PGM_Destroy() {
  OBJM_DestroyPage();
  SR_Put(57, 255);
  PAGE_current = 0;
  PAGE_mode = 0;
  BKLT_Ctrl(1, 100);
  TCH_ScreenSaver(0);
  TCH_BeepOvrd(0);
  g_loaded = false;
  PGM_state = 2;
}

void PGM_FaultText(const char** titleOut, const char** textOut) {
  const char* title = "FAULT";
  const char* text = "System Halted - View Diags";
  switch (PGM_fault) {
    case 1025: title = "DISPLAY FAULT"; text = "Open System Screen"; break;
    case 1026: title = "DISPLAY FAULT"; text = "Open Alarm Screen"; break;
    case 1027: title = "DISPLAY FAULT"; text = "Open User Screen"; break;
    case 2048:
    case 2049:
      if ((SR_Get(164) & 0x20) && Sys_AppLoad == 1) {
        title = "Absent/Corrupt User Tables";
        text = "Initializing Auto-Load-Run...";
      } else {
        title = "No User Screens to Display";
        text = PGM_fault == 2049 ? "User Graphics Invalid" : "";
      }
      break;
    default: break;
  }
  *titleOut = title;
  *textOut = text;
}

void PGM_DisplayFault(GDI_DC* dc) {
  const char* title = nullptr;
  const char* text = nullptr;
  PGM_FaultText(&title, &text);
  SystemMsg(dc, title, text);
}

void PGM_FaultPageRecover() {
  if (pCurPgHdr && LE_Get16(pCurPgHdr + PR_STATUS) >= 65535) SR_Put(1, static_cast<u16>(PGM_FirstPage + 1));
}

void PGM_TheLoop() {
  bool settle = false;
  bool keepRings = false;
  switch (PGM_state) {
    case 1:
    case 5:
      break;
    case 6:
      if (SR_Get(4) & 0x4000) {
        Fault(2049);
        settle = true;
        break;
      }
      // A download cut, refused or not stored: the stored program is in force again,
      // and the rings hold its charts' samples unless the last load laid out others.
      keepRings = RingsLaidOutForStoredScreens();
      [[fallthrough]];
    case 3: {
      // A download starts the trend rings afresh but keeps the alarm history and
      // the alarm list: the alarm manager checks both at its load, as at a start,
      // and keeps of the list what the new alarm configuration still has.
      const u32 history = ALRM_HistoryOffset();
      if (!keepRings) SYS_ClearBBR(history ? history + ALRM_HIST_BYTES : 128, SYS_BBRLimit());
      g_ledMem = 'w';
      g_loaded = false;
      const u32 len = Blk_Len(vex_pgm_bl);
      if (len == 0 || len > VEX_PGM_BL_SIZE - BLK_HDR) {
        SR_Put(4, SR_Get(4) | 0x4000);
        Fault(2049);
        settle = true;
        break;
      }
      SR_Put(4, SR_Get(4) & static_cast<u16>(~0x4000));
    }
      [[fallthrough]];
    case 4:
      g_loaded = false;
      if (Load())
        PGM_state = 5;
      else
        Fault(2048);
      settle = true;
      break;
    default:
      Fault(2049);
      settle = true;
      break;
  }
  if (settle) {
    SYS_InitGFX();
    PAGE_mode = 0;
    KEY_Flush();
    KEY_FlushTouch();
  }

  SYS_Update();
  StatusPopupCheck();
  const u16 runMode = SR_Get(5);
  if (runMode != g_lastRunMode) {
    if (g_lastRunMode != 0xFFFF) g_modeChanged = true;
    if (g_loaded && runMode == 2 && g_lastRunMode != 0xFFFF) {
      OBJM_FlushUserScreens();
      OBJM_SwitchUserScreen(static_cast<u16>(PGM_FirstPage + 1), 0);
    }
    g_lastRunMode = runMode;
  }
  CFM_Update();
  if (Sys_AutoLoad == 1 && Sys_CFinitTime >= 6) SR_Put(3, 13);
  Bkup_MenuRequests();
  ChooseScreen();
  ShowPopup();
  OBJM_Update(pDC);
  ALRM_Update();
  USRMGR_Update();
  VIDM_Update();
  if (STR_Update()) PAGE_mode = 0;
}
