// The media directory's permissions as opened (tests).
#pragma once
#include "core/types.h"

// 0x01 folders, 0x02 delete, 0x04 delete all, 0x08 format, 0x20 file select,
// 0x40 load programs, 0x80 view pictures.
u8 CFD_Permissions();
