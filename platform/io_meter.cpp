// Power-line metering (module types 16 and 17) and motor protection (type 7).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/plc_regs.h"
#include "platform/fpga.h"
#include "platform/i2c_io.h"
#include "platform/iodriver.h"

// Inverse-time curves: t = TD x (A / (M^p - 1) + B). Curve 1 is the very
// inverse curve with A = 2.855.
const double ansi51p[7] = {2.0, 2.0, 0.02, 0.04, 0.02, 1.0, 2.0};
const double ansi51a[7] = {6.407, 2.855, 0.0086, 0.05, 0.14, 13.5, 80.0};
// B is zero for curves 3 to 6, so their time tends to zero as M grows, while curves 0 to 2 level
// off at TD x B.
const double ansi51b[7] = {0.025, 0.0712, 0.0185, 0, 0, 0, 0};

namespace {

// Metering state kept between scans. There is one instance, not one for each slot. fv, fa and ff
// hold filtered raw counts; the energies accumulate scaled increments, and the powers come from
// how far the energies moved over a time window.
struct Meter {
  double volt[3] = {}, amp[3] = {};
  u32 fv[3] = {}, fa[3] = {}, ff = 0;
  bool filtered = false;
  double kwhr[3] = {}, varhr[3] = {}, kwhTotal = 0, varhTotal = 0;
  // Energies as they stood at the tick in stamp. Power is the difference from these, so they must
  // change whenever the accumulators are cleared or the window restarts.
  double lastKwh[3] = {}, lastVarh[3] = {};
  u32 stamp = 0;
  bool started = false;
  bool powered = false;  // the powers computed since the start
  double watt[3] = {}, var[3] = {};
  double ptratio[3] = {1, 1, 1}, ctratio[3] = {1, 1, 1};
  u8 lastImage = 0;
} g_m;

// dtState is 0 idle, 1 timing, 2 timed out. s is the inverse-time progress as a fraction of the
// trip time, with the trip at 1, and last is the tick of the previous scan.
struct Protection {
  u8 dtState = 0;
  u32 dtStart = 0;
  double s = 0;
  bool tripped = false;
  u32 last = 0;
  bool started = false;
} g_p;

u8 ChipAddr(u32 slot) { return io_tbl[slot].type == 16 ? 0x50 : 0x52; }

// Selects the register with a short write, then reads n bytes. writeLen may be 2 to 4, since w
// holds four bytes, and writeLen - 1 goes into the second byte of the mode. False means one of the
// two transfers failed.
bool ReadReg(u8 dev, u8 reg, u8* out, u32 n, u32 writeLen) {
  u8 w[4] = {1, reg, 0, 0};
  if (I2C_write_io(dev, w, 5 | ((writeLen - 1) << 8), writeLen) != 0) return false;
  return I2C_read_io(dev, out, 7, n) == 0;
}

// First-order low-pass, y += (x - y) / 2^k. With k = 2, y = 100 and x = 200 the sum is 100 + 400 =
// 500, and 500 >> 2 gives 125. The difference may wrap when x < y, but adding y << k in 64 bits
// brings it back. The first sample is taken as it is, so the value does not climb from zero.
u32 Filter(u32& y, u32 x, u32 k, bool first) {
  if (k == 0 || first) {
    y = x;
    return y;
  }
  y = static_cast<u32>((static_cast<u64>(x) - y + (static_cast<u64>(y) << k)) >> k);
  return y;
}

// Stores v as a 32-bit float with the low word first. i counts floats, so value 3 starts at byte
// 12.
void PutF(u8* dest, u32 i, double v) {
  const float f = static_cast<float>(v);
  u32 w;
  std::memcpy(&w, &f, 4);
  LE_Put16(dest + 4 * i, static_cast<u16>(w));
  LE_Put16(dest + 4 * i + 2, static_cast<u16>(w >> 16));
}

// The first two bytes form a signed big-endian count, so FF FE is -2; the third byte is read but
// not used. A failed read returns 0 and so adds no energy.
i16 Increment(u8 dev, u8 reg) {
  u8 b[3] = {};
  if (!ReadReg(dev, reg, b, 3, 4)) return 0;
  return static_cast<i16>(static_cast<u16>(b[0] << 8 | b[1]));
}

u32 Be32(const u8* b) { return static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | b[2] << 8 | b[3]; }

// Register references count bits, hence 16 for each word. A word that cannot be reached reads as
// 0, which for the two mask words means the element is off.
u16 RegAt(u32 base, u32 w) {
  const u8* p = PlcReg_Ptr(base + 16 * w, 16);
  return p ? LE_Get16(p) : 0;
}
void RegPut(u32 base, u32 w, u16 v) {
  if (u8* p = PlcReg_Ptr(base + 16 * w, 16)) LE_Put16(p, v);
}

}  // namespace

