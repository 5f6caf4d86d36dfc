// IEC runtime kernel as the core sees it.
#pragma once
#include "core/types.h"

extern u8 OLPMode;

void Gravlin_Comm_service();

// One cycle of the IEC runtime, run by the ladder engine in place of the ladder scan.
void _VMThread();
