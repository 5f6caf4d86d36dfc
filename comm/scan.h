// Per-scan and mode-change services of the protocols.
#pragma once

void PMGR_Start();
void PMGR_Stop();
void PMGR_Scan();
void Etn_UpdateStatus();