void Meter_Reset() { g_m = Meter{}; }

// Keeps the energies but makes the next input_acm seed its filters afresh and take a new baseline.
// Without that, the first power would be averaged over the whole pause.
void Meter_Restart() {
  g_m.filtered = false;
  g_m.started = false;
  g_m.powered = false;
}

// True once a full power window has passed since the start or the last restart; until then the
// powers are zero or left from before.
bool Meter_Whole() { return g_m.powered; }

// f6 holds six little-endian floats, 24 bytes: three voltage ratios, then three current ratios.
void Meter_SetRatios(const u8* f6) {
  for (u32 k = 0; k < 6; ++k) {
    float v;
    const u32 w = LE_Get32(f6 + 4 * k);
    std::memcpy(&v, &w, 4);
    (k < 3 ? g_m.ptratio[k] : g_m.ctratio[k - 3]) = v;
  }
}

void Meter_Power(float out[6]) {
  for (u32 k = 0; k < 3; ++k) {
    out[k] = static_cast<float>(g_m.watt[k]);
    out[3 + k] = static_cast<float>(g_m.var[k]);
  }
}

void Meter_ClearEnergy() {
  // The snapshot is cleared together with the energy; otherwise the next window would show a large
  // negative power.
  for (u32 k = 0; k < 3; ++k) g_m.kwhr[k] = g_m.lastKwh[k] = 0;
  g_m.kwhTotal = 0;
}

void Meter_Configure(u32 slot) {
  const IoSlotState& s = io_tbl[slot];
  const u8 dev = ChipAddr(slot);
  // Operating configuration, then the gain and mode of the current and voltage
  // channels from range bytes 0 and 1.
  u8 cfg[4] = {1, 0x30, 0x00, 0x01};
  I2C_write_io(dev, cfg, 5 | (3 << 8), 4);
  u8 op[4] = {1, 0x31, 0x00, 0x03};
  I2C_write_io(dev, op, 5 | (3 << 8), 4);
  for (u32 k = 0; k < 3; ++k) {
    u8 g[4] = {1, static_cast<u8>(0x32 + k), s.range[0], s.range[1]};
    I2C_write_io(dev, g, 5 | (3 << 8), 4);
  }
}

void Meter_Outputs(u32 slot) {
  const IoSlotState& s = io_tbl[slot];
  const u8 img = s.image[0];
  // Acts on the level, so the energy is cleared on each call while bit 6 is set. Bit 7 below acts
  // on its rising edge and sends one command however long it is held; bit 0 is passed on when it
  // changes either way.
  if (img & 0x40) Meter_ClearEnergy();
  if ((img & 0x80) && !(g_m.lastImage & 0x80)) {
    u8 c[2] = {1, 26};
    I2C_write_io(ChipAddr(slot), c, 5 | (1 << 8), 2);
  }
  if ((img ^ g_m.lastImage) & 1) spi_data_RD_nWR(img & 1, 0x40, 1, 0);
  g_m.lastImage = img;
}

