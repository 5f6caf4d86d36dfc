/*
 * Turns the arguments of the force command into a change of the controller's force table and
 * carries it out over the link. A register name becomes a place in the register file, WordsOf cuts
 * that into 16-bit words with masks, and Force_Add or Force_Remove applies these to the two groups
 * of a ForceTable. Force_Decode and Force_Encode translate between that form and the AND/OR masks
 * of the stored item. Force_Run parses, reads, changes a copy, writes it whole, then reads back
 * and compares, for up to four rounds. Force_InputNote stands apart and looks up which I/O module
 * feeds an address.
 */
#include "tools/proglink/number.h"
#include "tools/proglink/force.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace proglink {

namespace {

// Bit flags, so that kBoth tests true against either one: %R, %M and %T go into both groups of the
// table.
enum Where { kAtInputs = 1, kAtOutputs = 2, kBoth = 3 };

// The registers the table can hold: byte ranges of the register file, longest prefix first.
struct Area {
  const char* prefix;
  uint32_t first;  // byte offset
  // Bits when bitArea is set, otherwise words; AreaBytes turns either into a length, so %I's 2048
  // bits are 256 bytes and %AI's 512 words are 1024.
  uint32_t count;  // bits or words
  bool bitArea;
  int where;
};
constexpr Area kAreas[] = {
    {"%AIG", 128, 32, false, kAtInputs},      {"%AQG", 192, 32, false, kAtOutputs},
    {"%AI", 1920, 512, false, kAtInputs},     {"%AQ", 2944, 512, false, kAtOutputs},
    {"%IG", 0, 256, true, kAtInputs},         {"%QG", 32, 256, true, kAtOutputs},
    {"%I", 896, 2048, true, kAtInputs},       {"%Q", 1152, 2048, true, kAtOutputs},
    {"%R", 3968, 50240, false, kBoth},        {"%T", 104448, 16384, true, kBoth},
    {"%M", 106496, 16384, true, kBoth},
};
uint32_t AreaBytes(const Area& a) { return a.bitArea ? a.count / 8 : 2 * a.count; }

// The way back from a table entry to a register name. Null for bytes that no area covers, which a
// table written by another tool may name.
const Area* AreaOfByte(uint32_t byte) {
  for (const Area& a : kAreas)
    if (byte >= a.first && byte < a.first + AreaBytes(a)) return &a;
  return nullptr;
}

constexpr uint32_t kS12 = 1536 + 11;
constexpr uint8_t kForceItem = 2;

// Low byte first: 0x34, 0x12 gives 0x1234. There is no bounds check, so callers make sure that at
// + 1 lies inside b.
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// The words a target covers, with the bits of each and their forced value.
std::vector<ForcedWord> WordsOf(const ForceTarget& t, uint64_t value) {
  // A bit at an odd byte address sits in the upper half of its word. %I10 is byte 897, bit 1: word
  // 448, shift 9, mask 0x0200.
  if (t.bits == 1) {
    const uint16_t shift = static_cast<uint16_t>((t.byte & 1) * 8 + t.bit);
    return {{static_cast<uint16_t>(t.byte / 2), static_cast<uint16_t>(1u << shift),
             static_cast<uint16_t>((value & 1) << shift)}};
  }
  std::vector<ForcedWord> out;
  // One pass for 16 bits, two for 32, low word first: 0x12345678 at %R1 puts 0x5678 in word 1984
  // and 0x1234 in word 1985. Word registers start at even bytes, so the division by two loses
  // nothing.
  for (uint32_t i = 0; i < t.bits / 16u; ++i)
    out.push_back({static_cast<uint16_t>(t.byte / 2 + i), 0xFFFF, static_cast<uint16_t>(value >> (16 * i))});
  return out;
}

// Clears the bits of w in a group; true when any was forced.
bool Clear(std::vector<ForcedWord>& group, const ForcedWord& w) {
  bool had = false;
  // Goes through the whole group instead of stopping at the first hit, because a decoded table may
  // hold several entries for one word.
  for (ForcedWord& e : group) {
    if (e.word != w.word || !(e.mask & w.mask)) continue;
    had = true;
    e.mask = static_cast<uint16_t>(e.mask & ~w.mask);
    // Keeps value inside mask, so a released bit leaves no stale 1 behind.
    e.value = static_cast<uint16_t>(e.value & e.mask);
  }
  // An entry without bits left would still count towards kForceEntries; dropping it frees its
  // place.
  group.erase(std::remove_if(group.begin(), group.end(), [](const ForcedWord& e) { return e.mask == 0; }), group.end());
  return had;
}

// Keeps bits of one word in one entry: forcing %I1 and then %I10 gives word 448 a single entry
// with mask 0x0201. Bits of w win over what the entry held, its other bits stay.
void Merge(std::vector<ForcedWord>& group, const ForcedWord& w) {
  for (ForcedWord& e : group)
    if (e.word == w.word) {
      e.mask = static_cast<uint16_t>(e.mask | w.mask);
      e.value = static_cast<uint16_t>((e.value & ~w.mask) | (w.value & w.mask));
      return;
    }
  group.push_back(w);
}

// Compares the exact text, so "016" or "+1" is refused. On false *bits is left alone; callers
// start it at 0, which Force_Target takes as the register's own width.
bool ParseBits(const std::string& text, uint8_t* bits) {
  if (text == "1" || text == "16" || text == "32") {
    *bits = static_cast<uint8_t>(std::atoi(text.c_str()));
    return true;
  }
  return false;
}

// "set REG VALUE [BITS]", "release REG [BITS]", "release all", "list": the target and value.
struct Request {
  std::string sub;
  bool all = false;
  ForceTarget target;
  // Two's complement for negative input; WordsOf cuts it to the target's width.
  uint64_t value = 0;
};

// Fills *r from the arguments without touching the link. The returns use the comma operator: the
// message is assigned first, then false is what the function returns.
bool ParseRequest(const std::vector<std::string>& args, Request* r, std::string* error) {
  if (args.empty()) return *error = "force needs set, list or release", false;
  r->sub = args[0];
  if (r->sub == "list") {
    if (args.size() != 1) return *error = "force list takes no arguments", false;
    return true;
  }
  if (r->sub == "release") {
    // Tested before the register form, since "all" would otherwise go to Force_Target and be
    // refused there.
    if (args.size() == 2 && args[1] == "all") return r->all = true, true;
    if (args.size() < 2 || args.size() > 3) return *error = "force release takes REG [BITS] or all", false;
    uint8_t bits = 0;
    if (args.size() == 3 && !ParseBits(args[2], &bits))
      return *error = "force release: BITS is 1, 16 or 32, not \"" + args[2] + "\"", false;
    // Force_Target has already put its reason in *error; the right side reads it before the
    // assignment puts the command in front.
    if (!Force_Target(args[1], bits, &r->target, error)) return *error = "force release: " + *error, false;
    return true;
  }
  if (r->sub == "set") {
    if (args.size() < 3 || args.size() > 4) return *error = "force set takes REG VALUE [BITS]", false;
    uint8_t bits = 0;
    if (args.size() == 4 && !ParseBits(args[3], &bits))
      return *error = "force set: BITS is 1, 16 or 32, not \"" + args[3] + "\"", false;
    if (!Force_Target(args[1], bits, &r->target, error)) return *error = "force set: " + *error, false;
    const int n = r->target.bits;
    // Accepts both the signed and the unsigned spelling of a word: 16 bits take -32768..65535, 32
    // bits -2147483648..4294967295. The shift needs long long because n reaches 32.
    const long long lo = n == 1 ? 0 : -(1ll << (n - 1)), hi = n == 1 ? 1 : (1ll << n) - 1;
    long long v = 0;
    if (!Number(args[2], lo, hi, &v))
      return *error = "force set: " + args[2] + " is not a number " + std::to_string(lo) + ".." + std::to_string(hi) +
                      " (" + std::to_string(n) + " bit" + (n == 1 ? "" : "s") + ")",
             false;
    // -1 becomes all ones here, and a 16-bit target then takes 0xFFFF from it.
    r->value = static_cast<uint64_t>(v);
    return true;
  }
  return *error = "force: \"" + r->sub + "\" is not set, list or release", false;
}

// An exchange asked again while the link is busy or an answer is lost, as the other commands do.
template <typename Exchange>
Status Retried(Exchange exchange) {
  // The two-argument form wants a place for the number of tries; nothing here uses it.
  int tries = 0;
  return proglink::Retried(exchange, &tries);
}

// For outcomes that concern the table and not the link: full, not forced, damaged, or changed by
// another tool in all four rounds.
constexpr int kExitForce = 13;

// The status number doubles as the exit code, so callers return this result directly.
int Failed(Status s, const char* what) {
  std::fprintf(stderr, "proglink: force %s: %s\n", what, StatusText(s));
  return static_cast<int>(s);
}

}  // namespace

