/*
 * Turns a line-based text description of a CAN port into two binary payloads. Build strips
 * comments, splits each line into words and passes them to CoLine, DnLine or J1939Line, whichever
 * the "protocol" line selected. These only collect values in a settings struct. After the last
 * line, CoBlock, DnBlock or J1939Block checks what a single line could not show and lays the
 * struct out as little-endian bytes. CoBlock appends its tables behind a fixed header and stores
 * their offsets there, so the layout depends on the order of the Append calls. Errors travel as a
 * thrown Fail, which Build turns into Result::error.
 */
#include "tools/port2cfg/port2cfg.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>

#include "tools/ladasm/ladasm.h"

namespace port2cfg {

namespace {

using Tokens = std::vector<std::string>;

// Thrown by the parsers and the block builders and caught in Build, which adds the line number;
// the text itself should not carry one.
struct Fail {
  std::string text;
};

// The Put functions write into bytes that must already exist: they neither grow the vector nor
// check the range. Bits above the written width are dropped, so limits have to be enforced while
// parsing.
void Put8(std::vector<uint8_t>& b, size_t at, uint32_t v) { b[at] = static_cast<uint8_t>(v); }
void Put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Base 0 lets the prefix pick the radix: "0x10" is 16, "010" is 8 and "10" is 10. An empty word
// needs its own test, because strtoull then stops at the terminator just as it does after a good
// number. Too large a number comes back as the largest 64-bit value and so fails the max test.
uint32_t Num(const std::string& t, uint32_t max = 0xFFFFFFFFu) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(t.c_str(), &end, 0);
  if (t.empty() || *end || v > max) throw Fail{"bad number \"" + t + "\""};
  return static_cast<uint32_t>(v);
}

// "IEC:KIND:INDEX": an IEC variable by its type (or location kind 0..6) and index.
bool IecRef(const std::string& t, uint32_t* ref) {
  // The return value separates "not an IEC reference" (false, ref untouched) from "meant as one
  // but malformed", which throws. Reg relies on this to go on to its other forms.
  std::string u = t;
  for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (u.rfind("IEC:", 0) != 0) return false;
  static const struct {
    const char* name;
    uint32_t kind;
  } kKinds[] = {{"BOOL", 0}, {"SINT", 0}, {"USINT", 0}, {"BYTE", 0}, {"INT", 1}, {"UINT", 1}, {"WORD", 1},
                {"DINT", 2}, {"UDINT", 2}, {"REAL", 2}, {"DWORD", 2}, {"LINT", 3}, {"ULINT", 3},
                {"LREAL", 3}, {"LWORD", 3}, {"STRING", 4}, {"TIME", 5}};
  // The search starts at 4, behind "IEC:", so it finds the colon between kind and index.
  const size_t colon = u.find(':', 4);
  if (colon == std::string::npos) throw Fail{"an IEC variable is IEC:KIND:INDEX, not \"" + t + "\""};
  const std::string kind = u.substr(4, colon - 4);
  // 8 lies outside the valid kinds 0..6, so a name that matches neither a digit nor the table is
  // still 8 at the check below.
  uint32_t k = 8;
  if (kind.size() == 1 && kind[0] >= '0' && kind[0] <= '6') k = static_cast<uint32_t>(kind[0] - '0');
  for (const auto& e : kKinds)
    if (kind == e.name) k = e.kind;
  // The kind goes in from bit 26 and the index is held to 20 bits, so the two cannot overlap.
  // "IEC:INT:5" gives 0xC0000000 | 1 << 26 | 5 = 0xC4000005.
  if (k > 6) throw Fail{"unknown IEC kind in \"" + t + "\""};
  *ref = 0xC0000000u | k << 26 | Num(u.substr(colon + 1), 0xFFFFF);
  return true;
}

// Tries the forms in turn: an IEC variable, then a ladder address, then a plain number. A word
// that fits none of them ends as Num's "bad number" error.
uint32_t Reg(const std::string& t) {
  uint32_t a = 0;
  if (IecRef(t, &a)) return a;
  // The two areas handled here are moved from the assembler's address range to another base with
  // their offset kept: 0xCC410 becomes 0x10008010. Other addresses pass unchanged.
  if (LadAsm_Address(t, a)) {
    // %T and %M as the scan's windows name them.
    if (a >= 0xCC400 && a < 0xD0400) a = a - 0xCC400 + 0x10008000;
    else if (a >= 0xD0400 && a < 0xD4400) a = a - 0xD0400 + 0x1001C000;
    return a;
  }
  return Num(t);
}

// The codes do not rise with the speed: 50000 has the highest, 4. DnLine makes use of this by
// refusing any code above 2, which rules out both 1000000 and 50000.
uint8_t RateCode(uint32_t bps) {
  switch (bps) {
    case 125000: return 0;
    case 250000: return 1;
    case 500000: return 2;
    case 1000000: return 3;
    case 50000: return 4;
    default: throw Fail{"bit rate must be 50000, 125000, 250000, 500000 or 1000000"};
  }
}

// Appends a table at a 4-byte boundary; returns its offset.
size_t Append(std::vector<uint8_t>& b, size_t bytes) {
  while (b.size() % 4) b.push_back(0);
  // Taken after the padding, so the table starts aligned. With 119 bytes in b, one zero is added
  // and the table starts at 120. Callers keep offsets, not pointers, since a later Append may move
  // the vector's storage. A table of zero bytes still yields an offset.
  const size_t at = b.size();
  b.resize(b.size() + bytes, 0);
  return at;
}

// "0x2024:1/16": index, subindex, bits.
uint32_t MapWord(const std::string& t) {
  // Both separators must be present and in this order; otherwise the substr lengths below would be
  // meaningless.
  const size_t colon = t.find(':'), slash = t.find('/');
  if (colon == std::string::npos || slash == std::string::npos || slash < colon)
    throw Fail{"mapped object must be INDEX:SUB/BITS, not \"" + t + "\""};
  const uint32_t index = Num(t.substr(0, colon), 0xFFFF);
  const uint32_t sub = Num(t.substr(colon + 1, slash - colon - 1), 0xFF);
  const uint32_t bits = Num(t.substr(slash + 1), 64);
  if (bits == 0) throw Fail{"a mapped object has at least 1 bit"};
  // Index in the upper 16 bits, subindex in the next 8, bit length in the lowest 8, as CANopen
  // mapping entries are coded: "0x2024:1/16" becomes 0x20240110.
  return index << 16 | sub << 8 | bits;
}

// ---------------------------------------------------------------------------
// CANopen.

struct Pdo {
  // A zero inhibit, event or trigger stands for a setting the line did not give; COB-ID and type
  // are required words.
  uint32_t cob = 0, type = 254, inhibit = 0, event = 0, trigger = 0;
  // CoLine pushes to both vectors for each object, so they keep the same length and CoBlock can
  // read vars[j] beside map[j].
  std::vector<uint32_t> map, vars;  // vars: the IEC variable of each object (IEC layout)
};
// One object dictionary write for a slave: the value goes to index and sub with a length of 1 to 4
// bytes. The order in the vector is the order in the block.
struct CoEntry {
  uint16_t index;
  uint8_t sub, len;
  uint32_t value;
};
struct Slave {
  // Bit 0 of flags is set from the start and the word "off" clears it. The bits in groups and more
  // come partly from words on the slave line and partly from the entries added later.
  uint8_t flags = 1, factor = 0, groups = 0, more = 0, node = 0;
  // Set once the line gives "groups" itself; from then on "set" and "slave-pdo" lines leave the
  // groups byte alone.
  bool groupsSet = false;
  uint16_t time = 0;
  // In the order of kExpect in CoLine; CoBlock copies the nine values in that same order, so the
  // two must change together.
  uint32_t expect[9] = {};
  // Zero for req or rsp makes CoBlock use the default SDO identifier derived from the node ID.
  uint32_t watch = 0, req = 0, rsp = 0;
  std::vector<CoEntry> entries;
};

struct CanOpen {
  uint8_t node = 0, rate = 1;
  bool master = false;
  // -1 means no "startup" line, as 0 is a value the line may give.
  int startup = -1;
  uint16_t heartbeat = 0, guard = 0;
  uint8_t factor = 0;
  uint32_t syncCob = 0x80, syncPeriod = 0, syncWindow = 0;
  bool syncProduce = false;
  // Wider than a COB-ID so that -1 can mean "not given" without taking away any 32-bit value.
  int64_t emcyCob = -1;
  uint16_t emcyInhibit = 0;
  uint32_t timeCob = 0;
  uint32_t status = 0, start = 0;
  uint32_t swDate = 0, swTime = 0, cfgDate = 0, cfgTime = 0;
  // Used only when the port is not a master; a master writes its slaves into the same header
  // fields.
  std::vector<uint32_t> consumers;
  std::vector<Pdo> tpdo, rpdo;
  std::vector<std::pair<uint32_t, uint32_t>> servers;
  std::vector<Slave> slaves;
  bool iec = false;          // IEC variable layout
  uint32_t iecBlock = 0;     // base variable of the 0xA580 register-block form
  bool iecBlockSet = false;
};

// Gives the groups bit that an object's index belongs to, so that a slave's groups byte follows
// from its entries: 0x1017 gives 2 and 0x1800 gives 0x20. An index outside these ranges adds no
// bit.
uint8_t GroupOf(uint16_t index) {
  if (index == 0x100C || index == 0x100D || index == 0x1016 || index == 0x1017) return 2;
  if (index >= 0x1005 && index <= 0x1007) return 4;
  if (index == 0x1014 || index == 0x1015) return 8;
  if (index == 0x1012) return 0x10;
  if ((index >= 0x1200 && index <= 0x12FF) || (index >= 0x1400 && index <= 0x1BFF)) return 0x20;
  return 0;
}

// Handles one line whose first word is the keyword. Single settings overwrite an earlier line of
// the same kind, while PDOs, servers, consumers and slaves are appended, so their order in the
// text is their order in the block. "set" and "slave-pdo" act on the most recent slave and need a
// "slave" line before them.
void CoLine(CanOpen& c, const Tokens& t) {
  const std::string& k = t[0];
  // Counts the values behind the keyword, hence n + 1 words. It is a lower limit only; optional
  // words are left to the branch that knows them.
  auto need = [&](size_t n) {
    if (t.size() < n + 1) throw Fail{"\"" + k + "\" needs " + std::to_string(n) + " value(s)"};
  };
  auto opt = [&](size_t from, const std::function<void(const std::string&, const std::string&)>& f) {
    for (size_t i = from; i < t.size(); ++i) f(t[i], i + 1 < t.size() ? t[i + 1] : std::string()), (void)0;
  };
  (void)opt;
  if (k == "node") {
    need(1);
    c.node = static_cast<uint8_t>(Num(t[1], 127));
    if (!c.node) throw Fail{"node ID 1..127"};
  } else if (k == "bitrate") {
    need(1);
    c.rate = RateCode(Num(t[1]));
  } else if (k == "role") {
    need(1);
    if (t[1] != "master" && t[1] != "slave") throw Fail{"role master or slave"};
    c.master = t[1] == "master";
  } else if (k == "startup") {
    need(1);
    c.startup = static_cast<int>(Num(t[1], 0xFF));
  } else if (k == "heartbeat") {
    need(1);
    c.heartbeat = static_cast<uint16_t>(Num(t[1], 0xFFFF));
  } else if (k == "guard") {
    need(2);
    c.guard = static_cast<uint16_t>(Num(t[1], 0xFFFF));
    c.factor = static_cast<uint8_t>(Num(t[2], 0xFF));
  } else if (k == "sync") {
    // sync COB-ID PERIOD-US [WINDOW-US] [produce]
    need(2);
    c.syncCob = Num(t[1]);
    c.syncPeriod = Num(t[2]);
    // The optional words may come in either order: "produce" sets the flag and any other word must
    // be the window as a number.
    for (size_t i = 3; i < t.size(); ++i) {
      if (t[i] == "produce") c.syncProduce = true;
      else c.syncWindow = Num(t[i]);
    }
  } else if (k == "emcy") {
    need(1);
    // "off" stores only bit 31, which in CANopen marks the emergency COB-ID as not valid.
    c.emcyCob = t[1] == "off" ? 0x80000000ll : Num(t[1]);
    if (t.size() > 2) c.emcyInhibit = static_cast<uint16_t>(Num(t[2], 0xFFFF));
  } else if (k == "time") {
    need(2);
    if (t[2] != "produce" && t[2] != "consume") throw Fail{"time COB-ID produce|consume"};
    c.timeCob = (Num(t[1]) & 0x1FFFFFFF) | (t[2] == "produce" ? 0x80000000u : 0x40000000u);
  } else if (k == "status") {
    need(1);
    c.status = Reg(t[1]);
  } else if (k == "start") {
    need(1);
    c.start = Reg(t[1]);
  } else if (k == "software") {
    need(2);
    c.swDate = Num(t[1]);
    c.swTime = Num(t[2]);
  } else if (k == "configuration") {
    need(2);
    c.cfgDate = Num(t[1]);
    c.cfgTime = Num(t[2]);
  } else if (k == "consumer") {
    need(2);
    // Node ID from bit 16 and the time in the low 16 bits, as in CANopen object 0x1016: "consumer
    // 5 1000" gives 0x000503E8.
    c.consumers.push_back(Num(t[1], 127) << 16 | Num(t[2], 0xFFFF));
  } else if (k == "tpdo" || k == "rpdo") {
    // tpdo COB-ID TYPE [inhibit N] [event MS] [trigger REG] map OBJ...
    need(2);
    Pdo p;
    p.cob = Num(t[1]);
    p.type = Num(t[2], 255);
    size_t i = 3;
    // Settings are read as name and value pairs up to the word "map". A PDO without "map" is
    // accepted and has no objects.
    for (; i < t.size() && t[i] != "map"; i += 2) {
      if (i + 1 >= t.size()) throw Fail{"\"" + t[i] + "\" needs a value"};
      if (t[i] == "inhibit") p.inhibit = Num(t[i + 1], 0xFFFF);
      else if (t[i] == "event") p.event = Num(t[i + 1], 0xFFFF);
      else if (t[i] == "trigger" && k == "tpdo") p.trigger = Reg(t[i + 1]);
      else throw Fail{"unknown PDO setting \"" + t[i] + "\""};
    }
    // The first increment steps over "map". Without that word i is already at the end and the loop
    // does not run.
    for (++i; i < t.size(); ++i) {
      // OBJ or OBJ=VARIABLE (the IEC layout names the variable of each object)
      const size_t eq = t[i].find('=');
      // When there is no "=", eq is npos and substr takes the whole word, so both forms go through
      // the same call.
      p.map.push_back(MapWord(t[i].substr(0, eq)));
      // An object without a variable still gets a 0 here, which keeps vars in step with map.
      p.vars.push_back(eq == std::string::npos ? 0 : Reg(t[i].substr(eq + 1)));
    }
    if (p.map.size() > 64) throw Fail{"a PDO maps at most 64 objects"};
    (k == "tpdo" ? c.tpdo : c.rpdo).push_back(p);
    if (c.tpdo.size() > 63 || c.rpdo.size() > 63) throw Fail{"at most 63 PDOs of a kind"};
  } else if (k == "iec") {
    c.iec = true;
  } else if (k == "iec-block") {
    need(1);
    c.iecBlock = Reg(t[1]);
    c.iecBlockSet = true;
  } else if (k == "server-sdo") {
    need(2);
    // Two COB-IDs per line, kept in the order given and written in that order by CoBlock.
    c.servers.emplace_back(Num(t[1]), Num(t[2]));
  } else if (k == "slave") {
    need(1);
    Slave s;
    s.node = static_cast<uint8_t>(Num(t[1], 127));
    static const char* kExpect[] = {"device",  "vendor", "product", "revision", "serial",
                                    "swdate",  "swtime", "cfgdate", "cfgtime"};
    for (size_t i = 2; i < t.size(); ++i) {
      // A reference to the keyword's own element, so w still names the keyword after val() has
      // moved i on to the value.
      const std::string& w = t[i];
      // Moves the loop's i past the value it returns, so the value is not read again as a keyword.
      // "client" calls it twice, and the comma operator makes sure the request identifier is read
      // before the response one.
      auto val = [&]() -> const std::string& {
        if (i + 1 >= t.size()) throw Fail{"\"" + w + "\" needs a value"};
        return t[++i];
      };
      bool known = false;
      for (int e = 0; e < 9; ++e) {
        if (w == kExpect[e]) {
          s.expect[e] = Num(val());
          known = true;
        }
      }
      if (known) continue;
      // "groups" assigns the whole byte while "tpdortr" and "watch" add a bit to it, so on a line
      // that has both, "groups" must come first or the added bit is lost.
      if (w == "mandatory") s.flags |= 8;
      else if (w == "restart") s.flags |= 4;
      else if (w == "keepalive") s.flags |= 0x10;
      else if (w == "swcheck") s.flags |= 0x20;
      else if (w == "swtolerant") s.flags |= 0x40;
      else if (w == "off") s.flags &= static_cast<uint8_t>(~1);
      else if (w == "time") s.time = static_cast<uint16_t>(Num(val(), 0xFFFF));
      else if (w == "factor") s.factor = static_cast<uint8_t>(Num(val(), 0xFF));
      else if (w == "groups") s.groups = static_cast<uint8_t>(Num(val(), 0xFF)), s.groupsSet = true;
      else if (w == "strict") s.more |= 1;
      else if (w == "outside") s.more |= 2;
      else if (w == "tpdortr") s.groups |= 0x40;
      else if (w == "watch") s.watch = Num(val()), s.groups |= 0x80;
      else if (w == "client") s.req = Num(val()), s.rsp = Num(val());
      else throw Fail{"unknown slave setting \"" + w + "\""};
    }
    c.slaves.push_back(s);
  } else if (k == "set") {
    // set INDEX SUB LENGTH VALUE: a configuration entry of the last slave
    need(4);
    if (c.slaves.empty()) throw Fail{"\"set\" belongs to a slave: put a \"slave\" line first"};
    // Braces evaluate from left to right, so with several bad words the leftmost is the one
    // reported. "set 0x1017 0 2 1000" becomes index 0x1017, subindex 0, length 2, value 1000, and
    // adds group bit 2.
    CoEntry e{static_cast<uint16_t>(Num(t[1], 0xFFFF)), static_cast<uint8_t>(Num(t[2], 0xFF)),
              static_cast<uint8_t>(Num(t[3], 4)), Num(t[4])};
    if (e.len == 0) throw Fail{"length 1..4"};
    Slave& s = c.slaves.back();
    s.entries.push_back(e);
    if (!s.groupsSet) s.groups |= GroupOf(e.index);
    // An index outside 0x1000..0x1BFF sets the same bit as the word "outside" on the slave line.
    if (e.index < 0x1000 || e.index > 0x1BFF) s.more |= 2;
  } else if (k == "slave-pdo") {
    // slave-pdo tx|rx N COB-ID TYPE map OBJ...: the slave's PDO n in the order of
    // re-mapping (invalid COB-ID, count 0, entries, count, COB-ID).
    need(4);
    if (c.slaves.empty()) throw Fail{"\"slave-pdo\" belongs to a slave"};
    // Direction as the slave sees it: "tx" is a PDO the slave sends.
    const bool tx = t[1] == "tx";
    if (!tx && t[1] != "rx") throw Fail{"slave-pdo tx|rx"};
    // N counts from 0, and the limit of 511 keeps each index within its own 512 objects: 0x1800 +
    // 511 is 0x19FF, just below the first mapping object 0x1A00.
    const uint32_t n = Num(t[2], 511);
    const uint32_t cob = Num(t[3]);
    const uint32_t type = Num(t[4], 255);
    std::vector<uint32_t> map;
    size_t i = 5;
    if (i < t.size() && t[i] == "map") ++i;
    for (; i < t.size(); ++i) map.push_back(MapWord(t[i]));
    const uint16_t comm = static_cast<uint16_t>((tx ? 0x1800 : 0x1400) + n);
    const uint16_t mapIdx = static_cast<uint16_t>((tx ? 0x1A00 : 0x1600) + n);
    Slave& s = c.slaves.back();
    // Bit 31 takes the PDO out of use first: CANopen allows its mapping to be changed only while
    // the PDO is not valid and its object count is 0. The remaining entries must therefore stay in
    // this order.
    s.entries.push_back({comm, 1, 4, cob | 0x80000000u});
    s.entries.push_back({comm, 2, 1, type});
    s.entries.push_back({mapIdx, 0, 1, 0});
    // Subindex 0 holds the count, so the mapped objects start at subindex 1.
    for (size_t j = 0; j < map.size(); ++j) s.entries.push_back({mapIdx, static_cast<uint8_t>(j + 1), 4, map[j]});
    // Only now that the objects are in place is their count written, and the COB-ID that makes the
    // PDO valid again comes last.
    s.entries.push_back({mapIdx, 0, 1, static_cast<uint32_t>(map.size())});
    s.entries.push_back({comm, 1, 4, cob});
    // The bit GroupOf gives for 0x1400..0x1BFF, where these entries lie, so "slave-pdo" and the
    // same writes given as "set" lines mark the same group.
    if (!s.groupsSet) s.groups |= 0x20;
  } else {
    throw Fail{"unknown setting \"" + k + "\""};
  }
}

// Writes a 116-byte header, then appends the tables: network list or consumers, server SDOs,
// transmit PDOs, receive PDOs. Header fields that are not written stay zero.
std::vector<uint8_t> CoBlock(const CanOpen& c) {
  if (!c.node) throw Fail{"no \"node\" line"};
  std::vector<uint8_t> b(116, 0);
  Put8(b, 0, c.rate);
  Put8(b, 1, c.node);
  Put16(b, 2, c.timeCob ? 1 : 0);
  // Only the 29 identifier bits are kept from the text; bit 30 comes from "produce" alone. "sync
  // 0x80 1000 produce" gives 0x40000080.
  Put32(b, 4, (c.syncCob & 0x1FFFFFFF) | (c.syncProduce ? 0x40000000u : 0));
  Put32(b, 8, c.syncPeriod);
  Put32(b, 12, c.syncWindow);
  Put16(b, 16, c.guard);
  Put8(b, 18, c.factor);
  // Without an "emcy" line the identifier is the CANopen default of 0x80 plus the node ID, 0x85
  // for node 5.
  Put32(b, 24, c.emcyCob < 0 ? 0x80u + c.node : static_cast<uint32_t>(c.emcyCob));
  Put16(b, 28, c.emcyInhibit);
  Put16(b, 30, c.heartbeat);
  // A master without a "startup" line gets 0x81. With one, its value is taken but bit 0 is forced
  // on for a master: 0x0C becomes 0x0D. For a slave the value is stored as given.
  uint8_t startup = c.master ? 0x81 : 0;
  if (c.startup >= 0) startup = static_cast<uint8_t>(c.startup | (c.master ? 1 : 0));
  Put8(b, 35, startup);
  Put32(b, 36, c.start);
  Put16(b, 48, static_cast<uint32_t>(c.tpdo.size()));
  Put16(b, 50, static_cast<uint32_t>(c.rpdo.size()));
  Put32(b, 84, c.status);
  Put32(b, 88, c.swDate);
  Put32(b, 92, c.swTime);
  Put32(b, 96, c.cfgDate);
  Put32(b, 100, c.cfgTime);
  Put32(b, 104, c.timeCob);
  if (c.iecBlockSet) {
    Put32(b, 108, c.iecBlock);
    Put32(b, 112, 1);
  }
  // Network list.
  if (c.master) {
    Put8(b, 19, static_cast<uint32_t>(c.slaves.size()));
    // The two fixed-size tables are reserved before any entries are appended, so their offsets
    // hold for the whole loop while the slaves' entry lists of varying length follow them.
    const size_t list = Append(b, 56 * c.slaves.size());
    const size_t clients = Append(b, 12 * c.slaves.size());
    Put32(b, 20, static_cast<uint32_t>(list));
    Put32(b, 44, static_cast<uint32_t>(clients));
    for (size_t i = 0; i < c.slaves.size(); ++i) {
      const Slave& s = c.slaves[i];
      // Each slave's entries form a table of their own; the slave's record gets their count and
      // offset further down.
      const size_t entries = Append(b, 8 * s.entries.size());
      for (size_t j = 0; j < s.entries.size(); ++j) {
        Put16(b, entries + 8 * j, s.entries[j].index);
        Put8(b, entries + 8 * j + 2, s.entries[j].sub);
        Put8(b, entries + 8 * j + 3, s.entries[j].len);
        Put32(b, entries + 8 * j + 4, s.entries[j].value);
      }
      // Start of this slave's 56-byte record; it must be computed from list, as b has grown since.
      const size_t r = list + 56 * i;
      Put8(b, r, s.flags);
      Put8(b, r + 1, s.factor);
      Put16(b, r + 2, s.time);
      Put8(b, r + 4, s.groups);
      Put8(b, r + 5, s.more);
      Put8(b, r + 7, s.node);
      for (int e = 0; e < 9; ++e) Put32(b, r + 8 + 4 * e, s.expect[e]);
      Put32(b, r + 44, s.watch);
      Put32(b, r + 48, static_cast<uint32_t>(s.entries.size()));
      Put32(b, r + 52, static_cast<uint32_t>(entries));
      // The standard SDO identifiers unless "client" gave others: for node 5 requests go to 0x605
      // and answers come from 0x585.
      Put32(b, clients + 12 * i, s.req ? s.req : 0x600u + s.node);
      Put32(b, clients + 12 * i + 4, s.rsp ? s.rsp : 0x580u + s.node);
    }
  } else if (!c.consumers.empty()) {
    // Shares the count at 19 and the offset at 20 with the master's network list, which is why the
    // two cases exclude each other.
    Put8(b, 19, static_cast<uint32_t>(c.consumers.size()));
    const size_t list = Append(b, 4 * c.consumers.size());
    Put32(b, 20, static_cast<uint32_t>(list));
    for (size_t i = 0; i < c.consumers.size(); ++i) Put32(b, list + 4 * i, c.consumers[i]);
  }
  if (!c.servers.empty()) {
    // One more than the lines given, because entry 0 is left zero and the given servers start at
    // entry 1. Two lines give a count of 3 and a 36-byte table.
    Put8(b, 33, static_cast<uint32_t>(c.servers.size() + 1));
    const size_t t = Append(b, 12 * (c.servers.size() + 1));
    Put32(b, 40, static_cast<uint32_t>(t));
    for (size_t i = 0; i < c.servers.size(); ++i) {
      Put32(b, t + 12 * (i + 1), c.servers[i].first);
      Put32(b, t + 12 * (i + 1) + 4, c.servers[i].second);
    }
  }
  // PDOs.
  for (int tx = 1; tx >= 0; --tx) {
    const std::vector<Pdo>& v = tx ? c.tpdo : c.rpdo;
    const size_t counts = Append(b, v.size());
    const size_t cobs = Append(b, 4 * v.size());
    // The IEC layout widens the transmit communication record, to give the trigger a word of its
    // own, and the mapping entries of both directions, to hold the variable beside the object.
    const size_t commSize = tx && c.iec ? 12 : 8, entry = c.iec ? 8 : 4;
    const size_t comm = Append(b, commSize * v.size());
    // The objects of all PDOs of a direction share one table without gaps, so its size is the sum
    // over the PDOs.
    size_t maps = 0;
    for (const Pdo& p : v) maps += p.map.size();
    const size_t mapAt = Append(b, entry * maps);
    Put32(b, tx ? 52 : 56, static_cast<uint32_t>(counts));
    Put32(b, tx ? 60 : 64, static_cast<uint32_t>(cobs));
    Put32(b, tx ? 68 : 72, static_cast<uint32_t>(comm));
    Put32(b, tx ? 76 : 80, static_cast<uint32_t>(mapAt));
    // Runs on across the PDOs instead of starting again for each. With 2 and 3 objects, the second
    // PDO starts at entry 2, so its place follows only from the counts of those before it.
    size_t m = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      const Pdo& p = v[i];
      Put8(b, counts + i, static_cast<uint32_t>(p.map.size()));
      Put32(b, cobs + 4 * i, p.cob);
      if (tx && c.iec) {
        Put32(b, comm + 12 * i, p.type);
        Put16(b, comm + 12 * i + 4, p.inhibit);
        Put16(b, comm + 12 * i + 6, p.event);
        Put32(b, comm + 12 * i + 8, p.trigger);
      } else {
        // Here the trigger shares the word with the type, which fits the low byte: type 255 with
        // trigger 0x1234 gives 0x001234FF. Receive PDOs have none.
        Put32(b, comm + 8 * i, p.type | (tx ? p.trigger << 8 : 0));
        Put16(b, comm + 8 * i + 4, p.inhibit);
        Put16(b, comm + 8 * i + 6, p.event);
      }
      for (size_t j = 0; j < p.map.size(); ++j, ++m) {
        Put32(b, mapAt + entry * m, p.map[j]);
        if (c.iec) Put32(b, mapAt + entry * m + 4, p.vars[j]);
      }
    }
  }
  return b;
}


