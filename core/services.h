// Per-pass services of the core that the main loop calls.
#pragma once

void Dpram_Init();
void Dpram_Service();
void Datagram_Check();
void FxpMain(int arg);
void CFM_Open();
int CFM_TheLoop();
