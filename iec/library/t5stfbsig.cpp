// Standard blocks that shape analog values: moving averages, hysteresis and limit
// alarms, integration, differentiation, ramp, signal generator and curve and
// surface linearisation. Outputs follow the lock rule.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "iec/library/t5builtin.h"
#include "iec/library/t5libcode.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"

using namespace t5v;

namespace {

// Conditions analog inputs call by call, or looks them up in tables and recorded signals. On
// execute a block reads its operands, combines them with the state in its instance bytes and
// writes both back. Time-based blocks keep a stamp from Now, and the difference to the next call
// scales their step, so results follow real time and not the call rate. On a hot restart they move
// that stamp forward so that the pause is not counted. The curve and surface blocks hold no state
// and report their input errors as numeric codes.
u32 Answer(u32 cmd, u32 id, u32 size) {
  if (cmd == T5FBCMD_GETID) return id;
  if (cmd == T5FBCMD_SIZEOFINSTANCE) return size;
  return 0;
}
// Blocks without instance data accept arrays of any type.
u32 AnswerNoData(u32 cmd, u32 id) {
  if (cmd == T5FBCMD_GETID) return id;
  if (cmd == T5FBCMD_ACCEPTCT) return 1;
  return 0;
}

// Instance fields and array elements are read from bytes by copy, which works at any alignment.
template <typename T>
T Get(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Set(u8* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// After an on-line change the time spent in it is not counted; the stamps that
// mean "not started" stay as they are.
void Restamp(u8* db, u8* inst, u32 at, u32 unset) {
  // The unset mark differs per block: 0 for INTEGRAL, RAMP and SIG_GEN, 0xFFFFFFFF for HYSTERACC
  // and DERIVATE.
  if (T5_Get32(inst + at) != unset) T5_Set32(inst + at, Now(db));
}

// ---- Moving averages over a ring of 128 samples ----
constexpr i32 kRing = 128;

// For float the ring starts at 12 and the fields end at 536, the size AVERAGE reports. For double
// it starts at 16 and they end at 1052, within the 1056 of AVERAGEL.
template <typename V>
struct Avg {
  static constexpr u32 kSum = 0, kAvg = 8, kRingAt = 8 + sizeof(V), kPos = kRingAt + kRing * sizeof(V), kN = kPos + 4,
                       kHeld = kN + 4;
};

// Keeps a running sum, so each call costs the same however many samples are averaged.
template <typename V>
V AverageStep(u8* inst, bool run, V input, i32 samples) {
  using A = Avg<V>;
  double sum = Get<double>(inst + A::kSum);
  i32 pos = Get<i32>(inst + A::kPos), n = Get<i32>(inst + A::kN), held = Get<i32>(inst + A::kHeld);
  V avg = 0;
  if (!run) {
    // The window length is taken only while run is false; changes during a run are ignored. It is
    // clamped to 0..128, and with 0 the average stays 0.
    n = samples < 0 ? 0 : samples > kRing ? kRing : samples;
    sum = 0;
    pos = 0;
    held = 0;
  } else if (n > 0) {
    // The ring fields are checked so that a damaged instance stays inside its ring.
    if (pos < 0 || pos >= n) pos = 0;
    if (held < 0 || held > n) held = 0;
    u8* slot = inst + A::kRingAt + sizeof(V) * static_cast<u32>(pos);
    // Once the ring is full, this slot holds the oldest sample, which must leave the sum before it
    // is overwritten. With n 3 and samples 1, 2, 3, an input of 7 gives 6 - 1 + 7 = 12 and an
    // average of 4.
    if (held >= n) sum -= static_cast<double>(Get<V>(slot));
    Set<V>(slot, input);
    sum += static_cast<double>(input);
    // Until the ring is full the sum is divided by the samples actually held: 2 and 4 with n 4
    // average to 3.
    if (held < n) ++held;
    if (++pos >= n) pos = 0;
    avg = static_cast<V>(sum / held);
  }
  Set<double>(inst + A::kSum, sum);
  Set<V>(inst + A::kAvg, avg);
  Set<i32>(inst + A::kPos, pos);
  Set<i32>(inst + A::kN, n);
  Set<i32>(inst + A::kHeld, held);
  return avg;
}

}  // namespace

u32 T5stfb_AVERAGE(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  // Presetting the window to 128 lets the block average even if run is true from the very first
  // call.
  if (cmd == T5FBCMD_INITINSTANCE) return Set<i32>(inst + Avg<float>::kN, kRing), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 17, 536);
  SetF(db, Op(o, 3), AverageStep<float>(inst, B(db, Op(o, 0)), F(db, Op(o, 1)), I(db, Op(o, 2))));
  return 0;
}

u32 T5stfb_AVERAGEL(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_INITINSTANCE) return Set<i32>(inst + Avg<double>::kN, kRing), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 43, 1056);
  SetLF(db, Op(o, 3), AverageStep<double>(inst, B(db, Op(o, 0)), LF(db, Op(o, 1)), I(db, Op(o, 2))));
  return 0;
}

