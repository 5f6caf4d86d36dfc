// Standard blocks that keep values (integer stack, FIFO and LIFO queues), latch
// alarms, follow a step, fire at a date and read the clock, and split a byte.
#include "iec/library/t5builtin.h"
#include "iec/library/t5libarr.h"
#include "iec/library/t5libclock.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmstr.h"

using namespace t5v;

namespace {

// Blocks here run when the command is execute; other commands get an id, an instance size or a
// flag from a small shared helper. On execute a block reads its operands through the list o,
// updates the raw bytes of its instance and writes its outputs. State lives only in those bytes,
// so the stack and the queues store the last push and pop inputs there to detect rising edges on
// the next call. The two queues share one routine that differs only in how the positions move, and
// the two step blocks share one state machine. The byte splitter and the clock reader report size
// 0 and keep nothing between calls.
u32 Answer(u32 cmd, u32 id, u32 size, u32 acceptCt = 0) {
  if (cmd == T5FBCMD_GETID) return id;
  if (cmd == T5FBCMD_SIZEOFINSTANCE) return size;
  if (cmd == T5FBCMD_ACCEPTCT) return acceptCt;
  return 0;
}
// Copies through memcpy because the instance is plain bytes: this needs no alignment and breaks no
// aliasing rule.
i32 GetI(const u8* p) {
  i32 v;
  std::memcpy(&v, p, 4);
  return v;
}
void SetI(u8* p, i32 v) { std::memcpy(p, &v, 4); }

}  // namespace

// Integer stack of up to 128 values. Instance: stack[128], count, depth, previous push, previous pop.
u32 T5stfb_STACKINT(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  // 128 values of 4 bytes fill offsets 0 to 511; the fields and two flag bytes end at 522, within
  // the reported size of 524.
  constexpr u32 kCount = 512, kDepth = 516, kPush = 520, kPop = 521;
  if (cmd == T5FBCMD_INITINSTANCE) return SetI(inst + kDepth, 128), 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 14, 524);
  const u8 push = B(db, Op(o, 0)) ? 1 : 0, pop = B(db, Op(o, 1)) ? 1 : 0;
  i32 count = GetI(inst + kCount), depth = GetI(inst + kDepth);
  // The fields stay within the 128 entries whatever an older instance held.
  if (depth < 0 || depth > 128) depth = 128;
  // Must follow the depth check because it uses depth as its limit. A count out of range drops the
  // whole stack instead of being trimmed.
  if (count < 0 || count > depth) count = 0;
  // Reset comes before pop and push. It also takes a new depth, clamped to 0..128: 200 becomes 128
  // and -5 becomes 0, after which a push can only report overflow.
  if (B(db, Op(o, 2))) {
    const i32 d = I(db, Op(o, 4));
    depth = d < 0 ? 0 : d > 128 ? 128 : d;
    count = 0;
    SetB(db, Op(o, 6), 0);
  } else if (pop && !inst[kPop]) {
    // A pop on an empty stack is accepted and just clears output 6. When pop and push rise in the
    // same call the pop wins, and that push is lost because both inputs are stored below.
    if (count > 0) --count;
    SetB(db, Op(o, 6), 0);
  } else if (push && !inst[kPush]) {
    if (count < depth) {
      // With count 2 the value goes to byte offset 8, the third entry.
      SetI(inst + 4 * count, I(db, Op(o, 3)));
      ++count;
      SetB(db, Op(o, 6), 0);
    } else {
      SetB(db, Op(o, 6), 1);
    }
  }
  // Stored on resets too, so an input held through a reset is not taken as a new edge afterwards.
  inst[kPush] = push;
  inst[kPop] = pop;
  SetI(inst + kCount, count);
  SetI(inst + kDepth, depth);
  SetB(db, Op(o, 5), count == 0);
  // Shows the top entry without removing it: count 3 reads bytes 8 to 11. An empty stack gives 0.
  SetD(db, Op(o, 7), static_cast<u32>(count > 0 && count <= depth ? GetI(inst + 4 * (count - 1)) : 0));
  return 0;
}

