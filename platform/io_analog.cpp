// Analog conversion of the built-in modules: raw readings, filter, calibration,
// range scaling, thermocouple and RTD linearisation, and the analog outputs.
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/plc_regs.h"
#include "platform/fpga.h"
#include "platform/i2c_io.h"
#include "platform/imx28.h"
#include "platform/iodriver.h"
#include "platform/regio.h"

extern const u16 j_tab[513], k_tab[513], n_tab[513], t_tab[513], e_tab[513], r_tab[513], s_tab[513], b_tab[513];
// Indexed by range code minus 24, the same order as cjy, cjysq and the cj values of a slot.
const u16* const tctbl[8] = {j_tab, k_tab, n_tab, t_tab, e_tab, r_tab, s_tab, b_tab};

double freq = 0;

namespace {

// time is the wait in FPGA_GetFrt ticks before a conversion is collected, and setting goes into
// the converter's command byte. shift and limit belong to the scaling in Io_Scale.
struct RangeRow {
  u32 time, shift, limit, setting;
};

constexpr RangeRow RangeOf(u32 code) {
  if (code <= 2 || code == 8) return {200, 3, 268435455, 4};
  if (code == 16) return {800, 1, 1073741823, 12};
  if (code == 24 || code == 25 || code == 26) return {800, 15, 1073741823, 13};
  if (code == 27) return {800, 14, 1073741823, 13};
  if (code == 28) return {800, 15, 1073741823, 12};
  if (code >= 29 && code <= 31) return {800, 14, 1073741823, 13};
  return {0, 0, 0, 0};
}

// Junction compensation per thermocouple type: cjy is the linear factor in 1/65536, cjysq the
// divisor of the square term. The 0 in the last entry selects a formula without a linear part.
constexpr i32 cjy[8] = {42352, 33204, 21696, 64822, 24611, 8921, 9100, 0};
constexpr i32 cjysq[8] = {8143, 11383, 10518, 2366, 8646, 8038, 8906, 28093};

// Memory location of the calibration image by module type; 0 means the type has none and runs on
// defaults.
constexpr u16 kEeAddr[28] = {0x6100, 0x6500, 0x6600, 0x6400, 0x6700, 0x6200, 0x6200, 0x6300, 0x6200, 0x6200,
                             0x6200, 0x6200, 0,      0,      0,      0,      0x6300, 0x6300, 0x6200, 0x6200,
                             0,      0,      0,      0,      0,      0,      0,      0};

u8 g_tmp275 = 0;  // 0 unknown, 1 LM92, 2 TMP275
bool g_tmpSetUp = false;

// One reading of the SoC's low-resolution ADC channel 0 behind the module's
// four-way multiplexer (GPIO bank 3 pins 5 and 4).
i32 LradcRead(u32 ch) {
  using namespace imx;
  // Channel bit 0 drives pin 5 and bit 1 drives pin 4, so channel 2 raises pin 4 alone. Separate
  // CLR and SET writes leave the bank's other pins untouched.
  const u32 pins = ((ch & 1) ? 1u << 5 : 0) | ((ch & 2) ? 1u << 4 : 0);
  RegIO_Write(RegBlock::Pinctrl, Dout(3) + CLR, (1u << 5 | 1u << 4) & ~pins);
  RegIO_Write(RegBlock::Pinctrl, Dout(3) + SET, pins);
  u32 v = 0;
  // These values are thrown away; the reads just pass time after the multiplexer has switched.
  for (int i = 0; i < 20; ++i) v = RegIO_Read(RegBlock::Lradc, Lradc_Ch(0));
  // Schedules a conversion of channel 0. The hardware clears the bit when it is done, and the
  // bounded wait keeps a stuck converter from hanging the scan.
  RegIO_Write(RegBlock::Lradc, 0x000 + SET, 1);
  for (u32 i = 0; i < 10000 && (RegIO_Read(RegBlock::Lradc, 0x000) & 1); ++i) {
  }
  for (int i = 0; i < 10; ++i) v = RegIO_Read(RegBlock::Lradc, Lradc_Ch(0));
  // Stretches 12 bits to a 16-bit scale: 4095 becomes 65520.
  return static_cast<i32>((v & 0xFFF) * 16);
}

// The junction sensor of the temperature module, in 1/40 degC.
void ReadJunction(u32 slot) {
  IoSlotState& s = io_tbl[slot];
  const u32 now = FPGA_GetFrt();
  // The unsigned difference stays right when the counter wraps. A failed read leaves cjLast alone,
  // so the next call tries again instead of waiting out the interval.
  if (s.cjRead && now - s.cjLast < 15000) return;
  // The probe runs once and its answer holds until Analog_Reset. No acknowledge at 0x96 selects
  // the other sensor.
  if (g_tmp275 == 0) g_tmp275 = I2C_query(0x96) == 0 ? 1 : 2;
  const u32 dev = g_tmp275 == 1 ? 0x96 : 0x9E;
  if (g_tmp275 == 2 && !g_tmpSetUp) {
    // Register 1 set to 0x60 selects 12-bit resolution. The pointer then returns to the
    // temperature register, and a failed write is repeated at the next reading.
    u8 cfg[2] = {1, 0x60};
    if (I2C_write_io(dev, cfg, 5 | (1 << 8), 2) == 0) {
      u8 p = 0;
      I2C_write_io(dev, &p, 7, 1);
      g_tmpSetUp = true;
    }
  }
  u8 b[2];
  u8 p = 0;
  if (I2C_write_io(dev, &p, 7, 1) != 0 || I2C_read_io(dev, b, 7, 2) != 0) return;
  // Both shifts leave 1/16 degC, and times 5/2 makes that 1/40: 25 degC reads as 400 and is stored
  // as 1000.
  const i32 raw = static_cast<i16>(static_cast<u16>(b[0] << 8 | b[1])) >> (g_tmp275 == 1 ? 3 : 4);
  s.cjTemp = (raw * 5) >> 1;
  s.cjRead = true;
  s.cjLast = now;
  cj_comp(slot, s.cjTemp);
}

// Type 4's converter: one channel converting at a time, collected on a later scan.
void Type4Step(IoSlotState& s) {
  const u32 now = FPGA_GetFrt();
  // adcState is the converting channel plus one, and 0 means idle. Channel 0 with range 24 sends
  // 0x90 | 13 = 0x9D.
  auto start = [&](u32 ch) {
    const RangeRow r = RangeOf(s.range[ch]);
    u8 c = static_cast<u8>(r.setting | (ch ? 0xB0 : 0x90));
    I2C_write_io(0x9C, &c, 7, 1);
    s.readyAt = now + (r.time ? r.time : 200);
    s.adcState = static_cast<u8>(ch + 1);
  };
  if (s.adcState == 0) {
    start(0);
    return;
  }
  const u32 ch = s.adcState - 1u;
  u8 b[3] = {0, 0, 0xFF};
  // The signed difference keeps the comparison right across a counter wrap.
  const bool due = static_cast<i32>(now - s.readyAt) >= 0;
  // Bit 7 of the third byte is still set while no new result is ready.
  if (due && I2C_read_io(0x9C, b, 2, 3) == 0 && !(b[2] & 0x80)) {
    const u16 v = static_cast<u16>(b[0] | b[1] << 8);
    // Thermocouple ranges take the reading as signed, so 0xFFFF is -1; the others take it as
    // 65535.
    s.raw[ch] = s.range[ch] >= 24 ? static_cast<i16>(v) : static_cast<i32>(v);
    s.fresh[ch] = true;
    start(ch ^ 1);
  } else if (due && static_cast<i32>(now - s.readyAt) > 2000) {
    // A result more than 2000 ticks overdue is given up, and the next scan starts again with
    // channel 0.
    s.adcState = 0;
  }
}

}  // namespace