u32 T5stfb_HYSTER(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 16, 1);
  const float a = F(db, Op(o, 0)), b = F(db, Op(o, 1)), band = F(db, Op(o, 2));
  // Between the two thresholds the output keeps its state: with b 10 and band 2 it turns on above
  // 12 and off below 8.
  if (inst[0]) {
    if (a < b - band) inst[0] = 0;
  } else if (a > b + band) {
    inst[0] = 1;
  }
  SetB(db, Op(o, 3), inst[0]);
  return 0;
}

u32 T5stfb_LIM_ALRM(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 18, 2);
  const float high = F(db, Op(o, 0)), x = F(db, Op(o, 1)), low = F(db, Op(o, 2)), band = F(db, Op(o, 3));
  u8& qh = inst[0];
  u8& ql = inst[1];
  // The band applies only to leaving an alarm: with high 100 and band 5 it sets above 100 and
  // clears below 95. The low side mirrors this on its own flag.
  if (qh) {
    if (x < high - band) qh = 0;
  } else if (x > high) {
    qh = 1;
  }
  if (ql) {
    if (low + band < x) ql = 0;
  } else if (x < low) {
    ql = 1;
  }
  SetB(db, Op(o, 4), qh);
  SetB(db, Op(o, 5), qh || ql);
  SetB(db, Op(o, 6), ql);
  return 0;
}

u32 T5stfb_HYSTERACC(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 12, 0xFFFFFFFFu), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 54, 24);
  const float input = F(db, Op(o, 0)), band = F(db, Op(o, 1)), factor = F(db, Op(o, 2));
  const u32 now = Now(db);
  double acc = Get<double>(inst);
  float held = Get<float>(inst + 8);
  // A start flag is used instead of a stamp value, so the first input is passed on at once.
  if (!inst[16]) {
    held = input;
    acc = 0;
    inst[16] = 1;
  } else {
    const float d = std::fabs(input - held);
    // A deviation larger than the band is taken over immediately, without waiting for the
    // accumulator.
    if (band < d) {
      held = input;
      acc = 0;
    } else {
      // Smaller deviations add up as deviation times seconds, whatever their sign. With band 2 and
      // factor 10, a deviation of 1 is taken over once the sum passes 20, after about 20 s.
      acc += static_cast<double>(Elapsed(T5_Get32(inst + 12), now)) * d / 1000.0;
      if (acc > static_cast<double>(band) * factor) {
        held = input;
        acc = 0;
      }
    }
  }
  Set<double>(inst, acc);
  Set<float>(inst + 8, held);
  T5_Set32(inst + 12, now);
  SetF(db, Op(o, 3), held);
  return 0;
}

