// Flow calculation: the correction factors against a separate python3 computation, and
// the helpers' edge cases.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "tests/ladder/ladder_fixture.h"

namespace {

// Fixture for the FL instructions: a test lays doubles out in registers from %R100, runs a short
// program, reads the results from %R200 on, and checks them against fixed values or numbers
// printed by a python3 script.
class Flow : public LadderTest {
 protected:
  // Doubles keep their high 32 bits in the first two registers.
  static void PutD(const char* reg, int index, double v) {
    // The high half goes first, so 1.0 (0x3FF0000000000000) is stored as 0x3FF00000 and then 0.
    // The index counts doubles, so index 1 from %R100 starts at %R104.
    u64 b;
    std::memcpy(&b, &v, 8);
    u8* p = reinterpret_cast<u8*>(Bytes(reg)) + 8 * index;
    LE_Put32(p, static_cast<u32>(b >> 32));
    LE_Put32(p + 4, static_cast<u32>(b));
  }
  // Exact inverse of PutD: joining the halves in the same order gives back the same bits, so
  // results can be compared without tolerance.
  static double GetD(const char* reg, int index) {
    const u8* p = reinterpret_cast<const u8*>(Bytes(reg)) + 8 * index;
    const u64 b = (static_cast<u64>(LE_Get32(p)) << 32) | LE_Get32(p + 4);
    double v;
    std::memcpy(&v, &b, 8);
    return v;
  }
  // Here the index counts 4-byte floats, so index 1 is two registers on, not four.
  static float GetF(const char* reg, int index) {
    const u32 b = LE_Get32(reinterpret_cast<const u8*>(Bytes(reg)) + 4 * index);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
  }
  // Runs python3 on `script` and reads whitespace-separated numbers.
  static std::vector<double> Python(const std::string& script) {
    // One script file per test process: tests may run side by side.
    const std::string path = ::testing::TempDir() + "flow_ref_" + std::to_string(::getpid()) + ".py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before python3 opens it.
    std::ofstream(path) << script;
    std::vector<double> out;
    FILE* py = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
    // Failure shows as too few numbers: none if the pipe can't open, fewer if the script stops
    // early. Callers must check the size before indexing.
    if (!py) return out;
    double v;
    while (std::fscanf(py, "%lf", &v) == 1) out.push_back(v);
    ::pclose(py);
    std::remove(path.c_str());
    return out;
  }
};

// factors() returns the pair (ctl, cpl). With opt true, al comes from the k coefficients and
// alpha_in is ignored. Two fixed points help when checking it: at 60 degrees tstar gives about
// 60.0068749, so dt is near 0 and ctl near 1; at p = 0 cpl is exactly 1.
constexpr const char* kPyFormulas = R"(import math
def t68(t):
    tau = t / 630.0
    d = (-0.148759 + (-0.267408 + (1.080760 + (1.269056 + (-4.089591 + (-1.871251 + (7.438081 + -3.536296 * tau) * tau) * tau) * tau) * tau) * tau) * tau) * tau
    return t - d
def tstar(tf):
    return 1.8 * t68((tf - 32.0) / 1.8) + 32.0
def factors(rho60, ts, p, k0, k1, k2, opt, alpha_in):
    a = 0.006874897735 * ((k0 / rho60 + k1) / rho60 + k2)
    b = (2 * k0 + k1 * rho60) / (k0 + (k1 + k2 * rho60) * rho60)
    rs = rho60 * (1 + (math.exp(a * (1 + 0.8 * a)) - 1) / (1 + a * (1 + 1.6 * a) * b))
    al = (k0 / rs + k1) / rs + k2 if opt else alpha_in
    dt = ts - 60.0068749
    ctl = math.exp(-al * dt * (1 + 0.8 * al * (dt + 0.01374979547)))
    fp = math.exp(-1.9947 + 0.00013427 * ts + (793920 + 2326 * ts) / (rs * rs))
    cpl = 1 / (1 - 0.00001 * fp * p)
    return ctl, cpl
)";

struct Oil {
  double k0, k1, k2;
};
// The zeros pick different terms of the formulas: with k0 alone b is 2 and al is k0 / rs^2, while
// with k1 alone b is 1 and al is k1 / rs.
constexpr Oil kCrude{341.0957, 0, 0}, kGasoline{192.4571, 0.2438, 0}, kFuelOil{103.8720, 0.2701, 0},
    kLube{0, 0.34878, 0};

}  // namespace

