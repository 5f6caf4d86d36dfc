// What a controller never loaded holds for each item: the start stores these for a
// block it finds missing or damaged, and `proglink clear` sends them through the
// ordinary download, so a cleared item and a fresh root's are the same bytes.
#pragma once
#include <cstdint>

inline constexpr uint8_t kLadderDefault[2] = {0x09, 0x00};  // END alone
inline constexpr uint8_t kForcesDefault[4] = {};
inline constexpr uint8_t kIoConfigDefault[12] = {};
inline constexpr uint8_t kNetConfigDefault[34] = {};
inline constexpr uint8_t kSecurityDefault[80] = {};
// Every other block, and each bitmap slot: the empty block.
inline constexpr uint8_t kEmptyBlockDefault[8] = {};

struct ItemDefaultRow {
  int item;
  const uint8_t* data;  // null: the item cannot be cleared
  uint32_t len;
  const char* holds;  // what the controller does with the default, or why it has none
};

inline constexpr ItemDefaultRow kItemDefaults[] = {
    {0, kLadderDefault, sizeof kLadderDefault, "a ladder program of END alone: no rung runs"},
    {2, kForcesDefault, sizeof kForcesDefault, "no value forced"},
    {4, kSecurityDefault, sizeof kSecurityDefault, "the Ethernet security settings all 0: security off"},
    {5, kIoConfigDefault, sizeof kIoConfigDefault, "no I/O module configured"},
    {6, kNetConfigDefault, sizeof kNetConfigDefault, "the CAN network of one node, options 0 (%SR31 = 0, %SR61 = 1)"},
    {7, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no screens"},
    {8, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no strings"},
    {9, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no bitmap: every slot empty"},
    {10, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no text table"},
    {11, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no font of the program's own"},
    {17, nullptr, 0, "the controller builds it from the I/O configuration: clear item 5"},
    {19, nullptr, 0, "it is this controller's own identity (MAC address), which no default replaces"},
    {20, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no protocol driver"},
    {21, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no e-mail or SMS: no trigger bit sends anything"},
    {22, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no data log"},
    {24, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no report"},
    {25, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no recipe"},
    {26, nullptr, 0, "it is the on-line change's copy of the ladder, never stored: clear item 0"},
    {27, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "the second CAN port not configured"},
    {28, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no audio"},
    {29, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no login: no user, no password"},
    {33, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no MQTT connection"},
    {34, kEmptyBlockDefault, sizeof kEmptyBlockDefault, "no retained IEC variable"},
};

// The row of an item the controller keeps; null for the codes it keeps nothing for.
constexpr const ItemDefaultRow* ItemDefaultOf(int item) {
  for (const ItemDefaultRow& row : kItemDefaults)
    if (row.item == item) return &row;
  return nullptr;
}
