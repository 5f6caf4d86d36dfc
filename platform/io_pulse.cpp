// High-speed counters, PWM and stepper outputs in the board FPGA.
#include <algorithm>
#include <cstring>

#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "platform/fpga.h"
#include "platform/iodriver.h"

namespace {

// The shadows are 64 bits wide so that this mark can never equal a 32-bit register value.
constexpr u64 kNone = ~0ull;

// Last values written; kNone after a stop, so the next run writes them all.
struct Shadows {
  // ClearShadows fills the struct as one flat array, so every member must stay a u64.
  u64 preload[4], match1[4], match2[4];
  u64 stPrescale[2], runPrescale[2];
  u64 accel[2], run[2], decel[2], accelFrac[2], decelFrac[2], accelPre[2], decelPre[2];
} g_sh;

void ClearShadows() {
  u64* p = reinterpret_cast<u64*>(&g_sh);
  std::fill(p, p + sizeof g_sh / sizeof(u64), kNone);
}

// Skips the SPI transfer when the register already holds the value. Code that changes such a
// register by another path must set its shadow to kNone, or a needed write may be dropped.
void WriteIfChanged(u64& shadow, u32 value, u16 reg, u8 len) {
  if (shadow == value) return;
  shadow = value;
  spi_data_RD_nWR(value, reg, len, 0);
}

// Bit 0 stands for the two pulse outputs and bit 1 for the counters. The bound keeps a type
// without a table row from reading past io_ident.
u8 Features(u32 slot) {
  const IoSlotState& s = io_tbl[slot];
  return s.type < 28 ? io_ident[s.type].features : 0;
}

// Option bits 0 to 3 switch on counters 0 to 3.
bool CounterOn(const IoSlotState& s, u32 i) { return i < s.ctrCount && (s.options & (1u << i)); }

bool PwmOut(const IoSlotState& s, u32 k) { return s.options & (k ? 0x20 : 0x10); }
bool StepOut(const IoSlotState& s, u32 k) { return s.options & (k ? 0x400 : 0x40); }

// Joins two consecutive 16-bit registers, low word first. A reference that cannot be reached reads
// as 0.
u32 RegWord32(u32 ref, u32 wordIndex) {
  const u8* p = PlcReg_Ptr(ref + 16 * wordIndex, 32);
  return p ? LE_Get32(p) : 0;
}

}  // namespace

// Needed before the first run: static storage starts at zero, which would pass for zeros already
// written.
void Pulse_Reset() { ClearShadows(); }

// Period and on-time in counts of a 10 MHz clock, with duty in 1/32000. f = 1000 and duty = 16000
// give a period of 10000 and an on-time of 5000. The product needs 64 bits. A frequency of 0 gives
// 0 for both.
void Pwm_Compute(u32 f, u32 duty, u32* onTime, u32* period) {
  const u32 p = f ? 10000000u / f : 0;
  *period = p;
  *onTime = static_cast<u32>((static_cast<u64>(duty) * p) / 32000u);
}

// Turns frequencies into 10 MHz prescalers and works out how the prescaler moves between them. 100
// to 1000 Hz gives 100000 and 10000, a distance of 90000. A start of 0, or a run prescaler not
// below the start one, returns all zeros, which Pulse_Outputs treats as no profile.
StepProfile Stepper_Compute(u32 startFreq, u32 runFreq, u32 accel, u32 decel) {
  StepProfile r{};
  const u32 ps = startFreq ? 10000000u / startFreq : 0;
  const u32 pr = runFreq ? 10000000u / runFreq : 0;
  if (startFreq == 0 || ps <= pr) return r;
  r.prescaleStart = ps;
  r.prescaleRun = pr;
  const u32 d = ps - pr;
  // Spreads the distance d over a steps. The prescaler holds the whole quotient less one, the
  // fraction corrects for the remainder, and bit 15 is set when d is at least a. For d = 90000, a
  // = 40000 gives pre 1 and frac 0x8008 (90000 / 10000 - 1 = 8); a = 200000 gives pre 1 and frac
  // 9. A remainder of zero uses the largest fraction, which also avoids dividing by it.
  auto ramp = [d](u32 a, u16* frac, u32* pre) {
    if (a == 0) {
      *pre = 0;
      *frac = 0;
    } else if (d < a) {
      *pre = a / d - 1;
      *frac = (a % d == 0) ? 0x7FFF : static_cast<u16>((a / (a % d) - 1) & 0x7FFF);
    } else {
      *pre = d / a - 1;
      *frac = (d % a == 0) ? 0xFFFF : static_cast<u16>(((d / (d % a)) - 1) & 0xFFFF) | 0x8000;
    }
  };
  ramp(accel, &r.accelFrac, &r.accelPre);
  ramp(decel, &r.decelFrac, &r.decelPre);
  return r;
}

