// The PID loop and the edge counters of the controller block table.
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"

using namespace t5v;

// Instance: u32 stamp, REAL accepted error, REAL integral, u8 limited, u8 started.
u32 PID(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return 16;
    case T5FBCMD_INITINSTANCE:
    case T5FBCMD_HOTRESTART:
      // Only the stamp and the started flag are reset. The accepted error, the integral and the
      // limited flag stay, so a hot restart resumes with them.
      T5_Set32(inst, Now(db));
      inst[13] = 0;
      return 0;
    case T5FBCMD_ACCEPTCT: return 1;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
  }
  const u32 now = Now(db);
  // The first execution only takes the time, since there is no valid interval yet; the outputs are
  // not written.
  if (!inst[13]) {
    T5_Set32(inst, now);
    inst[13] = 1;
    return 0;
  }
  const u32 dt = Elapsed(T5_Get32(inst), now);
  // Until the sample time has passed the stamp stays, so the elapsed time keeps growing and the
  // outputs hold their last values.
  if (dt == 0 || dt < T(db, Op(o, 7))) return 0;
  T5_Set32(inst, now);
  float p, integral;
  std::memcpy(&p, inst + 4, 4);
  std::memcpy(&integral, inst + 8, 4);
  const bool automatic = B(db, Op(o, 0));
  const float gain = F(db, Op(o, 4)), ti = F(db, Op(o, 5)), td = F(db, Op(o, 6));
  const float band = F(db, Op(o, 14));
  const float e = F(db, Op(o, 2)) - F(db, Op(o, 1));
  float accepted = p;
  // Inside the band the last accepted error stays in use: with 5 accepted and a band of 1, 5.5 is
  // ignored and 6 is taken. A band of 0 accepts every change.
  if (band < 0 || e <= p - band || e >= p + band) accepted = e;
  SetF(db, Op(o, 17), accepted);
  // The derivative term has no division by the sample time: the loop's tuning relies on it.
  const float deriv = (e - p) * td * gain;
  // The term uses the raw error, so it responds even to changes the band holds back from the
  // proportional term.
  SetF(db, Op(o, 20), deriv);
  const float prop = accepted * gain;
  SetF(db, Op(o, 18), prop);
  // The preset wins over the hold input. Otherwise the integral rests while the previous sample
  // was limited, which prevents windup. With prop 4, ti 2 and dt 500 ms it grows by 0.5 * 4 / 2 =
  // 1.
  if (B(db, Op(o, 12))) integral = F(db, Op(o, 13));
  else if (!B(db, Op(o, 11)) && !inst[12] && automatic && ti != 0)
    integral += static_cast<float>(dt / 1000.0 * prop / ti);
  // Switching the term off hides the integral but does not clear it.
  const float iterm = B(db, Op(o, 10)) ? integral : 0.0f;
  SetF(db, Op(o, 19), iterm);
  // Manual mode replaces the sum only; the offset and the limits below apply in both modes.
  float raw = automatic ? prop + iterm + deriv : F(db, Op(o, 3));
  raw += F(db, Op(o, 15));
  const float lo = F(db, Op(o, 8)), hi = F(db, Op(o, 9));
  u8 atHi = 0, atLo = 0;
  float out = raw;
  if (raw < lo) out = lo, atLo = 1;
  else if (raw > hi) out = hi, atHi = 1;
  inst[12] = atHi || atLo;
  SetF(db, Op(o, 16), out);
  SetB(db, Op(o, 21), atHi);
  SetB(db, Op(o, 22), atLo);
  std::memcpy(inst + 4, &accepted, 4);
  std::memcpy(inst + 8, &integral, 4);
  return 0;
}

namespace {
// Instance: i32 count, then one byte per edge input.
i32 Count(const u8* inst) { return static_cast<i32>(T5_Get32(inst)); }
// The memory is updated on each call, so callers must run this for every input before choosing an
// action. Inside a short-circuited condition an edge could be missed or seen late.
bool Rise(u8* db, const u16* o, u32 k, u8* last) {
  const u8 v = B(db, Op(o, k)) ? 1 : 0;
  const bool edge = v && !*last;
  *last = v;
  return edge;
}
}  // namespace

u32 CTUR(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_SIZEOFINSTANCE ? 8 : 0;
  i32 n = Count(inst);
  const i32 pv = I(db, Op(o, 2));
  const bool cu = Rise(db, o, 0, inst + 4), reset = Rise(db, o, 1, inst + 5);
  if (reset) n = 0;
  else if (cu && n < pv) ++n;
  T5_Set32(inst, static_cast<u32>(n));
  SetB(db, Op(o, 3), n >= pv);
  SetD(db, Op(o, 4), static_cast<u32>(n));
  return 0;
}

u32 CTDR(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_SIZEOFINSTANCE ? 8 : 0;
  i32 n = Count(inst);
  const i32 pv = I(db, Op(o, 2));
  const bool cd = Rise(db, o, 0, inst + 4), load = Rise(db, o, 1, inst + 5);
  // Load wins over a counting edge in the same execution, and counting stops at 0.
  if (load) n = pv;
  else if (cd && n > 0) --n;
  T5_Set32(inst, static_cast<u32>(n));
  SetB(db, Op(o, 3), n < 1);
  SetD(db, Op(o, 4), static_cast<u32>(n));
  return 0;
}

u32 CTUDR(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_SIZEOFINSTANCE ? 8 : 0;
  i32 n = Count(inst);
  const i32 pv = I(db, Op(o, 4));
  // The memory bytes do not follow operand order: reset is operand 2 but byte 5, down is operand 1
  // but byte 6.
  const bool up = Rise(db, o, 0, inst + 4), reset = Rise(db, o, 2, inst + 5);
  const bool down = Rise(db, o, 1, inst + 6), load = Rise(db, o, 3, inst + 7);
  // One action is taken per execution. When up and down rise together, up wins and the down edge
  // is lost, even if the count already stands at the preset.
  if (reset) n = 0;
  else if (load) n = pv;
  else if (up) { if (n < pv) ++n; }
  else if (down && n > 0) --n;
  T5_Set32(inst, static_cast<u32>(n));
  SetB(db, Op(o, 5), n >= pv);
  SetB(db, Op(o, 6), n < 1);
  SetD(db, Op(o, 7), static_cast<u32>(n));
  return 0;
}