void Analog_Reset() {
  g_tmp275 = 0;
  g_tmpSetUp = false;
  freq = 0;
}

// Interpolates between points 128 apart, rounding by the added 64; table values carry an offset of
// 5600. x = 192 gives index 1 and fraction 64, halfway between entries 1 and 2. The largest x
// gives index 511, so entry 512 serves as its upper neighbour.
i32 tc_table(u16 x, const u16* table) {
  const u32 i = x >> 7, f = x & 127;
  const i32 a = table[i], b = table[i < 512 ? i + 1 : 512];
  return a - 5600 + ((static_cast<i32>(f) * (b - a) + 64) >> 7);
}

// Same scheme with points 64 apart and 257 entries. Io_Scale passes at most 16383, which is index
// 255; larger values stay on the last entry.
i32 rtd_table(u16 x, const u16* table) {
  const i16 si = static_cast<i16>(x >> 6);
  const u32 i = si < 0 ? 0 : std::min<u32>(static_cast<u32>(si), 256);
  const u32 f = x & 63;
  const i32 a = table[i], b = table[i < 256 ? i + 1 : 256];
  return a - 5600 + ((static_cast<i32>(f) * (b - a) + 32) >> 6);
}

// Fills all eight types, since the two channels may use different ones. For t = 1000 (25 degC)
// entry 0 is 62500 / 8143 = 7 plus 646, so 653.
void cj_comp(u32 slot, i32 t) {
  IoSlotState& s = io_tbl[slot & 1];
  for (u32 i = 0; i < 8; ++i) {
    s.cj[i] = cjy[i] ? (t * t >> 4) / cjysq[i] + static_cast<i32>((static_cast<i64>(t) * cjy[i]) >> 16)
                     : (t * t >> 6) / cjysq[i];
  }
}