void Pulse_Configure(u32 slot) {
  IoSlotState& s = io_tbl[slot];
  // The four blocks are zeroed before the modes are set, so nothing from an earlier configuration
  // stays active in them.
  for (u32 r = 0x40; r <= 0x60; r += 4) spi_data_RD_nWR(0, static_cast<u16>(r), 4, 0);
  for (u32 r = 0x80; r <= 0xA0; r += 4) spi_data_RD_nWR(0, static_cast<u16>(r), 4, 0);
  for (u32 r = 0xC0; r <= 0xD4; r += 4) spi_data_RD_nWR(0, static_cast<u16>(r), 4, 0);
  for (u32 r = 0xE0; r <= 0xF4; r += 4) spi_data_RD_nWR(0, static_cast<u16>(r), 4, 0);
  for (u32 i = 0; i < s.ctrCount; ++i) {
    if (!CounterOn(s, i)) continue;
    // The low byte is held at 0xFF until the first analog scan in Pulse_Inputs writes the
    // configured one. Counter registers repeat every 0x20, so counter 1 uses 0xE2.
    spi_data_RD_nWR(s.ctrParam[i][0] | 0xFF, static_cast<u16>(0xC2 + 0x20 * i), 4, 0);
    spi_data_RD_nWR(s.ctrParam[i][1], static_cast<u16>(0xC6 + 0x20 * i), 4, 0);
  }
  for (u32 k = 0; k < 2; ++k) {
    u8 fn = 0;
    // One function for each output: PWM wins over stepper, and stepper over the third option.
    if (PwmOut(s, k)) fn = 0x11;
    else if (StepOut(s, k)) fn = 0x12;
    else if (s.options & (k ? 0x200 : 0x100)) fn = 3;
    if (fn) spi_data_RD_nWR(fn, static_cast<u16>(0x41 + 0x40 * k), 1, 0);
    if (fn == 0x12) {
      g_sh.accel[k] = g_sh.run[k] = g_sh.decel[k] = kNone;
      g_sh.accelFrac[k] = g_sh.decelFrac[k] = g_sh.accelPre[k] = g_sh.decelPre[k] = kNone;
    }
  }
  // 0xFF is neither level 0 nor 1, so the next output pass writes both levels.
  s.fpgaOut[0] = s.fpgaOut[1] = 0xFF;
}

namespace {

// Status bits to the register named by ref: `bytes` packed bytes in the register
// file, or one byte for each of the n bits when a bound IEC application's
// variable is named.
void PutStatusBits(u32 ref, const u8* bits, u32 n, u32 bytes) {
  if (GravlinRuntime && gravlin_variables_enumerateded && (ref & 0xC0000000u) == 0xC0000000u) {
    if (u8* p = PlcReg_Ptr(ref, 8 * n)) Gravlin_Bit_To_Byte(bits, p, static_cast<u16>(n));
    return;
  }
  if (u8* p = PlcReg_Ptr(ref, 8 * bytes)) std::memcpy(p, bits, bytes);
}

}  // namespace

