// Blocks of the controller's own CAN network: global words and bits of a node,
// heartbeats and remote I/O, over the network's IEC entry points.
#include <array>
#include <cstring>

#include "can/zelan.h"
#include "core/plc_regs.h"
#include "iec/library/gravlin_bind.h"
#include "iec/library/t5vars.h"
#include "iec/runtime/t5vmfbl.h"
#include "iec/runtime/t5vmmap.h"

using namespace t5v;

namespace {

// Global data of one call: at most 64 bytes.
constexpr u32 kWords = 32;

// Section and width of an array's elements by its type code; false for others.
bool Element(u32 type, u32* section, u32* width) {
  // Widths 4 and 8 are recognised here, but Pack and NETGETWORD take only 1 (BOOL) for classes 5
  // and 6 and 2 (INT) for the other classes they serve.
  switch (type) {
    case 1: case 10: case 14: *section = T5S_D8, *width = 1; return true;
    case 11: case 15: *section = T5S_D16, *width = 2; return true;
    case 2: case 16: *section = T5S_D32, *width = 4; return true;
    case 12: case 17: *section = T5S_D64, *width = 8; return true;
    default: return false;
  }
}

// `count` elements from `index` on in their table, or null when they do not fit.
u8* Elements(u8* db, u32 section, u32 width, u32 index, u32 count) {
  // Without this test a zero count would make the last index below index - 1. The first and last
  // elements are both looked up: index 10 with count 4 needs 10 and 13 to exist.
  if (count == 0) return nullptr;
  return At(db, section, width, index) && At(db, section, width, index + count - 1) ? At(db, section, width, index)
                                                                                    : nullptr;
}

// Register class of the class operand by its symbol.
u8 NetDataClass(u8* db, u32 section, u32 width, u32 index) {
  // The class array is located with the data array's section and width, so both operands must be
  // of the same type.
  const u8* item = T5Map_GetByData(db, At(db, section, width, index));
  const char* name = item ? T5Map_GetSymbol(db, item) : nullptr;
  if (!name) return 0;
  static const struct {
    const char* name;
    u8 cls;
  } kNames[] = {{"AI", 1}, {"AIG", 3}, {"AQ", 3}, {"AQG", 4}, {"QG", 5}, {"IG", 6}, {"I", 7}, {"Q", 8}};
  // The whole name must match, so "AIG" is not taken for "AI". Class 0 means unknown; for it Send
  // and NETGETWORD move nothing.
  for (const auto& k : kNames)
    if (std::strcmp(name, k.name) == 0) return k.cls;
  return 0;
}

u32 Node(u8* db, const u16* o, u32 i) { return W(db, Op(o, i)) & 0xFF; }
u32 Count(u8* db, const u16* o, u32 i) { return W(db, Op(o, i)); }

// Instance of the word blocks: classify-again flag, class, request sent.
enum : u32 { I_CLASSIFY = 0, I_CLASS = 1, I_REQUESTED = 2 };

// I_CLASS is not set here: the raised I_CLASSIFY makes the first execution fill it before it is
// read.
u32 WordAnswer(u32 cmd, u8* inst) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return 4;
    case T5FBCMD_INITINSTANCE:
      inst[I_CLASSIFY] = 1;
      inst[I_REQUESTED] = 0;
      return 0;
    case T5FBCMD_ACCEPTCT: return 1;
    default: return 0;
  }
}

// Operands of NETPUTWORD and NETPUTWORDEX: type, node, source, its count, class
// array, its count, offset, count.
struct PutCall {
  u32 node, offset, count, elements;
  u32 section, width;
  u8* data;
  u8 cls;
};
// False means there is nothing to send: unserved type, zero count, or a source array that does not
// fit its table.
bool ReadPut(u8* db, u8* inst, const u16* o, PutCall* p) {
  if (!Element(Op(o, 0), &p->section, &p->width)) return false;
  // The symbol lookup runs once per initialisation. A class operand changed afterwards has no
  // effect until INITINSTANCE raises the flag again.
  if (inst[I_CLASSIFY]) {
    inst[I_CLASS] = NetDataClass(db, p->section, p->width, Op(o, 4));
    inst[I_CLASSIFY] = 0;
  }
  p->cls = inst[I_CLASS];
  p->node = Node(db, o, 1);
  p->elements = Count(db, o, 3);
  p->offset = W(db, Op(o, 6));
  // Bit 15 is cleared because NETPUTWORDEX uses it to mark an unchanged send: 0x8005 becomes 5.
  p->count = Count(db, o, 7) & 0x7FFF;
  p->data = Elements(db, p->section, p->width, Op(o, 2), p->elements);
  return p->data != nullptr && p->count != 0;
}

