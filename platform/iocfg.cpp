/*
 * Matches the configured I/O modules against the fitted ones, gives each of the three slots a
 * state and a label, and publishes the result as a packed record in memory and in the %SR
 * registers. IoConfig_Modules discovers the modules once, walks the configuration block slot by
 * slot and hands each compatible slot to IoCfg; a slot that is not as configured stops the I/O.
 * IoConfig_AwaitReadings has to follow it, because it looks only at slots left in state 2 and may
 * turn one into missing. Both work on the shared io_slots table, which PutRecord copies last.
 */
#include "platform/iocfg.h"

#include <unistd.h>

#include <cstring>

#include "core/nvram.h"
#include "core/plc_regs.h"
#include "platform/ioapi.h"
#include "platform/iodriver.h"
#include "platform/monoclock.h"

u8 IoStatusRecord[74] = {};

namespace {

bool g_read = false;
// Bit k set means IoInit reported slot k as unsupported. It is kept along with g_read, because
// later calls reuse the first discovery.
u32 g_unsupported = 0;

// Row: fitted ID bits 9..10; column: configured ID bits 9..10.
constexpr u8 kCompat[4][4] = {{1, 0, 1, 1}, {0, 1, 0, 0}, {0, 0, 1, 1}, {0, 0, 1, 1}};

const char* NameOf(u16 id) {
  for (const IoIdentRow& r : io_ident) {
    if (r.id == id) return r.name;
  }
  return "??????";
}

// The text must supply 11 characters, since a fixed count is copied without a terminator; "I/O:
// Empty " carries its trailing blank for that reason.
void Label(IoSlot& s, char status, const char* text) {
  s.status = status;
  std::memcpy(s.label, text, 11);
}

void LabelName(IoSlot& s, char status, u16 id) {
  s.status = status;
  std::memcpy(s.label, "I/O: ", 5);
  std::memcpy(s.label + 5, NameOf(id), 6);
}

void PutRecord() {
  std::memset(IoStatusRecord, 0, sizeof IoStatusRecord);
  LE_Put16(IoStatusRecord, 3);
  for (u32 k = 0; k < 3; ++k) {
    const IoSlot& s = io_slots[k];
    u8* r = IoStatusRecord + 2 + 24 * k;
    r[0] = static_cast<u8>(s.status);
    std::memcpy(r + 1, s.label, 11);
    LE_Put16(r + 12, s.dis);
    LE_Put16(r + 14, s.dqs);
    LE_Put16(r + 16, s.ais);
    LE_Put16(r + 18, s.aqs);
    LE_Put16(r + 20, s.state);
    LE_Put16(r + 22, s.fitted);
  }
  std::memcpy(&plc_reg[SR_Ofs(64)], IoStatusRecord, sizeof IoStatusRecord);
}

// The field-bus slave module's station address (block u32 0: a constant below
// 1025 or the register holding it) goes to its memory when it is 1..125;
// otherwise its diagnostic register reads 65278.
void FieldbusStation(const IoSlot& s, u32 slot) {
  u32 station = Fieldbus_BlockRef(s.block, s.blockLen, 0);
  if (station > 1024) {
    u16 v = 0;
    PlcReg_Get(&v, station, 16);
    station = v;
  }
  if (station >= 1 && station <= 125) {
    u8 b = static_cast<u8>(station);
    write_io_eeprom(static_cast<u8>(28 + 2 * slot), 252, 1, &b, 3);
    return;
  }
  const u16 bad = 65278;
  PlcReg_Set(Fieldbus_BlockRef(s.block, s.blockLen, 36), &bad, 16);
}

}  // namespace

