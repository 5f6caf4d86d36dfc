/*
 * Checks and executes the compiled programs of a runtime database, which are sequences of 16-bit
 * code words. VerifyCode finds how many leading words are sound, ProgramCode stores that length in
 * the program's table entry, and Decode turns the verified words into an array of handler
 * addresses that T5VMTic_Run jumps through. Handlers depend on the verifier for their operand
 * indexes and jump targets, and check at run time only what is computed then. Lock flags, the call
 * stack and program and step states live in the database and outlast a run, while decoded labels
 * are cached per database until T5VMTic_Init or T5VMTic_Exit drops them.
 */
#include "iec/runtime/t5vmtic.h"
#include "iec/runtime/t5vmtic_dispatch.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "iec/runtime/t5host.h"
#include "iec/runtime/t5day.h"
#include "iec/runtime/t5kernel.h"
#include "iec/runtime/t5tools.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmlog.h"
#include "iec/runtime/t5vmprg.h"
#include "iec/runtime/t5vmstr.h"
#include "iec/runtime/t5vmtic_ops.h"
#include "iec/runtime/t5vmtic_seam.h"
#include "iec/runtime/t5vmtmr.h"

namespace {

constexpr u32 kMaxWords = 32767;  // return offsets are u16 byte offsets
// Marks that no CT offset is waiting for an immediate value; see pendingCT in T5VMTic_Run.
constexpr u32 kNoCT = 0xFFFFFFFFu;
// Number of backward jumps and calls one run may make. It is shared by all databases and copied at
// the start of each run.
u64 g_budget = T5TIC_BUDGET;

inline u16 Rd16(const u8* p) { u16 v; std::memcpy(&v, p, 2); return v; }
// Element i of a section, with the index scaled by the element size; memcpy avoids any demand on
// the alignment of the section.
template <class T> inline T Ld(const u8* base, u32 i) { T v; std::memcpy(&v, base + sizeof(T) * i, sizeof(T)); return v; }
template <class T> inline void St(u8* base, u32 i, T v) { std::memcpy(base + sizeof(T) * i, &v, sizeof(T)); }

// Section bases and counts, loaded once per run.
struct Secs {
  u8 *lk, *d8, *d16, *d32, *d64, *tm, *ct, *stp, *trn, *xv, *prg, *stk, *inst, *cf;
  u32 nLk, n8, n16, n32, n64, nT, nS, ctSize, ctOff, nStp, nTrn, nXV, nPrg, nStk, nInst, nCF;
  u32 dbSize;  // the whole database: the bound of a database reference
  // Memory that an address-table entry may name: [lo, hi) offsets.
  u32 rg[4][2];
  // Counts come from offset 14 of a section's record and are in elements, whereas ctSize is in
  // bytes since the CT segment is addressed by byte offset. The pointers are a snapshot and hold
  // only as long as the database stays where it is.
  explicit Secs(u8* db) {
    auto sec = [db](u32 s) { return T5VM_Section(db, s); };
    auto cnt = [db](u32 s) { return static_cast<u32>(T5_Get16(T5VM_Rec(db, s) + 14)); };
    lk = sec(T5S_LOCK), d8 = sec(T5S_D8), d16 = sec(T5S_D16), d32 = sec(T5S_D32), d64 = sec(T5S_D64);
    tm = sec(T5S_TIME), ct = sec(T5S_CT), stp = sec(20), trn = sec(21), xv = sec(26), prg = sec(T5S_PRG);
    stk = sec(T5S_STACK), inst = sec(13), cf = sec(16);
    nLk = cnt(T5S_LOCK), n8 = cnt(T5S_D8), n16 = cnt(T5S_D16), n32 = cnt(T5S_D32), n64 = cnt(T5S_D64);
    nT = cnt(T5S_TIME), nS = cnt(T5S_STRPTR), nStp = cnt(20), nTrn = cnt(21), nXV = cnt(26), nPrg = cnt(T5S_PRG);
    nStk = cnt(T5S_STACK), nInst = cnt(13), nCF = cnt(16);
    ctSize = T5VM_SectionSize(T5VM_Rec(db, T5S_CT));
    ctOff = T5_Get32(T5VM_Rec(db, T5S_CT));
    dbSize = T5VM_GetTotalDBSize(db);
    auto range = [db](u32 s, u32* r) {
      r[0] = T5_Get32(T5VM_Rec(db, s));
      r[1] = r[0] + T5VM_SectionSize(T5VM_Rec(db, s));
    };
    range(T5S_D8, rg[0]);
    // The first range is stretched from the start of the D8 section to the end of the TIME
    // section, so everything between the two may be reached through the address table as well.
    rg[0][1] = T5_Get32(T5VM_Rec(db, T5S_TIME)) + T5VM_SectionSize(T5VM_Rec(db, T5S_TIME));
    range(15, rg[1]), range(T5S_STRBUF, rg[2]), range(T5S_CT, rg[3]);
  }
  // Element count of a storage class (0..5).
  u32 Count(int cls) const {
    switch (cls) {
      case 0: return n8;
      case 1: return n16;
      case 2: return n32;
      case 3: return n64;
      case 4: return nT;
      case 5: return nS;
      default: return 0;
    }
  }
  // The bytes must lie entirely within one range; a span that crosses from one range into another
  // is refused. 64-bit arithmetic keeps off + len from wrapping for an offset near 2^32.
  bool InData(u64 off, u64 len) const {
    for (const auto& r : rg)
      if (off >= r[0] && off + len <= r[1]) return true;
    return false;
  }
};

// Verifier: the number of leading words that are whole instructions with sound
// operands and jump targets that land on instruction starts within them.
u32 VerifyCode(const Secs& s, const u8* code, u32 words, std::vector<u8>* starts = nullptr) {
  // Code words are two bytes and the label lookup of T5VMTic_Run scales byte offsets by that, so
  // an odd address is refused outright.
  if (reinterpret_cast<uintptr_t>(code) & 1) return 0;
  words = std::min(words, kMaxWords);
  auto w = [code](u32 i) { return Rd16(code + 2 * i); };
  std::vector<u8> local;
  std::vector<u8>& start = starts ? *starts : local;
  start.assign(words + 1, 0);
  std::vector<std::pair<u32, u32>> jumps;  // (instruction, target word)
  // Each letter of an opcode's layout string names the table an operand indexes. A program number
  // must also be nonzero, since entry 0 is not a callable program. Letters without a case here are
  // plain values and always pass.
  auto idxOk = [&s](char k, u32 v) -> bool {
    switch (k) {
      case 'b': return v < s.n8;
      case 'w': return v < s.n16;
      case 'l': return v < s.n32;
      case 'q': return v < s.n64;
      case 't': return v < s.nT;
      case 's': return v < s.nS;
      case 'p': return v >= 1 && v < s.nPrg;
      case 'S': return v < s.nStp;
      case 'T': return v < s.nTrn;
      case 'i': return v < s.nInst;
      case 'c': return v < s.nCF;
      case 'k': return v < s.nXV;
      case 'K': return v < s.nLk;
      default: return true;
    }
  };
  // A type code without a storage class passes, as there is no count to hold its index against.
  auto clsOk = [&s](u32 type, u32 v) { const int c = T5Tic_TypeClass(type); return c < 0 || v < s.Count(c); };
  u32 pos = 0;
  while (pos < words) {
    const u32 op = w(pos);
    // Opcode 0, an opcode above the table or one without a layout ends the scan; what was accepted
    // so far stays valid.
    if (op == 0 || op > T5TIC_OPCODES || !kT5TicOps.layout[op]) break;
    u32 at = pos + 1;
    bool ok = true;
    auto need = [&](u32 n) { return at + n <= words; };
    // Jumps are collected per instruction and joined to the list only when the whole instruction
    // is accepted, so a refused one leaves no trace.
    std::vector<std::pair<u32, u32>> mine;
    for (const char* l = kT5TicOps.layout[op]; *l && ok; ++l) {
      const char k = *l;
      if (k == 'N' || k == 'M') {
        if (!need(1)) { ok = false; break; }
        // A count word is followed by a list whose elements all have the kind of the next letter.
        // N takes as many elements as the count says and M one more: a count of 3 means 3 or 4
        // elements.
        const u32 n = w(at++) + (k == 'M');
        const char e = *++l;
        if (!need(n)) { ok = false; break; }
        for (u32 i = 0; i < n && ok; ++i, ++at) {
          if (e == 'j') {
            // Absolute targets are byte offsets from the start of the code; an odd one would land
            // inside a word. The offset 24 names word 12.
            const u32 t = w(at);
            if (t & 1) ok = false;
            else mine.push_back({pos, t / 2});
          } else {
            ok = idxOk(e, w(at));
          }
        }
      } else if (k == 'Z') {
        if (!need(1) || w(at) > 255) { ok = false; break; }
        // Characters are packed two to a word, so 5 characters take 3 words. The limit of 255 also
        // protects the 256-byte buffers that the string handlers copy literals into.
        const u32 n = (w(at) + 1) / 2;
        ++at;
        if (!need(n)) ok = false;
        at += n;
      } else if (k == 'A') {
        // Eight fixed words, the last of which says how many more follow. The first test must come
        // before the second, which already reads that word.
        if (!need(8) || !need(8 + w(at + 7))) { ok = false; break; }
        at += 8 + w(at + 7);
      } else if (k == 'C') {
        if (!need(4)) { ok = false; break; }
        // The third and fourth words are the type codes of the indexes in the first and second.
        ok = clsOk(w(at + 2), w(at)) && clsOk(w(at + 3), w(at + 1));
        at += 4;
      } else if (k == 'G') {
        if (!need(3)) { ok = false; break; }
        const u32 t = w(at);
        // Only the types that CTItem handles have their index checked; it does nothing for the
        // others. The offset variable is checked for every type.
        const bool known = t == 1 || t == 2 || t == 4 || t == 5 || t == 11 || t == 12;
        ok = (!known || clsOk(t, w(at + 1))) && w(at + 2) < s.n32;
        at += 3;
      } else {
        if (!need(1)) { ok = false; break; }
        const u32 v = w(at);
        if (k == 'j') {
          if (v & 1) ok = false;
          else mine.push_back({pos, v / 2});
        } else if (k == 'r') {
          // A relative target counts from the word after the operand. With the operand in word 11
          // and the value -8, the target is byte 24 - 8 = 16, word 8. The signed 64-bit sum
          // reveals a jump to before the start.
          const i64 t = static_cast<i64>(at + 1) * 2 + static_cast<i16>(v);
          if (t < 0 || (t & 1)) ok = false;
          else mine.push_back({pos, static_cast<u32>(t / 2)});
        } else {
          ok = idxOk(k, v);
        }
        ++at;
      }
    }
    // The refused instruction is not marked as a start, and pos stays at its first word, where the
    // verified code ends.
    if (!ok || at > words) break;
    start[pos] = 1;
    jumps.insert(jumps.end(), mine.begin(), mine.end());
    pos = at;
  }
  // Targets can be judged only now, when all starts are known. The code is cut at an instruction
  // whose jump leads past the end or into the middle of another. A cut can leave an earlier jump
  // without its target, so the search starts over until nothing changes; ext shrinks each time, so
  // it ends. A target exactly at ext is accepted because the label there leads to the fault
  // handler.
  u32 ext = pos;
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [from, to] : jumps)
      if (from < ext && (to > ext || (to < ext && !start[to]))) {
        ext = from;
        changed = true;
        break;
      }
  }
  return ext;
}

u8* Entry(const Secs& s, u32 p) { return s.prg + 24 * p; }

// T5VM_Ref with the database's size summed once per run, not on every block call.
u8* Ref(u8* db, const Secs& s, u32 ref) {
  // Zero, code and native references are left to T5VM_Ref; any other is a plain offset into the
  // database and needs only the size check.
  if (ref == 0 || (ref & (T5REF_CODE | T5REF_NATIVE))) return T5VM_Ref(db, ref);
  return ref < s.dbSize ? db + ref : nullptr;
}

