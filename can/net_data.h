// The own CAN network's global-data table: one 88-byte record per node id:
// u32 IHB stamp (0), u32 QHB stamp (4), u32 QG mask (8), 4 digital global words
// (12), u32 AQG mask (20) and 32 analog words (24), all little-endian.
#pragma once
#include "core/types.h"

constexpr u32 NET_DATA_NODES = 256, NET_DATA_REC = 88;
constexpr u32 ND_IHB = 0, ND_QHB = 4, ND_QGMASK = 8, ND_QG = 12, ND_AQGMASK = 20, ND_AQG = 24;
extern u8 Net_Data[NET_DATA_NODES][NET_DATA_REC];

// Sends `count` words of the node's own record from `start` (the command
// processor's set-global-data command stores the word first).
u32 Net_PutQG(u32 node, u32 start, u32 count);
u32 Net_PutAQG(u32 node, u32 start, u32 count);
// Sends the given words with `node` as the source.
u32 Net_PutQG(u32 node, u32 start, const u16* words, u32 count);
u32 Net_PutAQG(u32 node, u32 start, const u16* words, u32 count);
