// PLC scan and run modes.
#pragma once
#include "core/types.h"

extern u32 PlcScanCount;  // scans run since start (diagnostics, tests, benchmarks)
extern u32 scan_total;    // running average of the scan time x 16
extern u8 dup_id_test;    // the duplicate-ID test runs: no own-network receive or send
extern u8 net_cfg[12];    // network configuration record
// Whether CAN port `port` (0, 1) runs the own network, where the remote I/O is.
inline bool NetCfg_RunsOwnNetwork(int port) { return LE_Get16(net_cfg + 6 + 2 * port) == 1; }

void PlcScan();
void SetPlcMode(u8 mode);
void PlcInit(int defaulted);
// The values the force table holds, as `proglink force list` lists them: a bit of a bit
// area, a word of a word area.
u32 Plc_ForcedValues();
// Says on the console, at a start, what the force table holds (nothing when empty).
void Plc_TellForcesAtStart();
void NetConfig();
// A network configuration (item 6) NetConfig reads whole: its option and count
// bytes, and the ten bytes of the extended settings when the option says so.
bool NetConfig_Whole(const u8* data, u32 len, char* why, u32 whySize);
void IoConfig();
void IoStart();
void NetStatusDecode();
void Plc_NetInit();
void Plc_Net2Init();
void Plc_StopRxHandler();
void Plc_ResumeRxHandler();

// Test seam: called with the step number (1..17) as each step of the scan starts.
extern void (*PlcScan_StepHook)(int step);
// Forgets the clock-bit bases and the first-call state of the mode change.
void Plc_ResetState();