// Each program's dispatch, decoded once after its code is verified: one label per
// code word, the handler of the instruction starting there, the fault handler for
// words inside an instruction, at the end and past it. The interpreter then jumps
// through it with no end check and no opcode decoding.
constexpr u32 kPastEnd = 16;  // fault entries after the end: longer than any fixed-length instruction
// code and ext also serve as the key of the cached labels: T5VMTic_Run decodes again when either
// differs from what ProgramCode reports.
struct Decoded {
  const u8* code = nullptr;
  u32 ext = 0;
  std::vector<const void*> h;
  std::vector<u8> starts;  // 1 where an instruction begins, and at the end
};
struct DbDecoded {
  std::vector<Decoded> prg;
};
// The lock guards the map only: a database runs on one thread at a time.
std::mutex g_decodedLock;
// Keyed by the address of the database, so an entry must be dropped before another application is
// used at the same address.
std::unordered_map<const u8*, DbDecoded> g_decoded;

// The database's decoded programs, made when first asked for; dropped when the
// application is built again or shut down.
DbDecoded* DecodedOf(const u8* db, u32 programs) {
  const std::lock_guard<std::mutex> lock(g_decodedLock);
  // The reference remains good after the lock is released, because an unordered_map does not move
  // its elements when it grows. Only DropDecoded ends its life, so that must not happen while the
  // database is running.
  DbDecoded& d = g_decoded[db];
  if (d.prg.size() < programs) d.prg.resize(programs);
  return &d;
}
void DropDecoded(const u8* db) {
  const std::lock_guard<std::mutex> lock(g_decodedLock);
  g_decoded.erase(db);
}
// Program p is verified afresh: its decoded labels are made again when it next runs.
void ForgetDecoded(const u8* db, u32 p) {
  const std::lock_guard<std::mutex> lock(g_decodedLock);
  const auto it = g_decoded.find(db);
  if (it != g_decoded.end() && p < it->second.prg.size()) it->second.prg[p] = Decoded{};
}

// The verified length of program p (words), verifying it on first use.
const u8* ProgramCode(u8* db, const Secs& s, u32 p, u32* ext) {
  if (p == 0 || p >= s.nPrg) return nullptr;
  u8* e = Entry(s, p);
  const u8* code = T5VM_Ref(db, T5_Get32(e + T5PRG_CODE));
  if (!code) return nullptr;
  // The entry stores the verified length plus one, so 0 can mean not verified yet. A program whose
  // very first instruction is refused stores 1 and is not scanned again at each call.
  u32 v = T5_Get16(e + T5PRG_CHECKED);
  if (v == 0) {
    const T5CodeImage* img = T5VM_Code(db);
    // Code that does not lie in the code image gets no words at all; the program then has length 0
    // and faults as soon as it runs.
    u32 avail = 0;
    if (img && code >= img->data && code < img->data + img->size)
      avail = static_cast<u32>((img->data + img->size - code) / 2);
    // The largest stored value is 32767 + 1 = 32768, which still fits the 16-bit field.
    v = VerifyCode(s, code, avail) + 1;
    T5_Set16(e + T5PRG_CHECKED, static_cast<u16>(v));
    ForgetDecoded(db, p);
  }
  *ext = v - 1;
  return code;
}

// A step holds its active time in ms at offset 0 and the tick of its last update at offset 4. Only
// the time since that tick is added, so updating twice in the same cycle adds nothing the second
// time. The total starts again at 0 after T5_DAY_MS.
inline void StepUpdate(u8* step, u32 now) {
  // The difference in 32 bits first: ticks wrap at 2^32 as well as at midnight.
  const u64 t = (static_cast<u64>(T5_Get32(step)) + T5_DayElapsed(T5_Get32(step + 4), now)) % T5_DAY_MS;
  T5_Set32(step, static_cast<u32>(t));
  T5_Set32(step + 4, now);
}
inline void StepStart(u8* step, u32 now) {
  T5_Set32(step, 0);
  T5_Set32(step + 4, now);
}

// A T5String at p: {capacity, length, characters, NUL}.
void PutStr(u8* p, const u8* chars, u32 len) {
  // The capacity p[0] must have been checked against the surrounding memory by the caller, since
  // up to capacity + 3 bytes are touched. memmove allows source and target to overlap.
  const u32 n = std::min<u32>(len, p[0]);
  if (n) std::memmove(p + 2, chars, n);
  p[1] = static_cast<u8>(n);
  p[2 + n] = 0;
}
// Taking the smaller of capacity and length keeps the read inside the memory that INDSTR or CTItem
// has checked.
void StrFromPtr(u8* db, u32 d, const u8* p) { T5VMStr_Force(db, d, p + 2, std::min(p[0], p[1])); }
// A missing source string leaves an empty text at p instead of the old one.
void StrToPtr(u8* db, u32 a, u8* p) {
  const u8* s = T5VMStr_Get(db, a);
  if (s) PutStr(p, s + 2, std::min(s[0], s[1]));
  else p[1] = 0, p[2] = 0;
}
// Literal at w: length word, characters two per word.
void LiteralChars(const u8* w, u8* out, u32* len) {
  *len = Rd16(w);
  // Writes at most 255 characters, as the verifier refuses a longer literal; out must have that
  // much room.
  for (u32 i = 0; i < *len; ++i) out[i] = w[2 + i];
}

T5FbHandler Handler(u32 handle) { return T5VMFbl_Handler(handle); }

// The result of a REAL operation whose first operand a is a NaN: a made quiet, as the
// processor gives it when a is the operand it computes into, whichever order the
// compiler picks for an add or a multiply (two NaNs give the first one's bits).
[[gnu::noinline, gnu::cold]] float QuietNaN(float a) {
  u32 v;
  std::memcpy(&v, &a, 4);
  // Sets the quiet bit of the mantissa and keeps sign and payload: 0x7F800001 becomes 0x7FC00001.
  v |= 0x00400000u;
  std::memcpy(&a, &v, 4);
  return a;
}
// Only a NaN differs from itself, so ordinary values cost a single comparison. A NaN that is only
// in the second operand is not treated here and arrives through r.
inline float NaNFirst(float a, float r) {
  if (a == a) [[likely]]
    return r;
  return QuietNaN(a);
}

// Two instructions that run one after the other under one label: a comparison
// and a jump on its result, or two REAL operations, the second on the first one's
// result (as its first or its second operand). The second keeps its own entry for
// code that jumps to it.
enum FuseNeed : u8 { kJumpOnFlag, kOnResult, kOnResultSecond };
// Opcode numbers of the two instructions, how the second must use the first one's result, and the
// handler that performs both.
struct Fuse {
  u16 first, second;
  FuseNeed need;
  const void* label;
};
// Twelve comparison and jump pairs, and nine REAL pairs that each appear twice, once for each
// operand position. The table in T5VMTic_Run must have exactly this many entries.
constexpr u32 kFuses = 12 + 18;
// DINT add or subtract, then a comparison and a jump on its result: one label.
struct Fuse3 {
  u16 first, second, third;
  const void* label;
};
// Two arithmetic opcodes times eight comparison and jump pairs.
constexpr u32 kFuse3s = 16;

// The labels of the ext verified words at code: table[opcode] where an instruction
// starts (or the pair's label), bad for the other words, at the end and past it.
void Decode(const Secs& s, const u8* code, u32 ext, const void* const* table, const Fuse* fuse, const Fuse3* fuse3,
            const void* bad, Decoded* d) {
  d->code = code, d->ext = ext;
  d->starts.assign(ext + 1, 0);
  // Verified again with just the accepted words to get the instruction starts, which ProgramCode
  // does not keep.
  if (ext) VerifyCode(s, code, ext, &d->starts);
  d->starts.resize(ext + 1);
  // The end counts as a start, so a return address there passes isStart; its label is the fault
  // handler.
  d->starts[ext] = 1;
  d->h.assign(ext + 1 + kPastEnd, bad);
  auto w = [code](u32 i) { return Rd16(code + 2 * i); };
  for (u32 i = 0; i < ext; ++i) {
    if (!d->starts[i]) continue;
    // The mask matches the 1024 entries of the dispatch table.
    d->h[i] = table[w(i) & 1023];
    // The first is a 4-word instruction; the second a 3-word jump on its flag, or
    // a 4-word operation on its result.
    const u32 n = i + 4;
    for (u32 f = 0; f < kFuses && n < ext; ++f) {
      const Fuse& u = fuse[f];
      // Both instructions must lie completely within the verified code. For a comparison at word
      // 10 the jump occupies words 14 to 16, so ext must be at least 17.
      if (u.first != w(i) || u.second != w(n) || n + (u.need == kJumpOnFlag ? 3 : 4) > ext) continue;
      // Picks the operand of the second instruction that has to be the first one's destination.
      // Without this match the joined handler would use a value that the second instruction never
      // asked for.
      const u32 reads = u.need == kJumpOnFlag ? w(n + 1) : u.need == kOnResult ? w(n + 2) : w(n + 3);
      if (reads != w(i + 1)) continue;
      d->h[i] = u.label;
      break;
    }
    // The three take 4 + 4 + 3 words. The jump must test the comparison's flag, but the comparison
    // need not use the sum: the handler stores the sum first and then reads the operands from
    // memory. A match replaces the label of a pair.
    if (n + 7 <= ext && w(n + 5) == w(n + 1))
      for (u32 f = 0; f < kFuse3s; ++f)
        if (fuse3[f].first == w(i) && fuse3[f].second == w(n) && fuse3[f].third == w(n + 4)) d->h[i] = fuse3[f].label;
  }
}

}  // namespace

// Zero restores the default. A run already in progress keeps the budget it copied at its start.
void T5VMTic_SetBudget(u64 budget) { g_budget = budget ? budget : T5TIC_BUDGET; }

u32 T5VMTic_Verify(u8* db, const u8* code, u32 words) { return VerifyCode(Secs(db), code, words); }

// Clearing the verified length makes ProgramCode check every program anew. Unsound code is not
// reported here; the answer is always 0, and such a program faults when execution reaches the end
// of its sound part.
u32 T5VMTic_Init(u8* db) {
  DropDecoded(db);
  Secs s(db);
  for (u32 p = 1; p < s.nPrg; ++p) {
    T5_Set16(Entry(s, p) + T5PRG_CHECKED, 0);
    u32 ext;
    ProgramCode(db, s, p, &ext);
  }
  return 0;
}
u32 T5VMTic_CheckFunctionCalls(u8* db) {
  Secs s(db);
  for (u32 p = 1; p < s.nPrg; ++p) {
    u32 ext = 0;
    const u8* code = ProgramCode(db, s, p, &ext);
    if (!code) continue;
    std::vector<u8> starts;
    VerifyCode(s, code, ext, &starts);
    // The start marks are needed because an operand word can also have the value 286.
    for (u32 at = 0; at + 1 < ext; ++at) {
      if (!starts[at] || Rd16(code + 2 * at) != 286) continue;
      const u32 f = Rd16(code + 2 * at + 2);
      const T5FbHandler h = f < s.nCF ? Handler(T5_Get32(s.cf + 24 * f + 16)) : nullptr;
      // A block that keeps instance data, called as a function, would get none.
      if (h && h(T5FBCMD_SIZEOFINSTANCE, db, nullptr, nullptr, nullptr) != 0) {
        T5EVSTRACE("program %u calls the function block %.16s as a function: the application is refused", p,
                   reinterpret_cast<const char*>(s.cf + 24 * f));
        return 1;
      }
    }
  }
  return 0;
}

void T5VMTic_Exit(u8* db) { DropDecoded(db); }
void T5VMTic_ExeCtrl(u8*) {}

// Sets one type's lock bit for a variable and counts it. The count in the status block drives the
// T5STATE_LOCKS flag, so a bit that is already set returns early; counting it twice would keep the
// flag on after the unlock. Index 0 has no flag byte to test, so each such call counts.
void T5VMTic_LockVar(u8* db, u32 index, u8 bit) {
  u8* st = T5VM_Status(db);
  if (index) {
    if (index >= T5_Get16(T5VM_Rec(db, T5S_LOCK) + 14)) return;
    u8* f = T5VM_Section(db, T5S_LOCK) + index;
    if (*f & bit) return;
    *f |= bit;
  }
  T5_Set32(st + T5ST_NBLOCKS, T5_Get32(st + T5ST_NBLOCKS) + 1);
  T5VM_SetState(db, T5VM_State(db) | T5STATE_LOCKS);
}

// Reverses T5VMTic_LockVar: only a bit that was set lowers the count, and the state flag goes when
// the last lock does. The count never falls below 0.
void T5VMTic_UnlockVar(u8* db, u32 index, u8 bit, u32) {
  u8* st = T5VM_Status(db);
  if (index) {
    if (index >= T5_Get16(T5VM_Rec(db, T5S_LOCK) + 14)) return;
    u8* f = T5VM_Section(db, T5S_LOCK) + index;
    if (!(*f & bit)) return;
    *f &= static_cast<u8>(~bit);
  }
  const u32 n = T5_Get32(st + T5ST_NBLOCKS);
  if (n) {
    T5_Set32(st + T5ST_NBLOCKS, n - 1);
    if (n == 1) T5VM_SetState(db, T5VM_State(db) & ~T5STATE_LOCKS);
  }
}

