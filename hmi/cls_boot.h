// The boot installer screen's state, for the tests and the board's tools.
#pragma once
#include <string>
#include <vector>

#include "hmi/objdef.h"

// 1 find card, 2 choose, 3 confirm, 4 check, 5 execute, 6 result.
u16 BOOT_StateOf(const ObjInstance* instance);
// 1 install, 2 firmware update, 3 FPGA update (0 none).
u16 BOOT_ModeOf(const ObjInstance* instance);
// The success flag (blue title bar) of the check or the steps.
u16 BOOT_SuccessOf(const ObjInstance* instance);
// The lines of the result text.
std::vector<std::string> BOOT_ResultLines();
// The install's step that stores the OEM code of the mounted card's "oeminfo.txt"
// (decimal) as the one byte of "/mnt/cfg/oeminfo"; without that file, nothing.
void BOOT_StoreOemInfo();
