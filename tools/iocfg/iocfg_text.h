// The I/O configuration block (program item 5) from text: one entry per slot
// 0..2 (u16 module ID, 65535 none; u16 data length; the module block padded to
// four bytes). Lines:
//   slot N MODEL|0xID|none        starts a slot (model names as the modules report them)
//   range CH CODE                 analog input range code of channel CH (0..3)
//   filter K | options V          filter shift, options word
//   outmode CH M                  output mode byte of analog output CH
//   stop MASK STATE               digital stop mask and state
//   aqhold CH 0|1, aqstop CH V    analog output stop behaviour and value
//   pulsestop K V                 pulse-output stop value K (0..3)
//   counter K P1 P2               counter K's two parameters (0..3)
//   ref NAME REG                  status|presets|values|match|pulse|outstatus|prot
//   u8|u16|u32 OFFSET VALUE       any other byte of the module block
//   size N                        module block length (default 176)
// Quib remote I/O modules on the CAN ports (a block 0xCF00 for each port that has
// any; port 2's is the 36th block of the list, empty blocks fill the gap; no end
// marker: build-example puts it after the Ethernet block):
//   quib PORT NODE TYPE KEY=VALUE...      PORT 1|2; keys: in, out, status (REG),
//                                         in2, out2 (mixed types), inbytes, outbytes,
//                                         in2bytes, out2bytes, intime, hb, outtime (ms),
//                                         options
//   qword N VALUE                         type-specific word N (20..) of the last module
// SR remote I/O nodes (a block 0xCF02 per port; port 2's at position 37):
//   srnode PORT NODE KEY=VALUE...         keys: status, ai, aq, di, dq (REG), hb (ms),
//                                         channels (count)
//   srchan N TYPE [config=V] [time=MS]    channel N of the last node
// VEXIO remote I/O bases on CAN port 1 (one block 0xCF03, format 2):
//   vexbase UUIDHEX ID KEY=VALUE...       24 hex digits (or 0: found by discovery);
//                                         keys: status, di, dq, ai, aq (REG), hb (ms),
//                                         slots (count), name (up to 12 characters),
//                                         enabled (0|1, default 1)
//   vexslot N TYPE [time=MS] [option=0|1] [uOFF=VALUE]...   slot N of the last base;
//                                         u8@OFF=V, u16@OFF=V, u32@OFF=V set record bytes
// REG is %Rn, %AIn, %AQn, %In, %Qn or a bit address; '#' starts a comment.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace iocfg {

struct Result {
  bool ok = false;
  std::string error;
  std::vector<uint8_t> bytes;
};

inline const struct {
  const char* name;
  uint16_t id;
} kModels[] = {{"VQ210", 0x0100}, {"VQ220", 0xA60F}, {"VQ230", 0xA00F}, {"VQ240", 0xA40F}, {"VQ250", 0xA20F},
               {"NQC", 0x720F},   {"NMB", 0x700F},   {"VQ7PM", 0x7F0E}, {"NT09", 0x7F0F},  {"NG40", 0xBF0F},
               {"NY02", 0x3F0F},  {"NCM51", 0xDF0F}, {"NK12", 0x5F0F},  {"VQ9SL", 0x9F0F}, {"VQ2UV", 0xAE0F},
               {"NUV4", 0xAC0F},  {"VQ7AC", 0x500F}, {"VQ7AD", 0x520F}, {"VA4010", 0x8F0F}, {"VA2010", 0x0F0F},
               {"VQKT20", 0x1F0F}, {"VQ260", 0xDF0E}, {"NW21A", 0xEF0F}, {"NW21AL", 0xEE0F}, {"NW31A", 0x6F0F},
               {"NW31AL", 0x6E0F}, {"NW41A", 0xAF0F}, {"NW41AL", 0xAE0F}};

inline bool Number(const std::string& s, long* v) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtol(s.c_str(), &end, 0);
  return end && *end == 0;
}

// Register reference as a bit address.
inline bool Reg(const std::string& s, long* v) {
  struct Area {
    const char* p;
    long base, width;
  };
  static const Area kAreas[] = {{"%AI", 16384, 16}, {"%AQ", 24576, 16}, {"%R", 32768, 16}, {"%I", 8192, 1}, {"%Q", 10240, 1}};
  for (const Area& a : kAreas) {
    const std::string p = a.p;
    if (s.compare(0, p.size(), p) == 0) {
      long n;
      if (!Number(s.substr(p.size()), &n) || n < 1) return false;
      *v = a.base + a.width * (n - 1);
      return true;
    }
  }
  return Number(s, v);
}