// Works in two passes. The bit scan stores the counter and output status; the analog scan starts
// the counters if needed and stores their 32-bit values.
void Pulse_Inputs(u32 slot, bool analogScan) {
  IoSlotState& s = io_tbl[slot];
  const u8 f = Features(slot);
  if (!s.block) return;
  if (!analogScan) {
    if (f & 2) {
      u8 nib[2] = {0, 0};
      for (u32 i = 0; i < s.ctrCount; ++i) {
        if (!CounterOn(s, i)) continue;
        const u8 st = static_cast<u8>(spi_data_RD_nWR(0, static_cast<u16>(0xCA + 0x20 * i), 1, 1) & 0x0F);
        // Two counters share a byte, the odd one in the high nibble: counter 3 lands in bits 4 to
        // 7 of nib[1].
        nib[i / 2] = static_cast<u8>(nib[i / 2] | st << (4 * (i & 1)));
      }
      PutStatusBits(s.refs[0], nib, 4 * s.ctrCount, 2);
    }
    if (f & 1) {
      const u8 st = static_cast<u8>((spi_data_RD_nWR(0, 0x42, 1, 1) & 3) | (spi_data_RD_nWR(0, 0x82, 1, 1) & 3) << 2);
      PutStatusBits(s.refs[5], &st, 4, 1);
      // Bit 7 of this image byte is kept; only the status bits are renewed.
      s.image[3] = static_cast<u8>((s.image[3] & 0x80) | st);
    }
    return;
  }
  if (!(f & 2)) return;
  // Runs once until hscMode is cleared again: enables register 3, then replaces the 0xFF low bytes
  // left by Pulse_Configure with the configured ones.
  if (!hscMode) {
    spi_data_RD_nWR(1, 3, 1, 0);
    for (u32 i = 0; i < s.ctrCount; ++i) {
      if (CounterOn(s, i)) spi_data_RD_nWR(s.ctrParam[i][0] & 0xFF, static_cast<u16>(0xC2 + 0x20 * i), 1, 0);
    }
    hscMode = 1;
  }
  // Asks for room for four counters of two 32-bit values each, 32 bytes, whatever ctrCount is.
  u8* vals = PlcReg_Ptr(s.refs[2], 64 * 4);
  for (u32 i = 0; i < s.ctrCount; ++i) {
    if (!CounterOn(s, i) || !vals) continue;
    LE_Put32(vals + 8 * i, spi_data_RD_nWR(0, static_cast<u16>(0xD8 + 0x20 * i), 4, 1));
    LE_Put32(vals + 8 * i + 4, spi_data_RD_nWR(0, static_cast<u16>(0xDC + 0x20 * i), 4, 1));
  }
}

