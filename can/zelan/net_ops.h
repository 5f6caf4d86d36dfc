// The operations of the own network the remote I/O scanners use, per port.
#pragma once
#include "can/net2.h"
#include "can/zelan.h"

namespace zelan {

struct NetOps {
  u32 (*reqQG)(u32);
  u32 (*reqAQG)(u32);
  u32 (*getQG)(u32, u32, u16*, u32);
  u32 (*getAQG)(u32, u32, u16*, u32);
  u32 (*getQHB)(u32, u32);
  u32 (*putIHB)(u32, u32);
  u32 (*putIG)(u32, u32, const u16*, u32);
  u32 (*putAIG)(u32, u32, const u16*, u32);
};

inline const NetOps kNetOps[2] = {
    {Net_ReqQG, Net_ReqAQG, Net_GetQG, Net_GetAQG, Net_GetQHB, Net_PutIHB, Net_PutIG, Net_PutAIG},
    {Net2_ReqQG, Net2_ReqAQG, Net2_GetQG, Net2_GetAQG, Net2_GetQHB, Net2_PutIHB, Net2_PutIG, Net2_PutAIG},
};

}  // namespace zelan
