// Option communication board.
#pragma once
#include "core/types.h"

int OCB_Open();
void OCB_Init();
void OCB_Update();