// Zeroes the whole flag bytes, so bit 0x80 of the address-table entries, set by opcode 454, goes
// as well.
void T5VMTic_UnlockAllVars(u8* db) {
  std::memset(T5VM_Section(db, T5S_LOCK), 0, T5_Get16(T5VM_Rec(db, T5S_LOCK) + 14));
  T5VM_SetState(db, T5VM_State(db) & ~T5STATE_LOCKS);
  T5_Set32(T5VM_Status(db) + T5ST_NBLOCKS, 0);
}

// The break flag is the last word of an entry: offset 10 in a 12-byte step and offset 2 in a
// 4-byte transition. Index 0 addresses all entries from 1 on, and an index beyond the table
// changes nothing.
static void SetBreak(u8* db, u32 sec, u32 size, u32 index, u16 flag) {
  const u32 n = T5_Get16(T5VM_Rec(db, sec) + 14);
  u8* b = T5VM_Section(db, sec);
  if (index == 0) {
    for (u32 i = 1; i < n; ++i) T5_Set16(b + size * i + size - 2, flag);
  } else if (index < n) {
    T5_Set16(b + size * index + size - 2, flag);
  }
}
void T5VMTic_SetSfcBreakS(u8* db, u32 step, u16 flag) { SetBreak(db, 20, 12, step, flag); }
void T5VMTic_SetSfcBreakT(u8* db, u32 trans, u16 flag) { SetBreak(db, 21, 4, trans, flag); }

u32 T5VMTic_CTMemcpy(u8* db, u32 d, u32 a, u32 n) {
  Secs s(db);
  if (d >= s.n32 || a >= s.n32 || n >= s.n32) return 1;
  // The three arguments are indexes of D32 variables, which hold the offsets and the length. The
  // values are widened to 64 bits so that the sums below cannot wrap.
  const u64 to = Ld<u32>(s.d32, d), from = Ld<u32>(s.d32, a), len = Ld<u32>(s.d32, n);
  if (to + len > s.ctSize || from + len > s.ctSize) return 1;
  // memmove, because the two areas may overlap.
  std::memmove(s.ct + to, s.ct + from, len);
  return 0;
}

// Moves one variable between its section and the CT segment at the byte offset held in a D32
// variable. The answer 1 means an index or offset out of range, and the interpreter turns it into
// a bounds fault. A locked destination variable keeps its value and still counts as success;
// writing into the segment is not subject to locks.
static u32 CTItem(u8* db, u32 type, u32 index, u32 offVar, bool toCT) {
  Secs s(db);
  if (offVar >= s.n32) return 1;
  const u64 off = Ld<u32>(s.d32, offVar);
  u8* src = nullptr;
  u32 width = 0, bit = 0;
  switch (type) {
    case 1: src = index < s.n8 ? s.d8 + index : nullptr, width = 1, bit = 0x01; break;
    case 11: src = index < s.n16 ? s.d16 + 2 * index : nullptr, width = 2, bit = 0x02; break;
    case 2: src = index < s.n32 ? s.d32 + 4 * index : nullptr, width = 4, bit = 0x04; break;
    case 12: src = index < s.n64 ? s.d64 + 8 * index : nullptr, width = 8, bit = 0x08; break;
    case 4: src = index < s.nT ? s.tm + 4 * index : nullptr, width = 4, bit = 0x10; break;
    case 5: {
      // Three bytes are the smallest string: capacity, length and NUL. Only after this test may
      // the capacity be read, and it then gives the full size to check.
      if (index >= s.nS || off + 3 > s.ctSize) return 1;
      u8* p = s.ct + off;
      if (off + p[0] + 3u > s.ctSize) return 1;
      if (toCT) {
        StrToPtr(db, index, p);
      } else if (!(s.lk[index] & 0x20)) {
        StrFromPtr(db, index, p);
      }
      return 0;
    }
    // An unknown type moves nothing and is not an error.
    default: return 0;
  }
  if (!src || off + width > s.ctSize) return 1;
  if (toCT) std::memcpy(s.ct + off, src, width);
  else if (!(s.lk[index] & bit)) std::memcpy(src, s.ct + off, width);
  return 0;
}
u32 T5VMTic_SetCTSegItem(u8* db, u32 type, u32 src, u32 offVar) { return CTItem(db, type, src, offVar, true); }
u32 T5VMTic_GetCTSegItem(u8* db, u32 type, u32 dst, u32 offVar) { return CTItem(db, type, dst, offVar, false); }