// Inverse gain of a first-order low-pass with its corner at 4160: 1.0 at freq 0, about 1.414 at
// the corner.
double lpf1() { return std::sqrt(1.0 + (freq / 4160.0) * (freq / 4160.0)); }

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
double dround(double v) { return std::trunc(v >= 0 ? v + 0.5 : v - 0.5); }

// Running average with weight 1/2^k, where acc holds the sum scaled by 2^k so that small steps are
// not lost. With k = 2, a value of 100 and a new reading of 200, acc goes from 400 to 500 and the
// result is 125. The first reading after a load seeds the filter, which avoids a slow climb from
// zero.
i32 Io_Filter(IoSlotState& s, u32 ch, i32 x) {
  const u32 k = s.filter;
  if (k == 0) return x;
  if ((s.flags & IOF_LOADED) || !s.primed[ch]) {
    s.primed[ch] = true;
    s.acc[ch] = x << k;
    s.filt[ch] = x;
    return x;
  }
  s.acc[ch] = s.acc[ch] - s.filt[ch] + x;
  s.filt[ch] = s.acc[ch] >> k;
  return s.filt[ch];
}

i32 Io_Scale(const IoSlotState& s, u32 type, u32 ch, i32 y) {
  i32 result = 0;
  const u8 code = ch < 4 ? s.range[ch] : 0;
  // Negative products give 0 and large ones saturate at 32767. A reading of 30000 with gain 8771
  // and no offset gives 16060.
  auto linear = [](i64 p) -> i32 {
    if (p < 0) return 0;
    if (p > 0x1FFFFFFF) return 32767;
    return static_cast<i32>(p >> 14);
  };
  if (type == 7) {
    result = linear(static_cast<i64>(y + s.offset[ch]) * s.gain[ch]);
  } else if (type <= 3) {
    // Each channel has two calibration entries, even for range 0 and odd for the others: channel 1
    // with range 2 uses entry 3.
    const u32 pair = 2 * ch + (code ? 1 : 0);
    result = linear(static_cast<i64>(y + s.offset[pair]) * s.gain[pair]);
  } else if (type == 4) {
    // Each channel owns eight entries; this function uses 1 to 5 by range, and Io_DacCode uses 6
    // and 7 for the output.
    const u32 base = 8 * ch;
    const RangeRow r = RangeOf(code);
    if (code <= 2) {
      const u32 w = base + (code == 0 ? 1 : 2);
      i64 p = static_cast<i64>(y + s.offset[w]) * s.gain[w];
      if (p < 0) p = 0;
      if (p > r.limit) p = r.limit;
      result = static_cast<i32>(p >> (16 - r.shift));
    } else if (code == 8) {
      i64 p = static_cast<i64>(y + s.offset[base + 3]) * s.gain[base + 3];
      p = std::clamp<i64>(p, -268435455, 268435455);
      result = static_cast<i32>(p * 8);
    } else if (code == 16) {
      i64 p = static_cast<i64>(y + s.offset[base + 4]) * s.gain[base + 4];
      p = std::clamp<i64>(p, 0, 1073741823);
      result = rtd_table(static_cast<u16>(p >> 16), pt100e_tab);
    } else if (code >= 24 && code <= 31) {
      // The junction share is added before the lookup, in the table's input scale, where 32768
      // stands for zero input.
      const i64 p = (static_cast<i64>(y + s.offset[base + 5]) * s.gain[base + 5]) >> r.shift;
      const i64 v = std::clamp<i64>(p + 32768 + s.cj[code - 24], 0, 65535);
      result = tc_table(static_cast<u16>(v), tctbl[code - 24]);
    }
  } else {
    result = y;
  }
  if (code == 2) result = Io_Current(result);
  return result;
}