// The words to send: INT elements as they are, BOOL elements packed 16 to a word.
bool Pack(const PutCall& p, std::array<u16, kWords>* words) {
  // Words past the count must be 0, since NETPUTWORDEX compares the whole array with the last one
  // sent.
  words->fill(0);
  if (p.cls == 5 || p.cls == 6) {
    if (p.width != 1) return false;
    // A short BOOL array limits the bits instead of refusing the send: count 2 with 20 elements
    // packs 20 bits, not 32.
    u32 bits = p.count * 16 < p.elements ? p.count * 16 : p.elements;
    if (bits > kWords * 16) bits = kWords * 16;
    u8 packed[kWords * 2] = {};
    Gravlin_Byte_To_Bit(p.data, packed, static_cast<u16>(bits));
    std::memcpy(words->data(), packed, sizeof packed);
    return true;
  }
  // INT data is not shortened: a count above 32 or above the array's elements sends nothing.
  if (p.width != 2 || p.count > kWords || p.count > p.elements) return false;
  std::memcpy(words->data(), p.data, 2 * p.count);
  return true;
}

// For NETPUTWORDEX the count may carry bit 15, which is passed on as it is.
u32 Send(const PutCall& p, const std::array<u16, kWords>& words, u32 count) {
  switch (p.cls) {
    case 3: return T5Net_PutAIG(p.node, p.offset & 0xFF, words.data(), count);
    case 4: return T5Net_QueAQG(p.node, p.offset & 0xFF, words.data(), count);
    // The offset of classes 5 and 6 counts bits and is sent as a word number: offset 40 gives word
    // 2.
    case 5: return T5Net_QueQG(p.node, (p.offset / 16) & 0xFF, words.data(), count);
    case 6: return T5Net_PutIG(p.node, (p.offset / 16) & 0xFF, words.data(), count);
    default: return 0;
  }
}

// The data each NETPUTWORDEX instance sent last, to tell an unchanged send.
struct LastSent {
  const u8* inst;
  std::array<u16, kWords> words;
};
std::array<LastSent, 64> g_lastSent{};
// Finds the entry by instance address, or claims a free one, recognised by its null inst. An entry
// stays claimed until T5PfbNet_ResetForTest empties the table.
LastSent* LastOf(const u8* inst) {
  for (LastSent& l : g_lastSent)
    if (l.inst == inst) return &l;
  for (LastSent& l : g_lastSent)
    if (!l.inst) {
      l.inst = inst;
      return &l;
    }
  return nullptr;  // too many instances: every send counts as changed
}

}  // namespace

// Works over several executions: the first classifies, then the node is asked until the request is
// accepted, and only later executions copy data.
u32 NETGETWORD(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return WordAnswer(cmd, inst);
  u32 section, width;
  if (!Element(Op(o, 0), &section, &width)) return 0;
  if (inst[I_CLASSIFY]) {
    inst[I_CLASS] = NetDataClass(db, section, width, Op(o, 2));
    inst[I_CLASSIFY] = 0;
  }
  const u32 node = Node(db, o, 1), offset = W(db, Op(o, 4)), elements = Count(db, o, 6);
  const u32 count = Count(db, o, 7) & 0x7FFF;
  u8* target = Elements(db, section, width, Op(o, 5), elements);
  switch (inst[I_CLASS]) {
    case 3: case 4: {
      // The comma expression stores whether the request was accepted and returns 0 either way, so
      // a refused request is repeated at the next execution.
      if (!inst[I_REQUESTED]) return inst[I_REQUESTED] = static_cast<u8>(T5Net_ReqAQG(node) != 0), 0;
      if (!target || width != 2 || count > elements || count > kWords) return 0;
      u16 words[kWords];
      const u32 r = T5Net_GetAQG(node, offset & 0xFF, words, count);
      // Without an answer the target array keeps its previous values.
      if (r) std::memcpy(target, words, 2 * count);
      return r;
    }
    case 5: case 6: {
      if (!inst[I_REQUESTED]) return inst[I_REQUESTED] = static_cast<u8>(T5Net_ReqQG(node) != 0), 0;
      if (!target || width != 1 || count > kWords) return 0;
      u16 words[kWords] = {};
      if (T5Net_GetQG(node, (offset / 16) & 0xFF, words, count)) {
        // The count is not checked against the elements above because the bits are limited here:
        // count 1 with 20 elements writes 16 BOOLs and leaves the last 4 alone.
        const u32 bits = count * 16 < elements ? count * 16 : elements;
        Gravlin_Bit_To_Byte(reinterpret_cast<const u8*>(words), target, static_cast<u16>(bits));
      }
      return 0;
    }
    default: return 0;
  }
}

u32 NETPUTWORD(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return WordAnswer(cmd, inst);
  PutCall p;
  std::array<u16, kWords> words;
  if (!ReadPut(db, inst, o, &p) || !Pack(p, &words)) return 0;
  return Send(p, words, p.count);
}

u32 NETPUTWORDEX(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return WordAnswer(cmd, inst);
  PutCall p;
  std::array<u16, kWords> words;
  if (!ReadPut(db, inst, o, &p) || !Pack(p, &words)) return 0;
  LastSent* last = LastOf(inst);
  const bool trigger = B(db, Op(o, 8)) != 0;
  const bool same = last && last->words == words;
  // Count 5 goes out as 0x8005 when the data is unchanged and the trigger is off; a trigger or
  // changed data sends plain 5.
  const u32 r = Send(p, words, p.count | (!trigger && same ? 0x8000 : 0));
  // Stored only after a non-zero answer, so changed data whose send failed still counts as changed
  // next time.
  if (r && last) last->words = words;
  return r;
}