// Runs one program from its table entry, or the code of the execution buffer when prog is 0. The
// answer is 0 after a fault or a breakpoint, otherwise 1. Execution may start in the middle of a
// program: the saved call stack and the resume word say where an earlier run paused.
u32 T5VMTic_Run(u8* db, u8* st, const u8* code, u32, u16 prog) {
  const Secs s(db);
  const u32 now = T5_Get32(st + T5ST_TICK);
  u8* const lk = s.lk;
  u8* const d8 = s.d8;
  u8* const d16 = s.d16;
  u8* const d32 = s.d32;
  u8* const d64 = s.d64;
  u8* const tm = s.tm;
  u8* const stk = s.stk;
  u8* const depthField = T5VM_Rec(db, T5S_STACK) + 12;
  // The configured depth is limited to the entries that the stack section really has.
  u32 maxDepth = std::min<u32>(T5_Get16(st + T5ST_STACK), s.nStk);
  u32 cur = prog;
  const u8* base = code;
  const u8* end = code;
  const u8* pc = code;
  u32 ext = 0;
  // Offset in the CT segment set by opcode 533. The next immediate store to variable 0 goes there
  // instead and clears it, so an offset serves one store.
  u32 pendingCT = kNoCT;
  u64 budget = g_budget;
  // Start of the loop body between opcodes 564 and 565, the program it belongs to and the passes
  // left.
  const u8* repeatAt = nullptr;
  u32 repeatPrg = 0, repeatCount = 0;

  auto state = [st]() { return T5_Get16(st + T5ST_STATE); };
  auto setState = [st](u32 v) { T5_Set16(st + T5ST_STATE, static_cast<u16>(v)); };
  auto prgState = [&]() -> u8* { return Entry(s, cur) + T5PRG_STATE; };

  // Each instruction hands on to the next one through the code's decoded labels
  // (Decode): labels->h[i], the label of word i, is read from pc at labelAt + 4 * pc.
  static void* const kDispatch[1024] = {T5TIC_DISPATCH_TABLE};
// Builds entries from opcode numbers and the joined handlers' label names, so each entry needs a
// handler whose label is spelled the same way.
#define FUSE_JUMP(P, J) {P, J, kJumpOnFlag, &&op_##P##_##J}
#define FUSE_REAL(P, Q) {P, Q, kOnResult, &&op_##P##_##Q}, {P, Q, kOnResultSecond, &&op_##P##_##Q##_second}
  static const Fuse kFuse[kFuses] = {
      FUSE_JUMP(19, 65), FUSE_JUMP(19, 66), FUSE_JUMP(27, 65), FUSE_JUMP(27, 66), FUSE_JUMP(31, 65), FUSE_JUMP(31, 66),
      FUSE_JUMP(36, 65), FUSE_JUMP(36, 66), FUSE_JUMP(20, 65), FUSE_JUMP(20, 66), FUSE_JUMP(28, 65), FUSE_JUMP(28, 66),
      FUSE_REAL(5, 5),   FUSE_REAL(5, 9),   FUSE_REAL(5, 13),  FUSE_REAL(9, 5),   FUSE_REAL(9, 9),   FUSE_REAL(9, 13),
      FUSE_REAL(13, 5),  FUSE_REAL(13, 9),  FUSE_REAL(13, 13)};
#define FUSE3(A, P, J) {A, P, J, &&op_##A##_##P##_##J}
#define FUSE3S(A) \
  FUSE3(A, 19, 65), FUSE3(A, 19, 66), FUSE3(A, 27, 65), FUSE3(A, 27, 66), FUSE3(A, 31, 65), FUSE3(A, 31, 66), \
  FUSE3(A, 36, 65), FUSE3(A, 36, 66)
  static const Fuse3 kFuse3[kFuse3s] = {FUSE3S(8), FUSE3S(12)};
  // Not const: clang folds a const label address into the lambdas below as a
  // label of the lambda itself, which the assembler then cannot find.
  const void* fault = &&op_bad;
  // One lookup under the lock per run; calls to other programs then use the vector directly.
  DbDecoded* const decoded = DecodedOf(db, s.nPrg);
  Decoded bufLabels;
  const Decoded* labels = nullptr;
  uintptr_t labelAt = 0;
  auto useLabels = [&](const Decoded* d) {
    labels = d;
    // Subtracting 4 * base here lets DISPATCH add 4 * pc without computing a word number. A word
    // is 2 bytes and a label pointer 8: with pc = base + 6, word 3, the sum is 24 bytes into the
    // labels, the fourth pointer.
    labelAt = reinterpret_cast<uintptr_t>(d->h.data()) - 4 * reinterpret_cast<uintptr_t>(base);
  };
  // Makes program p the current one, with its code limits and labels; the caller sets pc
  // afterwards. On failure everything still describes the former program, so a following log entry
  // names the calling place.
  auto enter = [&](u32 p) -> bool {
    const u8* c = ProgramCode(db, s, p, &ext);
    if (!c) return false;
    cur = p, base = c, end = c + 2 * ext;
    Decoded& d = decoded->prg[p];
    if (d.code != c || d.ext != ext || d.h.empty()) Decode(s, c, ext, kDispatch, kFuse, kFuse3, fault, &d);
    useLabels(&d);
    return true;
  };
  // Word i of the current code begins an instruction (or is the end).
  auto isStart = [&](u32 i) { return i <= ext && labels->starts[i]; };

  // Calls made from the execution buffer keep their returns here: the buffer is no
  // program of the table, and its run must not disturb a program's stack.
  std::vector<u32> bufFrames;
  u32 bufExt = 0;
  if (prog == 0) {
    const u8* buf = T5VM_Section(db, T5S_WORK);
    const u32 bufSize = T5VM_SectionSize(T5VM_Rec(db, T5S_WORK));
    // Code outside the work section has no known end and gets a limit of 512 words; inside the
    // section the limit is what remains of it.
    u32 words = 512;
    if (code >= buf && code < buf + bufSize) words = static_cast<u32>(buf + bufSize - code) / 2;
    ext = VerifyCode(s, code, words);
    bufExt = ext;
    end = code + 2 * ext;
    // Buffer code is decoded for each run and not cached, since its contents can differ from one
    // run to the next.
    Decode(s, code, ext, kDispatch, kFuse, kFuse3, fault, &bufLabels);
    useLabels(&bufLabels);
  } else {
    if (prog >= s.nPrg) return 1;
    // Must come before the depth is read, because it brings back the calls that were open when the
    // program last paused.
    T5VMPrg_RestoreCallStack(db, prog);
    u32 depth = T5_Get16(depthField);
    // A depth beyond the limit cannot be used, so execution falls back to the start of the call
    // chain.
    if (depth > maxDepth) depth = 0, T5_Set16(depthField, 0);
    u32 p = prog;
    // At the full depth the called program has no top entry: a breakpoint names it.
    if (depth > 0) p = depth < maxDepth ? T5_Get16(stk + 4 * depth) : T5_Get16(st + T5ST_BRKPRG);
    else if (s.nStk) T5_Set16(stk, prog);
    if (!enter(p)) return 1;
    u8* e = Entry(s, cur);
    // The resume word is taken once and cleared, so a later run begins at the top unless a pause
    // or breakpoint sets it again.
    const u32 resume = T5_Get32(e + T5PRG_RESUME);
    T5_Set32(e + T5PRG_RESUME, 0);
    // Cleared only now, because the choice of the program above may have needed the breakpoint's
    // program number.
    std::memset(st + T5ST_BRKPRG, 0, 4);
    // A resume position that is no instruction start, for instance after the code has changed,
    // sends the program to its beginning. Word 0 means the beginning as well.
    pc = resume < ext && isStart(resume) ? base + 2 * resume : base;
  }

// Word k of the current instruction: 0 is the opcode and operands start at 1.
#define W(k) Rd16(pc + 2 * (k))
// Every verified instruction ends where another begins or at the end, whose labels
// lead to the fault; only a length read from the code is checked against the end.
#define DISPATCH() goto *const_cast<void*>(*reinterpret_cast<const void* const*>(labelAt + 4 * reinterpret_cast<uintptr_t>(pc)));
// For a constant length the compiler drops the test against end, as the verifier has already
// ensured it.
#define NEXT(n) { pc += 2 * (n); if (!__builtin_constant_p(n) && pc > end) goto bad; DISPATCH() }
// Flag bits by type: 0x01 for 8-bit, 0x02 for 16-bit, 0x04 for 32-bit, 0x08 for 64-bit, 0x10 for
// time and 0x20 for string variables.
#define LOCKED(i, bit) (lk[i] & (bit))
// Skips the instruction when its destination W(1) is locked and otherwise falls into the plain
// opcode's handler below it. The given n must equal the instruction's length.
#define GUARD(bit, n) if (LOCKED(W(1), bit)) NEXT(n) [[fallthrough]];
// Logs the program in the lower half and the byte offset of the instruction plus 2 in the upper
// half; pc must still be at the faulty instruction.
#define LOGE(code, arg) T5VMLog_Push(db, code, static_cast<u16>(arg), cur | static_cast<u32>(pc + 2 - base) << 16)
// Replaces the low four state bits by 2 and ends the run with 0.
#define STOP() { setState((state() & ~0x000Fu) | 0x0002u); return 0; }
#define BOUNDS(arg) { LOGE(T5ERR_BOUNDS, arg); STOP() }
// Only a jump to the same place or backwards uses up budget, since forward jumps alone cannot form
// an endless loop.
#define GOTO(target) { const u8* t_ = (target); if (t_ <= pc && --budget == 0) goto runaway; pc = t_; DISPATCH() }
// Relative to the word after operand k, the same rule as in VerifyCode. For k = 2 and the value
// -14 the target is pc + 6 - 14, 8 bytes before the instruction.
#define REL(k) (pc + 2 * ((k) + 1) + static_cast<i16>(W(k)))
#define ABS(k) (base + W(k))
#define I32(i) Ld<i32>(d32, i)
#define U32(i) Ld<u32>(d32, i)
#define F32(i) Ld<float>(d32, i)
#define I64(i) Ld<i64>(d64, i)
#define U64(i) Ld<u64>(d64, i)
#define F64(i) Ld<double>(d64, i)
#define I16(i) Ld<i16>(d16, i)
#define U16(i) Ld<u16>(d16, i)
#define TM(i) Ld<u32>(tm, i)
// Dynamic index: base word k plus D32[word i]; out of range stops.
#define DYN(k, i, count, var) \
  const i64 var##_ = static_cast<i64>(W(k)) + I32(W(i)); \
  if (var##_ < 0 || var##_ >= static_cast<i64>(count)) BOUNDS(W(i)) const u32 var = static_cast<u32>(var##_);
// Address-table entry k to a pointer of len bytes in the variable memory.
#define INDPTR(var, k, len) \
  u8* var = nullptr; \
  { const u32 r_ = Ld<u32>(s.xv, k); if (s.InData(r_, len)) var = db + r_; } \
  if (!var) BOUNDS(k)
// The three-byte check permits reading the capacity byte, and the second check then covers the
// whole string that it announces.
#define INDSTR(var, k) \
  INDPTR(var, k, 3) if (!s.InData(static_cast<u64>(var - db), var[0] + 3u)) BOUNDS(k)

  // Calls and returns come back here with continue because they may land on the end of a program,
  // even an empty one. Other instructions go directly from handler to handler. The switch itself
  // is not entered from the top; it holds the handlers, which DISPATCH reaches through their op_
  // labels.
  for (;;) {
    if (pc >= end) goto bad;
    DISPATCH()
    switch (W(0)) {
      // 32-bit integer and REAL, TIME, string: first block.
      case 110: op_110: GUARD(0x04, 3) case 1: op_1: St<u32>(d32, W(1), 0u - U32(W(2))); NEXT(3)
      case 111: op_111: GUARD(0x04, 3) case 2: op_2: St<u32>(d32, W(1), U32(W(2)) ^ 0x80000000u); NEXT(3)
      case 112: op_112: GUARD(0x01, 3) case 3: op_3: d8[W(1)] = d8[W(2)] <= 1 ? 1 - d8[W(2)] : 0; NEXT(3)
      case 113: op_113: GUARD(0x04, 4) case 4: op_4: St<u32>(d32, W(1), U32(W(2)) * U32(W(3))); NEXT(4)
      case 114: op_114: GUARD(0x04, 4) case 5: op_5: { const float a = F32(W(2)); St<float>(d32, W(1), NaNFirst(a, a * F32(W(3)))); NEXT(4) }
      case 115: op_115: GUARD(0x04, 4) case 6: op_6: {
        const i32 a = I32(W(2)), b = I32(W(3));
        i32 r;
        // A zero divisor is logged and yields the largest DINT, and the run goes on. Division by
        // -1 is done as an unsigned negation because the smallest DINT divided by -1 overflows in
        // C++.
        if (b == 0) LOGE(T5ERR_DIVZERO, W(3)), r = 0x7FFFFFFF;
        else if (b == -1) r = static_cast<i32>(0u - static_cast<u32>(a));
        else r = a / b;
        St<i32>(d32, W(1), r);
        NEXT(4)
      }
      case 116: op_116: GUARD(0x04, 4) case 7: op_7: {
        const float b = F32(W(3));
        // A zero divisor, also a negative zero, is logged and stores a fixed bit pattern instead
        // of an infinity or NaN.
        if (b == 0.0f) LOGE(T5ERR_DIVZERO, W(3)), St<u32>(d32, W(1), 0x7CF0BDC2u);
        else St<float>(d32, W(1), F32(W(2)) / b);
        NEXT(4)
      }
      case 117: op_117: GUARD(0x04, 4) case 8: op_8: St<u32>(d32, W(1), U32(W(2)) + U32(W(3))); NEXT(4)
      case 118: op_118: GUARD(0x04, 4) case 9: op_9: { const float a = F32(W(2)); St<float>(d32, W(1), NaNFirst(a, a + F32(W(3)))); NEXT(4) }
      case 283: op_283: GUARD(0x10, 4) case 10: op_10: St<u32>(tm, W(1), TM(W(2)) + TM(W(3))); NEXT(4)
      case 119: op_119: GUARD(0x20, 4) case 11: op_11: T5VMStr_Cat(db, W(1), W(2), W(3)); NEXT(4)
      case 120: op_120: GUARD(0x04, 4) case 12: op_12: St<u32>(d32, W(1), U32(W(2)) - U32(W(3))); NEXT(4)
      case 121: op_121: GUARD(0x04, 4) case 13: op_13: St<float>(d32, W(1), F32(W(2)) - F32(W(3))); NEXT(4)
// Two REAL operations, the second on the first one's result: its first operand, or its second.
#define REAL2(P, Q, a, b)                                                                             \
  op_##P##_##Q: {                                                                                   \
    const float x_ = F32(W(2));                                                                   \
    const float r_ = NaNFirst(x_, x_ a F32(W(3)));                                                \
    St<float>(d32, W(1), r_);                                                                     \
    St<float>(d32, W(5), NaNFirst(r_, r_ b F32(W(7))));                                           \
    NEXT(8)                                                                                       \
  }                                                                                               \
  op_##P##_##Q##_second: {                                                                        \
    const float x_ = F32(W(2));                                                                   \
    const float r_ = NaNFirst(x_, x_ a F32(W(3)));                                                \
    St<float>(d32, W(1), r_);                                                                     \
    const float y_ = F32(W(6));                                                                   \
    St<float>(d32, W(5), NaNFirst(y_, y_ b r_));                                                  \
    NEXT(8)                                                                                       \
  }
      REAL2(5, 5, *, *) REAL2(5, 9, *, +) REAL2(5, 13, *, -)
      REAL2(9, 5, +, *) REAL2(9, 9, +, +) REAL2(9, 13, +, -)
      REAL2(13, 5, -, *) REAL2(13, 9, -, +) REAL2(13, 13, -, -)
      case 284: op_284: GUARD(0x10, 4) case 14: op_14: {
        const u32 a = TM(W(2)), b = TM(W(3));
        // A time cannot become negative: 300 ms minus 500 ms gives 0.
        St<u32>(tm, W(1), a >= b ? a - b : 0);
        NEXT(4)
      }
// Defines a guarded opcode G and a plain opcode P that share one body. The result is always a D8
// flag, so the guard tests bit 0x01 whatever the type of the operands.
#define CMP(P, G, expr) case G: op_##G: GUARD(0x01, 4) case P: op_##P: d8[W(1)] = (expr) ? 1 : 0; NEXT(4)
      CMP(19, 126, I32(W(2)) > I32(W(3)))
      CMP(20, 127, F32(W(2)) > F32(W(3)))
      CMP(21, 129, TM(W(2)) > TM(W(3)))
      CMP(22, 128, T5VMStr_Compare(db, W(2), W(3)) > 0)
      CMP(27, 134, I32(W(2)) >= I32(W(3)))
      CMP(28, 135, F32(W(2)) >= F32(W(3)))
      CMP(29, 137, TM(W(2)) >= TM(W(3)))
      CMP(30, 136, T5VMStr_Compare(db, W(2), W(3)) >= 0)
      CMP(31, 138, I32(W(2)) == I32(W(3)))
      CMP(32, 139, F32(W(2)) == F32(W(3)))
      CMP(33, 142, TM(W(2)) == TM(W(3)))
      CMP(34, 140, T5VMStr_Compare(db, W(2), W(3)) == 0)
      CMP(35, 141, d8[W(2)] == d8[W(3)])
      CMP(36, 143, I32(W(2)) != I32(W(3)))
// A comparison and the conditional jump after it (65 on true, 66 on false) on its result.
#define CMPJ(P, J, expr) \
  op_##P##_##J: { const u8 f_ = (expr) ? 1 : 0; d8[W(1)] = f_; pc += 8; if ((J == 65) == (f_ != 0)) GOTO(REL(2)) NEXT(3) }
      CMPJ(19, 65, I32(W(2)) > I32(W(3)))
      CMPJ(19, 66, I32(W(2)) > I32(W(3)))
      CMPJ(27, 65, I32(W(2)) >= I32(W(3)))
      CMPJ(27, 66, I32(W(2)) >= I32(W(3)))
      CMPJ(31, 65, I32(W(2)) == I32(W(3)))
      CMPJ(31, 66, I32(W(2)) == I32(W(3)))
      CMPJ(36, 65, I32(W(2)) != I32(W(3)))
      CMPJ(36, 66, I32(W(2)) != I32(W(3)))
      CMPJ(20, 65, F32(W(2)) > F32(W(3)))
      CMPJ(20, 66, F32(W(2)) > F32(W(3)))
      CMPJ(28, 65, F32(W(2)) >= F32(W(3)))
      CMPJ(28, 66, F32(W(2)) >= F32(W(3)))
// DINT add or subtract, then the comparison and jump after it.
#define DINT_CMPJ(A, sign, P, J) op_##A##_##P##_##J: St<u32>(d32, W(1), U32(W(2)) sign U32(W(3))); pc += 8; goto op_##P##_##J;
#define DINT_CMPJS(A, sign)                                                                                         \
  DINT_CMPJ(A, sign, 19, 65) DINT_CMPJ(A, sign, 19, 66) DINT_CMPJ(A, sign, 27, 65) DINT_CMPJ(A, sign, 27, 66)      \
  DINT_CMPJ(A, sign, 31, 65) DINT_CMPJ(A, sign, 31, 66) DINT_CMPJ(A, sign, 36, 65) DINT_CMPJ(A, sign, 36, 66)
      DINT_CMPJS(8, +)
      DINT_CMPJS(12, -)
      CMP(37, 144, F32(W(2)) != F32(W(3)))
      CMP(38, 147, TM(W(2)) != TM(W(3)))
      CMP(39, 145, T5VMStr_Compare(db, W(2), W(3)) != 0)
      CMP(40, 146, d8[W(2)] != d8[W(3)])
      case 148: op_148: GUARD(0x01, 4) case 41: op_41: d8[W(1)] = d8[W(2)] | d8[W(3)]; NEXT(4)
      case 149: op_149: GUARD(0x01, 4) case 42: op_42: d8[W(1)] = d8[W(2)] & d8[W(3)]; NEXT(4)
      case 150: op_150: GUARD(0x01, 4) case 43: op_43: d8[W(1)] = d8[W(2)] ^ d8[W(3)]; NEXT(4)
      case 151: op_151: GUARD(0x01, 3) case 44: op_44: d8[W(1)] = d8[W(2)]; NEXT(3)
      case 152: op_152: case 153: op_153: GUARD(0x04, 3) case 45: op_45: case 46: op_46: St<u32>(d32, W(1), U32(W(2))); NEXT(3)
      case 155: op_155: GUARD(0x10, 3) case 47: op_47: St<u32>(tm, W(1), TM(W(2))); NEXT(3)
      case 154: op_154: GUARD(0x20, 3) case 48: op_48: T5VMStr_Copy(db, W(1), W(2)); NEXT(3)
      // Indexed reads d = X[a + D32[i]].
      case 161: op_161: GUARD(0x01, 4) case 55: op_55: { DYN(2, 3, s.n8, x) d8[W(1)] = d8[x]; NEXT(4) }
      case 162: op_162: case 163: op_163: GUARD(0x04, 4) case 56: op_56: case 57: op_57: { DYN(2, 3, s.n32, x) St<u32>(d32, W(1), U32(x)); NEXT(4) }
      case 165: op_165: GUARD(0x10, 4) case 58: op_58: { DYN(2, 3, s.nT, x) St<u32>(tm, W(1), TM(x)); NEXT(4) }
      case 164: op_164: GUARD(0x20, 4) case 59: op_59: {
        // The string index wraps to 16 bits before the check: base 5 with an offset of -6 gives
        // 65535, which is out of range unless the table is that long.
        const u32 x = static_cast<u32>(W(2) + I32(W(3))) & 0xFFFF;
        if (x >= s.nS) BOUNDS(W(3))
        T5VMStr_Copy(db, W(1), x);
        NEXT(4)
      }
      // Indexed writes X[d + D32[i]] = b.
      case 166: op_166: if (W(1) < s.nLk && LOCKED(W(1), 0x01)) NEXT(4) [[fallthrough]];
      case 60: op_60: { DYN(1, 2, s.n8, x) d8[x] = d8[W(3)]; NEXT(4) }
      case 168: op_168: if (W(1) < s.nLk && LOCKED(W(1), 0x04)) NEXT(4) [[fallthrough]];
      case 62: op_62: { DYN(1, 2, s.n32, x) St<u32>(d32, x, U32(W(3))); NEXT(4) }
      case 167: op_167: case 256: op_256: case 169: op_169: case 61: op_61: case 63: op_63: case 64: op_64: {
        // Six opcodes share this body. The index is computed first, since the guarded ones test
        // the lock of the element that is written; an index out of range therefore stops the run
        // even if nothing would have been stored.
        const u32 op = W(0);
        const bool guarded = op == 167 || op == 256 || op == 169;
        const u32 kind = (op == 167 || op == 61) ? 0 : (op == 256 || op == 63) ? 1 : 2;
        const u32 count = kind == 0 ? s.n32 : kind == 1 ? s.nT : s.nS;
        DYN(1, 2, count, x)
        if (guarded && LOCKED(x, kind == 0 ? 0x04 : kind == 1 ? 0x10 : 0x20)) NEXT(4)
        if (kind == 0) St<u32>(d32, x, U32(W(3)));
        else if (kind == 1) St<u32>(tm, x, TM(W(3)));
        else T5VMStr_Copy(db, x, W(3));
        NEXT(4)
      }
      // Jumps, CASE, calls.
      case 65: op_65: if (d8[W(1)]) GOTO(REL(2)) NEXT(3)
      case 66: op_66: if (!d8[W(1)]) GOTO(REL(2)) NEXT(3)
      case 67: op_67: GOTO(REL(1))
      case 528: op_528: GOTO(ABS(1))
      case 529: op_529: if (d8[W(1)]) GOTO(ABS(2)) NEXT(3)
      case 530: op_530: if (!d8[W(1)]) GOTO(ABS(2)) NEXT(3)
      case 543: op_543: {
        // Only the low 16 bits of the selector count. A selector below n picks the k-th byte
        // offset of the table in the code; any other value continues after the table, n + 3 words
        // on.
        const u32 k = static_cast<u16>(U32(W(1))), n = W(2);
        if (k < n) GOTO(base + W(3 + k))
        NEXT(3 + n)
      }
      case 544: op_544: if (I32(W(2)) == I32(W(3))) GOTO(ABS(1)) NEXT(4)
      case 68: op_68: case 234: op_234: {
        if (prog == 0) {
          // Without an open call the buffer is finished.
          if (bufFrames.empty()) return 1;
          const u32 f = bufFrames.back();
          bufFrames.pop_back();
          const u32 back = f >> 16, ret = f & 0xFFFF;
          // Program number 0 in a frame stands for the buffer itself, which has no table entry;
          // its limits and labels are put back by hand.
          if (back == 0) {
            cur = 0, base = code, end = code + 2 * bufExt, ext = bufExt;
            useLabels(&bufLabels);
          } else if (!enter(back)) {
            BOUNDS(0)
          }
          // The return offset is checked again because control lands there without passing the
          // verifier's jump test.
          if (ret >= 2 * ext || (ret & 1) || !isStart(ret / 2)) BOUNDS(0)
          pc = base + ret;
          continue;
        }
        u32 depth = T5_Get16(depthField);
        // A return at depth 0 is the end of the program that the run began with.
        if (depth == 0) return 1;
        --depth;
        T5_Set16(depthField, static_cast<u16>(depth));
        const u32 ret = T5_Get16(stk + 4 * depth + 2);
        if (!enter(T5_Get16(stk + 4 * depth)) || ret >= 2 * ext || (ret & 1) || !isStart(ret / 2)) BOUNDS(0)
        pc = base + ret;
        continue;
      }
      case 423: op_423: {
        const u32 p = W(1);
        if (prog == 0) {
          // Buffer calls obey the same depth limit as program calls.
          if (bufFrames.size() >= maxDepth) {
            LOGE(T5ERR_STACK, p);
            STOP()
          }
          if (--budget == 0) goto runaway;
          // Packs the caller and the byte offset after the two-word call: program 3 calling at
          // byte 20 gives 3 in the upper half and 24 in the lower.
          bufFrames.push_back(cur << 16 | static_cast<u32>(pc + 4 - base));
          if (!enter(p)) BOUNDS(p)
          pc = base;
          continue;
        }
        // Refused once the depth has reached the maximum: that many calls nest.
        const u32 depth = T5_Get16(depthField);
        if (depth >= maxDepth) {
          LOGE(T5ERR_STACK, p);
          STOP()
        }
        // Calls count against the budget too, as a chain of calls and returns can loop without any
        // backward jump.
        if (--budget == 0) goto runaway;
        T5_Set16(stk + 4 * depth, static_cast<u16>(cur));
        T5_Set16(stk + 4 * depth + 2, static_cast<u16>(pc + 4 - base));
        // The next entry names the called program, so a resumed run finds which program is on top.
        // If program 3 calls 7 at byte 20 from depth 0, entry 0 becomes {3, 24}, entry 1 {7, 0}
        // and the depth 1. At the last level there is no such entry, and the start of the run
        // falls back on the breakpoint's program.
        if (depth + 1 < maxDepth) {
          T5_Set16(stk + 4 * (depth + 1), static_cast<u16>(p));
          T5_Set16(stk + 4 * (depth + 1) + 2, 0);
        }
        T5_Set16(depthField, static_cast<u16>(depth + 1));
        if (!enter(p)) BOUNDS(p)
        pc = base;
        continue;
      }
      case 285: op_285: {
        const u32 n = W(2);
        if (!T5VMStf_Execute(db, reinterpret_cast<const u16*>(pc + 2))) STOP()
        NEXT(3 + n)
      }
      case 286: op_286: {
        const u32 f = W(1), n = W(2);
        // A function's handler is named at offset 16 of its 24-byte entry. It is called with null
        // instance pointers, and its arguments start at word 3.
        const T5FbHandler h = Handler(T5_Get32(s.cf + 24 * f + 16));
        if (!h) {
          LOGE(T5ERR_BADOPCODE, 0);
          STOP()
        }
        h(0, db, nullptr, nullptr, reinterpret_cast<const u16*>(pc + 6));
        NEXT(4 + n)
      }
      case 287: op_287: case 535: op_535: {
        const bool viaCT = W(0) == 535;
        u32 k = W(1);
        const u32 n = W(2);
        if (viaCT) {
          // Opcode 535 reads the instance number from the CT segment at an offset held in a D32
          // variable. An offset out of range gives a number that no table contains, so the same
          // test rejects both cases.
          const u64 off = U32(W(1));
          k = off + 2 <= s.ctSize ? Rd16(s.ct + off) : 0xFFFFFFFFu;
        }
        const u8* e = k < s.nInst ? s.inst + 20 * k : nullptr;
        const T5FbHandler h = e ? Handler(T5_Get32(e + 4)) : nullptr;
        if (!h) {
          if (viaCT) T5EVSTRACE("Invalid FB index encoutered: %u", k);
          else LOGE(T5ERR_BADOPCODE, 0);
          STOP()
        }
        // The two references of the instance entry are resolved for each call, and command 0 asks
        // the handler to execute.
        h(0, db, Ref(db, s, T5_Get32(e + 8)), Ref(db, s, T5_Get32(e + 12)), reinterpret_cast<const u16*>(pc + 6));
        NEXT(3 + n)
      }
      case 536: op_536: case 537: op_537: {
        const bool fb = W(0) == 537;
        T5FbHandler h = nullptr;
        u8 *cls = nullptr, *inst = nullptr;
        if (fb) {
          const u64 off = U32(W(1));
          const u32 k = off + 2 <= s.ctSize ? Rd16(s.ct + off) : 0xFFFFFFFFu;
          if (k < s.nInst) {
            const u8* e = s.inst + 20 * k;
            h = Handler(T5_Get32(e + 4));
            cls = Ref(db, s, T5_Get32(e + 8)), inst = Ref(db, s, T5_Get32(e + 12));
          }
        } else {
          h = Handler(T5_Get32(s.cf + 24 * W(1) + 16));
        }
        // Command 9 lets the handler judge the argument types; an answer of 0 stops the run before
        // the block is called with them.
        if (!h || h(9, db, cls, inst, reinterpret_cast<const u16*>(pc + 4)) == 0) {
          T5EVSTRACE(fb ? "Argument type not supported by function block" : "Argument type not supported by function");
          LOGE(T5ERR_BADOPCODE, 0);
          STOP()
        }
        NEXT(2)
      }
      case 207: op_207: {
        // An unknown type code (0 or above 16) is never taken as locked.
        const int c = W(3) <= 16 ? T5Tic_TypeClass(W(3)) : -1;
        static constexpr u8 kBit[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
        if (c >= 0 && LOCKED(W(1), kBit[c])) NEXT(5)
        [[fallthrough]];
      }
      case 205: op_205: T5VMCnv_Convert(db, reinterpret_cast<const u16*>(pc + 2)); NEXT(5)
      case 422: op_422: {
        const i32 v = I32(W(1));
        // The limits in the code are unsigned words, so the allowed range lies within 0..65535 and
        // a negative value always stops the run.
        if (v < static_cast<i32>(W(2)) || v > static_cast<i32>(W(3))) BOUNDS(W(1))
        NEXT(4)
      }
      case 552: op_552: {
        const u32 x = static_cast<u32>(W(3) + I32(W(4))) & 0xFFFF;
        const u8* a = T5Tools_GetAnyParam(db, W(2), x, nullptr, nullptr);
        // The address is stored as an offset from the start of the database, with 0 for a
        // parameter that was not found.
        St<u32>(d32, W(1), a ? static_cast<u32>(a - db) : 0);
        NEXT(5)
      }
      case 553: op_553: St<u32>(d32, W(1), s.ctOff + U32(W(2))); NEXT(3)
      case 564: op_564: repeatAt = pc + 2, repeatPrg = cur, repeatCount = 1000000; NEXT(1)
      case 565: op_565:
        // Jumps back to the word after opcode 564 while passes remain. Counting from 1000000 down
        // to 1 gives a million passes at most, and every jump back also uses the run's budget.
        // When they are used up the loop is forgotten and the D32 variable is set to 0.
        if (repeatAt && repeatPrg == cur && repeatCount > 1) {
          --repeatCount;
          GOTO(repeatAt)
        }
        repeatAt = nullptr;
        St<u32>(d32, W(1), 0);
        NEXT(2)
      case 526: op_526: case 534: op_534: NEXT(1)
      case 542: op_542: NEXT(2)
      // Second block: 64-bit, LREAL, 16-bit, 8-bit (even guarded, odd plain).
      case 288: op_288: GUARD(0x08, 3) case 289: op_289: St<u64>(d64, W(1), 0 - U64(W(2))); NEXT(3)
      case 290: op_290: GUARD(0x08, 4) case 291: op_291: St<u64>(d64, W(1), U64(W(2)) * U64(W(3))); NEXT(4)
      case 292: op_292: GUARD(0x08, 4) case 293: op_293: {
        const i64 a = I64(W(2)), b = I64(W(3));
        i64 r;
        // The same special cases as in the 32-bit division: zero gives the largest value and -1
        // avoids the overflow of the smallest one.
        if (b == 0) LOGE(T5ERR_DIVZERO64, W(3)), r = INT64_MAX;
        else if (b == -1) r = static_cast<i64>(0 - static_cast<u64>(a));
        else r = a / b;
        St<i64>(d64, W(1), r);
        NEXT(4)
      }
      case 294: op_294: GUARD(0x08, 4) case 295: op_295: St<u64>(d64, W(1), U64(W(2)) + U64(W(3))); NEXT(4)
      case 296: op_296: GUARD(0x08, 4) case 297: op_297: St<u64>(d64, W(1), U64(W(2)) - U64(W(3))); NEXT(4)
      CMP(301, 300, I64(W(2)) > I64(W(3)))
      CMP(305, 304, I64(W(2)) >= I64(W(3)))
      CMP(307, 306, I64(W(2)) == I64(W(3)))
      CMP(309, 308, I64(W(2)) != I64(W(3)))
      case 310: op_310: case 342: op_342: GUARD(0x08, 3) case 311: op_311: case 343: op_343: St<u64>(d64, W(1), U64(W(2))); NEXT(3)
      case 312: op_312: case 344: op_344: GUARD(0x08, 4) case 313: op_313: case 345: op_345: { DYN(2, 3, s.n64, x) St<u64>(d64, W(1), U64(x)); NEXT(4) }
      case 314: op_314: case 315: op_315: {
        DYN(1, 2, s.n64, x)
        if (W(0) == 314 && LOCKED(x, 0x08)) NEXT(4)
        St<u64>(d64, x, U64(W(3)));
        NEXT(4)
      }
      case 346: op_346: if (W(1) < s.nLk && LOCKED(W(1), 0x08)) NEXT(4) [[fallthrough]];
      case 347: op_347: { DYN(1, 2, s.n64, x) St<u64>(d64, x, U64(W(3))); NEXT(4) }
      case 317: op_317: GUARD(0x08, 6) case 316: op_316: {
        const u64 v = static_cast<u64>(W(2)) << 48 | static_cast<u64>(W(3)) << 32 | static_cast<u64>(W(4)) << 16 | W(5);
        // Variable 0 is no real destination for an immediate: the value goes to the CT offset set
        // by opcode 533, or nowhere if none is pending. The other immediate opcodes follow the
        // same rule.
        if (W(1) == 0) {
          if (pendingCT != kNoCT) {
            // The sum is made in 64 bits so that an offset near 2^32 cannot wrap past the check.
            if (static_cast<u64>(pendingCT) + 8 > s.ctSize) BOUNDS(0)
            std::memcpy(s.ct + pendingCT, &v, 8);
            pendingCT = kNoCT;
          }
        } else {
          St<u64>(d64, W(1), v);
        }
        NEXT(6)
      }
      case 320: op_320: GUARD(0x08, 3) case 321: op_321: St<u64>(d64, W(1), U64(W(2)) ^ 0x8000000000000000ull); NEXT(3)
      case 322: op_322: GUARD(0x08, 4) case 323: op_323: St<double>(d64, W(1), F64(W(2)) * F64(W(3))); NEXT(4)
      case 324: op_324: GUARD(0x08, 4) case 325: op_325: {
        const double b = F64(W(3));
        if (b == 0.0) LOGE(T5ERR_DIVZERO64, W(3)), St<double>(d64, W(1), 1.0E307);
        else St<double>(d64, W(1), F64(W(2)) / b);
        NEXT(4)
      }
      case 326: op_326: GUARD(0x08, 4) case 327: op_327: St<double>(d64, W(1), F64(W(2)) + F64(W(3))); NEXT(4)
      case 328: op_328: GUARD(0x08, 4) case 329: op_329: St<double>(d64, W(1), F64(W(2)) - F64(W(3))); NEXT(4)
      CMP(333, 332, F64(W(2)) > F64(W(3)))
      CMP(337, 336, F64(W(2)) >= F64(W(3)))
      CMP(339, 338, F64(W(2)) == F64(W(3)))
      CMP(341, 340, F64(W(2)) != F64(W(3)))
      case 348: op_348: GUARD(0x02, 3) case 349: op_349: St<u16>(d16, W(1), static_cast<u16>(0u - U16(W(2)))); NEXT(3)
      case 350: op_350: GUARD(0x02, 4) case 351: op_351: St<u16>(d16, W(1), static_cast<u16>(U16(W(2)) * U16(W(3)))); NEXT(4)
      case 352: op_352: GUARD(0x02, 4) case 353: op_353: {
        // Computed in 32 bits, so -32768 / -1 gives 32768 without overflow and is stored as -32768
        // again.
        const i32 a = I16(W(2)), b = I16(W(3));
        if (b == 0) LOGE(T5ERR_DIVZERO16, W(3)), St<i16>(d16, W(1), 32767);
        else St<u16>(d16, W(1), static_cast<u16>(a / b));
        NEXT(4)
      }
      case 354: op_354: GUARD(0x02, 4) case 355: op_355: St<u16>(d16, W(1), static_cast<u16>(U16(W(2)) + U16(W(3)))); NEXT(4)
      case 356: op_356: GUARD(0x02, 4) case 357: op_357: St<u16>(d16, W(1), static_cast<u16>(U16(W(2)) - U16(W(3)))); NEXT(4)
      CMP(361, 360, I16(W(2)) > I16(W(3)))
      CMP(365, 364, I16(W(2)) >= I16(W(3)))
      CMP(367, 366, U16(W(2)) == U16(W(3)))
      CMP(369, 368, U16(W(2)) != U16(W(3)))
      case 370: op_370: GUARD(0x02, 3) case 371: op_371: St<u16>(d16, W(1), U16(W(2))); NEXT(3)
      case 372: op_372: GUARD(0x02, 4) case 373: op_373: { DYN(2, 3, s.n16, x) St<u16>(d16, W(1), U16(x)); NEXT(4) }
      case 374: op_374: case 375: op_375: {
        DYN(1, 2, s.n16, x)
        if (W(0) == 374 && LOCKED(x, 0x02)) NEXT(4)
        St<u16>(d16, x, U16(W(3)));
        NEXT(4)
      }
      case 268: op_268: GUARD(0x02, 3) case 267: op_267:
        if (W(1) == 0) {
          if (pendingCT != kNoCT) {
            if (static_cast<u64>(pendingCT) + 2 > s.ctSize) BOUNDS(0)
            std::memcpy(s.ct + pendingCT, pc + 4, 2);
            pendingCT = kNoCT;
          }
        } else {
          St<u16>(d16, W(1), W(2));
        }
        NEXT(3)
      case 376: op_376: GUARD(0x01, 3) case 377: op_377: d8[W(1)] = static_cast<u8>(0u - d8[W(2)]); NEXT(3)
      case 378: op_378: GUARD(0x01, 4) case 379: op_379: d8[W(1)] = static_cast<u8>(d8[W(2)] * d8[W(3)]); NEXT(4)
      case 380: op_380: GUARD(0x01, 4) case 381: op_381: {
        const u8 b = d8[W(3)];
        // A zero divisor is logged and gives 127; the run goes on.
        if (b == 0) LOGE(T5ERR_DIVZERO8, W(3)), d8[W(1)] = 127;
        else d8[W(1)] = static_cast<u8>(d8[W(2)] / b);
        NEXT(4)
      }
      case 382: op_382: GUARD(0x01, 4) case 383: op_383: d8[W(1)] = static_cast<u8>(d8[W(2)] + d8[W(3)]); NEXT(4)
      case 384: op_384: GUARD(0x01, 4) case 385: op_385: d8[W(1)] = static_cast<u8>(d8[W(2)] - d8[W(3)]); NEXT(4)
      CMP(389, 388, d8[W(2)] > d8[W(3)])
      CMP(393, 392, d8[W(2)] >= d8[W(3)])
      CMP(395, 394, d8[W(2)] == d8[W(3)])
      CMP(397, 396, d8[W(2)] != d8[W(3)])
      case 398: op_398: GUARD(0x01, 3) case 399: op_399: d8[W(1)] = d8[W(2)]; NEXT(3)
      case 400: op_400: GUARD(0x01, 4) case 401: op_401: { DYN(2, 3, s.n8, x) d8[W(1)] = d8[x]; NEXT(4) }
      case 402: op_402: case 403: op_403: {
        DYN(1, 2, s.n8, x)
        if (W(0) == 402 && LOCKED(x, 0x01)) NEXT(4)
        d8[x] = d8[W(3)];
        NEXT(4)
      }
      case 405: op_405: GUARD(0x01, 3) case 404: op_404:
        if (W(1) == 0) {
          if (pendingCT != kNoCT) {
            if (pendingCT >= s.ctSize) BOUNDS(0)
            s.ct[pendingCT] = static_cast<u8>(W(2));
            pendingCT = kNoCT;
          }
        } else {
          d8[W(1)] = static_cast<u8>(W(2));
        }
        NEXT(3)
      // Unsigned families.
#define UDIV(P, G, bit, T, sec, code, zero)                                        \
  case G: op_##G: GUARD(bit, 4) case P: op_##P: {                                \
    const T b = Ld<T>(sec, W(3));                                                \
    if (b == 0) LOGE(code, W(3)), St<T>(sec, W(1), static_cast<T>(zero));        \
    else St<T>(sec, W(1), static_cast<T>(Ld<T>(sec, W(2)) / b));                  \
    NEXT(4)                                                                      \
  }
#define UMUL(P, G, bit, T, sec) \
  case G: op_##G: GUARD(bit, 4) case P: op_##P: St<T>(sec, W(1), static_cast<T>(static_cast<u64>(Ld<T>(sec, W(2))) * Ld<T>(sec, W(3)))); NEXT(4)
      CMP(482, 486, d8[W(2)] > d8[W(3)])
      CMP(483, 487, d8[W(2)] >= d8[W(3)])
      UMUL(484, 488, 0x01, u8, d8)
      UDIV(485, 489, 0x01, u8, d8, T5ERR_DIVZERO8, 127)
      CMP(490, 494, U16(W(2)) > U16(W(3)))
      CMP(491, 495, U16(W(2)) >= U16(W(3)))
      UMUL(492, 496, 0x02, u16, d16)
      UDIV(493, 497, 0x02, u16, d16, T5ERR_DIVZERO16, 32767)
      CMP(498, 502, U32(W(2)) > U32(W(3)))
      CMP(499, 503, U32(W(2)) >= U32(W(3)))
      UMUL(500, 504, 0x04, u32, d32)
      UDIV(501, 505, 0x04, u32, d32, T5ERR_DIVZERO, 0x7FFFFFFF)
      CMP(556, 560, U64(W(2)) > U64(W(3)))
      CMP(557, 561, U64(W(2)) >= U64(W(3)))
      case 562: op_562: GUARD(0x08, 4) case 558: op_558: St<u64>(d64, W(1), U64(W(2)) * U64(W(3))); NEXT(4)
      UDIV(559, 563, 0x08, u64, d64, T5ERR_DIVZERO, ~0ull)
      // Bit tests and masked writes.
      CMP(509, 517, d8[W(2)] & d8[W(3)])
      CMP(510, 518, U16(W(2)) & U16(W(3)))
      CMP(511, 519, U32(W(2)) & U32(W(3)))
      case 521: op_521: GUARD(0x01, 4) case 513: op_513:
        // The operand W(2) is a mask: a nonzero flag sets its bits in the destination and a zero
        // flag clears them, leaving the others alone. With 0101 and the mask 0010 a set flag gives
        // 0111.
        d8[W(1)] = d8[W(3)] ? d8[W(1)] | d8[W(2)] : d8[W(1)] & ~d8[W(2)];
        NEXT(4)
      case 522: op_522: GUARD(0x02, 4) case 514: op_514:
        St<u16>(d16, W(1), static_cast<u16>(d8[W(3)] ? U16(W(1)) | U16(W(2)) : U16(W(1)) & ~U16(W(2))));
        NEXT(4)
      case 523: op_523: GUARD(0x04, 4) case 515: op_515:
        St<u32>(d32, W(1), d8[W(3)] ? U32(W(1)) | U32(W(2)) : U32(W(1)) & ~U32(W(2)));
        NEXT(4)
      // Stores, immediates, edges.
      case 263: op_263: GUARD(0x01, 2) case 261: op_261: d8[W(1)] = 1; NEXT(2)
      case 264: op_264: GUARD(0x01, 2) case 262: op_262: d8[W(1)] = 0; NEXT(2)
      case 272: op_272: case 280: op_280: GUARD(W(0) == 272 ? 0x04 : 0x10, 4) case 271: op_271: case 279: op_279: {
        // The upper half comes first in the code. The four opcodes differ only in the section
        // written, D32 for 271 and 272 and TIME for the others.
        const u32 v = static_cast<u32>(W(2)) << 16 | W(3);
        if (W(1) == 0) {
          if (pendingCT != kNoCT) {
            if (static_cast<u64>(pendingCT) + 4 > s.ctSize) BOUNDS(0)
            std::memcpy(s.ct + pendingCT, &v, 4);
            pendingCT = kNoCT;
          }
        } else {
          St<u32>(W(0) == 271 || W(0) == 272 ? d32 : tm, W(1), v);
        }
        NEXT(4)
      }
      case 409: op_409: GUARD(0x20, 3 + (W(2) + 1) / 2) case 408: op_408: {
        // The length depends on the text: a 5-character literal makes the instruction 3 + 3 = 6
        // words long. The guard above has to compute the same number to skip it.
        const u32 words = 3 + (W(2) + 1) / 2;
        u8 chars[256];
        u32 len;
        LiteralChars(pc + 4, chars, &len);
        if (W(1) == 0) {
          if (pendingCT != kNoCT) {
            // The target's own capacity byte decides how much room the string needs, so it is read
            // only after the first part of the test has passed.
            if (static_cast<u64>(pendingCT) + 3 > s.ctSize || static_cast<u64>(pendingCT) + s.ct[pendingCT] + 3 > s.ctSize)
              BOUNDS(0)
            PutStr(s.ct + pendingCT, chars, len);
            pendingCT = kNoCT;
          }
        } else {
          T5VMStr_Force(db, W(1), chars, len);
        }
        NEXT(words)
      }
      // Sets the destination for the next immediate store to variable 0; the upper half of the
      // offset comes first.
      case 533: op_533: pendingCT = static_cast<u32>(W(1)) << 16 | W(2); NEXT(3)
      case 203: op_203: GUARD(0x01, 4) case 196: op_196: case 204: op_204: case 197: op_197: {
        const u32 op = W(0);
        if (op == 204 && LOCKED(W(1), 0x01)) NEXT(4)
        const bool rising = op == 196 || op == 203;
        const u8 x = d8[W(3)], m = d8[W(2)];
        // While this option bit is set no edge is reported, but the memory below still takes the
        // current input, so an input that is already on does not look like an edge afterwards.
        const bool first = T5_Get16(st + T5ST_OPTIONS) & 0x10;
        d8[W(1)] = !first && (rising ? (x && !m) : (!x && m)) ? 1 : 0;
        // The memory is written last and unconditionally; without it the same edge would be
        // reported in every cycle. A locked destination skips the instruction and leaves the
        // memory as it was.
        d8[W(2)] = x;
        NEXT(4)
      }
      case 107: op_107: T5_Set16(s.trn + 4 * W(1), d8[W(2)]); NEXT(3)
      // Programs, SFC, debugger.
      case 187: op_187: {
        u8* e = Entry(s, W(1));
        // Only a stopped program is started, so repeating the request does no harm.
        if (T5_Get16(e + T5PRG_STATE) == 0) T5_Set16(e + T5PRG_STATE, T5_Get16(e + T5PRG_MODE) ? 16 : 1);
        NEXT(2)
      }
      case 188: op_188: {
        u8* e = Entry(s, W(1));
        // Changes state 1 to 3 and ignores any other state; opcode 190 takes the added bit away
        // again.
        if (T5_Get16(e + T5PRG_STATE) == 1) T5_Set16(e + T5PRG_STATE, 3);
        NEXT(2)
      }
      case 189: op_189: {
        u8* e = Entry(s, W(1));
        const u16 v = T5_Get16(e + T5PRG_STATE);
        // A program with a nonzero mode is not cleared at once: it gets bit 0x20 and loses bit 2,
        // while one with mode 0 goes straight to state 0.
        if (v & 1) T5_Set16(e + T5PRG_STATE, T5_Get16(e + T5PRG_MODE) ? (v & ~2) | 0x20 : 0);
        NEXT(2)
      }
      case 190: op_190: {
        u8* e = Entry(s, W(1));
        const u16 v = T5_Get16(e + T5PRG_STATE);
        if ((v & 3) == 3) T5_Set16(e + T5PRG_STATE, v & ~2);
        NEXT(2)
      }
      case 200: op_200: GUARD(0x04, 3) case 193: op_193: {
        const u16 v = T5_Get16(Entry(s, W(2)) + T5PRG_STATE);
        St<u32>(d32, W(1), v == 1 ? 1 : (v & 2) ? 2 : 0);
        NEXT(3)
      }
      case 208: op_208: if (LOCKED(W(1), 0x01)) NEXT(3) d8[W(1)] = T5_Get16(s.stp + 12 * W(2) + 8) != 0; NEXT(3)
      case 209: op_209: {
        u8* step = s.stp + 12 * W(2);
        // The stored time of an active step is only as recent as its last update, so it is brought
        // up to the current tick before it is read.
        if (T5_Get16(step + 8) == 1) StepUpdate(step, now);
        St<u32>(tm, W(1), T5_Get32(step));
        NEXT(3)
      }
      case 412: op_412: {
        u8* step = s.stp + 12 * W(1);
        // Carries a step through its states. A step marked 2 becomes active, starts its time and
        // goes to the code at REL(2). One marked 3, or an active one in a killed program, becomes
        // 0 and goes to REL(3). An active step updates its time and continues with the next
        // instruction, and an inactive one goes to REL(4). Opcodes 414, 415 and 418 set the marks
        // 2 and 3.
        const u16 v = T5_Get16(step + 8);
        const bool kill = T5_Get16(prgState()) & T5PRGST_KILL;
        if (v == 2) {
          T5_Set16(step + 8, 1);
          StepStart(step, now);
          GOTO(REL(2))
        }
        if (v == 3 || (v == 1 && kill)) {
          T5_Set16(step + 8, 0);
          GOTO(REL(3))
        }
        if (v == 1) {
          StepUpdate(step, now);
          NEXT(5)
        }
        GOTO(REL(4))
      }
      case 413: op_413: case 417: op_417: {
        const bool one = W(0) == 417;
        u8* tr = s.trn + 4 * W(2);
        const u32 n = one ? 1 : W(3);
        const u32 first = one ? 3 : 4;
        // A transition is enabled only if every step before it is fully active, state 1; a step
        // just marked 2 or 3 does not count. A killed program enables none. If it is not enabled,
        // the jump passes over its condition.
        bool on = !(T5_Get16(prgState()) & T5PRGST_KILL);
        for (u32 k = 0; k < n && on; ++k) on = T5_Get16(s.stp + 12 * W(first + k) + 8) == 1;
        T5_Set16(tr, on ? 1 : 0);
        if (!on) GOTO(REL(1))
        NEXT(first + n)
      }
      case 414: op_414: case 415: op_415: case 418: op_418: {
        const u32 op = W(0);
        const u8* tr = s.trn + 4 * W(1);
        // Opcode 414 marks steps for leaving, 415 marks steps for entering, and 418 does both for
        // a single pair, the first leaving and the second entering. The change takes effect when
        // opcode 412 next handles the step.
        const u32 n = op == 418 ? 2 : W(2);
        const u32 first = op == 418 ? 2 : 3;
        if (T5_Get16(tr)) {
          for (u32 k = 0; k < n; ++k)
            T5_Set16(s.stp + 12 * W(first + k) + 8, op == 414 ? 3 : op == 415 ? 2 : k == 0 ? 3 : 2);
          // A break flag set by T5VMTic_SetSfcBreakT ends the run after the marks are made, so the
          // passed transition is not lost.
          if (op != 414 && T5_Get16(tr + 2)) {
            setState(state() & ~0x0009u);
            return 1;
          }
        }
        NEXT(first + n)
      }
      case 416: op_416: {
        u8* ps = prgState();
        const u32 n = W(2);
        // The start request is consumed here, so the initial steps are marked for entry once per
        // start.
        if (T5_Get16(ps) & T5PRGST_START) {
          T5_Set16(ps, (T5_Get16(ps) & ~T5PRGST_START) | T5PRGST_ACTIVE);
          for (u32 k = 0; k < n; ++k) T5_Set16(s.stp + 12 * W(3 + k) + 8, 2);
        }
        NEXT(3 + n)
      }
      case 419: op_419: {
        u8* ps = prgState();
        // The form for a single initial step, which also resets its time.
        if (T5_Get16(ps) & T5PRGST_START) {
          T5_Set16(ps, (T5_Get16(ps) & ~T5PRGST_START) | T5PRGST_ACTIVE);
          u8* step = s.stp + 12 * W(1);
          T5_Set16(step + 8, 2);
          T5_Set32(step, 0);
        }
        NEXT(3)
      }
      case 420: op_420: {
        u8* ps = prgState();
        // A killed program hands the kill on to those children that are running and then becomes
        // inactive. The run ends here in either case.
        if (T5_Get16(ps) & T5PRGST_KILL) {
          for (u32 k = 0; k < W(1); ++k) {
            u8* c = Entry(s, W(2 + k)) + T5PRG_STATE;
            if (T5_Get16(c) & 1) T5_Set16(c, T5_Get16(c) | T5PRGST_KILL);
          }
          T5_Set16(ps, 0);
        }
        return 1;
      }
      case 547: op_547: {
        u8* step = s.stp + 12 * W(1);
        T5_Set16(step + 8, W(2));
        // Only a step set to active gets its time started; other states keep the last time.
        if (W(2) == 1) StepStart(step, now);
        NEXT(3)
      }
      case 548: op_548: {
        u8* step = s.stp + 12 * W(1);
        // A nonzero operand adds the time since the last update, and zero restarts the count.
        if (W(2)) StepUpdate(step, now);
        else StepStart(step, now);
        NEXT(3)
      }
      case 549: op_549:
        if (T5_Get16(s.trn + 4 * W(1) + 2)) {
          setState(state() & ~0x0009u);
          return 1;
        }
        NEXT(2)
      case 550: op_550: if (!T5_Get16(s.trn + 4 * W(1))) GOTO(ABS(2)) NEXT(3)
      case 545: op_545: if (!(W(1) & T5_Get16(prgState()))) GOTO(ABS(2)) NEXT(3)
      case 546: op_546: T5_Set16(prgState(), W(1)); NEXT(2)
      case 551: op_551:
        if (T5_Get16(prgState()) & T5PRGST_KILL) {
          // A killed program clears the variable and jumps away; otherwise execution continues in
          // line.
          St<u32>(d32, W(1), 0);
          GOTO(ABS(2))
        }
        NEXT(3)
      case 421: op_421: {
        const u32 n = W(1);
        // Lets a program run in one cycle out of n: with n = 4 and W(2) = 1 it passes when the
        // counter is 1 and returns for 2, 3 and 0. The counter moves on in every cycle, also in
        // those skipped. It applies only to the program a run starts with, not to called ones.
        if (prog != 0 && T5_Get16(depthField) == 0 && n >= 2) {
          u8* e = Entry(s, cur);
          const u32 old = T5_Get16(e + T5PRG_DIVIDER);
          T5_Set16(e + T5PRG_DIVIDER, static_cast<u16>((old + 1) % n));
          if (old != W(2)) return 1;
        }
        NEXT(3)
      }
      // Notes its own position, so a paused program resumes at this instruction and evaluates the
      // condition of opcode 507 again.
      case 506: op_506: T5_Set32(Entry(s, cur) + T5PRG_RESUME, static_cast<u32>(pc - base) / 2); NEXT(1)
      case 507: op_507:
        // While the condition is false the open calls are saved and the run ends; the next run
        // restores them and continues at the noted position. Once it is true the position is
        // cleared, or the next cycle would start in the middle.
        if (!d8[W(1)]) {
          if (prog != 0) T5VMPrg_SaveCallStack(db, prog);
          return 1;
        }
        T5_Set32(Entry(s, cur) + T5PRG_RESUME, 0);
        NEXT(2)
      case 508: op_508: {
        const u32 at = static_cast<u32>(pc - base);
        if ((state() & T5STATE_STEP) || T5VMPrg_IsBreakpoint(db, cur, at, W(1))) {
          setState((state() & ~0x0001u) | 0x0108u);
          // Resumes at the word after this two-word instruction; resuming on it would stop at the
          // same breakpoint again.
          T5_Set32(Entry(s, cur) + T5PRG_RESUME, at / 2 + 2);
          T5_Set16(st + T5ST_BRKPRG, static_cast<u16>(cur));
          T5_Set16(st + T5ST_BRKPOS, static_cast<u16>(at));
          return 0;
        }
        NEXT(2)
      }
      case 527: op_527: T5VMPrg_SetBreakpoint(db, W(1), W(2), W(3)); NEXT(4)
      case 540: op_540: T5VMTic_SetSfcBreakS(db, W(1), W(2)); NEXT(3)
      case 541: op_541: T5VMTic_SetSfcBreakT(db, W(1), W(2)); NEXT(3)
      case 257: op_257: setState(state() & ~0x0009u); NEXT(1)
      case 258: op_258: setState((state() | 0x0001u) & ~0x000Au); NEXT(1)
      case 259: op_259: setState((state() | 0x0100u) & ~0x0008u); NEXT(1)
      case 525: op_525: if (!(state() & 0x0001)) setState(state() | 0x0108u); NEXT(1)
      case 260: op_260: T5_Set32(st + 16, static_cast<u32>(W(1)) << 16 | W(2)); NEXT(3)
      // Locks.
      case 265: op_265: case 406: op_406: T5VMTic_LockVar(db, W(1), 0x01); NEXT(2)
      case 269: op_269: T5VMTic_LockVar(db, W(1), 0x02); NEXT(2)
      case 273: op_273: T5VMTic_LockVar(db, W(1), 0x04); NEXT(2)
      case 281: op_281: T5VMTic_LockVar(db, W(1), 0x10); NEXT(2)
      case 318: op_318: T5VMTic_LockVar(db, W(1), 0x08); NEXT(2)
      case 410: op_410: T5VMTic_LockVar(db, W(1), 0x20); NEXT(2)
      case 266: op_266: case 407: op_407: T5VMTic_UnlockVar(db, W(1), 0x01, pendingCT); NEXT(2)
      case 270: op_270: T5VMTic_UnlockVar(db, W(1), 0x02, pendingCT); NEXT(2)
      case 274: op_274: T5VMTic_UnlockVar(db, W(1), 0x04, pendingCT); NEXT(2)
      case 282: op_282: T5VMTic_UnlockVar(db, W(1), 0x10, pendingCT); NEXT(2)
      case 319: op_319: T5VMTic_UnlockVar(db, W(1), 0x08, pendingCT); NEXT(2)
      case 411: op_411: T5VMTic_UnlockVar(db, W(1), 0x20, pendingCT); NEXT(2)
      case 454: op_454: lk[W(1)] |= 0x80; NEXT(2)
      case 455: op_455: lk[W(1)] &= 0x7F; NEXT(2)
      case 554: op_554: T5VMTic_UnlockAllVars(db); NEXT(1)
      // Timers.
      case 277: op_277: GUARD(0x10, 2) case 275: op_275: T5VMTmr_StartTimer(db, static_cast<u32>(tm - db) + 4u * W(1)); NEXT(2)
      case 278: op_278: GUARD(0x10, 2) case 276: op_276: T5VMTmr_StopTimer(db, static_cast<u32>(tm - db) + 4u * W(1)); NEXT(2)
      case 538: op_538: case 539: op_539: {
        const u64 off = U32(W(1));
        if (off + 4 > s.ctSize) BOUNDS(W(1))
        const u32 ref = s.ctOff + static_cast<u32>(off);
        if (W(0) == 538) T5VMTmr_StartTimer(db, ref);
        else T5VMTmr_StopTimer(db, ref);
        NEXT(2)
      }
      // Indirect access through the address table.
      case 442: op_442: case 443: op_443: case 444: op_444: case 445: op_445: case 446: op_446: case 447: op_447:
      case 424: op_424: case 425: op_425: case 426: op_426: case 427: op_427: case 428: op_428: case 429: op_429:
      case 468: op_468: case 469: op_469: case 470: op_470: case 471: op_471: case 472: op_472: case 473: op_473:
      case 456: op_456: case 457: op_457: case 458: op_458: case 459: op_459: case 460: op_460: case 461: op_461: {
        const u32 op = W(0);
        const bool indexed = op >= 456;
        // The opcodes run in groups of six, one for each type, and the remainder by 6 picks the
        // type. Opcode 470 is indexed and guarded, and 470 - 456 = 14 leaves 2, a 32-bit value.
        const u32 kind = (op - (indexed ? 456 : 424)) % 18;
        const bool guarded = indexed ? op >= 468 : op >= 442;
        static constexpr u8 kBit[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
        static constexpr u32 kLen[] = {1, 2, 4, 8, 4, 0};
        const u32 d = W(2);
        const u32 len = indexed ? 4 : 3;
        // Tested before the address is resolved, so a locked destination also hides a bad table
        // entry.
        if (guarded && LOCKED(d, kBit[kind % 6])) NEXT(len)
        u32 k = W(1);
        if (indexed) {
          DYN(1, 3, s.nXV, x)
          k = x;
        }
        if (kind % 6 == 5) {
          INDSTR(p, k)
          StrFromPtr(db, d, p);
        } else {
          INDPTR(p, k, kLen[kind % 6])
          u8* dst = kind % 6 == 0 ? d8 + d : kind % 6 == 1 ? d16 + 2 * d : kind % 6 == 2 ? d32 + 4 * d
                  : kind % 6 == 3 ? d64 + 8 * d : tm + 4 * d;
          std::memcpy(dst, p, kLen[kind % 6]);
        }
        NEXT(len)
      }
      case 448: op_448: case 449: op_449: case 450: op_450: case 451: op_451: case 452: op_452: case 453: op_453:
      case 430: op_430: case 431: op_431: case 432: op_432: case 433: op_433: case 434: op_434: case 435: op_435:
      case 474: op_474: case 475: op_475: case 476: op_476: case 477: op_477: case 478: op_478: case 479: op_479:
      case 462: op_462: case 463: op_463: case 464: op_464: case 465: op_465: case 466: op_466: case 467: op_467: {
        // The opposite direction, from a variable to the memory that the table entry names, with
        // the same grouping by six.
        const u32 op = W(0);
        const bool indexed = op >= 462;
        const u32 kind = (op - (indexed ? 462 : 430)) % 6;
        const bool guarded = indexed ? op >= 474 : op >= 448;
        static constexpr u32 kLen[] = {1, 2, 4, 8, 4, 0};
        const u32 a = W(2);
        const u32 len = indexed ? 4 : 3;
        u32 k = W(1);
        if (indexed) {
          DYN(1, 3, s.nXV, x)
          k = x;
        }
        // The target has no type-specific lock here; bit 0x80 of the flag byte with the entry's
        // number protects it, as set by opcode 454 and cleared by 455.
        if (guarded && k < s.nLk && LOCKED(k, 0x80)) NEXT(len)
        if (kind == 5) {
          INDSTR(p, k)
          StrToPtr(db, a, p);
        } else {
          INDPTR(p, k, kLen[kind])
          const u8* src = kind == 0 ? d8 + a : kind == 1 ? d16 + 2 * a : kind == 2 ? d32 + 4 * a
                        : kind == 3 ? d64 + 8 * a : tm + 4 * a;
          std::memcpy(p, src, kLen[kind]);
        }
        NEXT(len)
      }
      case 436: op_436: { INDPTR(p, W(1), 1) *p = static_cast<u8>(W(2)); NEXT(3) }
      case 437: op_437: { INDPTR(p, W(1), 2) std::memcpy(p, pc + 4, 2); NEXT(3) }
      case 438: op_438: case 439: op_439: {
        INDPTR(p, W(1), 4)
        const u32 v = static_cast<u32>(W(2)) << 16 | W(3);
        std::memcpy(p, &v, 4);
        NEXT(4)
      }
      case 440: op_440: {
        INDPTR(p, W(1), 8)
        const u64 v = static_cast<u64>(W(2)) << 48 | static_cast<u64>(W(3)) << 32 | static_cast<u64>(W(4)) << 16 | W(5);
        std::memcpy(p, &v, 8);
        NEXT(6)
      }
      case 441: op_441: {
        INDSTR(p, W(1))
        u8 chars[256];
        u32 len;
        LiteralChars(pc + 4, chars, &len);
        PutStr(p, chars, len);
        NEXT(3 + (W(2) + 1) / 2)
      }
      // CT segment.
      case 531: op_531: case 566: op_566:
        // A nonzero answer means that the index or the offset was out of range and stops the
        // program.
        if (T5VMTic_GetCTSegItem(db, W(1), W(2), W(3))) BOUNDS(W(3))
        NEXT(4)
      case 532: op_532: case 567: op_567:
        if (T5VMTic_SetCTSegItem(db, W(1), W(2), W(3))) BOUNDS(W(3))
        NEXT(4)
      case 555: op_555:
        if (T5VMTic_CTMemcpy(db, W(1), W(2), W(3))) BOUNDS(W(3))
        NEXT(4)
      // Sampling and stamps.
      case 480: op_480: T5VMBsmp_Set(db, 0, reinterpret_cast<const u16*>(pc + 2)); NEXT(9 + W(8))
      case 481: op_481: T5VMBsmp_Ctl(db, 0, d8[W(1)]); NEXT(2)
      case 568: op_568:
        T5Map_SetVSIDate(db, static_cast<u16>(W(1)), static_cast<u16>(W(2)), static_cast<u32>(W(3)) << 16 | W(4));
        T5Map_SetVSITime(db, static_cast<u16>(W(1)), static_cast<u16>(W(2)), static_cast<u32>(W(5)) << 16 | W(6));
        NEXT(7)
      case 569: op_569:
        T5Map_SetVSIDate(db, static_cast<u16>(W(1)), static_cast<u16>(W(2)), 0);
        T5Map_SetVSITime(db, static_cast<u16>(W(1)), static_cast<u16>(W(2)), 0);
        T5Map_ResetSetVSIBits(db, static_cast<u16>(W(1)), static_cast<u16>(W(2)), 0, 0);
        NEXT(3)
      default: op_bad: goto bad;
    }
  }

bad: {
  // Past the verified code: an unknown opcode, or a known one whose operands were refused.
  u32 op = 0;
  const T5CodeImage* img = T5VM_Code(db);
  const u8* buf = T5VM_Section(db, T5S_WORK);
  // The opcode is read only if its word lies inside the work section or the code image, since pc
  // may stand right behind the last word.
  const u8* limit = prog == 0 ? buf + T5VM_SectionSize(T5VM_Rec(db, T5S_WORK))
                  : img ? img->data + img->size : pc;
  if (pc >= base && pc + 2 <= limit) op = Rd16(pc);
  // A known opcode at the end of the verified code had a bad operand or jump and is logged as a
  // bounds error; anything else counts as a bad opcode.
  const bool known = op != 0 && op <= T5TIC_OPCODES && kT5TicOps.layout[op];
  LOGE(known ? T5ERR_BOUNDS : T5ERR_BADOPCODE, op);
  // A fault in the buffer ends only that run; for a program the state is changed to stopped as
  // well.
  if (prog == 0) return 0;
  STOP()
}
runaway:
  // Reached when the budget is used up by backward jumps or calls. It stops the program like any
  // other fault, so an endless loop cannot hold up the runtime.
  LOGE(T5ERR_RUNAWAY, 0);
  STOP()
}