// Bits of a byte, written whatever the lock flags.
u32 T5stfb_UNPACK8(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 22, 0, 1);
  const u8 v = B(db, Op(o, 0));
  // Bit k goes to operand 1 + k, so the value 5 sets operands 1 and 3 and clears the other six.
  for (u32 k = 0; k < 8; ++k) PutRaw<u8>(db, T5S_D8, Op(o, 1 + k), (v >> k) & 1);
  return 0;
}

namespace {

// Queue instance: read position, write position, count, capacity, buffer address,
// previous push, previous pop, and a byte that marks a queue whose buffer moved.
constexpr u32 kRd = 0, kWr = 4, kCnt = 8, kCap = 12, kBuf = 16, kPrevPush = 20, kPrevPop = 21, kMoved = 22;

// Outputs of the queues are written whatever the lock flags.
void QueueOut(u8* db, const u16* o, bool empty, u32 count, u32 rd, u32 wr) {
  // Operand 9 is missing here on purpose: Queue clears it at the start and sets it when a push
  // finds the queue full.
  PutRaw<u8>(db, T5S_D8, Op(o, 8), empty ? 1 : 0);
  PutRaw<u32>(db, T5S_D32, Op(o, 10), count);
  PutRaw<u32>(db, T5S_D32, Op(o, 11), rd);
  PutRaw<u32>(db, T5S_D32, Op(o, 12), wr);
}

// In a FIFO rd is the oldest element and wr the next free slot, both wrapping at cap. In a LIFO
// nothing wraps: wr equals the count and rd is the newest element, or 0 when empty.
u32 Queue(u8* db, u8* inst, const u16* o, bool lifo) {
  const u16 type = Op(o, 0);
  PutRaw<u8>(db, T5S_D8, Op(o, 9), 0);
  const u32 width = WidthOf(type);
  // Strings and types without a width cannot be queued. The block answers as an empty queue and
  // leaves its instance untouched.
  if (type == T5C_STRING || width == 0) {
    if (type == T5C_STRING) T5VMStr_Empty(db, Op(o, 5));
    QueueOut(db, o, true, 0, 0, 0);
    return 0;
  }
  Cls c{};
  ClassOf(type, &c);
  const u32 cap = Op(o, 7);
  u8* buf = TypedArray(db, type, Op(o, 6), cap);
  const u32 at = RefOf(db, buf);
  // The first call binds the instance to its buffer and capacity. A later mismatch sets kMoved,
  // which nothing in this routine clears, because the stored positions describe the old buffer;
  // the queue then reads as empty.
  if (T5_Get32(inst + kBuf) == 0 && !inst[kMoved]) {
    T5_Set32(inst + kBuf, at);
    T5_Set32(inst + kCap, cap);
  } else if (T5_Get32(inst + kBuf) != at || T5_Get32(inst + kCap) != cap) {
    inst[kMoved] = 1;
  }
  if (!buf || inst[kMoved]) {
    QueueOut(db, o, true, 0, 0, 0);
    return 0;
  }
  u32 rd = T5_Get32(inst + kRd), wr = T5_Get32(inst + kWr), count = T5_Get32(inst + kCnt);
  // A LIFO's wr may equal cap: with cap 4 a full one has wr 4 and rd 3. A FIFO's wr stays below
  // cap. Positions outside these ranges empty the queue before they can index the buffer.
  if (rd >= cap || wr >= cap + (lifo ? 1 : 0) || count > cap) rd = wr = count = 0;
  const u8 push = B(db, Op(o, 1)) ? 1 : 0, pop = B(db, Op(o, 2)) ? 1 : 0;
  if (B(db, Op(o, 3))) {
    rd = wr = count = 0;
  } else if (pop && !inst[kPrevPop] && count > 0) {
    // Pop is taken only when something is stored, so on an empty queue a push rising in the same
    // call still goes through, unlike in STACKINT.
    if (lifo) {
      if (rd > 0) --rd;
      --wr;
    } else {
      // With cap 4, position 3 is followed by 0.
      rd = rd + 1 >= cap ? 0 : rd + 1;
    }
    --count;
  } else if (push && !inst[kPrevPush]) {
    if (count != cap) {
      // Zeroed first, so an input that cannot be reached is queued as 0. Elements must not be
      // wider than these 8 bytes.
      u8 v[8] = {};
      if (const u8* in = At(db, c.section, width, Op(o, 4))) std::memcpy(v, in, width);
      std::memcpy(buf + width * wr, v, width);
      if (lifo) {
        // The first push leaves rd at 0, where the element is stored; later ones move it along
        // with the newest.
        if (count > 0) ++rd;
        ++wr;
      } else {
        wr = wr + 1 >= cap ? 0 : wr + 1;
      }
      ++count;
    } else {
      PutRaw<u8>(db, T5S_D8, Op(o, 9), 1);
    }
  }
  inst[kPrevPush] = push;
  inst[kPrevPop] = pop;
  T5_Set32(inst + kRd, rd);
  T5_Set32(inst + kWr, wr);
  T5_Set32(inst + kCnt, count);
  // Runs after the push or pop, so the output shows the element that is next to leave now, or zero
  // bytes when none is left.
  if (u8* out = At(db, c.section, width, Op(o, 5))) {
    if (count > 0) std::memcpy(out, buf + width * rd, width);
    else std::memset(out, 0, width);
  }
  QueueOut(db, o, count == 0, count, rd, wr);
  return 0;
}

}  // namespace

