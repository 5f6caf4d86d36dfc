// What the screen program driver calls of its neighbours (alarms, users, menus,
// protocol manager, web server).
#pragma once
#include "core/types.h"

#include "datalog/alarm.h"
#include "hmi/usrmgr.h"
// Non-zero when n is a system menu page; the menu's current page.
int MENU_SetPage(u16 n);
u16 MENU_GetPage();
void PMGR_LoadDynamicScanListInfo(const u8* list);
void tovia_update_user_login_time();
