// Option communication board and factory identity texts.
#pragma once
#include "core/types.h"

int OCB_Open();
void OCB_Init();
void OCB_Update();
void Oem_GetSignon(const char* product, u16 model, u16 status);
void Oem_GetModel(u8* dest, u16 model, u16 status);