// External linkage comes from the extern declaration in force.h; a const array would otherwise be
// local to its source file. The text holds bare percent signs, so it has to be printed as data and
// not used as a printf format. Its limit of 42 is written out, while the code tests kForceEntries.
const char kForceUsage[] =
    "  force set REG VALUE [BITS] | force list | force release REG [BITS] | force release all\n"
    "                             the controller's force table (item 2, applied while %S12 is on):\n"
    "                             the scan puts a forced register back to its value after the\n"
    "                             inputs are read (%I, %AI, %IG, %AIG), before the outputs are\n"
    "                             written (%Q, %AQ, %QG, %AQG), or both (%R, %M, %T); BITS 1 for a\n"
    "                             bit, 16 (default for a word) or 32 (two words); set turns %S12 on,\n"
    "                             releasing the last force turns it off; a force stays until\n"
    "                             released, over stops and restarts, whichever tool set it; list\n"
    "                             prints \"REG = VALUE\" a line (nothing when nothing is forced);\n"
    "                             at most 42 words; exit code 13: the table is full, the register\n"
    "                             released was not forced, or the controller's table is damaged\n";

// Matches without regard to case and rebuilds the name in its plain form, so "%r007" becomes
// "%R7". On false *t may be partly filled and must not be used.
bool Force_Target(const std::string& ref, uint8_t bits, ForceTarget* t, std::string* error) {
  std::string upper = ref;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.rfind("IEC:", 0) == 0)
    return *error = ref + " is an IEC variable: the IEC runtime forces its variables (ieclink force NAME VALUE)", false;
  for (const Area& a : kAreas) {
    const size_t n = std::strlen(a.prefix);
    // Requiring a digit right after the prefix keeps "%AIG1" from matching "%AI", and keeps
    // strtoul from accepting a sign or a space as in "%R-1".
    if (upper.compare(0, n, a.prefix) != 0 || upper.size() == n || !std::isdigit(static_cast<unsigned char>(upper[n])))
      continue;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const unsigned long idx = std::strtoul(upper.c_str() + n, &end, 10);
    // Numbers start at 1, so 0 is refused, as is any trailing text ("%R7X").
    if (*end || errno || idx == 0 || idx > a.count)
      return *error = ref + " is not a register (" + a.prefix + "1.." + a.prefix + std::to_string(a.count) + ")", false;
    t->name = a.prefix + std::to_string(idx);
    t->atInputs = a.where & kAtInputs;
    t->atOutputs = a.where & kAtOutputs;
    if (a.bitArea) {
      if (bits != 0 && bits != 1) return *error = t->name + " is a bit (BITS 1)", false;
      t->bits = 1;
      // %Q17 gives byte 1152 + 2 = 1154, bit 0.
      t->byte = a.first + static_cast<uint32_t>((idx - 1) / 8);
      t->bit = static_cast<uint8_t>((idx - 1) % 8);
      return true;
    }
    if (bits == 1) return *error = t->name + " is a word (BITS 16 or 32)", false;
    t->bits = bits ? bits : 16;
    // The second word would belong to the next area: after %R50240 at byte 104446 comes byte
    // 104448, the first of %T.
    if (t->bits == 32 && idx == a.count) return *error = t->name + " is the last of its area: no 32 bits there", false;
    t->byte = a.first + 2 * static_cast<uint32_t>(idx - 1);
    return true;
  }
  return *error = "\"" + ref + "\" cannot be forced: the force table holds %I, %Q, %AI, %AQ, %IG, %QG, %AIG, %AQG, "
                  "%R, %M and %T registers (not %S, %SR or a plain address)",
         false;
}

