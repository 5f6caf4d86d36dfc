// Weak stand-ins of the neighbours' operations: a module that builds one replaces it.
#include "hmi/neighbours.h"

// STAND-IN: int MENU_SetPage(u16 n) and u16 MENU_GetPage() of the system menu; no
// menu page exists yet, so every page is refused and the bad page's FAULT panel
// shows; the page asked for stays the current one, so %SR3 keeps it.
namespace {
u16 g_menuPage = 0;
}
__attribute__((weak)) int MENU_SetPage(u16 n) {
  g_menuPage = n;
  return 0;
}
__attribute__((weak)) u16 MENU_GetPage() { return g_menuPage; }
// STAND-IN: void tovia_update_user_login_time() of the web server.
__attribute__((weak)) void tovia_update_user_login_time() {}
// STAND-IN: void PMGR_LoadDynamicScanListInfo(const u8* list) of the protocol manager.
__attribute__((weak)) void PMGR_LoadDynamicScanListInfo(const u8*) {}