// ---------------------------------------------------------------------------
// J1939.

struct J1939Entry {
  // The defaults stand for settings the line leaves out. A period of 0 also decides a flag in
  // J1939Block.
  uint32_t pgn = 0, len = 0, data = 0, source = 0, from = 0xFF, priority = 6, period = 0;
};
struct J1939 {
  uint32_t version = 2, rate = 1, start = 0, rxTable = 0, txTable = 0;
  // Needed because a register reference may itself be 0, so start alone cannot tell whether the
  // line was there.
  bool startSet = false;
  std::vector<J1939Entry> rx, tx;
};

// Collects one line. Entries keep the order of the text, separately for each direction, and
// J1939Block writes them in that order.
void J1939Line(J1939& c, const Tokens& t) {
  const std::string& k = t[0];
  auto need = [&](size_t n) {
    if (t.size() < n + 1) throw Fail{"\"" + k + "\" needs " + std::to_string(n) + " value(s)"};
  };
  if (k == "version") {
    need(1);
    c.version = Num(t[1], 3);
  } else if (k == "bitrate") {
    need(1);
    c.rate = RateCode(Num(t[1]));
  } else if (k == "start") {
    need(1);
    c.start = Reg(t[1]);
    c.startSet = true;
  } else if (k == "rx-table") {
    need(1);
    c.rxTable = Reg(t[1]);
  } else if (k == "tx-table") {
    need(1);
    c.txTable = Reg(t[1]);
  } else if (k == "rx" || k == "tx") {
    // rx|tx PGN LENGTH DATA [source SA] [from SA] [priority P] [period MS]
    need(3);
    J1939Entry e;
    e.pgn = Num(t[1], 0xFFFF);
    // A transmitted entry is limited to 8 bytes, the data of one CAN frame; a received one may be
    // up to 255.
    e.len = Num(t[2], k == "tx" ? 8 : 255);
    e.data = Reg(t[3]);
    for (size_t i = 4; i < t.size(); i += 2) {
      if (i + 1 >= t.size()) throw Fail{"\"" + t[i] + "\" needs a value"};
      if (t[i] == "source") e.source = Num(t[i + 1], 0xFF);
      else if (t[i] == "from" && k == "rx") e.from = Num(t[i + 1], 0xFF);
      else if (t[i] == "priority") e.priority = Num(t[i + 1], 7);
      else if (t[i] == "period") e.period = Num(t[i + 1], 0xFFFF);
      else throw Fail{"unknown entry setting \"" + t[i] + "\""};
    }
    (k == "rx" ? c.rx : c.tx).push_back(e);
    // The limit follows the version read so far, 2 if none, so a "version" line belongs before the
    // entries.
    const size_t limit = c.version <= 1 ? 15 : 32;
    if (c.rx.size() > limit || c.tx.size() > limit) throw Fail{"at most " + std::to_string(limit) + " entries a table"};
  } else {
    throw Fail{"unknown setting \"" + k + "\""};
  }
}

