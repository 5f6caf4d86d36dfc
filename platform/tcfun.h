// Reference functions of the thermocouples (IEC 60584, ITS-90) and of the Pt100
// (IEC 60751), and the table construction of tcgen.
#pragma once
#include <cmath>
#include <vector>

namespace tcgen {

// One polynomial and the temperatures in degC it covers. c runs by rising power, so c[0] is the
// constant term.
struct Piece {
  double lo, hi;
  std::vector<double> c;
};

// The pieces must be in rising order and adjoin: EmfIn takes the first one whose hi reaches t, and
// Emf reads the defined range from the first lo and the last hi.
struct TcType {
  const char* name;
  // BuildTc divides counts by this, so 512 makes its 128-count step 0.25 mV and spreads the table
  // from -64 to +64 mV.
  double cpm;          // table counts per millivolt
  // Independent of the pieces: type j stops at 770 although its polynomials reach 1200, while type
  // t runs to 410, 10 degrees past its last piece.
  double tlo, thi;     // the table's flat ends
  std::vector<Piece> pieces;
  bool kExp;           // type K's exponential term above 0 degC
};

// The position in this array is the k that BuildTc takes, so reordering the rows changes which
// table an index yields.
inline const TcType kTypes[8] = {
    {"j", 512, -220, 770,
     {{-210, 760, {0, 0.503811878150E-01, 0.304758369300E-04, -0.856810657200E-07, 0.132281952950E-09,
                   -0.170529583370E-12, 0.209480906970E-15, -0.125383953360E-18, 0.156317256970E-22}},
      {760, 1200, {0.296456256810E+03, -0.149761277860E+01, 0.317871039240E-02, -0.318476867010E-05,
                   0.157208190040E-08, -0.306913690560E-12}}},
     false},
    {"k", 512, -280, 1380,
     {{-270, 0, {0, 0.394501280250E-01, 0.236223735980E-04, -0.328589067840E-06, -0.499048287770E-08,
                 -0.675090591730E-10, -0.574103274280E-12, -0.310888728940E-14, -0.104516093650E-16,
                 -0.198892668780E-19, -0.163226974860E-22}},
      {0, 1372, {-0.176004136860E-01, 0.389212049750E-01, 0.185587700320E-04, -0.994575928740E-07,
                 0.318409457190E-09, -0.560728448890E-12, 0.560750590590E-15, -0.320207200030E-18,
                 0.971511471520E-22, -0.121047212750E-25}}},
     true},
    {"n", 512, -280, 1310,
     {{-270, 0, {0, 0.261591059620E-01, 0.109574842280E-04, -0.938411115540E-07, -0.464120397590E-10,
                 -0.263033577160E-11, -0.226534380030E-13, -0.760893007910E-16, -0.934196678350E-19}},
      {0, 1300, {0, 0.259293946010E-01, 0.157101418800E-04, 0.438256272370E-07, -0.252611697940E-09,
                 0.643118193390E-12, -0.100634715190E-14, 0.997453389920E-18, -0.608632456070E-21,
                 0.208492293390E-24, -0.306821961510E-28}}},
     false},
    {"t", 1024, -280, 410,
     {{-270, 0, {0, 0.387481063640E-01, 0.441944343470E-04, 0.118443231050E-06, 0.200329735540E-07,
                 0.901380195590E-09, 0.226511565930E-10, 0.360711542050E-12, 0.384939398830E-14,
                 0.282135219250E-16, 0.142515947790E-18, 0.487686622860E-21, 0.107955392700E-23,
                 0.139450270620E-26, 0.797951539270E-30}},
      {0, 400, {0, 0.387481063640E-01, 0.332922278800E-04, 0.206182434040E-06, -0.218822568460E-08,
                0.109968809280E-10, -0.308157587720E-13, 0.454791352900E-16, -0.275129016730E-19}}},
     false},
    {"e", 256, -280, 1010,
     {{-270, 0, {0, 0.586655087080E-01, 0.454109771240E-04, -0.779980486860E-06, -0.258001608430E-07,
                 -0.594525830570E-09, -0.932140586670E-11, -0.102876055340E-12, -0.803701236210E-15,
                 -0.439794973910E-17, -0.164147763550E-19, -0.396736195160E-22, -0.558273287210E-25,
                 -0.346578420130E-28}},
      {0, 1000, {0, 0.586655087100E-01, 0.450322755820E-04, 0.289084072120E-07, -0.330568966520E-09,
                 0.650244032700E-12, -0.191974955040E-15, -0.125366004970E-17, 0.214892175690E-20,
                 -0.143880417820E-23, 0.359608994810E-27}}},
     false},
    {"r", 1024, -10, 1770,
     {{-50, 1064.18, {0, 0.528961729765E-02, 0.139166589782E-04, -0.238855693017E-07, 0.356916001063E-10,
                      -0.462347666298E-13, 0.500777441034E-16, -0.373105886191E-19, 0.157716482367E-22,
                      -0.281038625251E-26}},
      {1064.18, 1664.5, {0.295157925316E+01, -0.252061251332E-02, 0.159564501865E-04, -0.764085947576E-08,
                         0.205305291024E-11, -0.293359668173E-15}},
      {1664.5, 1768.1, {0.152232118209E+03, -0.268819888545E+00, 0.171280280471E-03, -0.345895706453E-07,
                        -0.934633971046E-14}}},
     false},
    {"s", 1024, -10, 1770,
     {{-50, 1064.18, {0, 0.540313308631E-02, 0.125934289740E-04, -0.232477968689E-07, 0.322028823036E-10,
                      -0.331465196389E-13, 0.255744251786E-16, -0.125068871393E-19, 0.271443176145E-23}},
      {1064.18, 1664.5, {0.132900444085E+01, 0.334509311344E-02, 0.654805192818E-05, -0.164856259209E-08,
                         0.129989605174E-13}},
      {1664.5, 1768.1, {0.146628232636E+03, -0.258430516752E+00, 0.163693574641E-03, -0.330439046987E-07,
                        -0.943223690612E-14}}},
     false},
    {"b", 1024, -10, 1830,
     {{0, 630.615, {0, -0.246508183460E-03, 0.590404211710E-05, -0.132579316360E-08, 0.156682919010E-11,
                    -0.169445292400E-14, 0.629903470940E-18}},
      {630.615, 1820, {-0.389381686210E+01, 0.285717474700E-01, -0.848851047850E-04, 0.157852801640E-06,
                       -0.168353448640E-09, 0.111097940130E-12, -0.445154310330E-16, 0.989756408210E-20,
                       -0.937913302180E-24}}},
     false},
};

// Horner's scheme from the highest power down: {1, 2, 3} at t = 2 gives 3, then 8, then 17. An
// empty list gives 0.
inline double Poly(const std::vector<double>& c, double t) {
  double v = 0;
  for (size_t i = c.size(); i-- > 0;) v = v * t + c[i];
  return v;
}

// Reference voltage in mV inside the defined range.
inline double EmfIn(const TcType& ty, double t) {
  // A temperature on a boundary belongs to the lower piece, so type j uses its first polynomial at
  // exactly 760. The last piece also takes whatever lies above its hi.
  for (const Piece& p : ty.pieces) {
    if (t <= p.hi || &p == &ty.pieces.back()) {
      double v = Poly(p.c, t);
      if (ty.kExp && t >= 0) v += 0.118597600000E+00 * std::exp(-0.118343200000E-03 * (t - 0.126968600000E+03) * (t - 0.126968600000E+03));
      return v;
    }
  }
  return 0;
}

// Voltage continued along the end slopes beyond the defined range.
inline double Emf(const TcType& ty, double t) {
  const double lo = ty.pieces.front().lo, hi = ty.pieces.back().hi;
  // The end slopes are differences over a thousandth of a degree, sampled inside the range because
  // the polynomials do not hold outside it.
  const double h = 1e-3;
  if (t < lo) return EmfIn(ty, lo) + (EmfIn(ty, lo + h) - EmfIn(ty, lo)) / h * (t - lo);
  if (t > hi) return EmfIn(ty, hi) + (EmfIn(ty, hi) - EmfIn(ty, hi - h)) / h * (t - hi);
  return EmfIn(ty, t);
}

// Lowest temperature in the table's range whose running-maximum voltage reaches mv.
inline double Inverse(const TcType& ty, double mv) {
  // Running maximum on a fine grid, then bisection inside the found step.
  const double step = 0.01;
  // Lower than the voltages met here, so the first sample sets the maximum. The maximum is needed
  // because a curve may fall before it rises: type b, continued down to -10, starts at about
  // +0.0025 mV, so 0 mV already yields -10.
  double run = -1e300;
  double prev = ty.tlo;
  // The small slack allows for rounding from adding 0.01 again and again.
  for (double t = ty.tlo; t <= ty.thi + 1e-9; t += step) {
    const double e = Emf(ty, t);
    if (e > run) run = e;
    if (run >= mv) {
      if (t == ty.tlo) return ty.tlo;
      // The samples before this one stayed below mv and this one reaches it, so the crossing lies
      // between prev and t.
      double a = prev, b = t;
      // Emf(b) >= mv holds throughout, which is why b is returned. Sixty halvings shrink the 0.01
      // step below what a double can resolve at these temperatures.
      for (int i = 0; i < 60; ++i) {
        const double m = 0.5 * (a + b);
        if (Emf(ty, m) >= mv) b = m;
        else a = m;
      }
      return b;
    }
    prev = t;
  }
  // The voltage lies above the whole curve, so the upper flat end applies.
  return ty.thi;
}

// 512 intervals of 128 counts need 513 points, the closing one included.
struct TcTable {
  unsigned entry[513];
};

inline unsigned ToEntry(double t) {
  const long v = std::lround(t * 20.0) + 5600;
  return static_cast<unsigned>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
}

// k must be 0 to 7 and is not checked. Entry 256 stands for 0 mV. For type k, entry 257 stands for
// 0.25 mV, and entry 0 for -64 mV, which lies below the curve and so gives -280 degC, stored as 0.
inline TcTable BuildTc(int k) {
  TcTable out{};
  const TcType& ty = kTypes[k];
  for (int i = 0; i < 513; ++i) {
    const double mv = (128.0 * i - 32768.0) / ty.cpm;
    out.entry[i] = ToEntry(Inverse(ty, mv));
  }
  return out;
}

// Resistance in ohms, with the cubic term applied below 0 degC alone: 100 at 0 degC and about
// 138.51 at 100 degC.
inline double Pt100(double t) {
  const double A = 3.9083e-3, B = -5.775e-7, C = -4.183e-12;
  return 100.0 * (1 + A * t + B * t * t + (t < 0 ? C * (t - 100) * t * t * t : 0));
}

// The 257 points are evenly spaced in resistance, not in temperature. Bisection can invert Pt100
// because it rises over the whole span.
inline std::vector<unsigned> BuildRtd() {
  const double tlo = -206.2, thi = 856.85;
  const double rlo = Pt100(tlo), rhi = Pt100(thi);
  std::vector<unsigned> out(257);
  for (int i = 0; i < 257; ++i) {
    const double r = rlo + (rhi - rlo) * i / 256.0;
    // One degree of margin on both sides keeps the end resistances inside the bracket.
    double a = tlo - 1, b = thi + 1;
    for (int n = 0; n < 80; ++n) {
      const double m = 0.5 * (a + b);
      if (Pt100(m) >= r) b = m;
      else a = m;
    }
    // The end points come straight from the limits, free of bisection error: -206.2 is stored as
    // 1476 and 856.85 as 22737.
    out[i] = ToEntry(i == 0 ? tlo : (i == 256 ? thi : b));
  }
  return out;
}

}  // namespace tcgen
