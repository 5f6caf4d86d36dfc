// Screen program driver: loads the screens block, chooses the open screen from
// the screen registers, drives the screen objects once per pass, the status popup.
#pragma once
#include "core/types.h"
#include "graphics/gdi.h"

// 1 fault shown, 2 halted, 3 created, 4 load now, 5 running, 6 download aborted.
extern u8 PGM_state;
// 1025 system screen, 1026 alarm screen, 1027 user screen failed to open;
// 2048 no user screens; 2049 user graphics invalid.
extern u16 PGM_fault;

void PGM_SetPopupMode(u16 mode);
u16 PGM_GetPopupMode();
void PGM_SetPopupState(int state);
void PGM_InitRunCtrl();
void PGM_Create(int fromStart);
void PGM_TheLoop();
void PGM_Destroy();
void PGM_DisplayFault(GDI_DC* dc);
// The two lines the fault display shows for PGM_fault.
void PGM_FaultText(const char** title, const char** text);
void PGM_FaultPageRecover();
void PGM_SetSlice(u32 ms);
int PGM_QuickCheck();

extern u8 Sys_ALstmcInited;  // auto-load-run state machine initialised

// The loaded screen program (payload of the screens block) and its parts.
extern const u8* vex_pgm;
extern u32 vex_pgm_len;
extern u16 PGM_NumPages;
extern u16 PGM_FirstPage;
extern const u8* pPGM_Alarms;
extern const u8* pPGM_Video;
extern const u8* pPGM_CfmConfig;
extern const u8* pPGM_Menus;
extern const u8* pPGM_TextTables;
// The tables of a text-table block (item 10) follow one another, each at the end of
// the one before (a u16 number, a u16 count of 8-byte entries, the entries), up to the
// end mark (number 65535) or the block's end: the offset past the table at `at`.
inline u64 PGM_TextTableEnd(const u8* t, u64 at) { return at + 4 + 8ull * (t[at + 2] | t[at + 3] << 8); }
extern const u8* pPGM_Bitmaps;
extern u8 PGM_bShowAsterixForNodata;
extern u16 PGM_popupState;

// Page table: screen number (page number + 1) -> page record; entry 0 and every
// screen without a page hold the built-in bad page.
constexpr u32 PGM_PAGE_TABLE = 1024;
const u8* PGM_PageOf(u32 screen);

// Checked views into the screen program: the part at offset when at least n bytes
// of it lie inside the program, else null.
const u8* PGM_BlockAt(u32 offset, u32 n);
// An external-reference list at offset (read up to 1022 entries of 8 bytes): null
// unless the whole list lies inside the screens block.
const u8* PGM_ExtRefAt(u32 offset);

// Screens header layout (docs/screens.md).
enum : u32 {
  SH_PAGES = 0,
  SH_HOME = 2,
  SH_LENGTH = 8,
  SH_FLAGS = 14,
  SH_ALARMS = 16,
  SH_FONTID = 20,
  SH_STRSEL = 24,
  SH_STRCOUNT = 28,
  SH_VIDEO = 32,
  SH_SCAP = 36,
  SH_CFMCFG = 40,
  SH_EXTREF = 44,
  SH_TCHSEN = 48,
  SH_MENUS = 52,
  SH_MIN = 16,
  SH_MAX = 56,
};