// The item is two 16-bit counts, then six bytes an entry: word index, AND mask, OR mask, with the
// input group before the output group. An empty item is a table without forces. t->enabled is not
// part of the item and is left for Force_Read to set.
bool Force_Decode(const Bytes& item, ForceTable* t, std::string* error) {
  t->inputs.clear();
  t->outputs.clear();
  if (item.empty()) return true;
  if (item.size() < 4) return *error = "the controller's force table is " + std::to_string(item.size()) + " bytes", false;
  const size_t first = Le16(item, 0), second = Le16(item, 2);
  // Has to pass before the loop, as Le16 does not check bounds. Three entries need 4 + 18 = 22
  // bytes; a longer item is accepted and its tail ignored.
  if (first + second > kForceEntries || 4 + 6 * (first + second) > item.size())
    return *error = "the controller's force table names " + std::to_string(first) + " + " + std::to_string(second) +
                    " entries in " + std::to_string(item.size()) + " bytes",
           false;
  for (size_t i = 0; i < first + second; ++i) {
    const size_t at = 4 + 6 * i;
    // A cleared AND bit marks a forced bit and the OR mask gives its value: AND 0xFFFE with OR
    // 0x0001 decodes to mask 0x0001, value 1.
    const uint16_t andMask = Le16(item, at + 2), orMask = Le16(item, at + 4);
    // A bit the AND mask keeps but the OR mask sets is forced to 1 as well.
    const ForcedWord w{Le16(item, at), static_cast<uint16_t>(~andMask | orMask), orMask};
    (i < first ? t->inputs : t->outputs).push_back(w);
  }
  return true;
}

