// The field-bus slave module (type 13): the driver reaches the module's memory
// through its EEPROM device with 16-bit addresses. Layout the driver and the
// simulated module share:
//   0      run flag (1 run, 0 stop)            1      status: high nibble 0xE while
//   2..3   module word (read at start)                the master exchanges data
//   4..7   sizes: %I bytes, %AI words, %Q bytes, %AQ words
//   16..   process data: reads give the master's outputs (the controller's inputs),
//          writes the controller's outputs to the master
//   252    station address   253..254  diagnostic word (254: 1 after a new station)
// Module block (u32 fields): 0 station (a register reference above 1024), 8 %I
// bits, 12 %I register reference, 16 %Q bits, 20 %Q register reference, 24 %AI
// words, 32 %AQ words, 36 register of the diagnostic word, 40 register of the
// module word.
#include <cstring>

#include "core/plc_regs.h"
#include "platform/iodriver.h"

namespace {

u8 Device(u32 slot) { return static_cast<u8>(28 + 2 * slot); }

// Status byte and diagnostic word; the word goes to its register. True while
// the master exchanges data.
bool Exchanging(const IoSlotState& s, u32 slot) {
  u8 st = 0;
  u8 w[2] = {};
  if (read_io_eeprom(Device(slot), 1, 1, &st, 3) != 0) return false;
  if (read_io_eeprom(Device(slot), 253, 2, w, 3) == 0) {
    if (u8* p = PlcReg_Ptr(Blk32(s, 36), 16)) std::memcpy(p, w, 2);
  }
  return (st & 0xF0) == 0xE0;
}

}  // namespace

void Fieldbus_GetIs(IoMsg* m) {
  const u32 slot = m->slot & 1;
  const IoSlotState& s = io_tbl[slot];
  if (!Exchanging(s, slot) || !m->data || !m->count) return;
  u8 in[256];
  const u32 n = m->count < sizeof in ? m->count : sizeof in;
  // A failed read leaves the inputs as they were.
  if (read_io_eeprom(Device(slot), m->first, static_cast<u16>(n), in, 3) == 0) std::memcpy(m->data, in, n);
}

void Fieldbus_PutQs(IoMsg* m) {
  const u32 slot = m->slot & 1;
  const IoSlotState& s = io_tbl[slot];
  if (!Exchanging(s, slot) || !m->data || !m->count) return;
  write_io_eeprom(Device(slot), m->first, m->count, m->data, 3);
}

u32 Fieldbus_BlockRef(const u8* block, u32 blockLen, u32 offset) {
  return block && offset + 4 <= blockLen ? LE_Get32(block + offset) : 0;
}
