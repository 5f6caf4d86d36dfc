// Frame-buffer page handling and the 2-D engine.
#pragma once
#include "core/types.h"

i32 VDR_IsPageCopied();
i32 VDR_CopyPage();
void VDR_SetActiveFrame(i32 frame);
void PXP_WaitUpdate();

extern u8 StillOpened;