// A 40-byte header followed by one run of fixed-size entries, the received ones first. A reader
// finds the first transmit entry from the receive count.
std::vector<uint8_t> J1939Block(const J1939& c) {
  if (!c.startSet) throw Fail{"no \"start\" line"};
  // Checked here rather than on a line, because the tables may be given before or after the
  // version. 0 counts as not given.
  if (c.version >= 3 && (!c.rxTable || !c.txTable)) throw Fail{"version 3 needs \"rx-table\" and \"tx-table\""};
  // Must agree with the fields written below: the short entry ends after the register number at
  // +10, while the long one has the data reference at +12 and the flags at +16.
  const size_t entry = c.version <= 1 ? 12 : 20;
  std::vector<uint8_t> b(40 + entry * (c.rx.size() + c.tx.size()), 0);
  Put32(b, 0, c.version);
  Put32(b, 4, c.start);
  Put16(b, 8, static_cast<uint32_t>(c.rx.size()));
  Put16(b, 10, static_cast<uint32_t>(c.tx.size()));
  Put32(b, 12, 40);
  Put8(b, 24, c.rate);
  Put32(b, 28, c.rxTable);
  Put32(b, 32, c.txTable);
  size_t at = 40;
  for (int k = 0; k < 2; ++k) {
    for (const J1939Entry& e : k ? c.tx : c.rx) {
      // For a received entry the high byte carries "from": source 0x21 and from 0x05 give 0x0521.
      // Transmit entries leave it zero.
      Put16(b, at, e.source | (k ? 0 : e.from << 8));
      Put16(b, at + 2, e.pgn);
      Put16(b, at + 4, e.priority);
      Put16(b, at + 6, e.len);
      Put16(b, at + 8, e.period);
      if (c.version <= 1) {
        // The short entry has 16 bits for the data, so the address must be a register start: base
        // 32768 and 16 address steps a register.
        if (e.data < 32768 || e.data >= 32768 + 16 * 65536 || (e.data - 32768) % 16)
          throw Fail{"versions 0 and 1 take %R registers for data"};
        // Back to the register's number, counted from 1: address 32800 is 32 steps past the base,
        // so 32 / 16 + 1 = 3.
        Put16(b, at + 10, (e.data - 32768) / 16 + 1);
      } else if (c.version == 2) {
        // The long entry keeps the whole 32-bit reference, so other areas than %R can be used. The
        // flag at +16 is 2 only for an entry with a period.
        Put32(b, at + 12, e.data);
        Put16(b, at + 16, e.period ? 2 : 0);
      } else {
        Put32(b, at + 12, e.data);
        Put16(b, at + 16, e.period ? 2 : 0);
      }
      at += entry;
    }
  }
  return b;
}