void Pulse_Outputs(u32 slot, bool analogStep) {
  IoSlotState& s = io_tbl[slot];
  const u8 f = Features(slot);
  if (!s.block) return;
  if (!analogStep) {
    // Plain levels of outputs 1 and 2, and the counters' presets.
    for (u32 k = 0; k < 2 && (f & 1); ++k) {
      // An output that carries PWM or steps is not driven as a plain level.
      if (PwmOut(s, k) || StepOut(s, k)) continue;
      const u8 level = (s.image[0] >> k) & 1;
      if (s.fpgaOut[k] != level) {
        s.fpgaOut[k] = level;
        spi_data_RD_nWR(level, static_cast<u16>(0x40 + 0x40 * k), 1, 0);
      }
    }
    for (u32 i = 0; i < s.ctrCount && (f & 2); ++i) {
      if (!CounterOn(s, i)) continue;
      if (const u8* p = PlcReg_Ptr(s.refs[1] + 16 * i, 16))
        spi_data_RD_nWR(LE_Get16(p), static_cast<u16>(0xC0 + 0x20 * i), 2, 0);
    }
    return;
  }
  if (f & 2) {
    for (u32 i = 0; i < s.ctrCount; ++i) {
      if (!CounterOn(s, i)) continue;
      const u16 base = static_cast<u16>(0x20 * i);
      // Each counter has six registers, three 32-bit values: preload, first match, second match.
      // Those of counter 1 start at word 6.
      WriteIfChanged(g_sh.preload[i], RegWord32(s.refs[3], 6 * i), 0xCC + base, 4);
      WriteIfChanged(g_sh.match1[i], RegWord32(s.refs[3], 6 * i + 2), 0xD0 + base, 4);
      WriteIfChanged(g_sh.match2[i], RegWord32(s.refs[3], 6 * i + 4), 0xD4 + base, 4);
    }
  }
  if (!(f & 1)) return;
  for (u32 k = 0; k < 2; ++k) {
    if (!PwmOut(s, k) && !StepOut(s, k)) continue;
    // Each output has ten registers. For PWM the first value is the duty and the second the
    // frequency; for a stepper they are the start and run frequencies.
    u32 first = RegWord32(s.refs[4], 10 * k);
    u32 second = RegWord32(s.refs[4], 10 * k + 2);
    // While PwmMode is 0, configured stop values replace the registers where stopSel asks for it:
    // bits 0 and 1 cover the first value of outputs 0 and 1, bits 2 and 3 the second.
    if (PwmMode == 0) {
      if (s.stopSel & (1u << k)) first = s.pulseStop[2 * k];
      if (s.stopSel & (4u << k)) second = s.pulseStop[2 * k + 1];
    }
    const u16 o = static_cast<u16>(0x40 * k);
    if (PwmOut(s, k)) {
      u32 on, period;
      Pwm_Compute(second, first, &on, &period);
      // The registers take the count less one. The test keeps a zero from wrapping to 0xFFFFFFFF.
      WriteIfChanged(g_sh.stPrescale[k], on ? on - 1 : 0, 0x44 + o, 3);
      WriteIfChanged(g_sh.runPrescale[k], period ? period - 1 : 0, 0x48 + o, 3);
      continue;
    }
    const u32 a = RegWord32(s.refs[4], 10 * k + 4), r = RegWord32(s.refs[4], 10 * k + 6),
              d = RegWord32(s.refs[4], 10 * k + 8);
    const StepProfile p = Stepper_Compute(first, second, a, d);
    // A profile that Stepper_Compute refused is written as all zeros, so values of an earlier
    // profile do not stay in the registers.
    const bool flat = p.prescaleStart == 0;
    WriteIfChanged(g_sh.accel[k], flat ? 0 : a, 0x4C + o, 4);
    WriteIfChanged(g_sh.run[k], flat ? 0 : r, 0x50 + o, 4);
    WriteIfChanged(g_sh.decel[k], flat ? 0 : d, 0x54 + o, 4);
    WriteIfChanged(g_sh.accelFrac[k], p.accelFrac, 0x58 + o, 2);
    WriteIfChanged(g_sh.decelFrac[k], p.decelFrac, 0x5A + o, 2);
    WriteIfChanged(g_sh.accelPre[k], p.accelPre, 0x5C + o, 4);
    WriteIfChanged(g_sh.decelPre[k], p.decelPre, 0x60 + o, 4);
    WriteIfChanged(g_sh.stPrescale[k], p.prescaleStart ? p.prescaleStart - 1 : 0, 0x44 + o, 3);
    WriteIfChanged(g_sh.runPrescale[k], p.prescaleRun ? p.prescaleRun - 1 : 0, 0x48 + o, 3);
  }
}

void Pulse_Stop(u32 slot) {
  IoSlotState& s = io_tbl[slot];
  spi_data_RD_nWR(0, 3, 1, 0);
  spi_data_RD_nWR(0, 0xC2, 1, 0);
  spi_data_RD_nWR(0, 0xE2, 1, 0);
  // Counters 2 and 3 have their registers at 0x102 and 0x122, touched only on a board with four
  // counters.
  if (s.ctrCount == 4) {
    spi_data_RD_nWR(0, 0x102, 1, 0);
    spi_data_RD_nWR(0, 0x122, 1, 0);
  }
  for (u32 k = 0; k < 2; ++k) {
    if (StepOut(s, k)) spi_data_RD_nWR(0, static_cast<u16>(0x40 + 0x40 * k), 1, 0);
  }
  // The next run must write all its values again, whatever the last run left in the shadows.
  ClearShadows();
  s.fpgaOut[0] = s.fpgaOut[1] = 0xFF;
  // From here Pulse_Outputs uses the configured stop values again.
  PwmMode = 0;
}
