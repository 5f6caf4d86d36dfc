// Weak stand-ins of the neighbours' operations: a module that builds one replaces it.
#include "hmi/neighbours.h"

// STAND-IN: void ALRM_Init() of the alarm manager.
__attribute__((weak)) void ALRM_Init() {}
// STAND-IN: void ALRM_Update() of the alarm manager.
__attribute__((weak)) void ALRM_Update() {}
// STAND-IN: void USRMGR_Init() of the user manager.
__attribute__((weak)) void USRMGR_Init() {}
// STAND-IN: void USRMGR_Update() of the user manager.
__attribute__((weak)) void USRMGR_Update() {}
// STAND-IN: int MENU_SetPage(u16 n) of the system menu; no menu page exists yet, so
// every page is refused and the bad page's FAULT panel shows.
__attribute__((weak)) int MENU_SetPage(u16) { return 0; }
// STAND-IN: u16 MENU_GetPage() of the system menu.
__attribute__((weak)) u16 MENU_GetPage() { return 0; }
// STAND-IN: void tovia_update_user_login_time() of the web server.
__attribute__((weak)) void tovia_update_user_login_time() {}
// STAND-IN: void PMGR_LoadDynamicScanListInfo(const u8* list) of the protocol manager.
__attribute__((weak)) void PMGR_LoadDynamicScanListInfo(const u8*) {}