// Elapsed time in ms multiplies the input as it is: the output is input x ms.
u32 T5stfb_INTEGRAL(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 0, 0), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 20, 8);
  const u32 now = Now(db);
  const bool run = B(db, Op(o, 0)), reset = B(db, Op(o, 1));
  float out = Get<float>(inst + 4);
  // A stamp of 0 means not started; using it as a real time would integrate everything since 0.
  if (T5_Get32(inst) == 0) T5_Set32(inst, now);
  if (reset) {
    out = F(db, Op(o, 3));
    T5_Set32(inst, now);
  } else if (run) {
    const u32 e = Elapsed(T5_Get32(inst), now);
    // The stamp moves only when a step is taken, so no time is lost between steps: with period 100
    // and calls every 60 ms, the second call adds 120 times the input.
    if (e > T(db, Op(o, 4))) {
      T5_Set32(inst, now);
      out = out + static_cast<float>(e) * F(db, Op(o, 2));
    }
  } else {
    // Keeps the stamp current while stopped, so the pause is not integrated on resuming.
    T5_Set32(inst, now);
  }
  Set<float>(inst + 4, out);
  SetB(db, Op(o, 5), reset ? 0 : 1);
  SetF(db, Op(o, 6), out);
  return 0;
}

u32 T5stfb_DERIVATE(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_INITINSTANCE) return T5_Set32(inst, 0xFFFFFFFFu), 0;
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 0, 0xFFFFFFFFu), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 15, 20);
  const u32 now = Now(db);
  const float in = F(db, Op(o, 1));
  // Filling the history with the first input avoids a false jump from 0 at the start.
  if (T5_Get32(inst) == 0xFFFFFFFFu) {
    T5_Set32(inst, now);
    Set<float>(inst + 4, in);
    Set<float>(inst + 8, in);
    Set<float>(inst + 12, in);
  }
  if (B(db, Op(o, 0))) {
    const u32 e = Elapsed(T5_Get32(inst), now);
    // The check for 0 protects the division below when the period operand is 0.
    if (e != 0 && e > T(db, Op(o, 2))) {
      const float x1 = Get<float>(inst + 4), x2 = Get<float>(inst + 8), x3 = Get<float>(inst + 12);
      // Weights four samples to damp noise and gives a rate per ms. Rising by 2 every 50 ms: (3 *
      // 6 + 2) / (10 * 50) = 0.04. The spacing of older samples is taken to equal e.
      Set<float>(inst + 16, (3.0f * (in - x3) + x1 - x2) / (10.0f * static_cast<float>(e)));
      Set<float>(inst + 12, x2);
      Set<float>(inst + 8, x1);
      Set<float>(inst + 4, in);
      T5_Set32(inst, now);
    }
  }
  SetF(db, Op(o, 3), Get<float>(inst + 16));
  return 0;
}

// Rates and the rate time are latched at a reset (or the first call) only.
u32 T5stfb_RAMP(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 0, 0), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 27, 20);
  const u32 now = Now(db);
  const float target = F(db, Op(o, 0));
  float out = Get<float>(inst + 4);
  if (B(db, Op(o, 4)) || T5_Get32(inst) == 0) {
    Set<float>(inst + 8, F(db, Op(o, 1)));
    Set<float>(inst + 12, F(db, Op(o, 2)));
    // The cast through i32 turns times above 0x7FFFFFFF into negative values, which the branch
    // below treats as no ramp at all.
    Set<float>(inst + 16, static_cast<float>(static_cast<i32>(T(db, Op(o, 3)))));
    out = target;
  } else {
    // The step is elapsed time times rate over rate time: 50 ms at rate 10 per 1000 ms moves the
    // output by 0.5. fmin and fmax stop it at the target, and a rate of 0 or less holds the output
    // in that direction.
    const float up = Get<float>(inst + 8), down = Get<float>(inst + 12), rt = Get<float>(inst + 16);
    const u32 e = Elapsed(T5_Get32(inst), now);
    if (rt < 0) {
      out = target;
    } else if (e != 0) {
      // A rate time of 0 makes the step endless: the output reaches the target.
      if (target > out && up > 0)
        out = rt == 0 ? target : std::fmin(target, out + static_cast<float>(e) * up / rt);
      else if (target < out && down > 0)
        out = rt == 0 ? target : std::fmax(target, out - static_cast<float>(e) * down / rt);
    }
  }
  Set<float>(inst + 4, out);
  T5_Set32(inst, now);
  SetF(db, Op(o, 5), out);
  return 0;
}

