/* What both Modbus RTU drivers need of a frame: its CRC-16 (polynomial 0xA001,
 * start 0xFFFF, sent low byte first) and little-endian fields of the records
 * the manager hands over. */
#ifndef CONTROLLER_RTU_FRAME_H
#define CONTROLLER_RTU_FRAME_H

#include <stdint.h>

static inline uint16_t Crc(const uint8_t* p, unsigned n) {
  uint16_t c = 0xFFFF;
  for (unsigned i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (uint16_t)((c >> 1) ^ 0xA001) : (uint16_t)(c >> 1);
  }
  return c;
}
static inline uint16_t Get16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
static inline uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

#endif