void input_ais(u32 slot, u8* dest, u32 first, u32 count) {
  IoSlotState& s = io_tbl[slot & 1];
  const u16 t = s.type;
  u32 channels = 0;
  switch (t) {
    case 0: channels = 1; break;
    case 1: channels = 4; break;
    case 2: case 3: case 4: channels = 2; break;
    case 7: channels = 5; break;
    case 21: channels = 6; break;
    default: break;
  }
  u16 out[12] = {};
  if (t == 4) {
    // The junction comes first so that the scaling below uses current compensation values.
    if (s.range[0] >= 24 || s.range[1] >= 24) ReadJunction(slot);
    Type4Step(s);
  }
  for (u32 ch = 0; ch < channels; ++ch) {
    if (t == 21) {
      u8 c = static_cast<u8>(32 + ch);
      u8 b[2];
      if (I2C_write_io(0x40, &c, 7, 1) == 0 && I2C_read_io(0x40, b, 1, 2) == 0) s.ai[ch] = static_cast<u16>(b[0] | b[1] << 8);
      out[ch] = s.ai[ch];
      continue;
    }
    i32 raw;
    if (t == 4) {
      // Without a new conversion the last value is repeated and the filter does not advance, so
      // its time constant counts conversions, not scans.
      if (!s.fresh[ch]) {
        out[ch] = s.ai[ch];
        continue;
      }
      s.fresh[ch] = false;
      s.readSince = static_cast<u8>(s.readSince | 1u << ch);
      raw = s.raw[ch];
    } else {
      if (t == 7 && ch == 4) {
        // Channel 4 shares multiplexer input 0 with channel 0. The setting is put back to 0 before
        // the next scan reads channel 0.
        io_q_put(slot, 2);
        raw = LradcRead(0);
        io_q_put(slot, 0);
      } else {
        raw = LradcRead(ch);
      }
      s.raw[ch] = raw;
    }
    const i32 y = Io_Filter(s, ch, raw);
    s.ai[ch] = static_cast<u16>(Io_Scale(s, t, ch, y));
    out[ch] = s.ai[ch];
  }
  if (t == 4) {
    const bool tc = s.range[0] >= 24 || s.range[1] >= 24;
    s.ai[2] = tc ? static_cast<u16>(s.cjTemp) : 0;
    out[2] = s.ai[2];
  }
  // Cleared after the loop so that every channel read in this scan sees it. A type 4 channel with
  // no fresh result yet is still seeded later through its primed flag.
  s.flags &= static_cast<u16>(~IOF_LOADED);
  if (t == 7 && s.protBase) {
    u8 words[10];
    for (u32 k = 0; k < 5; ++k) LE_Put16(words + 2 * k, out[k]);
    Protect_Scan(slot, words);
  }
  // dest may be null: conversion, filtering and the protection scan have run by then, and only the
  // copy is skipped.
  if (dest) {
    for (u32 i = 0; i < count && first + i < 12; ++i) LE_Put16(dest + 2 * i, out[first + i]);
  }
}