u32 T5stfb_FIFO(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 31, 24, 1);
  return Queue(db, inst, o, false);
}
u32 T5stfb_LIFO(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 32, 24, 1);
  return Queue(db, inst, o, true);
}

// Alarm states: 0 idle, 1 active and not acknowledged, 2 acknowledged.
u32 T5stfb_ALARM_M(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 33, 1);
  const bool cond = B(db, Op(o, 0)), ack = B(db, Op(o, 1)), reset = B(db, Op(o, 2));
  u8& s = inst[0];
  // One transition at most per call: if condition and acknowledge are both true from idle, this
  // call gives state 1 and the next gives 2. State 1 ignores the condition ending.
  if (s == 0 && cond) s = 1;
  else if (s == 1 && ack) s = 2;
  else if (s == 2 && !cond && reset) s = 0;
  else if (s > 2) s = 0;
  SetB(db, Op(o, 3), s == 1);
  SetB(db, Op(o, 4), s == 2);
  return 0;
}
u32 T5stfb_ALARM_A(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 34, 1);
  const bool cond = B(db, Op(o, 0)), ack = B(db, Op(o, 1));
  u8& s = inst[0];
  // No reset input here: acknowledging goes straight to idle if the condition has already gone,
  // otherwise state 2 lasts until it ends.
  if (s == 0 && cond) s = 1;
  else if (s == 1 && ack) s = cond ? 2 : 0;
  else if (s == 2 && !cond) s = 0;
  else if (s > 2) s = 0;
  SetB(db, Op(o, 2), s == 1);
  SetB(db, Op(o, 3), s == 2);
  return 0;
}

