/*
 * Picks the checker for the port-2 block by protocol number; a network record under 12 bytes or
 * without option bit 0x80 counts as 0, accepted like any unlisted number.
 */
#include "can/port2cfg.h"

#include "can/canopen/canopen.h"
#include "can/devicenet/devicenet.h"
#include "can/j1939/j1939.h"
#include "core/nvram.h"

bool Port2Cfg_ThroughNetwork(const u8* data, u32 len, const u8* net, u32 netLen, char* why, u32 whySize) {
  if (Blk_EmptyItem(data, len)) return true;
  const u16 protocol = netLen >= 12 && (net[0] & 0x80) ? LE_Get16(net + 8) : 0;
  switch (protocol) {
    case 3: return CANOpen_ConfigWhole(data, len, why, whySize);
    case 4: return DeviceNet_ConfigWhole(data, len, why, whySize);
    case 5: return J1939_ConfigWhole(data, len, why, whySize);
    default: return true;
  }
}