// With gain 32801 and no offset, 32000 gives code 4004 of 4095. Mode 2 first maps 0..32000 onto
// 6400..32000, a live zero at one fifth of the span.
u32 Io_DacCode(const IoSlotState& s, u32 ch, u16 v) {
  const u32 base = 8 * ch;
  const u8 mode = s.outmode[ch];
  i64 c;
  if (mode == 0) {
    c = s.offset[base + 6] + ((static_cast<i64>(v) * s.gain[base + 6]) >> 18);
  } else {
    i64 vv = v;
    if (mode == 2) vv = (4 * vv) / 5 + 6400;
    c = s.offset[base + 7] + ((vv * s.gain[base + 7]) >> 18);
  }
  return static_cast<u32>(std::clamp<i64>(c, 0, 4095));
}

void output_aqx(u32 slot, const u8* src, u32 first, u32 count) {
  IoSlotState& s = io_tbl[slot & 1];
  // Comes before the null check, so a call without data still serves the pulse outputs.
  if (slot == 0) Pulse_Outputs(slot, true);
  if (!src) return;
  const u16 t = s.type;
  if (t == 4) {
    for (u32 ch = 0; ch < 2; ++ch) {
      // src starts at channel first, and channels outside the window keep their output.
      if (ch < first || ch >= first + count) continue;
      const u16 v = LE_Get16(src + 2 * (ch - first));
      s.aq[ch] = v;
      const u32 code = Io_DacCode(s, ch, v);
      u8 b[2] = {static_cast<u8>(code), static_cast<u8>(code >> 8)};
      I2C_write_io(ch ? 0x9A : 0x98, b, 3, 2);
    }
  } else if (t == 18 || t == 19) {
    const u32 n = t == 18 ? 4 : 2;
    for (u32 ch = 0; ch < n; ++ch) {
      if (ch < first || ch >= first + count) continue;
      const u16 v = LE_Get16(src + 2 * (ch - first));
      s.aq[ch] = v;
      const i64 c = std::clamp<i64>(s.offset[3 * ch] + ((static_cast<i64>(v) * s.gain[3 * ch]) >> 18), 0, 4095);
      // Two channels share a device, and the 12-bit code is left-aligned over two bytes: 0xABC
      // goes out as 0xAB, 0xC0.
      u8 b[3] = {static_cast<u8>(0x30 + (ch & 1)), static_cast<u8>(c >> 4), static_cast<u8>(c << 4)};
      I2C_write_io(ch < 2 ? 0x20 : 0x22, b, 5 | (2 << 8), 3);
    }
  } else if (t == 21) {
    for (u32 ch = 0; ch < 4; ++ch) {
      if (ch < first || ch >= first + count) continue;
      const u16 v = LE_Get16(src + 2 * (ch - first));
      s.aq[ch] = v;
      u8 b[3] = {static_cast<u8>(0x30 + ch), static_cast<u8>(v >> 8), static_cast<u8>(v)};
      I2C_write_io(0x40, b, 5 | (2 << 8), 3);
    }
  }
}