// Sine over 0..steps with 6.2826 as the full turn.
u32 T5stfb_SIG_GEN(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) return Restamp(db, inst, 0, 0), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 1, 16);
  const u32 now = Now(db);
  const i32 steps = I(db, Op(o, 2));
  i32 counter = Get<i32>(inst + 8);
  if (!B(db, Op(o, 0))) {
    inst[12] = 0;
    T5_Set32(inst + 4, 0);
    counter = 0;
    inst[13] = 0;
  } else {
    // The first running call only sets the stamp, so time spent stopped is not counted.
    if (!inst[13]) {
      T5_Set32(inst, now);
      inst[13] = 1;
    }
    u32 elapsed = T5_Get32(inst + 4) + Elapsed(T5_Get32(inst), now);
    T5_Set32(inst, now);
    // Time beyond the period is dropped, not carried over: with period 100 and calls every 30 ms
    // the step comes at 120. The counter includes both ends, so 4 steps give 0, 1, 2, 3, 4, 0.
    if (elapsed >= T(db, Op(o, 1))) {
      inst[12] = !inst[12];
      elapsed = 0;
      counter = counter < steps ? counter + 1 : 0;
    }
    T5_Set32(inst + 4, elapsed);
  }
  Set<i32>(inst + 8, counter);
  SetB(db, Op(o, 3), inst[12]);
  SetD(db, Op(o, 4), static_cast<u32>(counter));
  SetB(db, Op(o, 5), counter == 0);
  // Steps of 0 would divide by zero, so the sine is 0 then. With 4 steps, counter 1 gives about
  // 1.5707 and a sine near 1.
  const float turn = steps == 0 ? 0.0f : static_cast<float>(counter) / static_cast<float>(steps) * 6.2826f;
  SetF(db, Op(o, 6), steps == 0 ? 0.0f : static_cast<float>(std::sin(static_cast<double>(turn))));
  return 0;
}

// Y by linear interpolation on a strictly increasing X axis.
u32 T5stfb_CURVELIN(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return AnswerNoData(cmd, 44);
  const float x = F(db, Op(o, 0));
  const u32 nx = Op(o, 2), ny = Op(o, 4);
  const u8* xa = ArrayOf(db, 4, Op(o, 1), nx);
  const u8* ya = ArrayOf(db, 4, Op(o, 3), ny);
  float y = 0.0f;
  u8 ok = 0;
  i32 err = -1;
  auto X = [&](u32 i) { return Get<float>(xa + 4 * i); };
  auto Y = [&](u32 i) { return Get<float>(ya + 4 * i); };
  // Code 1: too few points, lengths that differ, or an array that cannot be reached. Nothing is
  // read before this check.
  if (nx < 2 || nx != ny || !xa || !ya) {
    err = 1;
  } else {
    err = 0;
    // Equal neighbours are refused with code 2 because the slope below divides by their distance.
    for (u32 i = 1; i < nx && !err; ++i)
      if (X(i) <= X(i - 1)) err = 2;
    if (!err && x < X(0)) {
      // Below the axis the first Y is still delivered, with code 4 and ok false.
      y = Y(0);
      err = 4;
    } else if (!err) {
      // Assumes x is above the axis and holds the last Y; a matching segment below replaces both
      // value and code.
      err = 5;
      y = Y(nx - 1);
      for (u32 i = 1; i < nx; ++i)
        if (X(i - 1) <= x && x <= X(i)) {
          // With X 0 and 10, Y 100 and 200, x 2.5 gives 100 + 10 * 2.5 = 125.
          y = Y(i - 1) + (Y(i) - Y(i - 1)) / (X(i) - X(i - 1)) * (x - X(i - 1));
          ok = 1;
          err = 0;
          break;
        }
    }
  }
  SetF(db, Op(o, 5), y);
  SetB(db, Op(o, 6), ok);
  SetD(db, Op(o, 7), static_cast<u32>(err));
  return 0;
}