// ---------------------------------------------------------------------------
// DeviceNet.

struct DnSlave {
  // Counted from 0, unlike the register numbers in DeviceNet.
  uint32_t inBit = 0, outBit = 0, inWord = 0, outWord = 0;
  uint32_t rate = 0, poll = 10, timeout = 100, step = 100, fragDelay = 0;
  // Since %I1 is stored as 0, a zero start cannot mean "not given"; these flags say so, and they
  // also keep the first register when more entries follow.
  bool inBitSet = false, outBitSet = false, inWordSet = false, outWordSet = false;
  std::vector<std::pair<uint8_t, uint8_t>> in, out;  // type, count
};
struct DeviceNet {
  // The four register numbers count from 1, so DnBlock can take 0 as a missing line.
  uint32_t mac = 0, rate = 0, status = 0, control = 0, online = 0, expl = 0;
  bool macSet = false;
  // Keyed by MAC ID, so several "slave" lines with the same ID add to one slave.
  std::map<uint32_t, DnSlave> slaves;
};

// "%I17" -> 17 (1-based number of the area's element), checking the area.
uint32_t AreaNumber(const std::string& t, const char* area) {
  // An upper-case copy is compared, so "%i17" is accepted too, while the error text shows the word
  // as it was written.
  const std::string up = [&] {
    std::string u = t;
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  }();
  const std::string prefix = std::string("%") + area;
  if (up.rfind(prefix, 0) != 0) throw Fail{"\"" + t + "\" must be a " + prefix + " register"};
  const std::string rest = up.substr(prefix.size());
  // Num would take a sign or leading blanks, so the first character after the area must be a
  // digit. This also refuses a bare "%I".
  if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest[0]))) throw Fail{"\"" + t + "\" must be a " + prefix + " register"};
  const uint32_t n = Num(rest);
  if (n == 0) throw Fail{"registers count from 1"};
  return n;
}

