// The I/O module driver: handles every message of the built-in I/O interface to
// completion, talking to the modules over I2C and to the FPGA over SPI.
#include "platform/iodriver.h"

#include <algorithm>
#include <cstring>

#include "core/main.h"
#include "core/plc_regs.h"
#include "platform/fpga.h"
#include "platform/i2c_io.h"

// The third entry serves every slot number above 1, so handlers that must not act on it test the
// message's own slot number first.
IoSlotState io_tbl[3];
u16 iosd[16] = {};
u8 PwmMode = 0;
u8 hscMode = 0;
// DoGetAIs raises this after an analog read and DoStop clears it, so the first read after a stop
// still runs with 0.
u8 runmode = 0;

namespace {

u8 i2cbuf[64];

u32 SlotIx(const IoMsg* m) { return m->slot < 2 ? m->slot : 2; }

bool Calibrating(const IoSlotState& s) { return (s.flags & IOF_CALIBRATING) != 0; }

bool FpgaVersionOk() { return FPGA_GetVer() == static_cast<u8>(SR_Get(40)); }

bool IsGeneric(u16 type) { return type == 14 || type == 15; }

// Copies the reply bytes [first, first + count) of a module image to the data pointer.
void Reply(const IoMsg* m, const u8* img, u32 size) {
  // The window is clipped to the image: first 3 and count 4 on a 4-byte image copy one byte, and
  // the rest of the destination is left as it was.
  if (!m->data) return;
  for (u32 i = 0; i < m->count && m->first + i < size; ++i) m->data[i] = img[m->first + i];
}

// A module's type is its row in io_ident, so the type numbers tested throughout the driver depend
// on that table's order. An ID without a row gets IO_NO_TYPE. Clearing the flags also ends a
// calibration in progress.
void DoInit(const IoMsg* m) {
  for (u32 slot = 0; slot < 2; ++slot) {
    IoSlotState& s = io_tbl[slot];
    s.type = IO_NO_TYPE;
    for (u32 row = 0; row < 28; ++row) {
      if (io_ident[row].id == m->ids[slot]) {
        s.type = static_cast<u16>(row);
        break;
      }
    }
    s.flags = 0;
  }
}

// The reply is cleared first, so a slot that fails the check reports no model and zero counts. The
// counts then come from the header of a generic module, from the configured block of the field-bus
// slave, or from the identity row for the others.
void DoQuery(IoMsg* m) {
  IoSlotState& s = io_tbl[SlotIx(m)];
  m->length = 0;
  m->model = nullptr;
  std::fill(std::begin(m->counts), std::end(m->counts), 0);
  if (!msg_slot_ok(m, &s.type)) return;
  const IoIdentRow& row = io_ident[s.type];
  m->model = row.name;
  if (IsGeneric(s.type)) {
    m->model = reinterpret_cast<const char*>(s.genHdr + 8);
    m->counts[0] = s.genHdr[4];
    // The header holds its sizes in the order %I, %AI, %Q, %AQ, while the reply wants %I, %Q, %AI,
    // %AQ, hence the crossed indexes.
    m->counts[1] = s.genHdr[6];
    m->counts[2] = s.genHdr[5];
    m->counts[3] = s.genHdr[7];
    return;
  }
  if (std::memcmp(row.name, "VQ9SL", 5) == 0) {
    m->counts[0] = static_cast<u16>(Blk32(s, 8));
    m->counts[1] = static_cast<u16>(Blk32(s, 16));
    m->counts[2] = static_cast<u16>(Blk32(s, 24));
    m->counts[3] = static_cast<u16>(Blk32(s, 32));
    return;
  }
  m->counts[0] = row.is;
  m->counts[1] = row.qs;
  m->counts[2] = row.ais;
  m->counts[3] = row.aqs;
  if (s.type == 1 && VQKT20_present) {
    m->counts[0] = 32;
    m->counts[1] = 32;
    m->counts[3] = 14;
  }
}

void ProgramFpga(IoSlotState& s) {
  const u8 filt = Blk8(s, 172);
  spi_data_RD_nWR(filt, 6, 1, 0);
  const u16 div = Blk16(s, 174);
  // A zero divisor is skipped, which avoids dividing by zero, and so is a filter byte whose low
  // four bits are 0. A value of 1000 writes 25000 / 1000 - 1 = 24.
  if (div && (filt & 0x0F)) spi_data_RD_nWR(25000u / div - 1, 7, 2, 0);
  Pulse_Configure(0);
  spi_data_RD_nWR((s.options & 0x80) ? 0 : 1, 4, 1, 0);
}

// Takes over a module's settings from its configuration block. A calibrating slot is left
// untouched, so a configuration cannot replace the values being calibrated. Generic modules leave
// early for their own routine, and a slot without a block gets only its calibration constants.
void DoConfigure(IoMsg* m) {
  IoSlotState& s = io_tbl[SlotIx(m)];
  const u32 slot = SlotIx(m);
  if (!msg_slot_ok(m, &s.type)) return;
  if (Calibrating(s)) return;
  // The status field carries two setting bits in and the result out, so they are moved to flag
  // bits 8 and 9 before it is cleared.
  s.flags = static_cast<u16>((s.flags & 0x00FF) | ((m->status & 3) << 8));
  m->status = 0;
  // Only the pointer is kept, and later start messages still read through it, so the block's
  // memory must stay valid until another configure message replaces it.
  s.block = m->data;
  s.blockLen = m->data ? m->blockLen : 0;
  if (IsGeneric(s.type)) {
    if (io_get_gen_cfg(slot) != 0) m->status = 0x40;
    return;
  }
  io_get_cal_const(slot);
  if (!s.block) return;
  // This module needs only bit 0x40 cleared in its expander; the other bits are read back and
  // kept. If the read fails nothing is written, as the other bits would be unknown.
  if (slot == 1 && s.type == 5) {
    u8 b = 0;
    if (I2C_read_io(0x72, &b, 0, 1) == 0) {
      b &= static_cast<u8>(~0x40);
      I2C_write_io(0x72, &b, 0, 1);
    }
    return;
  }
  s.flags |= IOF_LOADED;
  for (u32 ch = 0; ch < 4; ++ch) s.range[ch] = Blk8(s, 2 * ch);
  s.filter = Blk8(s, 8) & 31;
  s.options = static_cast<u16>(Blk8(s, 9) | Blk8(s, 10) << 8);
  if (slot == 0) {
    s.stopMask = Blk16(s, 32);
    s.stopState = Blk16(s, 34);
  }
  s.stopSel = Blk8(s, 36);
  const u32 nAq = s.type == 21 ? 4 : 2;
  // Channels past the module's output count get 0, so a setting from an earlier configuration
  // cannot linger.
  for (u32 k = 0; k < 4; ++k) s.aqHold[k] = k < nAq ? Blk8(s, 38 + k) : 0;
  for (u32 k = 0; k < 4; ++k) s.pulseStop[k] = Blk32(s, 40 + 4 * k);
  s.aqStop[0] = Blk16(s, 56);
  s.aqStop[1] = Blk16(s, 58);
  s.protBase = (s.options & 0x8000) ? Blk32(s, 60) : 0;
  for (u32 k = 0; k < 4; ++k) s.outmode[k] = Blk8(s, 64 + k);
  for (u32 k = 0; k < 2; ++k) {
    s.ctrParam[k][0] = Blk32(s, 76 + 8 * k);
    s.ctrParam[k][1] = Blk32(s, 80 + 8 * k);
  }
  for (u32 k = 0; k < 6; ++k) s.refs[k] = Blk32(s, 92 + 4 * k);
  // Four counters are used only when the field holds 2; any other value means two, and the
  // parameters of the upper pair are cleared.
  s.ctrCount = Blk32(s, 148) == 2 ? 4 : 2;
  for (u32 k = 2; k < 4; ++k) {
    s.ctrParam[k][0] = s.ctrCount == 4 ? Blk32(s, 152 + 8 * (k - 2)) : 0;
    s.ctrParam[k][1] = s.ctrCount == 4 ? Blk32(s, 156 + 8 * (k - 2)) : 0;
  }
  for (u32 k = 0; k < 8; ++k) {
    s.acc[k] = 0;
    s.filt[k] = 0;
  }
  s.adcState = 0;
  if (slot == 0 && (io_ident[s.type].features & 3)) ProgramFpga(s);
  // For these two types the stop settings sit elsewhere in the block, so the values taken above
  // from offsets 38 and 56 are overwritten here.
  if (slot == 1 && (s.type == 18 || s.type == 19)) {
    const u32 n = s.type == 18 ? 4 : 2;
    for (u32 ch = 0; ch < n; ++ch) {
      s.aqHold[ch] = Blk8(s, 64 + ch);
      s.aqStop[ch] = Blk16(s, 68 + 2 * ch);
      if (s.outmode[ch] == 9) {
        // Channels 0 and 1 are on device 0x20, 2 and 3 on 0x22, and the low bit of the channel
        // picks the command: channel 3 sends 0x31 to 0x22.
        u8 b[3] = {static_cast<u8>(0x30 + (ch & 1)), 0x80, 0x00};
        I2C_write_io(ch < 2 ? 0x20 : 0x22, b, 5 | (2 << 8), 3);
      }
    }
    s.outRef = (s.options & 0x0800) ? Blk32(s, 116) : 0;
  }
  if (s.type == 16) Meter_Configure(slot);
}

void DoReadSetup(IoMsg* m) {
  IoSlotState& s = io_tbl[SlotIx(m)];
  if (!msg_slot_ok(m, &s.type)) return;
  // The reply packs four input ranges, then four output modes, then zeros; the filter travels in
  // the count field, which has no other use in this message.
  for (u32 k = 0; k < 12; ++k) m->setup[k] = k < 4 ? s.range[k] : (k < 8 ? s.outmode[k - 4] : 0);
  m->count = s.filter;
}

// Digital inputs of the expander-based modules into a 4-byte image.
bool ExpanderInputs(IoSlotState& s, u8 img[4]) {
  u8 b[3] = {0, 0, 0};
  if (I2C_read_io(0x40, b, 1, 2) != 0) return false;
  if (!FpgaVersionOk()) return false;
  const u8 hs = static_cast<u8>(spi_data_RD_nWR(0, 203, 1, 1) & 0x0F);
  const bool inv = (s.options & 0x80) != 0;
  img[0] = inv ? static_cast<u8>(~b[0]) : b[0];
  // The mask keeps the inversion inside the four fast inputs: 0x05 becomes 0x0A, and the upper
  // half stays free for the bits that type 3 adds below.
  img[1] = inv ? static_cast<u8>(~hs & 0x0F) : hs;
  img[2] = 0;
  if (s.type == 3) {
    u8 c[3] = {0, 0, 0};
    if (I2C_read_io(0x44, c, 0, 1) != 0) return false;
    if (inv) c[0] = static_cast<u8>(~c[0]);
    // The extra byte straddles two image bytes: 0xA5 puts 0x50 into the upper half of img[1] and
    // 0x0A into the lower half of img[2].
    img[1] = static_cast<u8>(img[1] | (c[0] & 0x0F) << 4);
    img[2] = static_cast<u8>(c[0] >> 4 | (c[2] & 0xF0));
  }
  // The top bit of the last byte is active low at the expander. With option 0x40 the seven bits
  // below it echo the output image.
  img[3] = (b[1] & 0x02) ? 0 : 0x80;
  if (s.options & 0x40) img[3] = static_cast<u8>(img[3] | (s.image[3] & 0x7F));
  return true;
}

// Reads a module's inputs into a local image and copies the requested window only after success,
// so a bus failure keeps the caller's old values. The field-bus slave fills the reply itself.
void DoGetIs(IoMsg* m) {
  const u32 slot = SlotIx(m);
  IoSlotState& s = io_tbl[slot];
  if (!msg_slot_ok(m, &s.type)) return;
  u8 img[4] = {};
  bool ok = false;
  switch (s.type) {
    case 0: case 1: case 2: case 3: case 4: ok = ExpanderInputs(s, img); break;
    case 7: {
      u8 b[2] = {};
      ok = I2C_read_io(0x4C, b, 1, 2) == 0;
      img[0] = static_cast<u8>(((s.options & 0x80) ? ~b[0] : b[0]) & 0x0F);
      break;
    }
    case 16: case 17: {
      u8 w[2] = {1, 0x19};
      u8 r[4] = {};
      ok = I2C_write_io(s.type == 16 ? 0x50 : 0x52, w, 5 | (1 << 8), 2) == 0 &&
           I2C_read_io(s.type == 16 ? 0x50 : 0x52, r, 7, 4) == 0;
      // The reply arrives with its highest byte first, so it is turned round to put the lowest
      // inputs in byte 0.
      img[0] = r[3];
      img[1] = r[2];
      img[2] = r[1];
      break;
    }
    case 21: {
      u8 c = 0x40;
      u8 b[2] = {};
      // Each transfer gets one retry; the second call is made only if the first failed.
      bool sent = I2C_write_io(0x40, &c, 7, 1) == 0 || I2C_write_io(0x40, &c, 7, 1) == 0;
      ok = sent && (I2C_read_io(0x40, b, 1, 2) == 0 || I2C_read_io(0x40, b, 1, 2) == 0);
      img[0] = (s.options & 0x80) ? static_cast<u8>(~b[0]) : b[0];
      img[1] = (s.options & 0x80) ? static_cast<u8>(~b[1]) : b[1];
      break;
    }
    case 13: Fieldbus_GetIs(m); break;
    default: break;
  }
  if (ok) Reply(m, img, 4);
  // This runs for slot 0 even when the read above failed.
  if (slot == 0) Pulse_Inputs(slot, false);
}

void DoPutQs(IoMsg* m) {
  const u32 slot = SlotIx(m);
  IoSlotState& s = io_tbl[slot];
  if (!msg_slot_ok(m, &s.type)) return;
  PwmMode = 1;
  // For types 18 and 19 image[0] holds the control bits that io_q_put maintains, so output data
  // must not overwrite it. While calibrating, the outputs are also left alone.
  if (s.type == 18 || s.type == 19 || Calibrating(s)) return;
  if (s.type == 13) {
    Fieldbus_PutQs(m);
    return;
  }
  if (m->data) {
    // A message without data leaves the image as it is, and the write below sends the old one
    // again.
    for (u32 i = 0; i < m->count && m->first + i < 4; ++i) s.image[m->first + i] = m->data[i];
  }
  io_q_put(slot, 0);
  if (s.type == 16 || s.type == 17) Meter_Outputs(slot);
  if (slot == 0) Pulse_Outputs(slot, false);
}

void DoGetAIs(IoMsg* m) {
  const u32 slot = SlotIx(m);
  IoSlotState& s = io_tbl[slot];
  if (!msg_slot_ok(m, &s.type)) return;
  if (Calibrating(s)) return;
  const u16 t = s.type;
  if (t == 7 || t == 13 || t == 21) {
    input_ais(slot, m->data, m->first, m->count);
    runmode = 1;
  } else if (t == 17) {
    u8 tmp[56] = {};
    // The meter delivers its whole 28-word table, from which the requested words are then cut out.
    input_acm(slot, tmp);
    if (m->data) {
      for (u32 i = 0; i < m->count && m->first + i < 28; ++i) {
        m->data[2 * i] = tmp[2 * (m->first + i)];
        m->data[2 * i + 1] = tmp[2 * (m->first + i) + 1];
      }
    }
    runmode = 1;
  } else if (t <= 4) {
    u8 b[2];
    // The two bytes read only prove that the expander answers and are thrown away. A power-down
    // signal lets the read go ahead even when that check fails.
    if ((I2C_read_io(0x40, b, 1, 2) == 0 && FpgaVersionOk()) || PowerdownSignal) {
      input_ais(slot, m->data, m->first, m->count);
      runmode = 1;
    }
  }
  if (slot == 0) Pulse_Inputs(slot, true);
}

void DoPutAQs(IoMsg* m) {
  const u32 slot = SlotIx(m);
  IoSlotState& s = io_tbl[slot];
  if (!msg_slot_ok(m, &s.type)) return;
  if (Calibrating(s)) return;
  output_aqx(slot, m->data, m->first, m->count);
}

// Brings a module to its configured stop state. Slot numbers above 1 are refused, since they would
// fall on the shared third entry. The pulse outputs and the protection are stopped before the
// outputs are written.
void DoStop(IoMsg* m) {
  const u32 slot = SlotIx(m);
  IoSlotState& s = io_tbl[slot];
  if (m->slot > 1 || !msg_slot_ok(m, &s.type)) return;
  hscMode = 0;
  if (slot == 0) Pulse_Stop(slot);
  runmode = 0;
  Protect_Reset();
  if (s.type == 13) {
    u8 z = 0;
    write_io_eeprom(28 + 2 * slot, 0, 1, &z, 3);
    return;
  }
  if (IsGeneric(s.type)) {
    u8 z = 0;
    I2C_write_mem(&z, s.genBase + 3, 1, s.genMode);
    return;
  }
  // Without a block there are no stop settings, so the outputs stay as they are.
  if (!s.block) return;
  if (slot == 0) {
    for (u32 b = 0; b < 16; ++b) {
      // Only masked outputs are forced; the others keep their last state. Mask 0x0005 with state
      // 0x0004 turns output 0 off and output 2 on.
      if (!(s.stopMask & (1u << b))) continue;
      u8& byte = s.image[b / 8];
      byte = (s.stopState & (1u << b)) ? static_cast<u8>(byte | 1u << (b & 7)) : static_cast<u8>(byte & ~(1u << (b & 7)));
    }
    io_q_put(slot, 0);
    for (u32 k = 0; k < 2; ++k) {
      // Despite the field's name, a non-zero value selects the configured stop value, and zero
      // keeps the last output.
      if (s.aqHold[k]) s.aq[k] = s.aqStop[k];
    }
    u8 words[4];
    LE_Put16(words, s.aq[0]);
    LE_Put16(words + 2, s.aq[1]);
    PwmMode = 0;
    output_aqx(slot, words, 0, 2);
    Pulse_Reset();  // the next run writes every pulse register again
  } else if (s.type == 18 || s.type == 19) {
    const u32 n = s.type == 18 ? 4 : 2;
    u8 words[8];
    for (u32 ch = 0; ch < n; ++ch) {
      if (s.aqHold[ch]) s.aq[ch] = s.aqStop[ch];
      LE_Put16(words + 2 * ch, s.aq[ch]);
      iosd[ch] = s.aq[ch];
    }
    if (s.outRef) {
      // The register image is updated as well, so it agrees with what the outputs now carry. A
      // reference that gives no pointer is skipped.
      if (u8* p = PlcReg_Ptr(s.outRef, 16 * n)) std::memcpy(p, words, 2 * n);
    }
    output_aqx(slot, words, 0, n);
  }
}

// Discards old readings for either slot; the rest applies only to a configured field-bus slave.
// That module gets its sizes and station first and the run byte at address 0 last, so it does not
// start on old settings.
void DoStart(IoMsg* m) {
  const u32 slot = SlotIx(m);
  IoSlotState& s = io_tbl[slot];
  if (m->slot > 1 || !msg_slot_ok(m, &s.type)) return;
  // What was read before the start (before a stop, or never) is not an input:
  // the converter's channels count as unread and each filter starts again from
  // its next reading.
  s.readSince = 0;
  std::fill(std::begin(s.primed), std::end(s.primed), false);
  if (s.type == 17) Meter_Restart();
  if (s.type != 13 || !s.block) return;
  u8 b[4] = {static_cast<u8>((Blk32(s, 8) + 7) / 8), static_cast<u8>(Blk32(s, 24)),
             static_cast<u8>((Blk32(s, 16) + 7) / 8), static_cast<u8>(Blk32(s, 32))};
  const u8 dev = static_cast<u8>(28 + 2 * slot);
  write_io_eeprom(dev, 4, 4, b, 3);
  u32 station = Blk32(s, 0);
  if (station > 1024) {
    u16 v = 0;
    PlcReg_Get(&v, station, 16);
    station = v;
  }
  u8 one = 1;
  if (station == 0xFF) {
    write_io_eeprom(dev, 0xFE, 1, &one, 3);
  } else if (!(station & 0x80)) {
    u8 cur = 0;
    read_io_eeprom(dev, 0xFC, 1, &cur, 3);
    // The station is written, and followed by the 1 at 0xFE, only when it differs from what the
    // module holds. If the read fails the comparison uses 0, so any other station is written.
    if (cur != station) {
      u8 st = static_cast<u8>(station);
      write_io_eeprom(dev, 0xFC, 1, &st, 3);
      write_io_eeprom(dev, 0xFE, 1, &one, 3);
    }
  }
  u8 w[2] = {};
  read_io_eeprom(dev, 2, 2, w, 3);
  if (u8* p = PlcReg_Ptr(Blk32(s, 40), 16)) std::memcpy(p, w, 2);
  write_io_eeprom(dev, 0, 1, &one, 3);
}

void PutFloat(u8* p, float f) {
  u32 v;
  // Copying the bytes keeps the float's bit pattern; 1.0 goes out as 00 00 80 3F.
  std::memcpy(&v, &f, 4);
  LE_Put32(p, v);
}

bool IsMeter(u16 t) { return t == 16 || t == 17; }

// Carries out one calibration command, with request and reply sharing the same buffer. Command 2
// starts calibration and 7 ends it; in between, the normal analog transfers, output writes and
// configure messages are ignored for the slot.
void DoCalibrate(IoMsg* m) {
  const u32 slot = SlotIx(m);
  IoSlotState& s = io_tbl[slot];
  u8* b = m->calbuf;
  const u32 in = m->length;
  if (!b) return;
  if (!msg_slot_ok(m, &s.type)) {
    // A slot that fails the check answers only command 0, with its status and the empty ID 255.
    // Other commands leave buffer and length unchanged.
    if (in >= 1 && b[0] == 0) {
      std::memset(b, 0, 9);
      b[0] = m->status;
      LE_Put16(b + 6, 255);
      m->length = 9;
    }
    return;
  }
  const u8 sub = in >= 1 ? b[0] : 0;
  u8 req[64];
  // The request is saved before the buffer is cleared for the reply. Full 64 bytes are copied
  // whatever the length, so the buffer must be that big. A zero first byte then stands for success
  // unless a command changes it.
  std::memcpy(req, b, 64);
  std::memset(b, 0, 64);
  m->length = 1;
  auto eeLocation = [&]() -> u32 {
    static constexpr u16 kEe[28] = {0x6100, 0x6500, 0x6600, 0x6400, 0x6700, 0x6200, 0x6200, 0x6300, 0x6200, 0x6200,
                                    0x6200, 0x6200, 0,      0,      0,      0,      0x6300, 0x6300, 0x6200, 0x6200,
                                    0,      0,      0,      0,      0,      0,      0,      0};
    // The offset is combined by exclusive or, not added: on base 0x6500 a value of 1 gives 0x6580,
    // but 2 gives 0x6400.
    return static_cast<u32>(kEe[s.type] ^ static_cast<u16>(req[1] * 128));
  };
  switch (sub) {
    case 0: {
      LE_Put16(b + 2, s.flags);
      LE_Put16(b + 4, 312);
      LE_Put16(b + 6, io_ident[s.type].id);
      std::memcpy(b + 8, io_ident[s.type].name, 6);
      b[14] = 0;
      for (u32 ch = 0; ch < 4; ++ch) b[20 + ch] = s.range[ch];
      b[24] = s.filter;
      b[25] = static_cast<u8>(s.options);
      m->length = 26;
      break;
    }
    case 1: {
      u8 tmp[56] = {};
      if (IsMeter(s.type)) {
        input_acm(slot, tmp);
        std::memcpy(b + 1, tmp, 24);
        float pw[6];
        Meter_Power(pw);
        for (u32 k = 0; k < 6; ++k) PutFloat(b + 25 + 4 * k, pw[k]);
        m->length = 49;  // status, 12 words, 6 floats
      } else if (slot == 1 && (s.type == 18 || s.type == 19)) {
        const u32 n = s.type == 18 ? 4 : 2;
        for (u32 ch = 0; ch < n; ++ch) LE_Put16(b + 2 + 2 * ch, s.aq[ch]);
        m->length = static_cast<u8>(2 + 2 * n);
      } else {
        input_ais(slot, tmp, 0, 12);
        // The reply is built from the slot's stored values; tmp only gives the read a destination.
        for (u32 k = 0; k < 12; ++k) LE_Put16(b + 2 + 2 * k, s.ai[k]);
        for (u32 k = 0; k < 8; ++k) LE_Put16(b + 26 + 2 * k, static_cast<u16>(s.raw[k % 6]));
        LE_Put16(b + 42, static_cast<u16>(s.cjTemp));
        LE_Put16(b + 44, s.flags);
        m->length = 46;
      }
      break;
    }
    case 2: {
      s.flags |= IOF_CALIBRATING | IOF_LOADED;
      if (slot == 0) {
        for (u32 ch = 0; ch < 4; ++ch) s.range[ch] = req[1 + ch];
        s.filter = req[5] & 31;
        // Only the low option byte comes from the request; the high byte keeps its configured
        // bits.
        s.options = static_cast<u16>((s.options & 0xFF00) | req[6]);
        if (IsMeter(s.type)) {
          Meter_SetRatios(req + 8);
        } else {
          for (u32 k = 0; k < 10; ++k) iosd[k] = LE_Get16(req + 8 + 2 * k);
          u8 words[4];
          LE_Put16(words, iosd[0]);
          LE_Put16(words + 2, iosd[1]);
          // The outputs are driven directly here because DoPutAQs refuses a calibrating slot.
          output_aqx(slot, words, 0, 2);
        }
      } else if (s.type == 18 || s.type == 19) {
        const u32 n = s.type == 18 ? 4 : 2;
        for (u32 ch = 0; ch < n; ++ch) s.outmode[ch] = req[1 + ch];
        u8 words[8];
        std::memcpy(words, req + 1 + n, 2 * n);
        output_aqx(slot, words, 0, n);
      }
      break;
    }
    case 3: {
      const u32 mask = LE_Get32(req + 2);
      // Pairs beyond the request (or the buffer) are not taken.
      u32 pos = 6;
      for (u32 ch = 0; ch < 16; ++ch) {
        // Pairs are packed for the set bits only: mask 0x5 takes channel 0 from offset 6 and
        // channel 2 from offset 10. At most 14 pairs fit in the 64 bytes.
        if (!(mask & (1u << ch))) continue;
        if (pos + 4 > std::min<u32>(in, 64)) break;
        s.gain[ch] = LE_Get16(req + pos);
        s.offset[ch] = static_cast<i16>(LE_Get16(req + pos + 2));
        pos += 4;
        if (IsMeter(s.type) && ch <= 14) {
          const u8 dev = s.type == 16 ? 0x50 : 0x52;
          // The meter wants the high byte first, unlike the request. Gains use 0xA4 to 0xB2 and
          // offsets follow from 0xB3, which is why the channel limits differ.
          u8 w[4] = {1, static_cast<u8>(0xA4 + ch), static_cast<u8>(s.gain[ch] >> 8), static_cast<u8>(s.gain[ch])};
          I2C_write_io(dev, w, 5 | (3 << 8), 4);
          if (ch <= 11) {
            const u16 o = static_cast<u16>(s.offset[ch]);
            u8 v[4] = {1, static_cast<u8>(0xB3 + ch), static_cast<u8>(o >> 8), static_cast<u8>(o)};
            I2C_write_io(dev, v, 5 | (3 << 8), 4);
          }
        }
      }
      break;
    }
    case 4:
      // The valid flag is set only after the constants were stored; a failed write reports 0x10
      // and leaves the flag as it was.
      if (io_put_cal_const(slot, eeLocation()) == 0) s.flags |= IOF_CAL_VALID;
      else b[0] = 0x10;
      break;
    case 5:
    case 6: {
      // Command 5 writes the marker and 6 overwrites it with 0, so the constants can be declared
      // valid or void without being rewritten.
      const u16 word = sub == 5 ? CAL_MARKER : 0;
      if (io_put_ee_word(word, 64, slot, eeLocation()) == 0) {
        if (sub == 5) s.flags |= IOF_CAL_VALID;
        else s.flags &= static_cast<u16>(~IOF_CAL_VALID);
      } else {
        b[0] = 0x10;
      }
      break;
    }
    case 7: s.flags &= static_cast<u16>(~IOF_CALIBRATING); break;
    case 14:
      for (u32 k = 0; k < 16; ++k) LE_Put16(b + 2 + 2 * k, s.gain[k]);
      m->length = 34;
      break;
    case 15:
      if (IsMeter(s.type)) {
        for (u32 k = 0; k < 12; ++k) LE_Put16(b + 2 + 2 * k, static_cast<u16>(s.offset[k]));
        PutFloat(b + 26, 0.000419504f);
        PutFloat(b + 30, 3.077192e-06f);
        PutFloat(b + 34, 1.87729e-08f);
        PutFloat(b + 38, 1.87729e-08f);
        PutFloat(b + 42, static_cast<float>(lpf1()));
        // The frequency is sent in sixteenths: 50.0 becomes 800.
        LE_Put16(b + 46, static_cast<u16>(freq * 16.0));
        m->length = 50;
      } else {
        for (u32 k = 0; k < 16; ++k) LE_Put16(b + 2 + 2 * k, static_cast<u16>(s.offset[k]));
        m->length = 34;
      }
      break;
    default: break;
  }
}

}  // namespace

