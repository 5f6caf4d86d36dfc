// The backup/restore dialog's buttons and state, for tests and the board tools.
#pragma once
#include <string>

#include "graphics/gdi.h"

enum : u32 { BKRSTR_OK, BKRSTR_CANCEL, BKRSTR_BACKUP, BKRSTR_RESTORE, BKRSTR_CLEAR, BKRSTR_EXIT };
// Inclusive rectangle of a button (as laid out by the last create).
GDI_Rect BkRstr_ButtonRect(u32 button);
// 0 main choice, 1 confirmation.
u16 BkRstr_State();
// The confirmation offers "Ok" alone.
bool BkRstr_OkOnly();
// The dialog's status line: what the flash volume refused of the last action, in two
// lines ("" when it took it all).
std::string BkRstr_Status();