// Collects one line. The registers for "status", "control", "online" and "explicit" must each lie
// in a fixed area, which AreaNumber enforces.
void DnLine(DeviceNet& c, const Tokens& t) {
  const std::string& k = t[0];
  auto need = [&](size_t n) {
    if (t.size() < n + 1) throw Fail{"\"" + k + "\" needs " + std::to_string(n) + " value(s)"};
  };
  if (k == "mac") {
    need(1);
    c.mac = Num(t[1], 63);
    c.macSet = true;
  } else if (k == "bitrate") {
    need(1);
    c.rate = RateCode(Num(t[1]));
    if (c.rate > 2) throw Fail{"DeviceNet runs at 125000, 250000 or 500000"};
  } else if (k == "status") {
    need(1);
    c.status = AreaNumber(t[1], "I");
  } else if (k == "control") {
    need(1);
    c.control = AreaNumber(t[1], "Q");
  } else if (k == "online") {
    need(1);
    c.online = AreaNumber(t[1], "AI");
  } else if (k == "explicit") {
    need(1);
    c.expl = AreaNumber(t[1], "AQ");
  } else if (k == "slave") {
    // slave MAC [in bytes N %I..] [in words N %AI..] [out bytes N %Q..] [out words N %AQ..]
    //           [rate MS] [poll MS] [timeout MS] [step MS] [fragdelay N]
    need(1);
    const uint32_t mac = Num(t[1], 63);
    // Creates the slave with its defaults on first use and finds the same one on a later line, so
    // entries and settings accumulate.
    DnSlave& s = c.slaves[mac];
    for (size_t i = 2; i < t.size();) {
      const std::string& w = t[i];
      if (w == "in" || w == "out") {
        if (i + 3 >= t.size()) throw Fail{"\"" + w + "\" needs bytes|words COUNT REGISTER"};
        const bool words = t[i + 1] == "words";
        if (!words && t[i + 1] != "bytes") throw Fail{"\"" + w + "\" takes bytes or words"};
        const uint32_t n = Num(t[i + 2], 255);
        auto& list = w == "in" ? s.in : s.out;
        // The slave's record has four type and four count bytes for each direction; a fifth entry
        // would run into the next field.
        if (list.size() >= 4) throw Fail{"at most 4 entries each way"};
        list.emplace_back(words ? 2 : 1, static_cast<uint8_t>(n));
        const std::string& reg = t[i + 3];
        // Only the first bytes entry and the first words entry of a direction set the start of
        // their area, moved to count from 0: "%I17" becomes 16. The register of a later entry of
        // the same kind is not used.
        if (w == "in" && !words && !s.inBitSet) s.inBit = AreaNumber(reg, "I") - 1, s.inBitSet = true;
        else if (w == "in" && words && !s.inWordSet) s.inWord = AreaNumber(reg, "AI") - 1, s.inWordSet = true;
        else if (w == "out" && !words && !s.outBitSet) s.outBit = AreaNumber(reg, "Q") - 1, s.outBitSet = true;
        else if (w == "out" && words && !s.outWordSet) s.outWord = AreaNumber(reg, "AQ") - 1, s.outWordSet = true;
        i += 4;
        continue;
      }
      if (i + 1 >= t.size()) throw Fail{"\"" + w + "\" needs a value"};
      const uint32_t v = Num(t[i + 1], 0xFFFF);
      if (w == "rate") s.rate = v;
      else if (w == "poll") s.poll = v;
      else if (w == "timeout") s.timeout = v;
      else if (w == "step") s.step = v;
      else if (w == "fragdelay") s.fragDelay = std::min<uint32_t>(v, 255);
      else throw Fail{"unknown slave setting \"" + w + "\""};
      i += 2;
    }
    // Adds up the slave's whole lists, including entries from earlier lines. A word counts as two
    // bytes: 4 words and 3 bytes make 11.
    uint32_t in = 0, out = 0;
    for (auto& e : s.in) in += e.first == 2 ? 2u * e.second : e.second;
    for (auto& e : s.out) out += e.first == 2 ? 2u * e.second : e.second;
    if (in > 255 || out > 255) throw Fail{"a slave carries at most 255 bytes each way"};
  } else {
    throw Fail{"unknown setting \"" + k + "\""};
  }
}