u32 NETPUTHB(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_ACCEPTCT ? 1 : 0;
  const u32 period = W(db, Op(o, 2));
  u8 r = 0;
  // The lowest bit of the period picks the call and is removed from the value: 1001 calls
  // T5Net_PutIHB with 1000, while 1000 calls T5Net_PutQHB. Disabled, nothing is sent and the
  // output is FALSE.
  if (B(db, Op(o, 0)))
    r = (period & 1) ? T5Net_PutIHB(W(db, Op(o, 1)), period & ~1u) != 0 : T5Net_PutQHB(W(db, Op(o, 1)), period) != 0;
  SetB(db, Op(o, 3), r);
  SetW(db, Op(o, 4), 0);
  return 0;
}

u32 NETGETHB(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  switch (cmd) {
    case T5FBCMD_SIZEOFINSTANCE: return 1;
    case T5FBCMD_INITINSTANCE: inst[0] = 0; return 0;
    case T5FBCMD_ACCEPTCT: return 1;
    case T5FBCMD_EXECUTE: break;
    default: return 0;
  }
  // Disabled, the network is not asked and the output goes FALSE.
  const u8 r = B(db, Op(o, 0)) ? T5Net_GetQHB(W(db, Op(o, 1)), W(db, Op(o, 2))) != 0 : 0;
  SetB(db, Op(o, 3), r);
  SetW(db, Op(o, 4), 0);
  return 0;
}

namespace {

// Remote inputs: ask once, then copy the node's data and check its heartbeat.
u32 GetRemote(u8* db, u8* inst, const u16* o, u32 first, bool analog) {
  // `first` is the position of the node operand; array, element count and word count follow it.
  // The digital blocks pass 1, the analog ones 0.
  const u32 node = Node(db, o, first), elements = Count(db, o, first + 2), count = Count(db, o, first + 3) & 0x7FFF;
  // The flag stays 0 until a request is accepted, and the copy starts no earlier than the
  // following execution.
  if (!inst[0]) {
    inst[0] = static_cast<u8>((analog ? T5Net_ReqAQG(node) : T5Net_ReqQG(node)) != 0);
    return 0;
  }
  u8* target = Elements(db, T5S_D16, 2, Op(o, first + 1), elements);
  if (!target || count > elements || count > kWords) return 0;
  u16 words[kWords] = {};
  if (analog ? T5Net_GetAQG(node, 0, words, count) : T5Net_GetQG(node, 0, words, count))
    std::memcpy(target, words, 2 * count);
  // Reached whether or not data arrived; the answer is not used.
  T5Net_GetQHB(node, 2000);
  return 0;
}

// Local outputs to a node, then the own heartbeat.
u32 PutLocal(u8* db, const u16* o, u32 first, bool analog) {
  const u32 node = Node(db, o, first), elements = Count(db, o, first + 2), count = Count(db, o, first + 3) & 0x7FFF;
  const u8* source = Elements(db, T5S_D16, 2, Op(o, first + 1), elements);
  // A source that does not fit, or too large a count, also skips the heartbeat below.
  if (!source || count > elements || count > kWords) return 0;
  u16 words[kWords] = {};
  std::memcpy(words, source, 2 * count);
  // The answer is dropped, so the heartbeat follows even when the put fails.
  analog ? T5Net_PutAIG(node, 0, words, count) : T5Net_PutIG(node, 0, words, count);
  T5Net_PutQHB(SR_Get(29), 1000);
  return 0;
}

}  // namespace

u32 NETGETREMOTEI(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_SIZEOFINSTANCE ? 1 : cmd == T5FBCMD_ACCEPTCT ? 1 : 0;
  return GetRemote(db, inst, o, 1, false);
}

u32 NETGETREMOTEAI(u32 cmd, u8* db, u8*, u8* inst, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_SIZEOFINSTANCE ? 1 : cmd == T5FBCMD_ACCEPTCT ? 1 : 0;
  return GetRemote(db, inst, o, 0, true);
}

u32 NETPUTLOCALQ(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_ACCEPTCT ? 1 : 0;
  // Other type codes send neither data nor heartbeat.
  if (Op(o, 0) != 1 && Op(o, 0) != 11) return 0;
  return PutLocal(db, o, 1, false);
}

u32 NETPUTLOCALAQ(u32 cmd, u8* db, u8*, u8*, const u16* o) {
  if (cmd != T5FBCMD_EXECUTE) return cmd == T5FBCMD_ACCEPTCT ? 1 : 0;
  return PutLocal(db, o, 0, true);
}

// Frees all entries, so an instance address reused by the next test does not meet old data.
void T5PfbNet_ResetForTest() { g_lastSent.fill({}); }
