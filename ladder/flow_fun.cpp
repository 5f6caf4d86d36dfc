// Flow calculation (opcode 381): petroleum volume correction factors of the 2004
// generalized crude, refined product and lubricating oil procedures, with helpers for
// their inputs and outputs. Doubles in registers keep their high 32 bits first.
//
// Operands after the sub-function word (R register, K immediate word):
//   0  T (R), flag K (low byte: T in degrees F), output format K, output R:
//      T68 in degrees C, T68 in degrees F
//   1  input format K (low byte: floats), input block R (T F, P psig, rho60, volume,
//      alpha60, K0, K1, K2), option K (low byte: alpha60 from K0..K2), output format K,
//      output R: CTL, Fp, CPL, CTPL, density at T and P, corrected volume, alpha60
//   2  double R -> float R          3  float R -> double R
//   4, 5  format K, a R, b R, output R: a / b, a x b
//   6  option K (low byte: alpha60 from K0..K2), units K (bit 0 temperatures in C, bit 1
//      pressure in kPa), input block R of ten doubles (0 observed density, 1 observed
//      temperature, 2 pressure, 3 and 4 two volumes, 5 not read, 6..8 K0..K2, 9 alpha60),
//      output format K, output R: rho60, CTL, Fp, Fp per kPa, CPL, CTPL, volume 3 x CTPL,
//      volume 4 x CTPL
//   7  value R (double), N K, output format K, output R: rounded to N decimals
// Output formats: low byte 0 doubles, else floats.
#include <cmath>

#include "ladder/ladder_blocks.h"
#include "ladder/logic_vm.h"

using namespace ladder;

