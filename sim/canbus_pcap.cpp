#include "sim/canbus_pcap.h"

#include <cstring>

bool CanPcap_Begin(std::FILE* f) {
  u8 h[24];
  LE_Put32(h, 0xA1B2C3D4u);  // microsecond time stamps, written little-endian
  LE_Put16(h + 4, 2);
  LE_Put16(h + 6, 4);
  LE_Put32(h + 8, 0);         // UTC
  LE_Put32(h + 12, 0);
  LE_Put32(h + 16, 65535);    // snap length
  LE_Put32(h + 20, PCAP_LINKTYPE_CAN_SOCKETCAN);
  return std::fwrite(h, sizeof h, 1, f) == 1;
}

bool CanPcap_Frame(std::FILE* f, const u8* wire, u32 seconds, u32 micros) {
  u8 r[16 + 16];
  LE_Put32(r, seconds);
  LE_Put32(r + 4, micros);
  LE_Put32(r + 8, 16);
  LE_Put32(r + 12, 16);
  // The link type carries the identifier word in network byte order.
  const u32 id = LE_Get32(wire);
  r[16] = static_cast<u8>(id >> 24);
  r[17] = static_cast<u8>(id >> 16);
  r[18] = static_cast<u8>(id >> 8);
  r[19] = static_cast<u8>(id);
  std::memcpy(r + 20, wire + 4, 12);
  return std::fwrite(r, sizeof r, 1, f) == 1;
}