// Reads the chip, updates the filters, energies and powers, then stores 14 floats (56 bytes) in
// dest. A failed voltage, current or frequency read keeps the previous filtered value.
void input_acm(u32 slot, u8* dest) {
  const IoSlotState& s = io_tbl[slot];
  const u8 dev = ChipAddr(slot);
  const u32 k = s.filter;
  const bool first = !g_m.filtered;
  const double lp = lpf1();
  for (u32 ph = 0; ph < 3; ++ph) {
    u8 b[4];
    if (ReadReg(dev, static_cast<u8>(13 + ph), b, 4, 2)) Filter(g_m.fv[ph], Be32(b), k, first);
    if (ReadReg(dev, static_cast<u8>(10 + ph), b, 4, 2)) Filter(g_m.fa[ph], Be32(b), k, first);
    g_m.volt[ph] = g_m.fv[ph] * g_m.ptratio[ph] * 0.000419504 * lp;
    g_m.amp[ph] = g_m.fa[ph] * g_m.ctratio[ph] * 3.077192e-06;
  }
  u8 fb[3];
  // Only the low 12 bits of the last two bytes count. One count is 0.0625, so 960 gives a
  // frequency of 60.
  if (ReadReg(dev, 0x10, fb, 3, 2)) Filter(g_m.ff, static_cast<u32>((fb[1] << 8 | fb[2]) & 0xFFF), k, first);
  g_m.filtered = true;
  freq = g_m.ff * 0.0625;
  const u32 now = FPGA_GetFrt();
  for (u32 ph = 0; ph < 3; ++ph) {
    const double scale = g_m.ptratio[ph] * g_m.ctratio[ph] * 1.87729e-08;
    // The count is signed, so reverse flow lowers the total. It is added on each call, which
    // treats the register as holding the energy since the previous read.
    const double e = Increment(dev, static_cast<u8>(1 + ph)) * scale;
    g_m.kwhr[ph] += e;
    g_m.kwhTotal += e;
    const double r = Increment(dev, static_cast<u8>(5 + ph)) * scale;
    g_m.varhr[ph] += r;
    g_m.varhTotal += r;
  }
  // The first scan only sets the baseline, since a power needs two points in time.
  if (!g_m.started) {
    g_m.started = true;
    g_m.stamp = now;
    for (u32 ph = 0; ph < 3; ++ph) {
      g_m.lastKwh[ph] = g_m.kwhr[ph];
      g_m.lastVarh[ph] = g_m.varhr[ph];
    }
  } else if (now - g_m.stamp >= 1000) {
    // The unsigned tick difference stays right when the timer wraps. One kWh is 3.6e6 J and a tick
    // is 0.1 ms, which gives the factor 3.6e10: 0.0001 kWh in 1000 ticks is 3600 W. Between
    // windows the last powers stand.
    const double ticks = now - g_m.stamp;
    for (u32 ph = 0; ph < 3; ++ph) {
      g_m.watt[ph] = (g_m.kwhr[ph] - g_m.lastKwh[ph]) * 3.6e10 / ticks;
      g_m.var[ph] = (g_m.varhr[ph] - g_m.lastVarh[ph]) * 3.6e10 / ticks;
      g_m.lastKwh[ph] = g_m.kwhr[ph];
      g_m.lastVarh[ph] = g_m.varhr[ph];
    }
    g_m.stamp = now;
    g_m.powered = true;
  }
  const double pw = g_m.watt[0] + g_m.watt[1] + g_m.watt[2];
  const double pv = g_m.var[0] + g_m.var[1] + g_m.var[2];
  // Apparent power from the summed real and reactive powers: 3 and 4 give 5, and a power factor of
  // 0.6. With no power at all the factor is stored as 0 rather than dividing by zero.
  const double va = std::sqrt(pw * pw + pv * pv);
  const u32 phase = std::min<u32>(s.range[0], 2);
  u8 pk[2] = {};
  double vpk = 0, apk = 0;
  if (ReadReg(dev, 0x21, pk, 2, 3)) vpk = (pk[0] << 8 | pk[1]) * lp * 4.1947 * g_m.ptratio[phase];
  if (ReadReg(dev, 0x22, pk, 2, 3)) apk = (pk[0] << 8 | pk[1]) * 0.0345036 * g_m.ctratio[phase];
  // The test comes this late so that a call without a destination still keeps the filters and
  // energies up to date.
  if (!dest) return;
  for (u32 ph = 0; ph < 3; ++ph) {
    PutF(dest, ph, g_m.volt[ph]);
    PutF(dest, 3 + ph, g_m.amp[ph]);
  }
  PutF(dest, 6, freq);
  PutF(dest, 7, pw);
  PutF(dest, 8, va == 0 ? 0 : pw / va);
  PutF(dest, 9, va);
  PutF(dest, 10, pv);
  PutF(dest, 11, g_m.kwhTotal);
  PutF(dest, 12, vpk);
  PutF(dest, 13, apk);
}

// Needs m above 1, since at m = 1 the divisor is zero. Curve 1 with td = 1 and m = 2 gives 2.855 /
// 3 + 0.0712 = 1.0229. A curve number over 6 is taken as 6.
double Curve_TripTime(u32 curve, double td, double m) {
  curve = std::min<u32>(curve, 6);
  const double mp = std::pow(m, ansi51p[curve]) - 1;
  return td * (ansi51a[curve] / mp + ansi51b[curve]);
}

void Protect_Reset() { g_p = Protection{}; }

