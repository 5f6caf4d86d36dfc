#include "core/plc.h"

#include "core/plc_regs.h"

u32 PlcScanCount = 0;

// STAND-IN: PlcScan, the 17-step scan of the PLC (time, networks, inputs, logic,
// outputs, protocols, loggers). Here it only counts.
void PlcScan() { ++PlcScanCount; }

// STAND-IN: SetPlcMode(u8 mode) with its side effects on I/O, protocols and loggers.
void SetPlcMode(u8 mode) {
  if (mode <= 4) SR_Put(5, mode);
}

// STAND-IN: PlcInit(int), NetConfig, IoConfig, IoStart, NetStatusDecode, Plc_NetInit.
void PlcInit(int defaulted) { PlcRegInit(defaulted); }
void NetConfig() {}
void IoConfig() {}
void IoStart() { PlcOldInit(); }
void NetStatusDecode() {}
void Plc_NetInit() {}
