// IEC runtime kernel as the core sees it.
#pragma once
#include "core/types.h"

extern u8 OLPMode;

void Gravlin_Comm_service();