bool Io_Generic(u32 slot) { return slot < 2 && IsGeneric(io_tbl[slot].type); }

// Tells whether a slot's analog values are complete since the last start. Type 4 needs both
// channels read, and also the cjRead flag when either range is 24 or higher; type 17 asks the
// meter code, and other types count as whole at once.
bool Io_AnalogWhole(u32 slot) {
  const IoSlotState& s = io_tbl[slot < 2 ? slot : 2];
  if (s.type == 17) return Meter_Whole();
  if (s.type != 4) return true;
  const bool tc = s.range[0] >= 24 || s.range[1] >= 24;
  return (s.readSince & 3) == 3 && (!tc || s.cjRead);
}

void io_driver_reset() {
  for (IoSlotState& s : io_tbl) s = IoSlotState{};
  std::fill(std::begin(iosd), std::end(iosd), 0);
  PwmMode = hscMode = runmode = 0;
  Pulse_Reset();
  Analog_Reset();
  Meter_Reset();
  Protect_Reset();
}

// Writes the stored output image to the module, inverted for the expander types. Bit 0 of mode
// clears the top control bit; the higher mode bits matter only to types 7, 18 and 19.
void io_q_put(u32 slot, u32 mode) {
  IoSlotState& s = io_tbl[slot < 2 ? slot : 2];
  const u8* img = s.image;
  const bool wp = !(mode & 1);
  u8 b[3];
  switch (s.type) {
    case 0: case 1: case 2: case 3: case 4:
      b[0] = 0xFF;
      b[1] = wp ? 0xFF : 0x7F;
      I2C_write_io(0x40, b, 1, 2);
      b[0] = static_cast<u8>(~img[0]);
      b[1] = static_cast<u8>(~img[1]);
      I2C_write_io(0x42, b, 1, 2);
      // On type 3 this expander carries inputs, which ExpanderInputs reads, so it must not be
      // driven.
      if (s.type != 3) {
        b[0] = static_cast<u8>(~img[2]);
        I2C_write_io(0x44, b, 0, 1);
      }
      break;
    case 7:
      b[0] = 0xFF;
      // With outputs 0x05 and mode 0 the inverted nibble 0x0A moves to 0x50, and the two control
      // bits make it 0xD2.
      b[1] = static_cast<u8>(((~img[0] & 0x0F) << 3) | (wp ? 0x80 : 0) | ((mode & 2) ? 0 : 0x02));  // select active low
      I2C_write_io(0x4C, b, 1, 2);
      break;
    case 18: case 19: {
      u8 c = s.image[0];
      c = wp ? static_cast<u8>(c | 0x80) : static_cast<u8>(c & 0x7F);
      // Bit 2 keeps its last state unless mode asks for a change; if both requests are given,
      // setting wins. The result is stored back so that the next call starts from it.
      if (mode & 4) c &= static_cast<u8>(~0x04);
      if (mode & 8) c |= 0x04;
      s.image[0] = c;
      I2C_write_io(0x4E, &c, 0, 1);
      break;
    }
    case 21: {
      u8 w[3] = {0x40, static_cast<u8>(~img[0]), static_cast<u8>(~img[1])};
      I2C_write_io(0x40, w, 5 | (2 << 8), 3);
      break;
    }
    default: break;
  }
}

// Runs one message to its end before returning and leaves the result in the same record. An
// unknown code changes nothing but the status, which becomes 0x20.
void io_driver(IoMsg* m) {
  switch (m->code) {
    case 0: m->status = 0; break;
    case 1:
    case 3:
      DoInit(m);
      m->status = 0;
      break;
    case 2: DoQuery(m); break;
    case 4: DoConfigure(m); break;
    case 5: DoReadSetup(m); break;
    case 6: {
      IoSlotState& s = io_tbl[SlotIx(m)];
      if (!msg_slot_ok(m, &s.type)) break;
      // The message's own slot number is tested because SlotIx folds larger ones onto the third
      // entry.
      if (IsGeneric(s.type) && m->slot < 2) io_gen2xfer(m->slot);
      break;
    }
    case 8: DoCalibrate(m); break;
    case 9: DoGetIs(m); break;
    case 10: DoPutQs(m); break;
    case 11: DoGetAIs(m); break;
    case 12: DoPutAQs(m); break;
    case 13: DoStop(m); break;
    case 14: DoStart(m); break;
    default: m->status = 0x20; break;
  }
  (void)i2cbuf;
}
