// Programming command protocol: host links and the command check.
#pragma once
#include "core/types.h"

extern u8 Cmd_Downloading;  // non-zero while a program download runs

void Cmd_Init(int optionBoard);
void Cmd_Check();
void Cmd_PortInit(u16 value);
void Vcomm_Init();