void Protect_Scan(u32 slot, const u8* ai) {
  const IoSlotState& s = io_tbl[slot];
  if (!runmode) {
    Protect_Reset();
  }
  const u32 n = std::min<u32>(s.protBase, 9900);
  // Bit address of the register block that holds settings and results. protBase 1 gives 2048 x 16
  // = 32768. Words 0 to 2 and 6 to 10 are settings; 4, 5, 12 and 13 are results.
  const u32 base = (n + 2047) * 16;
  const u32 now = FPGA_GetFrt();
  // The first scan after a reset counts no elapsed time, because last holds no real tick yet.
  const u32 dt_ticks = g_p.started ? now - g_p.last : 0;
  g_p.started = true;
  g_p.last = now;
  i32 val[4];
  for (u32 c = 0; c < 4; ++c) val[c] = static_cast<i16>(LE_Get16(ai + 2 * c));
  // Definite-time element.
  const u16 dtMask = RegAt(base, 0) & 15;
  if (dtMask) {
    i32 pickup = static_cast<i16>(RegAt(base, 1));
    if (pickup < 0) pickup = 0;
    const u32 delay = std::min<u32>(RegAt(base, 2), 10000);
    u16 over = 0;
    for (u32 c = 0; c < 4; ++c) {
      if ((dtMask & (1u << c)) && val[c] > pickup) over = static_cast<u16>(over | 1u << c);
    }
    u16 trip = 0;
    // One timer serves all four channels: it keeps running while at least one masked channel is
    // over, even if the channel changes. The delay is in milliseconds, 10 ticks each, so 50 needs
    // 500 ticks. With a delay of 0 the state goes straight to 2 and the trip word is set on the
    // next scan that is still over.
    switch (g_p.dtState) {
      case 0:
        if (over) {
          g_p.dtState = delay == 0 ? 2 : 1;
          g_p.dtStart = now;
        }
        break;
      case 1:
        if (!over) g_p.dtState = 0;
        else if (now - g_p.dtStart >= delay * 10) {
          g_p.dtState = 2;
          trip = 1;
        }
        break;
      default:
        if (over) trip = 1;
        else g_p.dtState = 0;
        break;
    }
    RegPut(base, 5, trip);
    // The channel flags accumulate, so a channel that has dropped back keeps its bit, while the
    // trip word above is rewritten on each scan.
    RegPut(base, 4, static_cast<u16>(RegAt(base, 4) | over));
  }
  // Inverse-time element; its time runs in tenths of a second (dt = ticks x 0.001),
  // so the time dial counts tenths.
  const u16 itMask = RegAt(base, 6) & 15;
  if (!itMask) return;
  // At least 1, because the multiple m is found by dividing by it.
  const double is = std::max<u16>(RegAt(base, 7), 1);
  const u32 curve = std::min<u16>(RegAt(base, 8), 6);
  double td = RegAt(base, 9);
  if (td < 1) td = 1.0;
  if (td > 999) td = 999;
  const double reset = std::max<u16>(RegAt(base, 10), 1);
  // Starting from 0 makes negative readings count as no current. The largest masked channel alone
  // drives the curve.
  i32 imax = 0;
  u16 pick = 0;
  for (u32 c = 0; c < 4; ++c) {
    if (!(itMask & (1u << c))) continue;
    imax = std::max(imax, val[c]);
    if (val[c] > is) pick = static_cast<u16>(pick | 1u << c);
  }
  const double m = imax / is;
  const double dt = dt_ticks * 0.001;
  // Adds the share of the trip time that passed in this scan, so a changing current is integrated.
  // This is dt divided by td x (A / mp + B), rearranged to avoid dividing by mp when m is just
  // above 1. Curve 1 at m = 2 and td = 1 adds 3 / 3.0686 = 0.978 for each tenth of a second, a
  // trip after about 1.02 tenths.
  if (m > 1 && g_p.s < 1) {
    const double mp = std::pow(m, ansi51p[curve]) - 1;
    g_p.s += dt * mp / ((ansi51a[curve] + ansi51b[curve] * mp) * td);
  } else if (m <= 1 && g_p.s > 0) {
    // m x m - 1 is negative below pickup, so the progress drains, fastest at zero current: with
    // reset 10 it falls from 1 to 0 in ten tenths of a second. At exactly m = 1 it holds.
    g_p.s = std::max(0.0, g_p.s + dt * (m * m - 1) / reset);
  }
  if (g_p.s >= 1) {
    RegPut(base, 13, 1);
    RegPut(base, 12, static_cast<u16>(RegAt(base, 12) | pick));
    // Remembers that the trip word was set, so it is cleared once, and only after the progress has
    // drained to zero. Dropping just below pickup does not release the trip.
    g_p.tripped = true;
  } else if (g_p.tripped && g_p.s <= 0) {
    RegPut(base, 13, 0);
    g_p.tripped = false;
  }
}