TEST_F(Flow, CorrectionFactorsMatchAnIndependentComputation) {
  struct Case {
    double t, p, rho60;
    Oil oil;
  } cases[] = {{60, 0, 850, kCrude},     {100, 100, 850, kCrude},  {-20, 1500, 700, kGasoline},
               {250, 300, 950, kFuelOil}, {302, 50, 880, kLube},    {-58, 0, 780, kGasoline},
               {150.5, 750, 1000, kCrude}};
  std::ostringstream py;
  // 17 significant digits carry a double through text unchanged. The default of 6 would turn
  // 341.0957 into 341.096 and break the 1e-12 comparison.
  py.precision(17);
  py << kPyFormulas;
  for (const auto& c : cases)
    py << "print('%.17g %.17g' % factors(" << c.rho60 << ", tstar(" << c.t << "), " << c.p << ", " << c.oil.k0 << ", "
       << c.oil.k1 << ", " << c.oil.k2 << ", True, 0))\n";
  const std::vector<double> ref = Python(py.str());
  ASSERT_EQ(ref.size(), 2 * std::size(cases)) << "python3 failed";
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    // Operand order of FLCTPL: temperature, pressure, base density, the quantity that output 5
    // scales (1000), a zero, then the three coefficients.
    const double in[8] = {c.t, c.p, c.rho60, 1000.0, 0, c.oil.k0, c.oil.k1, c.oil.k2};
    for (int i = 0; i < 8; ++i) PutD("%R100", i, in[i]);
    ASSERT_EQ(Run("C %I1; FLCTPL 0, %R100, 1, 0, %R200; END"), -1);
    EXPECT_EQ(Top(), 1);
    const double ctl = GetD("%R200", 0), cpl = GetD("%R200", 2), ctpl = GetD("%R200", 3);
    EXPECT_NEAR(ctl, ref[2 * k], 1e-12 * ref[2 * k]) << k;
    EXPECT_NEAR(cpl, ref[2 * k + 1], 1e-12 * ref[2 * k + 1]) << k;
    EXPECT_DOUBLE_EQ(ctpl, ctl * cpl);
    EXPECT_DOUBLE_EQ(GetD("%R200", 4), c.rho60 * ctpl);
    // The product is narrowed to float before it multiplies the 1000. A full double product would
    // differ by far more than EXPECT_DOUBLE_EQ allows.
    EXPECT_DOUBLE_EQ(GetD("%R200", 5), static_cast<float>(ctpl) * 1000.0);
    if (c.p == 0) {
      EXPECT_EQ(cpl, 1.0);
      EXPECT_EQ(ctpl, ctl);
    }
  }
}

// Inverse problem: the script finds the base density by bisection between 300 and 1500, relying on
// mid * ctl * cpl growing with mid. 200 halvings exhaust double precision, so the reference can be
// held to 1e-12.
TEST_F(Flow, BaseDensityFromAnObservedDensity) {
  struct Case {
    double rho_obs, t, p;
    Oil oil;
    u16 units;
  } cases[] = {{850, 100, 0, kCrude, 0},    {700, 20, 200, kGasoline, 0}, {980, 200, 1000, kFuelOil, 0},
               {870, 40, 50, kLube, 0},     {500, 150, 10, kGasoline, 0}, {1150, -10, 0, kFuelOil, 0},
               {850, 30, 689.4757, kCrude, 3}};  // 30 C and 689.4757 kPa
  std::ostringstream py;
  py.precision(17);
  py << kPyFormulas
     << "def rho60(obs, tf, p, k0, k1, k2):\n"
        "    lo, hi = 300.0, 1500.0\n"
        "    for _ in range(200):\n"
        "        mid = (lo + hi) / 2\n"
        "        ctl, cpl = factors(mid, tstar(tf), p, k0, k1, k2, True, 0)\n"
        "        if mid * ctl * cpl < obs: lo = mid\n"
        "        else: hi = mid\n"
        "    return (lo + hi) / 2\n";
  for (const auto& c : cases) {
    // Bit 0 of units means Celsius and bit 1 kPa; the script wants Fahrenheit and psi. For the
    // last case (units 3) 30 becomes 86 and 689.4757 becomes 100.
    const double tf = c.units & 1 ? c.t * 1.8 + 32 : c.t, p = c.units & 2 ? c.p / 6.894757 : c.p;
    py << "r = rho60(" << c.rho_obs << ", " << tf << ", " << p << ", " << c.oil.k0 << ", " << c.oil.k1 << ", "
       << c.oil.k2 << ")\n"
       << "print('%.17g %.17g %.17g' % ((r,) + factors(r, tstar(" << tf << "), " << p << ", " << c.oil.k0 << ", "
       << c.oil.k1 << ", " << c.oil.k2 << ", True, 0)))\n";
  }
  const std::vector<double> ref = Python(py.str());
  ASSERT_EQ(ref.size(), 3 * std::size(cases)) << "python3 failed";
  for (size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    // Slot 3 (100.0) is the quantity that output 6 scales by output 5. The coefficients start at
    // slot 6 here, one later than for FLCTPL.
    const double in[10] = {c.rho_obs, c.t, c.p, 100.0, 200.0, 0, c.oil.k0, c.oil.k1, c.oil.k2, 0};
    for (int i = 0; i < 10; ++i) PutD("%R100", i, in[i]);
    ASSERT_EQ(Run("C %I1; FLRHO60 1, " + std::to_string(c.units) + ", %R100, 0, %R200; END"), -1);
    EXPECT_EQ(Top(), 1) << k;
    EXPECT_NEAR(GetD("%R200", 0), ref[3 * k], 1e-12 * ref[3 * k]) << k;      // rho60
    EXPECT_NEAR(GetD("%R200", 1), ref[3 * k + 1], 1e-12 * ref[3 * k + 1]) << k;  // CTL
    EXPECT_NEAR(GetD("%R200", 4), ref[3 * k + 2], 1e-12 * ref[3 * k + 2]) << k;  // CPL
    EXPECT_DOUBLE_EQ(GetD("%R200", 3), GetD("%R200", 2) / 6.894757);
    EXPECT_DOUBLE_EQ(GetD("%R200", 6), 100.0 * GetD("%R200", 5));
  }
}