// The reverse of Force_Decode. %I1 forced to 1 alone gives ten bytes: counts 1 and 0, then word
// 448, AND 0xFFFE, OR 0x0001. An empty table still gives four zero bytes, not an empty item.
Bytes Force_Encode(const ForceTable& t) {
  Bytes b;
  Put16(b, static_cast<uint16_t>(t.inputs.size()));
  Put16(b, static_cast<uint16_t>(t.outputs.size()));
  for (const auto* group : {&t.inputs, &t.outputs})
    for (const ForcedWord& w : *group) {
      Put16(b, w.word);
      Put16(b, static_cast<uint16_t>(~w.mask));
      Put16(b, static_cast<uint16_t>(w.value & w.mask));
    }
  return b;
}

bool Force_Add(ForceTable* t, const ForceTarget& target, uint64_t value) {
  // Worked out on a copy, so a table that turns out too full stays as it was and a 32-bit force is
  // not left half entered.
  ForceTable next = *t;
  for (const ForcedWord& w : WordsOf(target, value)) {
    // Both groups are cleared before merging, so an older value of the same bits cannot survive in
    // either of them.
    Clear(next.inputs, w);
    Clear(next.outputs, w);
    if (target.atInputs) Merge(next.inputs, w);
    if (target.atOutputs) Merge(next.outputs, w);
  }
  // Counted after the old force is gone, so replacing a force works in a full table. A %R word
  // takes two entries, one in each group, and at 32 bits four.
  if (next.inputs.size() + next.outputs.size() > kForceEntries) return false;
  t->inputs = next.inputs;
  t->outputs = next.outputs;
  return true;
}

