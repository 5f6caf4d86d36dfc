// The ladder program's translated form: each plain instruction decoded once, its
// operands resolved to register-file offsets and checked, so that a scan runs
// them without decoding or checking again. The stacks are checked once where a
// run of translated instructions is entered, for the whole run. Everything else
// (END, jumps, calls, blocks, text, and every instruction whose operand or stack
// would fault) runs through Step over the program's own words, so results and
// faults stay those of the checked path.
//
// The translation follows execution: a run is translated from the position the
// scan reaches, up to the first instruction it does not translate. It is kept as
// long as the words it was made from are unchanged; every scan compares them, so
// a download, an online edit or any other write to the program drops it.
#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "ladder/logic.h"
#include "ladder/logic_vm.h"

namespace ladder {
namespace {

// An op's kind is its opcode. Words below 31 that no instruction uses, and kinds
// from 512 up, name what only the translation has.
enum : u16 {
  kSlow = 0,         // not translated: Step runs the instruction at `at`
  kLink = 1,         // the run goes on with the op translated at `at`
  kContact = 2,      // contact: plc_reg[a] & mask
  kContactOr = 3,    // contact, then OR (35)
  kContactAnd = 4,   // contact, then AND (36)
  kChain = 10,       // contacts in series and parallel, then a coil or not;
                     // kChain + n (n = 1..4) for exactly n contacts
  // Two loads (register or constant), a word operation on them, then a store
  // or coil or not, then a DROP or not: kFused + the operation's opcode;
  // kFusedLead + the opcode with a contact in front.
  kFused = 512,
  kFusedLead = 768,
};

// One contact of a chain after the first, without a branch on how it joins:
// with v its value (0 or 0xFF), the entry it leaves above the top becomes
// (v & keep) | (~v & flip), and the top (inverted first by a NOT before the
// contact when `invert`) becomes (top & (v | or1) & (~v | or2)) | (v & on) | (~v & off).
struct ChainItem {
  u32 byte = 0;
  u8 mask = 0;
  u8 invert = 0;
  u8 or1 = 0, or2 = 0, on = 0, off = 0;
  u8 keep = 0xFF, flip = 0;
};

// How a contact joins the chain: OR (35), AND (36), ANDN (60), ORN (61).
ChainItem Join(u32 byte, u8 mask, u16 op, bool invert) {
  ChainItem k;
  k.byte = byte;
  k.mask = mask;
  k.invert = invert;
  switch (op) {
    case 35: k.or1 = 0xFF, k.or2 = 0xFF, k.on = 0xFF; break;  // top | v
    case 36: k.or2 = 0xFF; break;                             // top & v
    case 60: k.or1 = 0xFF, k.keep = 0, k.flip = 1; break;     // top & ~v; entry !v
    default: k.or2 = 0xFF, k.off = 1, k.keep = 0, k.flip = 1; break;  // v ? top : 1; entry !v
  }
  return k;
}

// A coil taken into a chain or a comparison, without a branch on its kind: its
// byte (the op's dst) becomes (byte & ~(clear | (on ? clear_on : 0))) | (on ? set_on
// : set_off). Without a coil dst is a scratch byte and nothing is popped.
struct Coil {
  u8 clear = 0, clear_on = 0, set_on = 0, set_off = 0;
  u8 pop = 0;
};

// 48 bytes (36 with the board's 32-bit pointers): the ops of a scan are read in a stream.
struct FastOp {
  u16 kind = kSlow;
  u8 mask = 0;  // bit of a contact or coil
  u8 push = 0;  // fused: words the result leaves on the stack
  u32 at = 0;   // word offset of the instruction in the program
  u32 a = 0;    // plc_reg byte offset or constant; chain: first item
  u32 b = 0;    // second operand; chain: items
  const u8* s1 = nullptr;  // fused: the two loaded values (register or constant)
  const u8* s2 = nullptr;
  u8* dst = nullptr;       // where a fused store or a coil writes (scratch without one)
  Coil coil;
  u8 drop = 0;             // fused: power-flow entries a DROP after it takes
};
static_assert(sizeof(FastOp) == (sizeof(void*) == 8 ? 48 : 36));

// Stack room an instruction needs (entries present, and room above the entry
// depth) and its net change, for the power-flow and the word stack.
struct Effect {
  i32 ln = 0, lg = 0, ld = 0;
  i32 wn = 0, wg = 0, wd = 0;
};

// Effect of `first` followed by `then`.
Effect Then(const Effect& first, const Effect& then) {
  Effect e;
  e.ln = std::max(first.ln, then.ln - first.ld);
  e.lg = std::max(first.lg, then.lg + first.ld);
  e.ld = first.ld + then.ld;
  e.wn = std::max(first.wn, then.wn - first.wd);
  e.wg = std::max(first.wg, then.wg + first.wd);
  e.wd = first.wd + then.wd;
  return e;
}

// What the instructions the translation takes need, as their checked path tests it.
Effect EffectOf(u16 op) {
  if (op >= 0x400 || op == 31) return {0, 1, 1, 0, 0, 0};
  switch (op) {
    case 32: case 33: case 34: return {1, 0, 0, 0, 0, 0};
    case 35: case 36: return {2, 0, -1, 0, 0, 0};
    case 38: case 52: case 53: case 54: case 55: return {1, 0, -1, 0, 0, 0};
    case 56: return {0, 1, 1, 0, 0, 0};
    case 60: case 61: case 62: case 63: return {2, 0, -1, 0, 0, 0};
    case 64: case 65: return {3, 0, -2, 0, 0, 0};
    case 80: case 81: return {0, 0, 0, 0, 1, 1};
    case 78: case 79: case 83: case 84: case 86: case 87: return {0, 0, 0, 0, 2, 2};
    case 82: return {0, 0, 0, 1, 0, -1};
    case 85: return {0, 0, 0, 2, 0, -2};
    case 100: case 101: case 102: case 120: case 121: case 122: return {0, 0, 0, 2, 0, -1};
    case 103: return {0, 0, 0, 1, 0, 0};
    case 107: return {0, 0, 0, 2, 0, 0};
    case 104: case 105: case 106: case 124: case 125: case 126:
    case 128: case 129: case 130: case 131: return {0, 0, 0, 4, 0, -2};
    case 160: case 161: case 162: case 163: case 164: case 165: return {1, 0, 0, 2, 0, -2};
    case 166: case 167: case 168: case 169: case 170: case 171:
    case 172: case 173: case 174: case 175: case 176: case 177: return {0, 0, 0, 4, 0, -4};
    default: return {};  // moves: no stack
  }
}

// Stack room the ops from one op to the end of its run need, relative to the
// depths at that op.
struct Need {
  i16 ln = 0, lg = 0, wn = 0, wg = 0;
  bool Fits(u32 ls, u32 ws) const {
    return static_cast<i32>(ls) >= ln && static_cast<i32>(ls) + lg <= static_cast<i32>(L_STACK_SIZE) &&
           static_cast<i32>(ws) >= wn && static_cast<i32>(ws) + wg <= static_cast<i32>(W_STACK_SIZE);
  }
};

constexpr u32 kNone = 0xFFFFFFFFu;

struct Translation {
  std::vector<u16> words;    // the program words the ops were decoded from
  u32 length = kNone;        // program length it was made for
  u8 form = 0xFF;            // operand form (RegTokLen_16b) it was made for
  std::vector<u32> op_at;    // op index per word offset; kNone where not translated yet
  // Per word offset: 1 where a translated op starts whose run is worth entering,
  // 0 where the checked path goes on, 2 where nothing is translated yet.
  std::vector<u8> enter;
  std::vector<FastOp> ops;
  std::vector<Need> need;
  std::vector<ChainItem> items;
  std::deque<u32> constants;  // constant operands of fused ops, at fixed addresses
};

// Written by fused ops without a store or coil.
u8 g_scratch[8];

Translation g_trans;

// Keeps the translation when the program, its length and operand form are those
// it was made from; otherwise starts an empty one.
void Prepare(const u16* program, u32 words) {
  Translation& t = g_trans;
  if (t.length == words && t.form == RegTokLen_16b &&
      (t.words.empty() || std::memcmp(program, t.words.data(), t.words.size() * sizeof(u16)) == 0))
    return;
  t.words.clear();
  t.length = words;
  t.form = RegTokLen_16b;
  t.op_at.assign(static_cast<size_t>(words) + 1, kNone);
  t.enter.assign(static_cast<size_t>(words) + 1, 2);
  t.ops.clear();
  t.need.clear();
  t.items.clear();
  t.constants.clear();
}

void SetBit(FastOp& o, u32 a) {
  o.a = (a - 0x400u) >> 3;
  o.mask = static_cast<u8>(1u << ((a - 0x400u) & 7));
}

// Decodes the instruction at `p` with the checked path's operand routines. False
// when it is not translated or one of its operands would fault.
bool Decode(const u16* program, u32 words, u32 p, FastOp& o, u32& next) {
  LadderVm d;
  d.base = program;
  d.pc = program + p + 1;
  d.end = program + words;
  const u16 w = program[p];
  o = FastOp{};
  o.kind = w;
  o.at = p;
  if (w >= 0x400) {
    o.kind = kContact;
    SetBit(o, w);
    next = p + 1;
    return true;
  }
  switch (w) {
    case 31:
      o.kind = kContact;
      SetBit(o, d.BitOperand());
      break;
    case 38: case 52: case 53: case 54:
      SetBit(o, d.BitOperand());
      break;
    case 32: case 33: case 34: case 35: case 36: case 55: case 56:
    case 60: case 61: case 62: case 63: case 64: case 65:
    case 100: case 101: case 102: case 103: case 104: case 105: case 106: case 107:
    case 120: case 121: case 122: case 124: case 125: case 126:
    case 128: case 129: case 130: case 131:
    case 160: case 161: case 162: case 163: case 164: case 165:
    case 166: case 167: case 168: case 169: case 170: case 171:
    case 172: case 173: case 174: case 175: case 176: case 177:
      break;
    case 80: case 82:
      o.a = 2 * d.WordOperand(1);
      break;
    case 78: case 79: case 83: case 85: case 87:
      o.a = 2 * d.WordOperand(2);
      break;
    case 81: case 86:
      o.a = d.Fetch();
      break;
    case 84:
      o.a = d.Fetch32();
      break;
    case 90: case 95: {
      const u32 n = w == 90 ? 1 : 2;
      o.a = 2 * d.WordOperand(n);
      o.b = 2 * d.WordOperand(n);
      break;
    }
    case 92:
      o.a = 2 * d.WordOperand(1);
      o.b = d.Fetch();
      break;
    case 96:
      o.a = 2 * d.WordOperand(2);
      o.b = d.Fetch32();
      break;
    default:
      return false;
  }
  if (d.bad) return false;
  next = static_cast<u32>(d.pc - program);
  return true;
}

Coil CoilOf(const FastOp& c) {
  Coil k;
  k.pop = 1;
  switch (c.kind) {
    case 38: k.clear = c.mask, k.set_on = c.mask; break;  // OUT
    case 52: k.set_on = c.mask; break;                     // SET
    case 53: k.clear_on = c.mask; break;                   // RST
    default: k.clear = c.mask, k.set_off = c.mask; break;  // OUTN
  }
  return k;
}

// The coil at `p`, if one is there, into `o`.
bool CoilAt(const u16* program, u32 words, u32 p, FastOp& o, Effect& e, u32& next) {
  FastOp c;
  if (p >= words || !Decode(program, words, p, c, next)) return false;
  if (c.kind != 38 && c.kind != 52 && c.kind != 53 && c.kind != 54) return false;
  o.coil = CoilOf(c);
  o.dst = plc_reg + c.a;
  e = Then(e, EffectOf(c.kind));
  return true;
}

// A contact `o` followed by contacts each put in series or parallel with what is
// before it, and a coil: one op when there is more than the contact.
bool Chain(const u16* program, u32 words, FastOp& o, Effect& e, u32& next) {
  Translation& t = g_trans;
  const u32 start = static_cast<u32>(t.items.size());
  ChainItem head;
  head.byte = o.a;
  head.mask = o.mask;
  t.items.push_back(head);
  Effect chain = e;
  u32 at = next;
  for (;;) {
    // [NOT] contact OR|AND|ANDN|ORN
    const bool invert = at < words && program[at] == 32;
    Effect item = invert ? EffectOf(32) : Effect{};
    FastOp c;
    u32 from = at + (invert ? 1 : 0), after = from;
    if (from >= words || !Decode(program, words, from, c, after) || c.kind != kContact || after >= words)
      break;
    const u16 op = program[after];
    if (op != 35 && op != 36 && op != 60 && op != 61) break;
    t.items.push_back(Join(c.a, c.mask, op, invert));
    chain = Then(Then(Then(chain, item), EffectOf(31)), EffectOf(op));
    at = after + 1;
  }
  FastOp coil;
  coil.dst = g_scratch;
  u32 after = at;
  const bool coiled = CoilAt(program, words, at, coil, chain, after);
  if (!coiled && t.items.size() == start + 1) {
    t.items.pop_back();
    return false;
  }
  o.a = start;
  o.b = static_cast<u32>(t.items.size()) - start;
  o.kind = static_cast<u16>(o.b <= 4 ? kChain + o.b : +kChain);
  o.coil = coil.coil;
  o.dst = coil.dst;
  e = chain;
  next = coiled ? after : at;
  return true;
}

// A loaded value at `p` for a word operation: a register (LD, LDD) or a constant
// (LDK, LDKD).
bool Source(const u16* program, u32 words, u32 p, bool wide, const u8*& src, Effect& e, u32& next) {
  FastOp x;
  if (p >= words || !Decode(program, words, p, x, next)) return false;
  if (x.kind == (wide ? 83 : 80)) {
    src = plc_reg + x.a;
  } else if (x.kind == (wide ? 84 : 81)) {
    g_trans.constants.push_back(x.a);
    src = reinterpret_cast<const u8*>(&g_trans.constants.back());
  } else {
    return false;
  }
  e = Then(e, EffectOf(x.kind));
  return true;
}

bool Fusable(u16 op, bool wide) {
  if (wide) return (op >= 104 && op <= 106) || (op >= 124 && op <= 126) || (op >= 128 && op <= 131);
  return (op >= 100 && op <= 102) || (op >= 120 && op <= 122) || (op >= 160 && op <= 165);
}

// A load `o`, a second load and a word operation on the two, then a store of
// the result (or a coil after a comparison): one op.
bool Fuse(const u16* program, u32 words, FastOp& o, Effect& e, u32& next) {
  const bool wide = o.kind == 83 || o.kind == 84;
  Effect f;
  const u8 *s1 = nullptr, *s2 = nullptr;
  u32 at = o.at, after = 0;
  if (!Source(program, words, at, wide, s1, f, after)) return false;
  at = after;
  if (!Source(program, words, at, wide, s2, f, after)) return false;
  at = after;
  if (at >= words || !Fusable(program[at], wide)) return false;
  const u16 op = program[at];
  f = Then(f, EffectOf(op));
  ++at;
  FastOp r;
  r.kind = static_cast<u16>(kFused + op);
  r.at = o.at;
  r.s1 = s1;
  r.s2 = s2;
  r.dst = g_scratch;
  r.push = wide ? 2 : 1;
  if (op >= 160) {
    r.push = 0;
    if (CoilAt(program, words, at, r, f, after)) at = after;
  } else {
    FastOp st;
    if (at < words && Decode(program, words, at, st, after) && st.kind == (wide ? 85 : 82)) {
      r.dst = plc_reg + st.a;
      r.push = 0;
      f = Then(f, EffectOf(st.kind));
      at = after;
    }
  }
  if (at < words && program[at] == 55) {
    r.drop = 1;
    f = Then(f, EffectOf(55));
    ++at;
  }
  o = r;
  e = f;
  next = at;
  return true;
}

bool IsLoad(u16 kind) { return kind == 80 || kind == 81 || kind == 83 || kind == 84; }

// A contact `o` in front of a fused operation: one op.
bool LeadFuse(const u16* program, u32 words, FastOp& o, Effect& e, u32& next) {
  FastOp l;
  u32 after = next;
  if (next >= words || !Decode(program, words, next, l, after) || !IsLoad(l.kind)) return false;
  Effect f;
  if (!Fuse(program, words, l, f, after)) return false;
  l.kind = static_cast<u16>(l.kind - kFused + kFusedLead);
  l.at = o.at;
  l.a = o.a;
  l.mask = o.mask;
  o = l;
  e = Then(e, f);
  next = after;
  return true;
}

// Translates the run that starts at `p` and returns the index of its first op.
u32 Translate(const u16* program, u32 words, u32 p) {
  Translation& t = g_trans;
  const u32 first = static_cast<u32>(t.ops.size());
  std::vector<Effect> effects;
  for (;;) {
    FastOp o;
    if (t.op_at[p] != kNone) {
      o.kind = kLink;
      o.at = p;
      o.b = kNone;
      t.ops.push_back(o);
      break;
    }
    t.op_at[p] = static_cast<u32>(t.ops.size());
    u32 next = p;
    if (p >= words || !Decode(program, words, p, o, next)) {
      o = FastOp{};
      o.at = p;
      o.b = kNone;  // no position after it seen yet
      t.ops.push_back(o);
      break;
    }
    Effect e = EffectOf(o.kind == kContact ? 31 : o.kind);
    if (o.kind == kContact && next < words && (program[next] == 35 || program[next] == 36)) {
      // A contact followed by OR or AND: one op.
      o.kind = program[next] == 35 ? kContactOr : kContactAnd;
      e = Then(e, EffectOf(program[next]));
      ++next;
    } else if (o.kind == kContact) {
      if (!Chain(program, words, o, e, next)) LeadFuse(program, words, o, e, next);
    } else if (IsLoad(o.kind)) {
      Fuse(program, words, o, e, next);
    }
    t.ops.push_back(o);
    effects.push_back(e);
    if (t.words.size() < next) t.words.insert(t.words.end(), program + t.words.size(), program + next);
    p = next;
  }
  // Room for the rest of the run from each op, from the last one back, and
  // whether entering there pays: a fused op ahead, or three ops at least (a
  // stretch of one or two plain instructions between blocks runs as fast on the
  // checked path).
  t.need.resize(t.ops.size());
  Effect rest;  // the op that ends the run checks for itself
  u32 ops = 0;
  bool fused = false;
  for (u32 k = static_cast<u32>(effects.size()); k-- > 0;) {
    rest = Then(effects[k], rest);
    auto clamp = [](i32 v) { return static_cast<i16>(std::min<i32>(v, 1000)); };
    t.need[first + k] = Need{clamp(rest.ln), clamp(rest.lg), clamp(rest.wn), clamp(rest.wg)};
    const u16 kind = t.ops[first + k].kind;
    fused = fused || kind == kContactOr || kind == kContactAnd || (kind >= kChain && kind <= kChain + 4) ||
            kind >= kFused;
    t.enter[t.ops[first + k].at] = (fused || ++ops >= 3) ? 1 : 0;
  }
  const FastOp& last = t.ops.back();
  if (last.kind == kSlow) t.enter[last.at] = 0;
  return first;
}

u32 OpAt(const u16* program, u32 words, u32 p) {
  const u32 k = g_trans.op_at[p];
  return k != kNone ? k : Translate(program, words, p);
}

u32 W32(const u16* w, u32 at) { return static_cast<u32>(w[at]) | (static_cast<u32>(w[at + 1]) << 16); }
void W32Put(u16* w, u32 at, u32 v) {
  w[at] = static_cast<u16>(v);
  w[at + 1] = static_cast<u16>(v >> 16);
}
u16 Get16(u32 ofs) { return LE_Get16(plc_reg + ofs); }
u32 Get32(u32 ofs) { return LE_Get32(plc_reg + ofs); }
void Put16(u32 ofs, u16 v) { LE_Put16(plc_reg + ofs, v); }
void Put32(u32 ofs, u32 v) { LE_Put32(plc_reg + ofs, v); }
void PutBit(const FastOp& o, bool v) {
  u8& b = plc_reg[o.a];
  b = v ? static_cast<u8>(b | o.mask) : static_cast<u8>(b & ~o.mask);
}

bool Relation(u16 op, i32 a, i32 b) {
  switch (op) {
    case 166: return a == b;
    case 167: return a != b;
    case 168: return a < b;
    case 169: return a > b;
    case 170: return a <= b;
    default: return a >= b;
  }
}
bool FloatRelation(u16 op, float a, float b) {
  switch (op) {
    case 172: return a == b;
    case 173: return a != b;
    case 174: return a < b;
    case 175: return a > b;
    case 176: return a <= b;
    default: return a >= b;
  }
}

[[gnu::always_inline]] inline void Apply(const FastOp& o, bool on) {
  const Coil& c = o.coil;
  u8& b = *o.dst;
  b = static_cast<u8>((b & ~(c.clear | (on ? c.clear_on : 0))) | (on ? c.set_on : c.set_off));
}

// A chain of `n` contacts and its coil (the count a constant where the op says it).
[[gnu::always_inline]] inline void RunChain(const FastOp& o, const ChainItem* items, u8* L, u32& ls, u32 n) {
  const ChainItem* c = items + o.a;
  u8 top = (plc_reg[c->byte] & c->mask) ? 0xFF : 0;
  for (u32 k = 1; k < n; ++k) {
    const ChainItem& it = c[k];
    const u8 inverted = top ? 0 : 1;
    top = it.invert ? inverted : top;
    const u8 v = (plc_reg[it.byte] & it.mask) ? 0xFF : 0;
    const u8 nv = static_cast<u8>(~v);
    // The contact's own entry stays above the top, as pushing and combining leave it.
    L[ls + 1] = static_cast<u8>((v & it.keep) | (nv & it.flip));
    top = static_cast<u8>((top & (v | it.or1) & (nv | it.or2)) | (v & it.on) | (nv & it.off));
  }
  L[ls] = top;
  Apply(o, top != 0);
  ls += 1 - o.coil.pop;
}

// Fused 16-bit operation `op` on the two loaded words; leaves what LD/LDK, the
// operation and ST leave on the stacks.
[[gnu::always_inline]] inline void Fused16(const FastOp& o, u16 op, bool lead, u16* W, u32& ws, u8* L, u32& ls) {
  if (lead) L[ls++] = (plc_reg[o.a] & o.mask) ? 0xFF : 0;
  const u16 a = LE_Get16(o.s1), b = LE_Get16(o.s2);
  W[ws] = a;
  W[ws + 1] = b;
  if (op >= 160) {
    const i16 x = static_cast<i16>(a), y = static_cast<i16>(b);
    const bool r = op == 160 ? x == y : op == 161 ? x != y : op == 162 ? x < y : op == 163 ? x > y : op == 164 ? x <= y : x >= y;
    L[ls - 1] = r ? 1 : 0;
    Apply(o, r);
    ls -= o.coil.pop + o.drop;
    return;
  }
  i32 r;
  if (op == 100) r = a & b;
  else if (op == 101) r = a | b;
  else if (op == 102) r = a ^ b;
  else {
    const i32 x = static_cast<i16>(a), y = static_cast<i16>(b);
    r = op == 120 ? x + y : op == 121 ? x - y : x * y;
    if ((r < -32768 || r > 32767) && ls) L[ls - 1] = 0;
  }
  W[ws] = static_cast<u16>(r);
  LE_Put16(o.dst, static_cast<u16>(r));
  ws += o.push;
  ls -= o.drop;
}

// Fused 32-bit or float operation `op` on the two loaded values.
[[gnu::always_inline]] inline void Fused32(const FastOp& o, u16 op, bool lead, u16* W, u32& ws, u8* L, u32& ls) {
  if (lead) L[ls++] = (plc_reg[o.a] & o.mask) ? 0xFF : 0;
  const u32 a = LE_Get32(o.s1), b = LE_Get32(o.s2);
  W32Put(W, ws + 2, b);
  bool flag = false;
  u32 r;
  if (op == 104) r = a & b;
  else if (op == 105) r = a | b;
  else if (op == 106) r = a ^ b;
  else if (op >= 124 && op <= 126) {
    // As LH_AddInt32, LH_SubInt32, LH_MulInt32: the exact result decides.
    const i64 x = static_cast<i32>(a), y = static_cast<i32>(b);
    const i64 t = op == 124 ? x + y : op == 125 ? x - y : x * y;
    r = static_cast<u32>(t);
    flag = t != static_cast<i32>(r);
  } else {
    flag = !FloatFinite(a) || !FloatFinite(b);
    if (op == 131 && AsFloat(b) == 0.0f) {
      flag = true;
      r = a;  // the division leaves its dividend
    } else {
      r = op == 128 ? FloatAdd(a, b) : op == 129 ? FloatSub(a, b) : op == 130 ? FloatMul(a, b) : FloatDiv(a, b);
      flag = flag || !FloatFinite(r);
    }
  }
  if (flag && ls) L[ls - 1] = 0;
  W32Put(W, ws, r);
  LE_Put32(o.dst, r);
  ws += o.push;
  ls -= o.drop;
}

// From vm.pc on, runs on the checked path what is not translated, not worth
// entering, or whose run the stacks would not hold, up to an op that can run:
// true with its index in `i`, false with the scan's result in `r` when it ends.
[[gnu::noinline]] bool Settle(LadderVm& vm, ScanLocals& locals, u32 words, u32& i, i32& r) {
  const u16* const program = vm.base;
  for (;;) {
    const u32 p = static_cast<u32>(vm.pc - program);
    const u32 k = OpAt(program, words, p);
    if (g_trans.enter[p] == 1 && g_trans.need[k].Fits(vm.ls, vm.ws)) {
      i = k;
      return true;
    }
    r = StepRun(vm, locals, words, g_trans.enter.data());
    if (r != kStepOn) return false;
  }
}

// Runs the scan from op `i`, whose run the stacks hold, to its end: the ops of a
// run without checks, and between runs the checked path through Settle. Returns
// what the scan returns.
i32 RunOps(LadderVm& vm, ScanLocals& locals, u32 words, u32 i) {
  FastOp* ops = g_trans.ops.data();
  const ChainItem* items = g_trans.items.data();
  const Need* need = g_trans.need.data();
  const u32* const op_at = g_trans.op_at.data();  // never resized during a scan
  const u8* const enter = g_trans.enter.data();
  u32 ls = vm.ls, ws = vm.ws;
  u8* const L = l_stack;
  u16* const W = w_stack;
  for (;;) {
    const FastOp& o = ops[i++];
    switch (o.kind) {
      case kChain: RunChain(o, items, L, ls, o.b); break;
      case kChain + 1: RunChain(o, items, L, ls, 1); break;
      case kChain + 2: RunChain(o, items, L, ls, 2); break;
      case kChain + 3: RunChain(o, items, L, ls, 3); break;
      case kChain + 4: RunChain(o, items, L, ls, 4); break;
      case kFused + 100: Fused16(o, 100, false, W, ws, L, ls); break;
      case kFusedLead + 100: Fused16(o, 100, true, W, ws, L, ls); break;
      case kFused + 101: Fused16(o, 101, false, W, ws, L, ls); break;
      case kFusedLead + 101: Fused16(o, 101, true, W, ws, L, ls); break;
      case kFused + 102: Fused16(o, 102, false, W, ws, L, ls); break;
      case kFusedLead + 102: Fused16(o, 102, true, W, ws, L, ls); break;
      case kFused + 120: Fused16(o, 120, false, W, ws, L, ls); break;
      case kFusedLead + 120: Fused16(o, 120, true, W, ws, L, ls); break;
      case kFused + 121: Fused16(o, 121, false, W, ws, L, ls); break;
      case kFusedLead + 121: Fused16(o, 121, true, W, ws, L, ls); break;
      case kFused + 122: Fused16(o, 122, false, W, ws, L, ls); break;
      case kFusedLead + 122: Fused16(o, 122, true, W, ws, L, ls); break;
      case kFused + 160: Fused16(o, 160, false, W, ws, L, ls); break;
      case kFusedLead + 160: Fused16(o, 160, true, W, ws, L, ls); break;
      case kFused + 161: Fused16(o, 161, false, W, ws, L, ls); break;
      case kFusedLead + 161: Fused16(o, 161, true, W, ws, L, ls); break;
      case kFused + 162: Fused16(o, 162, false, W, ws, L, ls); break;
      case kFusedLead + 162: Fused16(o, 162, true, W, ws, L, ls); break;
      case kFused + 163: Fused16(o, 163, false, W, ws, L, ls); break;
      case kFusedLead + 163: Fused16(o, 163, true, W, ws, L, ls); break;
      case kFused + 164: Fused16(o, 164, false, W, ws, L, ls); break;
      case kFusedLead + 164: Fused16(o, 164, true, W, ws, L, ls); break;
      case kFused + 165: Fused16(o, 165, false, W, ws, L, ls); break;
      case kFusedLead + 165: Fused16(o, 165, true, W, ws, L, ls); break;
      case kFused + 104: Fused32(o, 104, false, W, ws, L, ls); break;
      case kFusedLead + 104: Fused32(o, 104, true, W, ws, L, ls); break;
      case kFused + 105: Fused32(o, 105, false, W, ws, L, ls); break;
      case kFusedLead + 105: Fused32(o, 105, true, W, ws, L, ls); break;
      case kFused + 106: Fused32(o, 106, false, W, ws, L, ls); break;
      case kFusedLead + 106: Fused32(o, 106, true, W, ws, L, ls); break;
      case kFused + 124: Fused32(o, 124, false, W, ws, L, ls); break;
      case kFusedLead + 124: Fused32(o, 124, true, W, ws, L, ls); break;
      case kFused + 125: Fused32(o, 125, false, W, ws, L, ls); break;
      case kFusedLead + 125: Fused32(o, 125, true, W, ws, L, ls); break;
      case kFused + 126: Fused32(o, 126, false, W, ws, L, ls); break;
      case kFusedLead + 126: Fused32(o, 126, true, W, ws, L, ls); break;
      case kFused + 128: Fused32(o, 128, false, W, ws, L, ls); break;
      case kFusedLead + 128: Fused32(o, 128, true, W, ws, L, ls); break;
      case kFused + 129: Fused32(o, 129, false, W, ws, L, ls); break;
      case kFusedLead + 129: Fused32(o, 129, true, W, ws, L, ls); break;
      case kFused + 130: Fused32(o, 130, false, W, ws, L, ls); break;
      case kFusedLead + 130: Fused32(o, 130, true, W, ws, L, ls); break;
      case kFused + 131: Fused32(o, 131, false, W, ws, L, ls); break;
      case kFusedLead + 131: Fused32(o, 131, true, W, ws, L, ls); break;
      case kContact:
        L[ls++] = (plc_reg[o.a] & o.mask) ? 0xFF : 0;
        break;
      case kContactOr: {
        const u8 v = (plc_reg[o.a] & o.mask) ? 0xFF : 0;
        L[ls] = v;
        if (v) L[ls - 1] = 0xFF;
        break;
      }
      case kContactAnd: {
        const u8 v = (plc_reg[o.a] & o.mask) ? 0xFF : 0;
        L[ls] = v;
        if (!v) L[ls - 1] = 0;
        break;
      }
      case 32: L[ls - 1] = L[ls - 1] ? 0 : 1; break;
      case 33: L[ls - 1] = 0xFF; break;
      case 34: L[ls - 1] = 0; break;
      case 35: if (L[--ls]) L[ls - 1] = 0xFF; break;
      case 36: if (!L[--ls]) L[ls - 1] = 0; break;
      case 38: PutBit(o, L[--ls] != 0); break;
      case 52: if (L[--ls]) PutBit(o, true); break;
      case 53: if (L[--ls]) PutBit(o, false); break;
      case 54: PutBit(o, L[--ls] == 0); break;
      case 55: --ls; break;
      case 56: ++ls; break;
      case 60: case 61: {
        const u8 x = L[--ls];
        L[ls] = x ? 0 : 1;
        if (o.kind == 60 && x) L[ls - 1] = 0;
        if (o.kind == 61 && !x) L[ls - 1] = 1;
        break;
      }
      case 62:
        if (!L[--ls]) L[ls - 1] = 0;
        L[ls - 1] = L[ls - 1] ? 0 : 1;
        break;
      case 63:
        if (L[--ls]) L[ls - 1] = 1;
        L[ls - 1] = L[ls - 1] ? 0 : 1;
        break;
      case 64: case 65: {
        const u8 a = L[--ls];
        const u8 b = L[--ls];
        if (o.kind == 64) {
          if (a && b) L[ls - 1] = 1;
          if (!a) L[ls] = 0;
        } else {
          if (!a && !b) L[ls - 1] = 0;
          if (a) L[ls] = 1;
        }
        break;
      }
      // ---- loads and stores
      case 78:
        W32Put(W, ws, FloatBits(static_cast<float>(static_cast<i32>(Get32(o.a)))));
        ws += 2;
        break;
      case 79:
        W32Put(W, ws, FloatBits(static_cast<float>(static_cast<i16>(Get16(o.a)))));
        ws += 2;
        break;
      case 80: W[ws++] = Get16(o.a); break;
      case 83:
        W32Put(W, ws, Get32(o.a));
        ws += 2;
        break;
      case 87:
        W32Put(W, ws, static_cast<u32>(static_cast<i32>(static_cast<i16>(Get16(o.a)))));
        ws += 2;
        break;
      case 81: W[ws++] = static_cast<u16>(o.a); break;
      case 86:
        W32Put(W, ws, static_cast<u32>(static_cast<i32>(static_cast<i16>(o.a))));
        ws += 2;
        break;
      case 84:
        W32Put(W, ws, o.a);
        ws += 2;
        break;
      case 82: Put16(o.a, W[--ws]); break;
      case 85:
        ws -= 2;
        Put32(o.a, W32(W, ws));
        break;
      // ---- moves
      case 90: Put16(o.a, Get16(o.b)); break;
      case 95: Put32(o.a, Get32(o.b)); break;
      case 92: Put16(o.a, static_cast<u16>(o.b)); break;
      case 96: Put32(o.a, o.b); break;
      // ---- bitwise
      case 100: { const u16 b = W[--ws]; W[ws - 1] &= b; break; }
      case 101: { const u16 b = W[--ws]; W[ws - 1] |= b; break; }
      case 102: { const u16 b = W[--ws]; W[ws - 1] ^= b; break; }
      case 103: W[ws - 1] = static_cast<u16>(~W[ws - 1]); break;
      case 104: case 105: case 106: {
        ws -= 2;
        const u32 b = W32(W, ws), a = W32(W, ws - 2);
        W32Put(W, ws - 2, o.kind == 104 ? (a & b) : o.kind == 105 ? (a | b) : (a ^ b));
        break;
      }
      case 107: W32Put(W, ws - 2, ~W32(W, ws - 2)); break;
      // ---- arithmetic (a result that does not fit turns the rung off)
      case 120: case 121: case 122: {
        const i32 b = static_cast<i16>(W[--ws]);
        const i32 a = static_cast<i16>(W[ws - 1]);
        const i32 r = o.kind == 120 ? a + b : o.kind == 121 ? a - b : a * b;
        if ((r < -32768 || r > 32767) && ls) L[ls - 1] = 0;
        W[ws - 1] = static_cast<u16>(r);
        break;
      }
      case 124: case 125: case 126: {
        ws -= 2;
        const i32 b = static_cast<i32>(W32(W, ws));
        const i32 a = static_cast<i32>(W32(W, ws - 2));
        i32 r;
        const int ov = o.kind == 124 ? LH_AddInt32(&r, a, b) : o.kind == 125 ? LH_SubInt32(&r, a, b)
                                                                             : LH_MulInt32(&r, a, b);
        if (ov && ls) L[ls - 1] = 0;
        W32Put(W, ws - 2, static_cast<u32>(r));
        break;
      }
      case 128: case 129: case 130: case 131: {
        ws -= 2;
        const u32 bb = W32(W, ws), ab = W32(W, ws - 2);
        bool flag = !FloatFinite(ab) || !FloatFinite(bb);
        if (o.kind == 131 && AsFloat(bb) == 0.0f) {
          if (ls) L[ls - 1] = 0;
          break;
        }
        const u32 rb = o.kind == 128 ? FloatAdd(ab, bb) : o.kind == 129 ? FloatSub(ab, bb)
                     : o.kind == 130 ? FloatMul(ab, bb) : FloatDiv(ab, bb);
        flag = flag || !FloatFinite(rb);
        if (flag && ls) L[ls - 1] = 0;
        W32Put(W, ws - 2, rb);
        break;
      }
      // ---- comparisons
      case 160: ws -= 2; L[ls - 1] = static_cast<i16>(W[ws]) == static_cast<i16>(W[ws + 1]); break;
      case 161: ws -= 2; L[ls - 1] = static_cast<i16>(W[ws]) != static_cast<i16>(W[ws + 1]); break;
      case 162: ws -= 2; L[ls - 1] = static_cast<i16>(W[ws]) < static_cast<i16>(W[ws + 1]); break;
      case 163: ws -= 2; L[ls - 1] = static_cast<i16>(W[ws]) > static_cast<i16>(W[ws + 1]); break;
      case 164: ws -= 2; L[ls - 1] = static_cast<i16>(W[ws]) <= static_cast<i16>(W[ws + 1]); break;
      case 165: ws -= 2; L[ls - 1] = static_cast<i16>(W[ws]) >= static_cast<i16>(W[ws + 1]); break;
      case 166: case 167: case 168: case 169: case 170: case 171: {
        ws -= 2;
        const i32 b = static_cast<i32>(W32(W, ws));
        ws -= 2;
        const i32 a = static_cast<i32>(W32(W, ws));
        if (!Relation(o.kind, a, b) && ls) L[ls - 1] = 0;
        break;
      }
      case 172: case 173: case 174: case 175: case 176: case 177: {
        ws -= 2;
        const float b = AsFloat(W32(W, ws));
        ws -= 2;
        const float a = AsFloat(W32(W, ws));
        if (!FloatRelation(o.kind, a, b) && ls) L[ls - 1] = 0;
        break;
      }
      default: {  // kSlow, kLink: the run ends here
        vm.ls = ls;
        vm.ws = ws;
        i32 r = 0;
        vm.pc = vm.base + o.at;
        if (o.kind == kSlow) {
          r = StepRun(vm, locals, words, enter);
          if (r != kStepOn) return r;
        }
        // Mostly the checked path stops where a translated run starts that fits: go
        // on there. A slow op keeps that position and its op (b, a).
        const u32 p = static_cast<u32>(vm.pc - vm.base);
        u32 k = o.a;
        if (p != o.b) {
          k = op_at[p];
          if (k != kNone && o.kind == kSlow) {
            ops[i - 1].a = k;
            ops[i - 1].b = p;
          }
        }
        if (k != kNone && enter[p] == 1 && need[k].Fits(vm.ls, vm.ws)) {
          i = k;
        } else {
          if (!Settle(vm, locals, words, i, r)) return r;
          // Settling may have translated more: the ops may have moved.
          ops = g_trans.ops.data();
          items = g_trans.items.data();
          need = g_trans.need.data();
        }
        ls = vm.ls;
        ws = vm.ws;
        break;
      }
    }
  }
}

}  // namespace

i32 RunTranslated(LadderVm& vm, ScanLocals& locals, u32 words) {
  Prepare(vm.base, words);
  u32 i = 0;
  i32 r = 0;
  if (!Settle(vm, locals, words, i, r)) return r;
  return RunOps(vm, locals, words, i);
}

}  // namespace ladder