namespace {
// Step instance: active time, last stamp, state (0 inactive, 1 first cycle, 2 active, 3 last cycle).
void StepAdvance(u8* db, u8* inst) {
  const u32 now = Now(db);
  if (T5_Get32(inst + 4) != 0) {
    // Summed in 64 bits so the addition cannot wrap before the cap at kDayMs.
    const u64 t = u64{T5_Get32(inst)} + Elapsed(T5_Get32(inst + 4), now);
    T5_Set32(inst, static_cast<u32>(t < kDayMs ? t : kDayMs));
  }
  T5_Set32(inst + 4, now);
}
u32 Step(u8* db, u8* inst, const u16* o) {
  u8& s = inst[8];
  // Commands 1, 1, 0, 0 from inactive give states 1, 2, 3, 0. Command 2 leaves state, time and
  // stamp as they are, and any other value carries an active step on.
  const i32 command = I(db, Op(o, 0));
  if (command == 1) {
    if (s == 0 || s == 3) {
      s = 1;
      T5_Set32(inst, 0);
      T5_Set32(inst + 4, Now(db));
    } else {
      s = 2;
      StepAdvance(db, inst);
    }
  } else if (command == 2) {
  } else if (command == 0) {
    // Only state 2 passes through the last cycle; a step stopped in its first cycle goes directly
    // to 0. The time is kept until the next activation.
    s = s == 2 ? 3 : 0;
    T5_Set32(inst + 4, Now(db));
  } else if (s == 1 || s == 2) {
    s = 2;
    StepAdvance(db, inst);
  } else {
    if (s == 0) T5_Set32(inst + 4, Now(db));
    s = 0;
  }
  SetB(db, Op(o, 1), s == 2);
  SetT(db, Op(o, 2), T5_Get32(inst));
  SetB(db, Op(o, 3), s == 1);
  SetB(db, Op(o, 4), s == 1 || s == 2);
  SetB(db, Op(o, 5), s == 3);
  return 0;
}
}  // namespace

u32 T5stfb_ISFCSTEP(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 41, 12);
  return Step(db, inst, o);
}
u32 T5stfb_ISFCINITSTEP(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  // Starting in state 1 makes the first command 1 continue the step rather than activate it
  // afresh.
  if (cmd == T5FBCMD_INITINSTANCE) return inst[8] = 1, 0;
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 42, 12);
  return Step(db, inst, o);
}

// Fires once at a date and time; a year, month or day of 0 matches any.
u32 T5stfb_DTAT(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 29, 12);
  u8 &at = inst[8], &past = inst[9], &armed = inst[10];
  // The target is latched on the first call and whenever operand 4 is true, and that call does not
  // compare. 2024, 3, 15 packs to 0x07E8030F, so dates compare as plain numbers.
  if (!armed || B(db, Op(o, 4))) {
    T5_Set32(inst, (D(db, Op(o, 0)) << 16) | ((D(db, Op(o, 1)) & 0xFF) << 8) | (D(db, Op(o, 2)) & 0xFF));
    T5_Set32(inst + 4, T(db, Op(o, 3)));
    armed = 1;
    at = 0;
    past = 0;
  } else if (!past) {
    const u32 target = T5_Get32(inst);
    const T5LibNow n = T5LibClock_Now(true);
    u32 today = n.date;
    // A target with year 0 is below 0x10000, so today's year is dropped: 0x07E8030F becomes
    // 0x030F.
    if (target < 0x10000) today &= 0xFFFF;
    if ((target & 0xFF00) == 0) today &= 0xFF;
    if (today >= target && T5_Get32(inst + 4) <= n.timeMs) {
      past = 1;
      // Output 5 is true for this call only; the next one clears it while past stays set until
      // rearmed.
      at = 1;
    }
  } else {
    at = 0;
  }
  SetB(db, Op(o, 5), at);
  SetB(db, Op(o, 6), past);
  return 0;
}

u32 T5stfb_DTCURDATETIME(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return Answer(cmd, 46, 0, 1);
  const T5LibNow n = T5LibClock_Now(B(db, Op(o, 0)) != 0);
  const u32 ms = n.timeMs;
  SetD(db, Op(o, 1), n.date >> 16);
  SetD(db, Op(o, 2), (n.date >> 8) & 0xFF);
  SetD(db, Op(o, 3), n.date & 0xFF);
  // For ms 45296789 the divisions give 12, 34, 56 and 789.
  SetD(db, Op(o, 4), ms / 3600000);
  SetD(db, Op(o, 5), ms / 60000 % 60);
  SetD(db, Op(o, 6), ms / 1000 % 60);
  SetD(db, Op(o, 7), ms % 1000);
  SetT(db, Op(o, 8), ms);
  SetB(db, Op(o, 9), 0);
  return 0;
}