bool Force_Remove(ForceTable* t, const ForceTarget& target) {
  bool had = false;
  // Only the masks matter for a release, hence the value 0.
  for (const ForcedWord& w : WordsOf(target, 0)) {
    // Clear stands before "|| had" on purpose: the other way round, a first hit would
    // short-circuit and leave the remaining words forced.
    had = Clear(t->inputs, w) || had;
    had = Clear(t->outputs, w) || had;
  }
  return had;
}

bool Force_Value(const ForceTable& t, const ForceTarget& target, uint64_t* value) {
  // For registers held in both groups the input group is the one consulted.
  const std::vector<ForcedWord>& group = target.atInputs ? t.inputs : t.outputs;
  uint64_t v = 0;
  const std::vector<ForcedWord> words = WordsOf(target, 0);
  for (size_t i = 0; i < words.size(); ++i) {
    const ForcedWord* e = nullptr;
    // One entry has to cover all the wanted bits of the word; of several that do, the last one
    // counts.
    for (const ForcedWord& x : group)
      if (x.word == words[i].word && (x.mask & words[i].mask) == words[i].mask) e = &x;
    if (!e) return false;
    const uint16_t bits = static_cast<uint16_t>(e->value & words[i].mask);
    // A bit comes back as 0 or 1 wherever it sits in its word; words are put together low word
    // first, as WordsOf split them. *value is written only once all words are found.
    v |= target.bits == 1 ? (bits ? 1u : 0u) : static_cast<uint64_t>(bits) << (16 * i);
  }
  *value = v;
  return true;
}

// Pairs each line with its bit offset in the register file, which gives the sort order. A 32-bit
// force shows as two lines, since the table keeps no trace of the width it was set with.
std::vector<std::string> Force_Lines(const ForceTable& t) {
  std::vector<std::pair<uint64_t, std::string>> lines;
  for (const auto* group : {&t.inputs, &t.outputs})
    for (const ForcedWord& w : *group) {
      const uint32_t byte = 2u * w.word;
      const Area* a = AreaOfByte(byte);
      if (a && a->bitArea) {
        for (unsigned k = 0; k < 16; ++k) {
          if (!(w.mask & (1u << k))) continue;
          const uint32_t b = byte + k / 8;
          // Undoes the arithmetic of Force_Target: word 448 with k = 9 is byte 897, so (897 - 896)
          // * 8 + 1 + 1 = 10, %I10.
          const uint32_t index = (b - a->first) * 8 + k % 8 + 1;
          lines.emplace_back(uint64_t{b} * 8 + k % 8, std::string(a->prefix) + std::to_string(index) + " = " +
                                                           std::to_string((w.value >> k) & 1));
        }
      } else if (a) {
        std::string line = a->prefix + std::to_string((byte - a->first) / 2 + 1);
        // Another tool may force part of a word register; the mask then shows which bits the value
        // speaks for.
        if (w.mask != 0xFFFF) {
          char m[16];
          std::snprintf(m, sizeof m, "0x%04X", w.mask);
          line += std::string(" (bits ") + m + ")";
        }
        // Printed unsigned, so a register forced to -1 is listed as 65535.
        lines.emplace_back(uint64_t{byte} * 8, line + " = " + std::to_string(w.value & w.mask));
      } else {
        char text[96];
        std::snprintf(text, sizeof text, "word %u (register byte %u, bits 0x%04X) = %u", w.word, byte, w.mask,
                      w.value & w.mask);
        lines.emplace_back(uint64_t{byte} * 8, text);
      }
    }
  std::sort(lines.begin(), lines.end());
  // %R, %M and %T registers sit in both groups and would appear twice. Sorting has put equal pairs
  // side by side; if the groups hold different values, both lines stay.
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::vector<std::string> out;
  for (auto& l : lines) out.push_back(std::move(l.second));
  return out;
}