void io_get_cal_const(u32 slot) {
  IoSlotState& s = io_tbl[slot & 1];
  const u16 t = s.type;
  // IOF_LOADED and the cleared primed flags make the filters start afresh, since their history
  // belongs to the old constants.
  s.flags = static_cast<u16>((s.flags & ~IOF_CAL_VALID) | IOF_LOADED);
  std::fill(std::begin(s.primed), std::end(s.primed), false);
  u8 img[66];
  std::memset(img, 0xFF, sizeof img);
  bool valid = false;
  if (t < 28 && kEeAddr[t]) {
    const bool x600 = t <= 3 || t == 7 || t == 16 || t == 17;
    // The exclusive-or changes the device part of the location: 0x6100 is read at 0x6700, and
    // 0x6300 at 0x6500.
    const u32 loc = x600 ? (kEeAddr[t] ^ 0x600u) : kEeAddr[t];
    const u32 n = t == 18 ? 26 : (t == 19 ? 14 : 66);
    if (I2C_read_mem(img, loc, n, 0) == 0) {
      if (n == 66) {
        valid = LE_Get16(img + 64) == CAL_MARKER;
      } else {
        // Output modules' images end before the marker position; their flags
        // word carries it once a store has run.
        valid = s.flags == CAL_MARKER || LE_Get16(img + n - 2) == CAL_MARKER;
      }
    }
  }
  if (valid) {
    for (u32 i = 0; i < 16; ++i) {
      s.gain[i] = LE_Get16(img + 2 * i);
      s.offset[i] = static_cast<i16>(LE_Get16(img + 32 + 2 * i));
    }
    s.flags |= IOF_CAL_VALID;
    // These modules get the constants too: 15 gains from register 0xA4 and 12 offsets from 0xB3,
    // high byte first.
    if (t == 16 || t == 17) {
      const u8 dev = t == 16 ? 0x50 : 0x52;
      for (u32 i = 0; i <= 14; ++i) {
        u8 w[4] = {1, static_cast<u8>(0xA4 + i), static_cast<u8>(s.gain[i] >> 8), static_cast<u8>(s.gain[i])};
        I2C_write_io(dev, w, 5 | (3 << 8), 4);
        if (i <= 11) {
          const u16 o = static_cast<u16>(s.offset[i]);
          u8 v[4] = {1, static_cast<u8>(0xB3 + i), static_cast<u8>(o >> 8), static_cast<u8>(o)};
          I2C_write_io(dev, v, 5 | (3 << 8), 4);
        }
      }
    }
    return;
  }
  // Without a valid image the defaults below apply, with zero offsets, and IOF_CAL_VALID stays
  // clear.
  std::fill(std::begin(s.gain), std::end(s.gain), 0);
  std::fill(std::begin(s.offset), std::end(s.offset), 0);
  if (t <= 3) {
    // Even and odd entries follow the range pairing in Io_Scale.
    for (u32 i = 0; i < 16; ++i) s.gain[i] = (i & 1) ? 13213 : 8771;
  } else if (t == 7) {
    for (u32 i = 0; i < 8; ++i) s.gain[i] = 8771;
  } else if (t == 4) {
    // One group per channel, in the entry order that Io_Scale and Io_DacCode index.
    static constexpr u16 kGroup[8] = {0, 39226, 32783, 39260, 30695, 31426, 32801, 32586};
    for (u32 i = 0; i < 16; ++i) s.gain[i] = kGroup[i & 7];
  } else if (t == 18 || t == 19) {
    const u32 n = t == 18 ? 4 : 2;
    for (u32 ch = 0; ch < n; ++ch) {
      s.gain[3 * ch] = 32752;
      s.gain[3 * ch + 1] = 32752;
      s.gain[3 * ch + 2] = 31868;
    }
  }
}

// Writes 16 gains, 16 offsets and the marker that io_get_cal_const looks for at byte 64. The
// slot's output setting is 1 during the write and returns to 0 even when the write fails. Returns
// 0, or 2 on failure.
int io_put_cal_const(u32 slot, u32 address) {
  IoSlotState& s = io_tbl[slot & 1];
  u8 img[66];
  for (u32 i = 0; i < 16; ++i) {
    LE_Put16(img + 2 * i, s.gain[i]);
    LE_Put16(img + 32 + 2 * i, static_cast<u16>(s.offset[i]));
  }
  LE_Put16(img + 64, CAL_MARKER);
  io_q_put(slot, 1);
  const int r = I2C_write_mem(img, address, sizeof img, 0);
  io_q_put(slot, 0);
  return r;
}

// offset counts bytes. The constants in io_tbl stay as they are until io_get_cal_const runs again.
int io_put_ee_word(u16 word, u32 offset, u32 slot, u32 address) {
  u8 b[2];
  LE_Put16(b, word);
  io_q_put(slot, 1);
  const int r = I2C_write_mem(b, address + offset, 2, 0);
  io_q_put(slot, 0);
  return r;
}