// Z over an X-major table by bilinear interpolation; X and Y clamp to their axes.
u32 T5stfb_SURFLIN(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return AnswerNoData(cmd, 45);
  float x = F(db, Op(o, 0)), y = F(db, Op(o, 1));
  const u32 nx = Op(o, 3), ny = Op(o, 5), nz = Op(o, 7);
  const u8* xa = ArrayOf(db, 4, Op(o, 2), nx);
  const u8* ya = ArrayOf(db, 4, Op(o, 4), ny);
  const u8* za = ArrayOf(db, 4, Op(o, 6), nz);
  auto X = [&](u32 i) { return Get<float>(xa + 4 * i); };
  auto Y = [&](u32 i) { return Get<float>(ya + 4 * i); };
  // Each X index owns ny values in a row: with ny 3, Z(1, 2) is element 5.
  auto Z = [&](u32 i, u32 j) { return Get<float>(za + 4 * (i * ny + j)); };
  float z = 0.0f;
  u8 ok = 0;
  i32 err = -1;
  if (nx < 2 || ny < 2 || nz != nx * ny || !xa || !ya || !za) {
    err = 1;
  } else {
    err = 0;
    for (u32 i = 1; i < nx && !err; ++i)
      if (X(i) <= X(i - 1)) err = 2;
    for (u32 j = 1; j < ny && !err; ++j)
      if (Y(j) <= Y(j - 1)) err = 3;
    if (!err) {
      // Tested before clamping, which would hide that the input was outside. Z is still computed
      // at the edge, with code 4 for X or 5 for Y; X wins if both are out.
      const bool cx = x < X(0) || x > X(nx - 1), cy = y < Y(0) || y > Y(ny - 1);
      x = std::fmin(std::fmax(x, X(0)), X(nx - 1));
      y = std::fmin(std::fmax(y, Y(0)), Y(ny - 1));
      err = cx ? 4 : cy ? 5 : 0;
      ok = err == 0;
      u32 i = 0, j = 0;
      // Finds the cell that contains x. A value on an inner grid point belongs to the lower cell,
      // which keeps i + 1 inside the axis.
      for (u32 k = 0; k + 1 < nx; ++k)
        if (X(k) <= x && x <= X(k + 1)) {
          i = k;
          break;
        }
      for (u32 k = 0; k + 1 < ny; ++k)
        if (Y(k) <= y && y <= Y(k + 1)) {
          j = k;
          break;
        }
      const float ty = y - Y(j), dy = Y(j + 1) - Y(j);
      // a and b are interpolated along Y at the two X neighbours, then joined along X. In the
      // middle of a cell with 0, 10 and 20, 30 they are 5 and 25, giving 15.
      const float a = Z(i, j) + (Z(i, j + 1) - Z(i, j)) / dy * ty;
      const float b = Z(i + 1, j) + ty * (Z(i + 1, j + 1) - Z(i + 1, j)) / dy;
      z = a + (b - a) / (X(i + 1) - X(i)) * (x - X(i));
    }
  }
  SetF(db, Op(o, 8), z);
  SetB(db, Op(o, 9), ok);
  SetD(db, Op(o, 10), static_cast<u32>(err));
  return 0;
}

