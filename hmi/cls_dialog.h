// What the core needs of the DIALOG class besides its operations.
#pragma once
#include "core/types.h"

// A DIALOG record (class 18, visible, silver panel, black border) for a popup of
// `kind`; kinds 11 and 12 get a centred rectangle that holds their nine lines.
constexpr u32 DIALOG_RECORD_SIZE = 32;
void DIALOG_BuildRecord(u8* rec, u16 kind);
// The open dialog's message (lines separated by code 1), for the tests and logs.
const char* DIALOG_Text();