// Has a constant size: a 28-byte header and 64 records of 44 bytes, one for each possible MAC ID.
std::vector<uint8_t> DnBlock(const DeviceNet& c) {
  if (!c.macSet) throw Fail{"no \"mac\" line"};
  if (c.slaves.empty()) throw Fail{"no \"slave\" line"};
  if (!c.status || !c.control || !c.online || !c.expl) throw Fail{"\"status\", \"control\", \"online\" and \"explicit\" are needed"};
  std::vector<uint8_t> b(28 + 64 * 44, 0);
  Put8(b, 2, static_cast<uint32_t>(c.slaves.size()));
  Put8(b, 4, c.mac);
  Put8(b, 5, c.rate);
  Put32(b, 8, c.status);
  Put32(b, 12, c.control);
  Put32(b, 16, c.online);
  Put32(b, 20, c.expl);
  Put32(b, 24, 28);
  for (const auto& [mac, s] : c.slaves) {
    // The MAC ID is the position in the table: slave 5 starts at 28 + 44 * 5 = 248. Records of
    // absent slaves stay zero.
    const size_t r = 28 + 44 * mac;
    Put32(b, r, s.inBit);
    Put32(b, r + 4, s.outBit);
    Put32(b, r + 8, s.inWord);
    Put32(b, r + 12, s.outWord);
    Put16(b, r + 16, s.rate);
    Put16(b, r + 18, s.poll);
    Put16(b, r + 20, s.timeout);
    Put16(b, r + 22, s.step);
    // Types and counts are kept in separate runs of four bytes, so entry e is spread over r + 24 +
    // e and r + 28 + e; the outputs follow the same pattern from r + 32.
    for (size_t e = 0; e < s.in.size(); ++e) Put8(b, r + 24 + e, s.in[e].first), Put8(b, r + 28 + e, s.in[e].second);
    for (size_t e = 0; e < s.out.size(); ++e) Put8(b, r + 32 + e, s.out[e].first), Put8(b, r + 36 + e, s.out[e].second);
    Put8(b, r + 40, s.fragDelay);
  }
  return b;
}
}  // namespace