TEST_F(Flow, RangesRoundingHelpersAndTheRungOff) {
  // Out of range: yields 0, outputs unchanged.
  const double in[8] = {303, 0, 850, 1000, 0, 341.0957, 0, 0};
  for (int i = 0; i < 8; ++i) PutD("%R100", i, in[i]);
  // 42.0 is a marker: finding it after a refused run proves that nothing was written.
  PutD("%R200", 0, 42.0);
  ASSERT_EQ(Run("C %I1; FLCTPL 0, %R100, 1, 0, %R200; END"), -1);
  EXPECT_EQ(Top(), 0);
  EXPECT_EQ(GetD("%R200", 0), 42.0);
  // Temperature goes back in range so that the negative pressure alone causes the next refusal.
  PutD("%R100", 0, 60);
  PutD("%R100", 1, -1);
  ASSERT_EQ(Run("C %I1; FLCTPL 0, %R100, 1, 0, %R200; END"), -1);
  EXPECT_EQ(Top(), 0);
  EXPECT_EQ(GetD("%R200", 0), 42.0);
  // Rung off: yields 1, operands skipped, nothing written.
  ASSERT_EQ(Run("C %I1; FALSE; FLCTPL 0, %R100, 1, 0, %R200; END"), -1);
  // The pressure is still -1, which yields 0 on a live rung, so the 1 shows the inputs were not
  // examined.
  EXPECT_EQ(Top(), 1);
  EXPECT_EQ(GetD("%R200", 0), 42.0);
  // Exact halves go down here: 2.5 gives 2.0 and 1.235 gives 1.23, while the slightly larger 2.502
  // and 1.2351 go up to 3.0 and 1.24.
  struct Round {
    double v;
    int n;
    double r;
  } rounds[] = {{1.2351, 2, 1.24}, {1.235, 2, 1.23}, {2.5, 0, 2.0}, {2.502, 0, 3.0}, {-1.26, 1, -1.3}};
  for (const auto& c : rounds) {
    PutD("%R100", 0, c.v);
    ASSERT_EQ(Run("C %I1; FLROUND %R100, " + std::to_string(c.n) + ", 0, %R200; END"), -1);
    EXPECT_DOUBLE_EQ(GetD("%R200", 0), c.r) << c.v;
  }
  // A value that is not a number rounds to nothing: yields 0, output unchanged.
  PutD("%R100", 0, std::nan(""));
  // The rounding cases overwrote %R200, so the marker has to be set again.
  PutD("%R200", 0, 42.0);
  ASSERT_EQ(Run("C %I1; FLROUND %R100, 2, 0, %R200; END"), -1);
  EXPECT_EQ(Top(), 0);
  EXPECT_EQ(GetD("%R200", 0), 42.0);
  // Temperature scale, conversions and arithmetic in both widths.
  PutD("%R100", 0, 212.0);
  ASSERT_EQ(Run("C %I1; FLTEMP %R100, 1, 1, %R200; END"), -1);
  EXPECT_NEAR(GetF("%R200", 0), 100.026, 0.001);  // 100 C on ITS-90 reads 100.026 on IPTS-68
  EXPECT_NEAR(GetF("%R200", 1), 1.8f * GetF("%R200", 0) + 32.0f, 1e-3);
  PutD("%R100", 0, 1.5);
  PutD("%R100", 1, 0.5);
  // FLF2D reads the float that FLD2F has just written to %R208, so the order matters. All the
  // values are exact in binary, which allows plain equality.
  ASSERT_EQ(Run("C %I1; FLDIV 0, %R100, %R104, %R200; FLMUL 0, %R100, %R104, %R204; FLD2F %R100, %R208; "
                "FLF2D %R208, %R210; END"),
            -1);
  EXPECT_EQ(GetD("%R200", 0), 3.0);
  EXPECT_EQ(GetD("%R204", 0), 0.75);
  EXPECT_EQ(GetF("%R208", 0), 1.5f);
  EXPECT_EQ(GetD("%R210", 0), 1.5);
  PutD("%R100", 1, 0.0);
  ASSERT_EQ(Run("C %I1; FLDIV 0, %R100, %R104, %R200; END"), -1);  // division by zero
  EXPECT_EQ(Top(), 0);
  ASSERT_EQ(Run("C %I1; .word 381, 8; END"), -1);  // no sub-function 8
  EXPECT_EQ(Top(), 0);
}
