// DeviceNet scanner on the second CAN port: duplicate-MAC check, each
// configured slave brought up over UCMM or the Group 2 only connection set,
// cyclic polled I/O between the slaves and %I/%Q/%AI/%AQ, a fault table, and
// one explicit request at a time from registers.
#pragma once
#include "can/scan.h"
#include "core/types.h"

int DeviceNetSetData(const u8* src, u32 bits, u32 address);
void DeviceNetGetSts();
void DeviceNetTxDuMAC(u8 first);
void DeviceNetPollSnd();
void DeviceNetSendFrgm();
void DeviceNetUpdtSts();

// The port-2 configuration block's data as the scanner's start reads it: its header
// and the 64 slave records at the offset it names, inside the data. False, with why
// in words, for one the scanner would not start from. Structure alone: values (MAC
// ID, node count, I/O types) are the start's to judge.
bool DeviceNet_ConfigWhole(const u8* data, u32 len, char* why, u32 whySize);

// Read-outs and seams for tests.
int DeviceNet_Configured();
u8 DeviceNet_NodeState(u32 node);
u8 DeviceNet_FaultCode(u32 node);
u16 DeviceNet_StatusWord();
void DeviceNet_SetConfigSource(const u8* data, u32 length, u16 crc);
void DeviceNet_SetTickSource(u32 (*tick)());
void DeviceNet_ResetForTest();