inline Result Build(const std::string& text) {
  Result r;
  struct Slot {
    uint16_t id = 65535;
    std::vector<uint8_t> block;
    bool used = false;
  } slots[3];
  int cur = -1;
  struct Quib {
    int port = 1;
    std::vector<uint8_t> rec;
  };
  std::vector<Quib> quibs;
  std::vector<std::vector<uint8_t>> bases;  // 708-byte base records
  struct SrNode {
    int port = 1;
    std::vector<uint8_t> rec;  // 192 bytes
  };
  std::vector<SrNode> srNodes;
  std::istringstream in(text);
  std::string line;
  int lineNo = 0;
  auto fail = [&](const std::string& why) {
    r.error = "line " + std::to_string(lineNo) + ": " + why;
    return r;
  };
  auto put = [](std::vector<uint8_t>& b, long off, long v, int n) {
    if (off < 0 || off + n > static_cast<long>(b.size())) return false;
    for (int i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(static_cast<unsigned long>(v) >> (8 * i));
    return true;
  };
  while (std::getline(in, line)) {
    ++lineNo;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream ls(line);
    std::vector<std::string> w;
    for (std::string t; ls >> t;) w.push_back(t);
    if (w.empty()) continue;
    if (w[0] == "quib") {
      long port, node, type;
      if (w.size() < 4 || !Number(w[1], &port) || (port != 1 && port != 2) || !Number(w[2], &node) || node < 0 ||
          node > 253 || !Number(w[3], &type) || type < 0 || type > 255)
        return fail("quib PORT NODE TYPE KEY=VALUE...");
      Quib q;
      q.port = static_cast<int>(port);
      q.rec.assign(52, 0);
      q.rec[4] = static_cast<uint8_t>(type);
      q.rec[8] = static_cast<uint8_t>(node);
      static const struct {
        const char* key;
        int offset, size;
        bool reg;
      } kKeys[] = {{"options", 5, 1, false},  {"in", 12, 4, true},         {"out", 16, 4, true},
                   {"status", 20, 4, true},   {"inbytes", 24, 2, false},   {"outbytes", 26, 2, false},
                   {"intime", 28, 4, false},  {"hb", 32, 4, false},        {"outtime", 36, 4, false},
                   {"in2", 40, 4, true},      {"out2", 44, 4, true},       {"in2bytes", 48, 2, false},
                   {"out2bytes", 50, 2, false}};
      for (size_t i = 4; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        int found = -1;
        for (int k = 0; k < static_cast<int>(sizeof kKeys / sizeof kKeys[0]); ++k)
          if (eq != std::string::npos && w[i].compare(0, eq, kKeys[k].key) == 0 && std::strlen(kKeys[k].key) == eq)
            found = k;
        long v;
        if (found < 0) return fail("unknown quib setting " + w[i]);
        const std::string val = w[i].substr(eq + 1);
        if (!(kKeys[found].reg ? Reg(val, &v) : Number(val, &v))) return fail("bad value " + w[i]);
        put(q.rec, kKeys[found].offset, v, kKeys[found].size);
      }
      quibs.push_back(q);
      cur = -1;
      continue;
    }
    if (w[0] == "qword") {
      long n, v;
      if (quibs.empty() || w.size() != 3 || !Number(w[1], &n) || n < 20 || n > 4999 || !Number(w[2], &v))
        return fail("qword N VALUE after a quib line");
      std::vector<uint8_t>& rec = quibs.back().rec;
      if (rec.size() < static_cast<size_t>(2 * n + 2)) rec.resize(static_cast<size_t>(2 * n + 2), 0);
      put(rec, 2 * n, v, 2);
      continue;
    }
    if (w[0] == "srnode") {
      long port, node;
      if (w.size() < 3 || !Number(w[1], &port) || (port != 1 && port != 2) || !Number(w[2], &node) || node < 0 ||
          node > 253)
        return fail("srnode PORT NODE KEY=VALUE...");
      SrNode n;
      n.port = static_cast<int>(port);
      n.rec.assign(192, 0);
      n.rec[0] = static_cast<uint8_t>(node);
      static const struct {
        const char* key;
        int offset, size;
        bool reg;
      } kKeys[] = {{"status", 4, 4, true}, {"ai", 32, 4, true},        {"aq", 36, 4, true}, {"di", 40, 4, true},
                   {"dq", 44, 4, true},    {"channels", 52, 2, false}, {"hb", 60, 4, false}};
      for (size_t i = 3; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        int found = -1;
        for (int k = 0; k < 7; ++k)
          if (eq != std::string::npos && w[i].substr(0, eq) == kKeys[k].key) found = k;
        long v;
        if (found < 0) return fail("unknown srnode setting " + w[i]);
        if (!(kKeys[found].reg ? Reg(w[i].substr(eq + 1), &v) : Number(w[i].substr(eq + 1), &v)))
          return fail("bad value " + w[i]);
        put(n.rec, kKeys[found].offset, v, kKeys[found].size);
      }
      srNodes.push_back(n);
      cur = -1;
      continue;
    }
    if (w[0] == "srchan") {
      long n, type;
      if (srNodes.empty() || w.size() < 3 || !Number(w[1], &n) || n < 0 || n > 7 || !Number(w[2], &type) || type < 0 ||
          type > 255)
        return fail("srchan N TYPE [config=V] [time=MS] after an srnode line");
      std::vector<uint8_t>& rec = srNodes.back().rec;
      rec[64 + 16 * n + 4] = static_cast<uint8_t>(type);
      for (size_t i = 3; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        long v;
        if (eq == std::string::npos || !Number(w[i].substr(eq + 1), &v)) return fail("KEY=VALUE: " + w[i]);
        const std::string key = w[i].substr(0, eq);
        if (key == "config") put(rec, 64 + 16 * n, v, 4);
        else if (key == "time") put(rec, 64 + 16 * n + 8, v, 4);
        else return fail("unknown srchan setting " + w[i]);
      }
      continue;
    }
    if (w[0] == "vexbase") {
      long id;
      if (w.size() < 3 || !Number(w[2], &id) || id < 1 || id > 251) return fail("vexbase UUIDHEX ID KEY=VALUE...");
      if (bases.size() >= 16) return fail("at most 16 VEXIO bases");
      std::vector<uint8_t> rec(708, 0);
      if (w[1] != "0") {
        if (w[1].size() != 24) return fail("a UUID is 24 hex digits");
        for (int i = 0; i < 12; ++i) {
          long v;
          if (!Number("0x" + w[1].substr(2 * i, 2), &v)) return fail("bad UUID " + w[1]);
          rec[i] = static_cast<uint8_t>(v);
        }
      }
      put(rec, 12, id, 2);
      rec[64] = 1;
      static const struct {
        const char* key;
        int offset, size;
        bool reg;
      } kKeys[] = {{"slots", 14, 2, false}, {"status", 16, 4, true}, {"ai", 36, 4, true}, {"aq", 40, 4, true},
                   {"di", 44, 4, true},     {"dq", 48, 4, true},     {"hb", 60, 4, false}, {"enabled", 64, 1, false}};
      for (size_t i = 3; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        if (eq == std::string::npos) return fail("KEY=VALUE: " + w[i]);
        const std::string key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
        if (key == "name") {
          if (val.size() > 12) return fail("a base name has at most 12 characters");
          std::copy(val.begin(), val.end(), rec.begin() + 20);
          continue;
        }
        int found = -1;
        for (int k = 0; k < 8; ++k)
          if (key == kKeys[k].key) found = k;
        long v;
        if (found < 0) return fail("unknown vexbase setting " + w[i]);
        if (!(kKeys[found].reg ? Reg(val, &v) : Number(val, &v))) return fail("bad value " + w[i]);
        put(rec, kKeys[found].offset, v, kKeys[found].size);
      }
      bases.push_back(rec);
      cur = -1;
      continue;
    }
    if (w[0] == "vexslot") {
      long n, type;
      if (bases.empty() || w.size() < 3 || !Number(w[1], &n) || n < 0 || n > 7 || !Number(w[2], &type) || type < 0 ||
          type > 255)
        return fail("vexslot N TYPE ... after a vexbase line");
      std::vector<uint8_t>& rec = bases.back();
      const long at = 68 + 80 * n;
      rec[at + 28] = static_cast<uint8_t>(type);
      for (size_t i = 3; i < w.size(); ++i) {
        const size_t eq = w[i].find('=');
        if (eq == std::string::npos) return fail("KEY=VALUE: " + w[i]);
        const std::string key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
        long v, off;
        if (!Reg(val, &v)) return fail("bad value " + w[i]);
        bool ok2 = true;
        if (key == "time") ok2 = put(rec, at + 32, v, 4);
        else if (key == "option") rec[at + 31] = static_cast<uint8_t>(v & 1);
        else if (key.compare(0, 3, "u8@") == 0 && Number(key.substr(3), &off) && off >= 0 && off < 80) ok2 = put(rec, at + off, v, 1);
        else if (key.compare(0, 4, "u16@") == 0 && Number(key.substr(4), &off) && off >= 0 && off < 79) ok2 = put(rec, at + off, v, 2);
        else if (key.compare(0, 4, "u32@") == 0 && Number(key.substr(4), &off) && off >= 0 && off < 77) ok2 = put(rec, at + off, v, 4);
        else return fail("unknown vexslot setting " + w[i]);
        if (!ok2) return fail("offset outside the slot record");
      }
      continue;
    }
    if (w[0] == "slot") {
      long n;
      if (w.size() != 3 || !Number(w[1], &n) || n < 0 || n > 2) return fail("slot N MODEL|ID|none");
      cur = static_cast<int>(n);
      Slot& s = slots[cur];
      s = Slot{};
      s.used = true;
      if (w[2] == "none") continue;
      long id = -1;
      for (const auto& m : kModels)
        if (w[2] == m.name) id = m.id;
      if (id < 0 && (!Number(w[2], &id) || id < 0 || id > 65535)) return fail("unknown module " + w[2]);
      s.id = static_cast<uint16_t>(id);
      s.block.assign(176, 0);
      continue;
    }
    if (cur < 0 || slots[cur].id == 65535) return fail("'" + w[0] + "' outside a module slot");
    std::vector<uint8_t>& b = slots[cur].block;
    std::vector<long> v;
    for (size_t i = 1; i < w.size(); ++i) {
      long x;
      if (w[0] == "ref" && i == 1) continue;
      if (!Reg(w[i], &x)) return fail("bad value " + w[i]);
      v.push_back(x);
    }
    bool ok = true;
    const std::string& k = w[0];
    if (k == "size" && v.size() == 1 && v[0] >= 0 && v[0] <= 4096) b.resize(static_cast<size_t>(v[0]), 0);
    else if (k == "range" && v.size() == 2 && v[0] >= 0 && v[0] < 4) ok = put(b, 2 * v[0], v[1], 1);
    else if (k == "filter" && v.size() == 1) ok = put(b, 8, v[0], 1);
    else if (k == "options" && v.size() == 1) ok = put(b, 9, v[0], 2);
    else if (k == "outmode" && v.size() == 2 && v[0] >= 0 && v[0] < 4) ok = put(b, 64 + v[0], v[1], 1);
    else if (k == "stop" && v.size() == 2) ok = put(b, 32, v[0], 2) && put(b, 34, v[1], 2);
    else if (k == "aqhold" && v.size() == 2 && v[0] >= 0 && v[0] < 2) ok = put(b, 38 + v[0], v[1], 1);
    else if (k == "aqstop" && v.size() == 2 && v[0] >= 0 && v[0] < 2) ok = put(b, 56 + 2 * v[0], v[1], 2);
    else if (k == "pulsestop" && v.size() == 2 && v[0] >= 0 && v[0] < 4) ok = put(b, 40 + 4 * v[0], v[1], 4);
    else if (k == "counter" && v.size() == 3 && v[0] >= 0 && v[0] < 4) {
      const long off = v[0] < 2 ? 76 + 8 * v[0] : 152 + 8 * (v[0] - 2);
      ok = put(b, off, v[1], 4) && put(b, off + 4, v[2], 4);
      if (v[0] >= 2) ok = ok && put(b, 148, 2, 4);
    } else if (k == "ref" && w.size() == 3 && v.size() == 1) {
      static const char* kRefs[] = {"status", "presets", "values", "match", "pulse", "outstatus"};
      long off = -1;
      for (int i = 0; i < 6; ++i)
        if (w[1] == kRefs[i]) off = 92 + 4 * i;
      if (w[1] == "prot") off = 60;
      if (off < 0) return fail("unknown reference " + w[1]);
      long val = v[0];
      // The protection base counts registers (%Rn as n).
      if (w[1] == "prot" && w[2].compare(0, 2, "%R") == 0) val = (v[0] - 32768) / 16 + 1;
      ok = put(b, off, val, 4);
    } else if ((k == "u8" || k == "u16" || k == "u32") && v.size() == 2) {
      ok = put(b, v[0], v[1], k == "u8" ? 1 : (k == "u16" ? 2 : 4));
    } else {
      return fail("cannot read '" + line + "'");
    }
    if (!ok) return fail("offset outside the module block");
  }
  for (const Slot& s : slots) {
    const size_t len = s.id == 65535 ? 0 : s.block.size();
    r.bytes.push_back(static_cast<uint8_t>(s.id));
    r.bytes.push_back(static_cast<uint8_t>(s.id >> 8));
    r.bytes.push_back(static_cast<uint8_t>(len));
    r.bytes.push_back(static_cast<uint8_t>(len >> 8));
    if (len) {
      r.bytes.insert(r.bytes.end(), s.block.begin(), s.block.end());
      while (r.bytes.size() % 4) r.bytes.push_back(0);
    }
  }
  // Blocks after the slots. Port 1's remote I/O blocks come first; port 2 takes a
  // Quib block only at position 36 and an SR block only at 37 (empty blocks fill the gap).
  int blocks = 3;
  auto block = [&](uint16_t id, const std::vector<uint8_t>& data) {
    r.bytes.push_back(static_cast<uint8_t>(id));
    r.bytes.push_back(static_cast<uint8_t>(id >> 8));
    r.bytes.push_back(static_cast<uint8_t>(data.size()));
    r.bytes.push_back(static_cast<uint8_t>(data.size() >> 8));
    r.bytes.insert(r.bytes.end(), data.begin(), data.end());
    while (r.bytes.size() % 4) r.bytes.push_back(0);
    ++blocks;
  };
  if (!bases.empty()) {
    std::vector<uint8_t> data = {2, 0, static_cast<uint8_t>(bases.size()), 0};
    for (const auto& rec : bases) data.insert(data.end(), rec.begin(), rec.end());
    block(0xCF03, data);
  }
  std::vector<uint8_t> quibData[3], srData[3];
  for (Quib& q : quibs) {
    while (q.rec.size() % 4) q.rec.push_back(0);
    put(q.rec, 0, static_cast<long>(q.rec.size()), 4);
    quibData[q.port].insert(quibData[q.port].end(), q.rec.begin(), q.rec.end());
  }
  for (int port = 1; port <= 2; ++port) {
    int count = 0;
    for (const SrNode& n : srNodes) count += n.port == port;
    if (!count) continue;
    srData[port].assign(16, 0);
    srData[port][4] = static_cast<uint8_t>(count);
    for (const SrNode& n : srNodes)
      if (n.port == port) srData[port].insert(srData[port].end(), n.rec.begin(), n.rec.end());
  }
  for (int port = 1; port <= 2; ++port) {
    if (quibData[port].size() > 0xFFFE || srData[port].size() > 0xFFFE) {
      r.error = "the remote I/O of port " + std::to_string(port) + " takes more than 65534 bytes";
      return r;
    }
  }
  if (!quibData[1].empty()) block(0xCF00, quibData[1]);
  if (!srData[1].empty()) block(0xCF02, srData[1]);
  if (!quibData[2].empty() || !srData[2].empty()) {
    if (blocks > 35) {
      r.error = "no room for port 2's remote I/O blocks at positions 36 and 37";
      return r;
    }
    while (blocks < 35) block(0, {});
    block(quibData[2].empty() ? 0 : 0xCF00, quibData[2]);
    if (!srData[2].empty()) block(0xCF02, srData[2]);
  }
  r.ok = true;
  return r;
}

}  // namespace iocfg
