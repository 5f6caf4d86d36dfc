// The second CAN port's configuration block (item 27) as the port's protocol reads it.
#pragma once
#include "core/types.h"

// The block is read by the protocol the network configuration `net` (item 6) names for
// the port (its bytes 8-9, when its option byte's top bit extends it to 12 bytes), each
// with its own bounds; the own network and a port left off read none of it. The empty
// block (the port not configured) is always taken. True, or false with `why` in words.
bool Port2Cfg_ThroughNetwork(const u8* data, u32 len, const u8* net, u32 netLen, char* why, u32 whySize);
