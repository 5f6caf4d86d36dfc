// Weak stand-ins of what the screen classes call of their neighbours: a module
// that builds one replaces it.
#include "core/nvram.h"
#include "hmi/cls_common.h"

// STAND-IN: u8 SYS_fGrayScale of the platform services; the boards built so far
// all have colour displays.
__attribute__((weak)) u8 SYS_fGrayScale = 0;
// STAND-IN: u8 UserGotAccess(u8 level) of the user manager. Nobody can log in
// yet: level 0 and a program without a valid login block (length below 40)
// grant access, anything else is refused.
__attribute__((weak)) u8 UserGotAccess(u8 level) { return level == 0 || Blk_Len(login_tbl) < 40 ? 1 : 0; }
// STAND-IN: void USRMGR_resetTimeout() of the user manager.
__attribute__((weak)) void USRMGR_resetTimeout() {}
// STAND-IN: uintptr_t SYS_ExcpAddr of the platform's exception handler, the
// address of the last exception; nothing records it yet.
__attribute__((weak)) uintptr_t SYS_ExcpAddr = 0;