namespace {

double GetDouble(u32 w) { return AsDouble((static_cast<u64>(RegD(w)) << 32) | RegD(w + 2)); }
void PutDouble(u32 w, double v) {
  const u64 b = DoubleBits(v);
  RegDPut(w, static_cast<u32>(b >> 32));
  RegDPut(w + 2, static_cast<u32>(b));
}
double GetFloat(u32 w) { return AsFloat(RegD(w)); }
void PutFloat(u32 w, double v) { RegDPut(w, FloatBits(static_cast<float>(v))); }

// A block of values at a register, doubles or floats.
struct Values {
  u32 reg;
  bool floats;
  u32 Words() const { return floats ? 2 : 4; }
  double Get(u32 i) const { return floats ? GetFloat(reg + 2 * i) : GetDouble(reg + 4 * i); }
  void Put(u32 i, double v) const { floats ? PutFloat(reg + 2 * i, v) : PutDouble(reg + 4 * i, v); }
};

// Operand helpers: the register must hold `n` values of the given width.
u32 Block(LadderVm& vm, u32 values, bool floats) { return vm.WordOperand(values * (floats ? 2 : 4)); }

// Writes every value when all are finite; false (nothing written) otherwise.
bool PutAll(const Values& out, const double* v, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (!std::isfinite(v[i]) || (out.floats && !std::isfinite(static_cast<float>(v[i])))) return false;
  for (u32 i = 0; i < n; ++i) out.Put(i, v[i]);
  return true;
}

// Temperature on the IPTS-68 scale: t68 in degrees C from t in degrees C.
double T68(double t) {
  const double tau = t / 630.0;
  const double delta =
      (-0.148759 +
       (-0.267408 + (1.080760 + (1.269056 + (-4.089591 + (-1.871251 + (7.438081 + -3.536296 * tau) * tau) * tau) * tau) *
                                            tau) *
                        tau) *
           tau) *
      tau;
  return t - delta;
}
double TStar(double tf) { return 1.8 * T68((tf - 32.0) / 1.8) + 32.0; }

struct Factors {
  double rho_star, alpha60, ctl, fp, cpl, ctpl;
};

// CTL, Fp, CPL and CTPL for a base density, T* and pressure (psig).
Factors Correction(double rho60, double tstar, double p, double k0, double k1, double k2, bool alpha_from_k,
                   double alpha_in) {
  Factors f{};
  const double a = 0.006874897735 * ((k0 / rho60 + k1) / rho60 + k2);
  const double b = (2 * k0 + k1 * rho60) / (k0 + (k1 + k2 * rho60) * rho60);
  f.rho_star = rho60 * (1 + (std::exp(a * (1 + 0.8 * a)) - 1) / (1 + a * (1 + 1.6 * a) * b));
  f.alpha60 = alpha_from_k ? (k0 / f.rho_star + k1) / f.rho_star + k2 : alpha_in;
  const double dt = tstar - 60.0068749;
  f.ctl = std::exp(-f.alpha60 * dt * (1 + 0.8 * f.alpha60 * (dt + 0.01374979547)));
  f.fp = std::exp(-1.9947 + 0.00013427 * tstar + (793920 + 2326 * tstar) / (f.rho_star * f.rho_star));
  f.cpl = 1 / (1 - 0.00001 * f.fp * p);
  f.ctpl = f.ctl * f.cpl;
  return f;
}

constexpr double kKpaPerPsi = 6.894757;

u8 Sub0(LadderVm& vm, u8 top) {
  const u32 in = Block(vm, 1, false);
  const u16 flag = vm.Fetch();
  const bool floats = vm.Fetch() & 0xFF;
  const u32 out = Block(vm, 2, floats);
  if (vm.bad || !top) return vm.bad ? 0 : 1;
  double t = GetDouble(in);
  if (flag & 0xFF) t = (t - 32.0) / 1.8;
  const double t68 = T68(t);
  const double v[2] = {t68, 1.8 * t68 + 32.0};
  return PutAll({out, floats}, v, 2) ? 1 : 0;
}

u8 Sub1(LadderVm& vm, u8 top) {
  const bool inFloats = vm.Fetch() & 0xFF;
  const u32 in = Block(vm, 8, inFloats);
  const bool alphaFromK = vm.Fetch() & 0xFF;
  const bool floats = vm.Fetch() & 0xFF;
  const u32 out = Block(vm, 7, floats);
  if (vm.bad || !top) return vm.bad ? 0 : 1;
  const Values x{in, inFloats};
  const double t = x.Get(0), p = x.Get(1), rho60 = x.Get(2), volume = x.Get(3);
  if (!(t >= -58.0 && t <= 302.0 && p >= 0.0 && p <= 1500.0)) return 0;
  const Factors f = Correction(rho60, TStar(t), p, x.Get(5), x.Get(6), x.Get(7), alphaFromK, x.Get(4));
  const double v[7] = {f.ctl, f.fp, f.cpl, f.ctpl, rho60 * f.ctpl, static_cast<float>(f.ctpl) * volume, f.alpha60};
  return PutAll({out, floats}, v, 7) ? 1 : 0;
}

u8 Sub6(LadderVm& vm, u8 top) {
  const bool alphaFromK = vm.Fetch() & 0xFF;
  const u16 units = vm.Fetch();
  const u32 in = Block(vm, 10, false);
  const bool floats = vm.Fetch() & 0xFF;
  const u32 out = Block(vm, 8, floats);
  if (vm.bad || !top) return vm.bad ? 0 : 1;
  const Values x{in, false};
  const double rhoObs = x.Get(0);
  double t = x.Get(1), p = x.Get(2);
  if (units & 1) t = t * 1.8 + 32.0;
  if (units & 2) p = p / kKpaPerPsi;
  if (!(t >= -58.0 && t <= 302.0 && p >= 0.0 && p <= 1500.0 && rhoObs >= 470.5 && rhoObs <= 1201.8)) return 0;
  const double tstar = TStar(t), k0 = x.Get(6), k1 = x.Get(7), k2 = x.Get(8), alphaIn = x.Get(9);
  auto factors = [&](double rho) { return Correction(rho, tstar, p, k0, k1, k2, alphaFromK, alphaIn); };
  // Newton steps on rho60 x CTPL(rho60) = observed density.
  double rho = rhoObs < 610.6 ? 610.6 : rhoObs > 1163.5 ? 1163.5 : rhoObs;
  for (int pass = 0; pass < 15; ++pass) {
    const double g = rho * factors(rho).ctpl - rhoObs;
    const double h = rho * 1e-6;
    const double slope = ((rho + h) * factors(rho + h).ctpl - rhoObs - g) / h;
    if (!std::isfinite(slope) || slope == 0.0) return 0;
    const double change = -g / slope;
    rho += change;
    if (!std::isfinite(rho)) return 0;
    if (change >= -1e-6 && change <= 1e-6) break;
  }
  const Factors f = factors(rho);
  const double v[8] = {rho, f.ctl, f.fp, f.fp / kKpaPerPsi, f.cpl, f.ctpl, x.Get(3) * f.ctpl, x.Get(4) * f.ctpl};
  return PutAll({out, floats}, v, 8) ? 1 : 0;
}

u8 Sub7(LadderVm& vm, u8 top) {
  const u32 in = Block(vm, 1, false);
  const u16 n = vm.Fetch();
  const bool floats = vm.Fetch() & 0xFF;
  const u32 out = Block(vm, 1, floats);
  if (vm.bad || !top) return vm.bad ? 0 : 1;
  const double scale = std::pow(10.0, n);
  const double x = GetDouble(in) * scale;
  if (!std::isfinite(x)) return 0;
  double f = std::floor(x);
  const double frac = (x - f) * 1000.0;
  if (static_cast<i64>(frac) > 500) f += 1.0;  // a fraction below 0.501 rounds down
  const double v = f / scale;
  return PutAll({out, floats}, &v, 1) ? 1 : 0;
}

}  // namespace

u8 Flow_Funs(LadderVm& vm, u8 top) {
  const u16 sub = vm.Fetch();
  if (vm.bad) return 0;
  switch (sub) {
    case 0: return Sub0(vm, top);
    case 1: return Sub1(vm, top);
    case 2:
    case 3: {
      const u32 in = Block(vm, 1, sub == 3);
      const u32 out = Block(vm, 1, sub == 2);
      if (vm.bad || !top) return vm.bad ? 0 : 1;
      const double v = sub == 2 ? GetDouble(in) : GetFloat(in);
      return PutAll({out, sub == 2}, &v, 1) ? 1 : 0;
    }
    case 4:
    case 5: {
      const bool floats = vm.Fetch() & 0xFF;
      const u32 a = Block(vm, 1, floats);
      const u32 b = Block(vm, 1, floats);
      const u32 out = Block(vm, 1, floats);
      if (vm.bad || !top) return vm.bad ? 0 : 1;
      const Values va{a, floats}, vb{b, floats};
      const double v = sub == 4 ? va.Get(0) / vb.Get(0) : va.Get(0) * vb.Get(0);
      return PutAll({out, floats}, &v, 1) ? 1 : 0;
    }
    case 6: return Sub6(vm, top);
    case 7: return Sub7(vm, top);
    default: return 0;
  }
}
