// SAE J1939 on the second CAN port: parameter groups sent from registers
// (periodic or triggered), received into registers (optionally requested with
// the Request PGN), multi-packet groups taken from BAM transfers. The tables
// live in registers from the start reference on; the scan works from a copy
// loaded when the user program enables the function.
#pragma once
#include "can/scan.h"
#include "core/types.h"

// Status bits.
constexpr u64 J1939_ST_STOPPED = 0x1, J1939_ST_COUNT = 0x2, J1939_ST_RX_ENTRY = 0x4, J1939_ST_TX_ENTRY = 0x8,
              J1939_ST_NO_SLOT = 0x10, J1939_ST_NO_ANSWER = 0x20, J1939_ST_SHORT = 0x40, J1939_ST_BAM = 0x80;

int J1939_Trigger();
int J1939SetData(const u8* src, u32 bits, u32 reference);
int J1939GetData(u8* dest, u32 bits, u32 reference);

// The port-2 configuration block's data as J1939's start reads it: its 37-byte header
// and the receive and transmit entry tables it counts (12 bytes an entry in layout
// versions 0-1, 20 after) inside the data. False, with why in words, for one J1939
// would not start from. Structure alone: the start reference is the start's to judge.
bool J1939_ConfigWhole(const u8* data, u32 len, char* why, u32 whySize);

// Read-outs and seams for tests.
u64 J1939_Status();
int J1939_Configured();
void J1939_SetConfigSource(const u8* data, u32 length);
void J1939_SetTickSource(u32 (*tick)());
void J1939_ResetForTest();
