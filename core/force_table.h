// The force table's layout in the register file, shared by the scan and the tools that
// read and write it: two counts, then entries of three words.
#pragma once
#include <cstdint>

constexpr uint32_t kForceTableBytes = 256;
constexpr uint32_t kForceEntries = (kForceTableBytes - 4) / 6;
