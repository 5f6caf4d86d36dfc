// What a controller never loaded holds for each block: the start stores these for a
// block it finds missing or damaged, and `proglink clear` sends them through the
// ordinary download (the item registry names each item's), so a cleared item and a
// fresh root's are the same bytes.
#pragma once
#include <cstdint>

inline constexpr uint8_t kLadderDefault[2] = {0x09, 0x00};  // END alone
inline constexpr uint8_t kForcesDefault[4] = {};
inline constexpr uint8_t kIoConfigDefault[12] = {};
inline constexpr uint8_t kNetConfigDefault[34] = {};
inline constexpr uint8_t kSecurityDefault[80] = {};
// Every other block, and each bitmap slot: the empty block.
inline constexpr uint8_t kEmptyBlockDefault[8] = {};
