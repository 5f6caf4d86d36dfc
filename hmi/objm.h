// Object manager: pages, static objects, popups, morphs, the back stack and the
// message box.
#pragma once
#include "core/types.h"
#include "hmi/objdef.h"

// Pool sizes (instance areas).
constexpr u32 DMEM_POOL_SIZE = 524028;  // open page
constexpr u32 SMEM_POOL_SIZE = 262140;  // static objects of all pages
constexpr u32 PMEM_POOL_SIZE = 256;     // the one popup

// Program extent the manager checks every record and page against. The screen
// program driver sets it before scanning (base = start of the screen program).
void OBJM_SetProgram(const u8* base, u32 length);
// The driver's own pages (bad page, fault page, system pages) live here.
void OBJM_SetBuiltinPages(const u8* base, u32 length);

// Test seam: the manager reaches the classes through this table (null: oDefTbl).
void OBJM_UseClassTable(const ObjClassOps* table);

void OBJM_Init();
// Registers the static objects of one page; returns the next page's header, or
// null when the page does not lie whole inside the program.
const u8* OBJM_ScanPage(GDI_DC* dc, const u8* page);
// 1 opened, 0 invalid page (bad class id, pool or table overflow, out of bounds).
u32 OBJM_OpenPage(GDI_DC* dc, const u8* page);
// One screen cycle: 0 when only a focused morph was served, else 1.
u32 OBJM_Update(GDI_DC* dc);
// Callback for KEY_Check: 1 consumed (popup opened, back navigation), else 0.
u32 OBJM_Keypress(u32 code, i32 x, i32 y);
void OBJM_DestroyPage();
u32 OBJM_CreatePopup(GDI_DC* dc, const u8* record, PopupCallback callback, u16 argument);
void OBJM_DestroyPopup(GDI_DC* dc);
// A class asks to be replaced by classId over its record (then returns OS_MORPH).
void OBJM_MorfObj(u16 classId, ObjInstance* instance);
// The block saved by the innermost morph (the object it replaced); null without morph.
ObjCtlBlock* OBJM_GetRootOCB();
void OBJM_SwitchUserScreen(u16 screen, u16 push);
void OBJM_PopUserScreen();
void OBJM_FlushUserScreens();
// The screen the last switch or pop wrote to %SR1 (0xFFFF none); cleared by taking.
u16 OBJM_TakeSwitch();
// Mode 0 draws the box with text (returns 1); mode 1 handles an event, 1 = close.
u32 OBJM_DisplayMesg(const char* text, u16 mode, i32 x, i32 y, u32 code);

void PaintPage(GDI_DC* dc);
// True during a Paint (2) that follows the object's Paint (1) with nothing
// drawn between: what the first paint drew is still on the page, so a class
// need not draw it again to clear its state part.
bool OBJM_OverFirstPaint();
void OpenMorf(ObjCtlBlock* block);
void CloseMorf(ObjCtlBlock* block);

// Manager state other modules read.
extern ObjCtlBlock doTbl[OBJ_MAX_OBJS];
extern i16 num_dobjs;
extern ObjCtlBlock soTbl[OBJ_MAX_OBJS];
extern i16 num_sobjs;
extern u16 morfIndex;
extern i16 selectObject;
extern u8 fSelectFocus;
extern u8 fSelectMorf;
extern u8 fPopup;
extern u8 fDispMesg;
extern u8 flag_draw;
extern i16 initSelect;
extern u8 pushIndex, pushCount;
extern u16 pushScreen[OBJ_BACK_DEPTH];
extern u16 pushSelect[OBJ_BACK_DEPTH];
extern u32 smem_index;
extern const u8* pCurPgHdr;
extern PopupCallback pPUCallback;

// Shared with the screen program driver.
extern u8 openPageExec;
extern u32 ISRCountOnOpenPage;
extern u8 ExternalRegOnPage;