// *error is filled only by a failed decode, which is how Force_Run tells a damaged table from a
// Mismatch without a reason.
Status Force_Read(Link& link, ForceTable* t, std::string* error) {
  Bytes item, s12;
  Status s = link.Upload(kForceItem, {}, &item);
  if (s == Status::Ok) s = link.ReadRegister(kS12, 1, &s12);
  if (s != Status::Ok) return s;
  if (!Force_Decode(item, t, error)) return Status::Mismatch;
  t->enabled = !s12.empty() && s12[0] != 0;
  return Status::Ok;
}

// Sends whole values and no differences, so Force_Run can repeat the sequence after a lost answer
// and arrive at the same state.
Status Force_Write(Link& link, const ForceTable& t) {
  const bool any = !t.inputs.empty() || !t.outputs.empty();
  // %S12 first: the table's download saves the registers, and with it the switch.
  Status s = Status::Ok;
  if (any) s = link.WriteRegister(kS12, 1, {1});
  if (s == Status::Ok) s = link.Download(kForceItem, Force_Encode(t), {}, nullptr);
  // Reached only when the empty table went through; after a failed download the switch is not
  // touched.
  if (s == Status::Ok && !any) s = link.WriteRegister(kS12, 1, {0});
  return s;
}

Status Force_InputNote(Link& link, uint32_t bitAddress, uint8_t bits, const std::string& ref, std::string* note) {
  note->clear();
  // Bit addresses of the link: 2048 bits of %I, and 8192 bits that make the 512 words of %AI.
  // Other addresses return before any exchange.
  const bool digital = bitAddress >= 8192 && bitAddress < 10240;
  const bool analog = bitAddress >= 16384 && bitAddress < 24576;
  if (!digital && !analog) return Status::Ok;
  // The slot records the controller builds in %SR64..100: per slot its label and point counts.
  Bytes rec;
  for (uint32_t at = 0; at < 74; at += 30) {
    Bytes part;
    // The 74 bytes, a 2-byte head and three slots of 24, come in pieces of 30, 30 and 14, so the
    // bit count passed as uint8_t is at most 240.
    const uint32_t n = std::min<uint32_t>(30, 74 - at);
    const Status s = link.ReadRegister(3072 + 16 * 63 + 8 * at, static_cast<uint8_t>(8 * n), &part);
    if (s != Status::Ok) return s;
    rec.insert(rec.end(), part.begin(), part.end());
  }
  // The offsets below reach into the third slot's record, so a short answer ends here without a
  // note.
  if (rec.size() < 74) return Status::Ok;
  const uint32_t first = digital ? bitAddress - 8192 : (bitAddress - 16384) / 16;
  // In points, like first and count: bits for %I, words for %AI. A 32-bit access to %AI spans two
  // of them.
  const uint32_t width = bits <= 1 ? 1 : digital ? bits : (bits + 15) / 16;
  uint32_t points = 0;
  for (int slot = 0; slot < 3; ++slot) {
    const size_t r = 2 + 24 * static_cast<size_t>(slot);
    // The field-bus slave's data go to registers its own block names, not here.
    if (std::memcmp(&rec[r + 1 + 5], "VQ9SL", 5) == 0) continue;
    const uint32_t dis = Le16(rec, r + 12), ais = Le16(rec, r + 16);
    const uint32_t count = digital ? dis : ais;
    // True when the accessed range overlaps the slot's range; a slot without inputs of this kind
    // cannot match.
    if (count && first < points + count && first + width > points) {
      *note = ref + " is read from the I/O module in slot " + std::to_string(slot) +
              " at every scan: the next scan writes over this value (a force holds it: proglink force set " + ref +
              " VALUE)";
      return Status::Ok;
    }
    // Digital modules take up whole bytes: with 12 inputs in slot 0, slot 1 starts at %I17. Analog
    // channels follow one another without gaps.
    points += digital ? (dis + 7) / 8 * 8 : ais;
  }
  return Status::Ok;
}

