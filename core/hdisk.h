// Stored program and register files on the flash volume.
#pragma once
#include "core/types.h"

int LoadProgram();
int AutoLoadRegisters();
void AutoSaveRegisters();
void SaveProgram();
[[noreturn]] void PowerDown();
void GravlinStart();
void GravlinStop();
void GPIOInit();
int nvram_init(int defaults, int a, int b);
