// The reduced node of the own CAN network on CAN port 2: it reads other nodes'
// global data and heartbeats and sends words and heartbeats addressed to
// nodes, for the remote I/O scanners of that port. Results as on port 1.
#pragma once
#include "can/net_data.h"
#include "can/scan.h"
#include "core/types.h"

extern u8 Net2_Data[NET_DATA_NODES][NET_DATA_REC];

void Net2_Restart();
void Net2_TxHandler();
void Net2_ErrorHandler();
u16 Net2_Status();
u32 Net2_ReqQG(u32 node);
u32 Net2_ReqAQG(u32 node);
u32 Net2_GetQG(u32 node, u32 start, u16* words, u32 count);
u32 Net2_GetAQG(u32 node, u32 start, u16* words, u32 count);
u32 Net2_GetQHB(u32 node, u32 periodMs);
u32 Net2_PutQG(u32 node, u32 start, const u16* words, u32 count);
u32 Net2_PutIG(u32 node, u32 start, const u16* words, u32 count);
u32 Net2_PutAIG(u32 node, u32 start, const u16* words, u32 count);
u32 Net2_PutIHB(u32 node, u32 periodMs);
void Net2_Wait(u32 ms);
u16 Net2_Test();
// Port 2's receive filter.
int Net2_CanChkFilter(u32 identifier);

// Test hooks: the 100-us tick (FPGA_GetFrt by default); forget all state.
void Net2_SetTickSource(u32 (*tick)());
void Net2_ResetForTest();
