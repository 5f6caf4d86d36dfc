// The SoC's register windows on the simulated board: each block is a model.
#include "platform/regio.h"
#include "sim/pxp.h"
#include "sim/sim.h"

u32 RegIO_Read(RegBlock block, u32 offset) {
  if (block == RegBlock::Pxp) return SimPxp_Read(offset);
  return SimSoc_Read(static_cast<u8>(block), offset);
}
void RegIO_Write(RegBlock block, u32 offset, u32 value) {
  if (block == RegBlock::Pxp) return SimPxp_Write(offset, value);
  SimSoc_Write(static_cast<u8>(block), offset, value);
}