// Uses the same parser as Force_Run, so arguments accepted here are not refused after the port has
// been opened.
bool Force_Parse(const std::vector<std::string>& args, std::string* error) {
  Request r;
  return ParseRequest(args, &r, error);
}

int Force_Run(Link& link, const std::vector<std::string>& args) {
  Request r;
  std::string error;
  if (!ParseRequest(args, &r, &error)) {
    std::fprintf(stderr, "proglink: %s (proglink --help)\n", error.c_str());
    return static_cast<int>(Status::Usage);
  }
  ForceTable t;
  // "release all" skips the read: it needs nothing from the old table and so can also replace one
  // that does not decode.
  if (r.sub == "list" || !r.all) {
    const Status s = Retried([&] { return Force_Read(link, &t, &error); });
    if (s == Status::Mismatch && !error.empty()) {
      std::fprintf(stderr, "proglink: force %s: %s (proglink force release all writes an empty one)\n", r.sub.c_str(),
                   error.c_str());
      return kExitForce;
    }
    if (s != Status::Ok) return Failed(s, r.sub.c_str());
  }
  if (r.sub == "list") {
    const std::vector<std::string> lines = Force_Lines(t);
    // Remarks go to stderr, so that stdout carries nothing but the register lines.
    if (lines.empty()) std::fprintf(stderr, "proglink: nothing is forced\n");
    else if (!t.enabled)
      std::fprintf(stderr, "proglink: forces are off (%%S12 = 0): the scan does not apply these until %%S12 is set\n");
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    return 0;
  }
  // Read, changed and written whole: a table another tool changed meanwhile is read
  // again and the change made on it, until what was written is what is there.
  for (int round = 0; round < 4; ++round) {
    // Starts from the table read last, so changes by another tool are kept; for "release all" the
    // result is empty whatever was there.
    ForceTable next = r.all ? ForceTable{} : t;
    if (r.sub == "set" && !Force_Add(&next, r.target, r.value)) {
      std::fprintf(stderr, "proglink: force set %s: the force table is full (%u words; proglink force list, then "
                   "release one)\n", r.target.name.c_str(), static_cast<unsigned>(kForceEntries));
      return kExitForce;
    }
    if (r.sub == "release" && !r.all && !Force_Remove(&next, r.target)) {
      std::fprintf(stderr, "proglink: force release: %s is not forced (proglink force list)\n", r.target.name.c_str());
      return kExitForce;
    }
    Status s = Retried([&] { return Force_Write(link, next); });
    if (s != Status::Ok) return Failed(s, r.sub.c_str());
    ForceTable now;
    s = Retried([&] { return Force_Read(link, &now, &error); });
    if (s != Status::Ok) return Failed(s, r.sub.c_str());
    const bool any = !next.inputs.empty() || !next.outputs.empty();
    // Encoding both sides brings them to the same form, whichever masks the controller's item used
    // for a forced 1. The switch is not part of the encoding and is compared separately.
    if (Force_Encode(now) == Force_Encode(next) && now.enabled == any) {
      if (r.sub == "set") std::printf("%s = %s forced\n", r.target.name.c_str(), args[2].c_str());
      else std::printf("%s released\n", r.all ? "all forces" : r.target.name.c_str());
      return 0;
    }
    // The table differs from what was written: the next round makes the change again on what is
    // there now.
    t = now;
  }
  std::fprintf(stderr, "proglink: force %s: another tool changed the force table at each try (proglink force list)\n",
               r.sub.c_str());
  return kExitForce;
}

}  // namespace proglink
