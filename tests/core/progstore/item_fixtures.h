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

}  // namespace item_fixtures
