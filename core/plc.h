// PLC scan and run modes.
#pragma once
#include "core/types.h"

extern u32 PlcScanCount;  // scans run since start (diagnostics, tests, benchmarks)

void PlcScan();
void SetPlcMode(u8 mode);
void PlcInit(int defaulted);
void NetConfig();
void IoConfig();
void IoStart();
void NetStatusDecode();
void Plc_NetInit();
