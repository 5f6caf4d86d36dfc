// Small whole items of the kinds the example program does not carry, each laid out as
// its reader at the start takes it: a font block with one font, a protocols block with
// one driver, an audio configuration with one file.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace item_fixtures {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Item 11: count 1, font id 7, the font at byte 80: 8 + 2 rows of one byte, codes 32..33.
inline Bytes Fonts() {
  Bytes b(80 + 112 + 2 * 10, 0);
  Put32(b, 0, 1);
  Put32(b, 4, 7);
  Put32(b, 16, 80);
  Put32(b, 80 + 64, 8);   // ascent
  Put32(b, 80 + 68, 2);   // descent
  Put32(b, 80 + 80, 6);   // widest glyph
  Put32(b, 80 + 84, 6);   // average: a fixed font
  Put32(b, 80 + 96, 32);  // first code
  Put32(b, 80 + 100, 33); // last code
  Put32(b, 80 + 108, 1);  // bytes a glyph row
  for (size_t i = 80 + 112; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x18 << (i % 3));
  return b;
}

// Item 20: one driver record whose image (bytes 48..63) and configuration (64..) lie inside.
inline Bytes Protocols() {
  Bytes b(128, 0);
  Put32(b, 0, 128);  // size
  Put32(b, 8, 1);    // drivers
  Put32(b, 16, 48);  // image from
  Put32(b, 20, 64);  // image to, the configuration after it
  Put32(b, 24, 112);
  Put32(b, 28, 1);
  for (size_t i = 48; i < 64; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Item 28: control %R100, trigger %R110, one file named on the card.
inline Bytes Audio() {
  Bytes b(28, 0);
  Put32(b, 0, 32768 + 16 * 99);
  Put32(b, 4, 32768 + 16 * 109);
  Put32(b, 8, 1);
  Put32(b, 12, 24);      // the table, counted from the stored block's start
  Put32(b, 16, 24 + 12); // the name, after the table
  const char name[] = "b:\\beep.wav";
  b.insert(b.end(), name, name + sizeof name);
  return b;
}

// Item 0: a contact, a coil and END in the compact form, then the feature trailer
// (a zero byte, the feature word 0x8000, five zero bytes) as ladasm writes it.
inline Bytes Ladder() {
  Bytes b = {0x01, 0x04, 0x26, 0x00, 0x02, 0x04, 0x09, 0x00, 0x00};
  Put32(b, b.size(), 0x8000);
  b.resize(b.size() + 5, 0);
  return b;
}

// Item 0 carrying an IEC application: kind 74, "XTI", 10 bytes of code, its slot words.
inline Bytes IecProgram() {
  Bytes b(16 + 10 + 4 * 6464, 0);
  b[0] = 74;
  std::memcpy(b.data() + 4, "XTI", 4);
  Put32(b, 8, 10);
  return b;
}

// Item 5: a module slot of 8 bytes, two empty slots, one Ethernet block of 16 bytes
// and the end marker.
inline Bytes IoConfig() {
  Bytes b = {0x0F, 0xA2, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0x00, 0xEF, 16, 0};
  b.resize(b.size() + 16, 0x11);
  for (uint8_t x : {0, 0, 0xFF, 0xFF}) b.push_back(x);
  return b;
}

// Item 21: an SMS part of 100 bytes, then e-mail settings of 160 bytes (length, marker).
inline Bytes SmsAndEmail() {
  Bytes b(100 + 160, 0);
  Put32(b, 0, 100);
  Put32(b, 100, 160);
  Put32(b, 104, 0x454D414Cu);
  return b;
}

// Item 7: a header of `hdrLen` bytes counting `sets` string sets (when it holds the
// count), then one empty page.
inline Bytes Screens(uint32_t sets, uint32_t hdrLen = 32) {
  Bytes b(hdrLen + 14, 0);
  b[0] = 1;  // pages
  b[8] = static_cast<uint8_t>(hdrLen);
  if (hdrLen >= 32) b[28] = static_cast<uint8_t>(sets);
  return b;
}

// Item 8: two sets of 6 bytes, each of two texts: "AB", "CD" / "EF", "GH".
inline Bytes Strings() {
  Bytes b = {2, 0, 0, 0};
  for (const char* t : {"AB", "CD", "EF", "GH"}) b.insert(b.end(), t, t + 3);
  return b;
}

// Item 6 extended to 12 bytes, naming `port2` as the second CAN port's protocol
// (1 zelan, 3 CANopen, 4 DeviceNet, 5 J1939).
inline Bytes Network(uint8_t port2) { return {0x80, 1, 0, 0, 0, 0, 1, 0, port2, 0, 5, 2}; }

// Item 27 for CANopen: a slave, node 5, its 116-byte record, then a heartbeat list of
// 2 (116), one server SDO (124), one TPDO of 2 mapped objects (count 136, COB-ID 140,
// communication record 144, mapping 152) and one RPDO of 1 (160, 164, 168, 176): 180 bytes.
inline Bytes CanOpenPort2() {
  Bytes b(180, 0);
  b[1] = 5;
  b[19] = 2, Put32(b, 20, 116);
  b[33] = 1, Put32(b, 40, 124);
  b[48] = 1, b[50] = 1;
  Put32(b, 52, 136), Put32(b, 60, 140), Put32(b, 68, 144), Put32(b, 76, 152);
  Put32(b, 56, 160), Put32(b, 64, 164), Put32(b, 72, 168), Put32(b, 80, 176);
  b[136] = 2, b[160] = 1;
  return b;
}

// Item 27 for DeviceNet: one node, MAC 1, the 64 slave records of 44 bytes at 28.
inline Bytes DeviceNetPort2() {
  Bytes b(28 + 64 * 44, 0);
  b[2] = 1, b[4] = 1;
  Put32(b, 24, 28);
  return b;
}

// Item 27 for J1939: layout 2, one receive and one transmit entry of 20 bytes at 40.
inline Bytes J1939Port2() {
  Bytes b(80, 0);
  Put32(b, 0, 2);
  b[8] = 1, b[10] = 1;
  Put32(b, 12, 40);
  return b;
}

}  // namespace item_fixtures
