// The own CAN network's global-data table: one 88-byte record per node id, its
// four digital global words from byte 12 and its 32 analog words from byte 24.
#pragma once
#include "core/types.h"

constexpr u32 NET_DATA_NODES = 256, NET_DATA_REC = 88;
extern u8 Net_Data[NET_DATA_NODES][NET_DATA_REC];
void Net_PutQG(u8 node, u16 word, u16 count);
void Net_PutAQG(u8 node, u16 word, u16 count);