// ---- Player of the code image's signals ----
// Instance: signal record offset, value, selected number, elapsed, last stamp,
// stamp of the last value update (0: no value yet), duration, end.
namespace {
enum : u32 { kSigAddr = 0, kSigValue = 4, kSigSel = 8, kSigElapsed = 12, kSigStamp = 16, kSigUpdate = 20,
             kSigDuration = 24, kSigEnd = 28 };

void SelectSignal(u8* db, u8* inst, i32 number) {
  const T5CodeImage* c = T5VM_Code(db);
  u32 points = 0, first = 0;
  const bool ok = c && number > 0 && T5LibCode_Signal(*c, static_cast<u32>(number), &points, &first) && points >= 2;
  // The record starts 4 bytes before the first point, with the point count that SignalAt reads
  // back. Offset 0 stands for no playable signal.
  T5_Set32(inst + kSigAddr, ok ? first - 4 : 0);
  T5_Set32(inst + kSigDuration, ok ? T5LibCode_SignalEnd(*c, points, first) : 0);
  // Stored even when the lookup fails, so SIGPLAY does not repeat the search on every call.
  Set<i32>(inst + kSigSel, number);
}
float SignalAt(u8* db, u8* inst, u32 t) {
  const T5CodeImage* c = T5VM_Code(db);
  u32 points = 0, first = 0;
  const u32 addr = T5_Get32(inst + kSigAddr);
  if (!c || !addr) return 0.0f;
  points = T5VMCode_U32(*c, addr);
  first = addr + 4;
  // The offset was stored by an earlier call, so the 8 bytes per point are checked against the
  // present image; the 64-bit sum cannot wrap.
  if (u64{first} + 8ull * points > c->size) return 0.0f;
  return T5LibCode_SignalAt(*c, points, first, t);
}
}  // namespace

u32 T5stfb_SIGPLAY(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd == T5FBCMD_HOTRESTART) {
    T5_Set32(inst + kSigStamp, Now(db));
    T5_Set32(inst + kSigUpdate, 0);
    // Looks the number up again because the offset and duration may differ in the changed image.
    SelectSignal(db, inst, Get<i32>(inst + kSigSel));
    return 0;
  }
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 40, 32);
  const u32 now = Now(db);
  const bool reset = B(db, Op(o, 2));
  const i32 number = I(db, Op(o, 1));
  if (!reset && number != Get<i32>(inst + kSigSel)) SelectSignal(db, inst, number);
  if (T5_Get32(inst + kSigStamp) == 0) T5_Set32(inst + kSigStamp, now);
  if (reset) {
    // Also clears the selected number, so a nonzero number is selected anew on the first call
    // after the reset.
    std::memset(inst, 0, 32);
  } else if (B(db, Op(o, 0)) && !inst[kSigEnd] && T5_Get32(inst + kSigAddr)) {
    const u32 e = Elapsed(T5_Get32(inst + kSigStamp), now);
    if (e != 0) {
      const u64 sum = u64{T5_Get32(inst + kSigElapsed)} + e;
      u32 elapsed = static_cast<u32>(std::min<u64>(sum, 0xFFFFFFFFu));
      const u32 duration = T5_Get32(inst + kSigDuration);
      const bool produced = T5_Get32(inst + kSigUpdate) != 0;
      if (elapsed >= duration) {
        if (!produced) {
          // The first value is always delivered before the end is flagged, even if the signal is
          // already over; the end follows on a later call.
          Set<float>(inst + kSigValue, SignalAt(db, inst, elapsed));
        } else {
          inst[kSigEnd] = 1;
          // Holding the time at the duration makes the final value the one at the signal's end,
          // however late the call comes.
          elapsed = duration;
          Set<float>(inst + kSigValue, SignalAt(db, inst, duration));
        }
        T5_Set32(inst + kSigUpdate, now);
      } else if (!produced || Elapsed(T5_Get32(inst + kSigUpdate), now) >= T(db, Op(o, 3))) {
        // Between updates the value is held until the interval in operand 3 has passed; the
        // elapsed time runs on regardless.
        Set<float>(inst + kSigValue, SignalAt(db, inst, elapsed));
        T5_Set32(inst + kSigUpdate, now);
      }
      T5_Set32(inst + kSigElapsed, elapsed);
    }
  }
  // Updated in pauses and after the end too, so a resumed signal continues where it stopped.
  T5_Set32(inst + kSigStamp, now);
  SetB(db, Op(o, 4), inst[kSigEnd]);
  SetF(db, Op(o, 5), Get<float>(inst + kSigValue));
  SetT(db, Op(o, 6), T5_Get32(inst + kSigElapsed));
  return 0;
}