u32 IoConfig_AwaitReadings(u32 boundMs) {
  const i64 end = Mono_Ns() + static_cast<i64>(boundMs) * 1'000'000;
  u32 late = 0;
  u8 scratch[2 * 28];
  for (u32 slot = 0; slot < 2; ++slot) {
    IoSlot& s = io_slots[slot];
    const bool generic = Io_Generic(slot);
    if (s.state != 2 || (s.ais == 0 && !(generic && s.dis))) continue;
    for (;;) {
      if (generic) {
        if (Gen_ReadInputs(slot)) break;
      } else {
        IoGetAIs(scratch, slot, 0, 1);
        if (Io_AnalogWhole(slot)) break;
      }
      // The deadline is tested after a read, so even a bound of 0 gives each slot one attempt.
      // Both slots share the one deadline.
      if (Mono_Ns() - end > 0) {
        late |= 1u << slot;
        s.state = 3;
        Label(s, '-', "I/O Missing");
        break;
      }
      api_tickle_watchdog();
      ::usleep(1000);
    }
  }
  if (late) {
    SR_Put(4, SR_Get(4) | 0x40);
    S_Put(6, false);
    IoStop();
    PutRecord();
  }
  return late;
}

void IoConfig_Forget() { g_read = false; }

bool IoConfig_Compatible(u16 fitted, u16 configured) {
  if (fitted == configured) return true;
  if ((fitted & 0xF9FF) != 0xF800 || (configured & 0xF9FF) != 0xF800) return false;
  return kCompat[(fitted >> 9) & 3][(configured >> 9) & 3] != 0;
}

int IoConfig_Modules() {
  if (!g_read) {
    get_io_info(io_init);
    g_unsupported = IoInit(io_init, 3);
    g_read = true;
  } else {
    IoStop();
  }
  const u8* blk = io_config_bl + BLK_HDR;
  const u32 len = std::min<u32>(SR_Get32(17), IO_CONFIG_BL_SIZE - BLK_HDR);
  u32 off = 0;
  bool problem = false;
  for (u32 slot = 0; slot < 3; ++slot) {
    IoSlot& s = io_slots[slot];
    s = IoSlot{};
    u16 cfg = 255;
    if (off + 4 <= len) {
      const u16 id = LE_Get16(blk + off);
      const u32 elen = LE_Get16(blk + off + 2);
      // An entry of ID 0 is the empty default of a blank program.
      cfg = (id == 65535 || id == 0) ? 255 : id;
      // An entry whose data would run past the block keeps its ID but gets no data pointer. The
      // step to the next entry rounds the length up to 4, so 5 data bytes advance by 12.
      if (cfg != 255 && off + 4 + elen <= len) {
        s.block = blk + off + 4;
        s.blockLen = elen;
      }
      off += 4 + ((elen + 3) & ~3u);
    }
    // The Ethernet I/O slot counts as fitted only when it is configured, so an unconfigured one
    // reads as empty and raises no problem.
    const u16 fit = slot < 2 ? io_init[slot] : (cfg == 255 ? 255 : io_init[2]);
    s.fitted = fit;
    s.configured = cfg;
    if (slot < 2 && (g_unsupported & (1u << slot))) {
      s.state = 6;
      Label(s, '*', "Unsupported");
      s.block = nullptr;
      problem = true;
      continue;
    }
    if (cfg == 255 && fit == 255) {
      s.state = 1;
      Label(s, ' ', "I/O: Empty ");
    } else if (cfg == 255) {
      s.state = 5;
      LabelName(s, '+', fit);
      s.block = nullptr;
      problem = true;
    } else if (fit == 255) {
      s.state = 3;
      Label(s, '-', "I/O Missing");
      s.block = nullptr;
      problem = true;
    } else if (!IoConfig_Compatible(fit, cfg)) {
      s.state = 4;
      LabelName(s, '?', fit);
      s.block = nullptr;
      problem = true;
    } else {
      s.state = 2;
      IoCfg(&s, slot);
      std::memcpy(s.label, "I/O: ", 5);
      // The driver's status has to be read before the display character replaces it in the same
      // field.
      const char fault = s.status;
      s.status = fault ? 'f' : (s.ok ? ' ' : 'c');
      if (fault || !s.ok) problem = true;
    }
  }
  if (problem) {
    SR_Put(4, SR_Get(4) | 0x40);
    S_Put(6, false);
    IoStop();
  } else {
    SR_Put(4, SR_Get(4) & static_cast<u16>(~0x40));
  }
  for (u32 slot = 0; slot < 2; ++slot) {
    const IoSlot& s = io_slots[slot];
    if (s.state == 2 && std::memcmp(s.label + 5, "VQ9SL", 5) == 0) FieldbusStation(s, slot);
  }
  PutRecord();
  return problem ? 1 : 0;
}