// Does not let a Fail out: the caller sees either ok with both payloads filled or an error text
// with both empty.
Result Build(std::string_view text) {
  Result r;
  std::istringstream in{std::string(text)};
  std::string line;
  int lineNo = 0;
  CanOpen co;
  J1939 j1939;
  DeviceNet dn;
  try {
    while (std::getline(in, line)) {
      ++lineNo;
      // Cuts the line at the first "#", wherever it stands, so no value can contain that
      // character.
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream ls(line);
      Tokens t;
      for (std::string w; ls >> w;) t.push_back(w);
      if (t.empty()) continue;
      if (t[0] == "protocol") {
        if (t.size() != 2) throw Fail{"protocol canopen"};
        if (t[1] == "canopen") r.protocol = 3;
        else if (t[1] == "j1939") r.protocol = 5;
        else if (t[1] == "devicenet") r.protocol = 4;
        else throw Fail{"unknown protocol \"" + t[1] + "\""};
        continue;
      }
      // A protocol of 0 means none was named yet, and without it the words of a line have no
      // meaning.
      if (!r.protocol) throw Fail{"the first line names the protocol: \"protocol canopen\""};
      if (r.protocol == 3) CoLine(co, t);
      else if (r.protocol == 4) DnLine(dn, t);
      else J1939Line(j1939, t);
    }
    if (!r.protocol) throw Fail{"no \"protocol\" line"};
    // The block builders look at the settings as a whole, so their errors are reported without a
    // line number.
    lineNo = 0;
    uint8_t node = 0, rate = 1;
    if (r.protocol == 3) {
      r.item27 = CoBlock(co);
      node = co.node;
      rate = co.rate;
    } else if (r.protocol == 4) {
      r.item27 = DnBlock(dn);
      node = static_cast<uint8_t>(dn.mac);
      rate = static_cast<uint8_t>(dn.rate);
    } else {
      r.item27 = J1939Block(j1939);
      rate = static_cast<uint8_t>(j1939.rate);
    }
    // Byte 8 carries the protocol, byte 10 the node or MAC ID and byte 11 the rate code. For J1939
    // the node byte stays 0.
    r.item6 = {0x80, 1, 0, 0, 0, 0, 1, 0, static_cast<uint8_t>(r.protocol), 0, node, rate};
    r.ok = true;
  } catch (const Fail& f) {
    // The protocol field keeps its value after a failure, so ok is the field to test.
    r.error = lineNo ? "line " + std::to_string(lineNo) + ": " + f.text : f.text;
    r.item27.clear();
    r.item6.clear();
  }
  return r;
}

}  // namespace port2cfg
