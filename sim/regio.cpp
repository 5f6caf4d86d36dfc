// The SoC's register windows on the simulated board: plain memory per block until
// a block has a model of its own.
#include <array>
#include <unordered_map>

#include "platform/regio.h"

namespace {
std::array<std::unordered_map<u32, u32>, static_cast<size_t>(RegBlock::Count)> g_regs;
}

u32 RegIO_Read(RegBlock block, u32 offset) {
  auto& m = g_regs[static_cast<size_t>(block)];
  auto it = m.find(offset);
  return it == m.end() ? 0 : it->second;
}

void RegIO_Write(RegBlock block, u32 offset, u32 value) { g_regs[static_cast<size_t>(block)][offset] = value; }
