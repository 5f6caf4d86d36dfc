// front-panel: the simulated controller's front panel in a browser, on localhost.
// Serves a page with the display as it changes (PNG frames from the frame buffer),
// turns clicks and drags on it into touches and its buttons into the board's keys
// (through the board tool, which owns how the board is driven), and shows the mode,
// the self-test state, %SR53..54, the stored program's damaged blocks and chosen registers, polled over the serial
// programming port.
#include <httplib.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/nvram.h"
#include "tools/common/running_root.h"
#include "tools/panel/busview.h"
#include "tools/panel/page.h"
#include "tools/proglink/force.h"
#include "tools/proglink/iecmap.h"
#include "tools/proglink/link.h"
#include "tools/screenshot/frame.h"

extern char** environ;

namespace {

const char kUsage[] =
    "usage: front-panel ROOT [--http-port N] [--link PATH] [--reg REG]... [--board PATH]\n"
    "Serves the front panel of the controller running on ROOT at http://127.0.0.1:N/\n"
    "(localhost only; N = 18080 by default, 0 picks a free port). The first line on\n"
    "stdout is the address once it is served.\n"
    "  --link PATH   programming port the status is read over (default ROOT/sim/serial/ttySP0)\n"
    "  --reg REG     a register to show (%R1, %AI2, ...); repeatable; none by default: what a\n"
    "                register means is the running program's (the start script shows the\n"
    "                example's %R1 and %R2 while the example runs)\n"
    "  --board PATH  the board tool (default: ../board/board beside this program)\n"
    "The page's watch table reads the registers and IEC variables added to it (%R5, %Q2 as\n"
    "one bit, IEC:REAL:2, or IEC:NAME of the running application) every pass; write sends a value\n"
    "once (an input a module drives is read again at the next scan), force puts a register in the\n"
    "controller's force table (as proglink force set: the scan holds it, whatever the program\n"
    "writes, until released, also after the panel is closed), release takes it out again; the\n"
    "forces line lists the whole table, whichever tool set them. IEC variables are forced by\n"
    "the IEC runtime (ieclink force), not here.\n"
    "Its status is read over serial port 0 (ttySP0): a program that takes that port for a\n"
    "protocol driver or TALKOPEN silences it (--link ROOT/sim/serial/ttyGS0). The port is the\n"
    "panel's for one pass at a time: proglink on the same port has its turn in between. The bus view\n"
    "shows per CAN port the nodes on its bus, CANopen heartbeats and the last frames (heard\n"
    "while another node than the controller is on the bus); a node silent for more than two\n"
    "of its heartbeat periods reads \"lost (was STATE)\"; a download clears what it heard, and what\n"
    "the bus has not repeated for 60 s is dropped. The stored program row names the blocks found\n"
    "damaged (%SR218..219) until their item is downloaded again.\n"
    "exit codes: 0 stopped, 1 the HTTP port cannot be bound, 2 usage (a wrong option or ROOT)\n";

struct Options {
  std::string root, link, board;
  int httpPort = 18080;
  std::vector<std::pair<std::string, uint32_t>> regs;
};

struct Status {
  bool running = false;
  int pid = 0;
  std::string mode = "?", selftest = "?", sr4 = "?", fault = "?", stored = "?", link = "";
  std::vector<std::pair<std::string, std::string>> regs;
  long inputs = -1, outputs = -1;  // %I1..%I16 and %Q1..%Q16 as bit masks; -1 unknown
};

// The watch table: registers and IEC variables the user chose, read every pass; a row
// the controller's force table holds is shown forced.
struct Watch {
  std::string name;
  uint32_t address = 0;
  uint8_t bits = 16;
  uint16_t type = 0;  // IEC type code (0: a register, printed unsigned and signed)
  std::string iecName;  // IEC:NAME until the application's map has given its place
  std::string iecRef;   // the NAME of an IEC:NAME row, kept once placed
  bool unplaced = false;  // the map had no such variable: not asked again (remove and add it again)
  bool forced = false;
  std::string value = "?";
};
constexpr size_t kMaxWatch = 32;
struct Write {
  uint32_t address;
  uint8_t bits;
  proglink::Bytes value;
};

std::mutex g_mutex;
Status g_status;
std::vector<Watch> g_watch;          // under g_mutex
std::vector<Write> g_writes;         // under g_mutex: written by the poller on its next pass
// A force set or released from the page, made by the poller on its next pass.
struct ForceOp {
  bool release = false;
  proglink::ForceTarget target;
  uint64_t value = 0;
};
std::vector<ForceOp> g_forceOps;             // under g_mutex
std::vector<std::string> g_forces;           // under g_mutex: the controller's table, as proglink force list
std::string g_writeError;            // under g_mutex: the last write the controller refused
std::atomic<bool> g_stop{false};

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 32) continue;
    out += c;
  }
  return out + "\"";
}

std::string StatusJson() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const Status& s = g_status;
  std::string j = "{\"running\":" + std::string(s.running ? "true" : "false") + ",\"pid\":" + std::to_string(s.pid) +
                  ",\"mode\":" + Json(s.mode) + ",\"selftest\":" + Json(s.selftest) + ",\"sr4\":" + Json(s.sr4) +
                  ",\"fault\":" + Json(s.fault) + ",\"stored\":" + Json(s.stored) + ",\"link\":" + Json(s.link) +
                  ",\"inputs\":" + std::to_string(s.inputs) + ",\"outputs\":" + std::to_string(s.outputs) +
                  ",\"registers\":[";
  for (size_t i = 0; i < s.regs.size(); ++i)
    j += std::string(i ? "," : "") + "{\"name\":" + Json(s.regs[i].first) + ",\"value\":" + Json(s.regs[i].second) + "}";
  j += "],\"watch\":[";
  for (size_t i = 0; i < g_watch.size(); ++i)
    j += std::string(i ? "," : "") + "{\"name\":" + Json(g_watch[i].name) + ",\"value\":" + Json(g_watch[i].value) +
         ",\"forced\":" + (g_watch[i].forced ? "true" : "false") + "}";
  j += "],\"forces\":[";
  for (size_t i = 0; i < g_forces.size(); ++i) j += std::string(i ? "," : "") + Json(g_forces[i]);
  return j + "],\"writeError\":" + Json(g_writeError) + ",\"can\":" + BusView_Json() + "}";
}

const char* ModeName(unsigned m) {
  switch (m) {
    case 0: return "STOP";
    case 1: return "I/O SCAN";
    case 2: return "RUN";
    case 3: return "RUN (on-line change)";
    case 4: return "RUN HELD";
    default: return "?";
  }
}

std::string SelfTest(unsigned sr55) {
  if ((sr55 & 0x72DF) == 0) return "passed";  // the bits the self-test reports
  static const struct {
    unsigned bit;
    const char* name;
  } kBits[] = {{0x0008, "static RAM"}, {0x0001, "BIOS flash"},  {0x0002, "engine flash"}, {0x0004, "user program"},
               {0x4000, "user graphics"}, {0x0200, "clock defaulted"}, {0x0040, "I/O configuration"},
               {0x0080, "network"},    {0x0010, "duplicate network ID"}, {0x1000, "battery"}, {0x2000, "FPGA"}};
  std::string out = "FAILED:";
  for (const auto& b : kBits)
    if (sr55 & b.bit) out += std::string(" ") + b.name;
  return out;
}

// The stored program's blocks that stand replaced by their defaults since they were
// found damaged (%SR218..219, a bit per block), with the item that mends each.
std::string StoredProgram(uint32_t damaged) {
  if (damaged == 0) return "whole";
  std::string out = "damaged, running as defaults until downloaded again:";
  for (uint32_t row = 0; row < STORED_BLOCKS; ++row)
    if (damaged & StoredBit(row))
      out += std::string(" ") + kStoredBlocks[row].name + " (item " + std::to_string(kStoredBlocks[row].item) + ")";
  return out;
}

uint32_t Le(const proglink::Bytes& b) {
  uint32_t v = 0;
  for (size_t i = 0; i < b.size() && i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return v;
}

// A watch row for REF (%R5, %I3, IEC:REAL:2, ...): its address, width and type.
bool WatchOf(const std::string& ref, Watch* w, std::string* why) {
  std::string upper = ref;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // IEC:NAME: placed by the poller from the application's variable map.
  if (upper.rfind("IEC:", 0) == 0 && upper.size() > 4 && upper.find(':', 4) == std::string::npos &&
      (std::isalpha(static_cast<unsigned char>(upper[4])) || upper[4] == '_') && !proglink::IecType_Code(upper.substr(4))) {
    w->name = "IEC:" + ref.substr(4);
    w->iecName = w->iecRef = ref.substr(4);
    return true;
  }
  if (!proglink::ParseRegister(ref, &w->address, &w->bits)) return *why = "\"" + ref + "\" names no register", false;
  w->name = upper;
  if (upper.rfind("IEC:", 0) == 0) {
    const std::string kind = upper.substr(4, upper.find(':', 4) - 4);
    w->type = proglink::IecType_Code(kind);
    static const uint8_t kWidth[] = {8, 16, 32, 64, 16, 32, 16};
    w->bits = kWidth[(w->address >> 26) & 7];
    if (w->type == 5) return *why = "a STRING is not watched here (proglink get IEC:NAME reads it)", false;
  }
  return true;
}

// The value to write, as the row's type takes it; false when it does not fit.
bool WatchValue(const Watch& w, const std::string& text, proglink::Bytes* out) {
  out->clear();
  char* end = nullptr;
  if (w.type == 3 || w.type == 13) {
    const double d = std::strtod(text.c_str(), &end);
    if (text.empty() || *end) return false;
    uint64_t raw = 0;
    if (w.type == 3) {
      const float f = static_cast<float>(d);
      uint32_t b = 0;
      std::memcpy(&b, &f, 4);
      raw = b;
    } else {
      std::memcpy(&raw, &d, 8);
    }
    for (int i = 0; i < w.bits / 8; ++i) out->push_back(static_cast<uint8_t>(raw >> (8 * i)));
    return true;
  }
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end || errno) return false;
  const int bits = w.bits == 1 ? 1 : w.bits;
  if (bits == 1 ? (v != 0 && v != 1) : bits < 64 && (v < -(1ll << (bits - 1)) || v > (1ll << bits) - 1)) return false;
  const int bytes = w.bits == 1 ? 1 : w.bits / 8;
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(static_cast<unsigned long long>(v) >> (8 * i)));
  return true;
}

std::string WatchText(const Watch& w, const proglink::Bytes& v) {
  if (w.type) return proglink::IecVar_Text(w.type, v);
  unsigned long long u = 0;
  for (size_t i = 0; i < v.size() && i < 8; ++i) u |= static_cast<unsigned long long>(v[i]) << (8 * i);
  if (w.bits <= 1 || v.empty()) return std::to_string(u & 1);
  const int shift = 64 - 8 * static_cast<int>(std::min<size_t>(v.size(), 8));
  const long long sv = static_cast<long long>(u << shift) >> shift;
  return sv < 0 ? std::to_string(u) + " (" + std::to_string(sv) + ")" : std::to_string(u);
}

// The forces asked for from the page are made on the controller's table, which is then
// read whole: its list and which rows it holds. Asked again on the next pass when the
// link failed.
proglink::Status ForcePass(proglink::Link& link, std::vector<Watch>& rows) {
  std::vector<ForceOp> ops;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    ops.swap(g_forceOps);
  }
  const auto keep = [&] {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_forceOps.insert(g_forceOps.begin(), ops.begin(), ops.end());
  };
  // The table is uploaded again only when its length, CRC (%SR15..16, %SR25) or %S12
  // changed: a pass keeps the link short for the other hosts.
  static proglink::ForceTable table;
  static proglink::Bytes seen;
  proglink::Bytes len, crc, s12;
  proglink::Status st = link.ReadRegister(3072 + 16 * 14, 32, &len);
  if (st == proglink::Status::Ok) st = link.ReadRegister(3072 + 16 * 24, 16, &crc);
  if (st == proglink::Status::Ok) st = link.ReadRegister(1536 + 11, 1, &s12);
  if (st != proglink::Status::Ok) return keep(), st;
  proglink::Bytes now = len;
  now.insert(now.end(), crc.begin(), crc.end());
  now.insert(now.end(), s12.begin(), s12.end());
  if (now != seen || !ops.empty()) {
    std::string error;
    st = proglink::Force_Read(link, &table, &error);
    if (st == proglink::Status::Mismatch && !error.empty()) {
      seen.clear();
      std::lock_guard<std::mutex> lock(g_mutex);
      g_writeError = error + " (proglink force release all writes an empty one)";
      g_forces.clear();
      return proglink::Status::Ok;
    }
    if (st == proglink::Status::Refused) {
      // A controller that does not serve the table: nothing is forced, the rest of the pass goes on.
      seen.clear();
      for (Watch& w : rows) w.forced = false;
      std::lock_guard<std::mutex> lock(g_mutex);
      if (!ops.empty()) g_writeError = "force refused: the controller does not serve its force table (item 2)";
      g_forces.clear();
      return proglink::Status::Ok;
    }
    if (st != proglink::Status::Ok) return seen.clear(), keep(), st;
    seen = now;
  }
  if (!ops.empty()) {
    proglink::ForceTable next = table;
    std::string refused;
    for (const ForceOp& op : ops) {
      if (op.release) proglink::Force_Remove(&next, op.target);
      else if (!proglink::Force_Add(&next, op.target, op.value))
        refused = "the force table is full (" + std::to_string(kForceEntries) + " words): " +
                  op.target.name + " is not forced";
    }
    st = proglink::Force_Write(link, next);
    if (st == proglink::Status::Refused || st == proglink::Status::Mismatch) {
      refused = std::string("force refused: ") + proglink::StatusText(st);
    } else if (st != proglink::Status::Ok) {
      return keep(), st;
    } else {
      table = next;
      table.enabled = !next.inputs.empty() || !next.outputs.empty();
    }
    seen.clear();  // read again on the next pass: what the controller holds
    if (!refused.empty()) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_writeError = refused;
    }
  }
  for (Watch& w : rows) {
    proglink::ForceTarget t;
    std::string why;
    uint64_t v = 0;
    w.forced = w.type == 0 && w.iecRef.empty() && table.enabled &&
               proglink::Force_Target(w.name, w.bits == 1 ? 1 : 16, &t, &why) && proglink::Force_Value(table, t, &v);
  }
  std::vector<std::string> lines = proglink::Force_Lines(table);
  if (!table.enabled && !lines.empty()) lines.insert(lines.begin(), "off (%S12 = 0): not applied");
  std::lock_guard<std::mutex> lock(g_mutex);
  g_forces = lines;
  return proglink::Status::Ok;
}

// The watch rows' writes and reads of one pass; false when the link failed.
proglink::Status WatchPass(proglink::Link& link) {
  std::vector<Write> writes;
  std::vector<Watch> rows;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    writes.swap(g_writes);
    rows = g_watch;
  }
  // Rows named by an IEC variable's name: placed from item 0's variable map. A name
  // the application lacked is looked for again now and then: an application with it
  // may have been downloaded since. With IEC rows in the table item 0 is looked at
  // now and then too: once the application is gone its rows say so rather than show
  // what the addresses read (IEC:NAME rows are placed again when one comes back).
  // The map is uploaded only when item 0 changed (kept by its length and CRC).
  static unsigned passes = 0;
  static bool iecLoaded = true;
  const bool retry = ++passes % 50 == 0;
  bool anyIec = false, place = false;
  for (const Watch& w : rows) {
    anyIec = anyIec || w.type != 0 || !w.iecRef.empty();
    place = place || (!w.iecName.empty() && (!w.unplaced || retry));
  }
  if (place || (anyIec && passes % 10 == 1)) {
    proglink::IecApp app;
    int tries = 0;
    std::string failed;
    const proglink::Status st = proglink::IecApp_Load(
        link, [](const proglink::Exchange& e, int* t) { *t = 1; return e(); }, &app, &tries, &failed);
    if (st != proglink::Status::Ok) return st;
    const std::vector<proglink::IecVar>& vars = app.vars;
    iecLoaded = app.mapped;
    for (Watch& w : rows) {
      if (w.iecRef.empty()) continue;
      // Placed again each time: the application may have been replaced by another.
      w.iecName = w.iecRef;
      w.type = 0;
      w.unplaced = true;
      if (!iecLoaded) continue;
      std::string value = "no IEC application has a variable " + w.iecName;
      for (const proglink::IecVar& v : vars) {
        const int kind = proglink::IecType_Kind(v.type);
        if (strcasecmp(v.name.c_str(), w.iecName.c_str()) != 0 || kind < 0) continue;
        if (kind == 4) {
          value = "a STRING is not watched here (proglink get IEC:NAME reads it)";
          break;
        }
        static const uint8_t kWidth[] = {8, 16, 32, 64, 16, 32, 16};
        w.address = 0xC0000000u | static_cast<uint32_t>(kind) << 26 | v.index;
        w.bits = kWidth[kind];
        w.type = v.type;
        w.iecName.clear();
        break;
      }
      if (w.iecName.empty()) w.unplaced = false;
      else w.value = value;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Watch& w : rows)
      for (Watch& x : g_watch)
        if (x.name == w.name && !w.iecRef.empty()) x = w;
  }
  const auto iecGone = [&](const Watch& w) { return !iecLoaded && (w.type != 0 || !w.iecRef.empty()); };
  if (const proglink::Status st = ForcePass(link, rows); st != proglink::Status::Ok) return st;
  for (const Write& w : writes) {
    const proglink::Status st = link.WriteRegister(w.address, w.bits, w.value);
    if (st == proglink::Status::Refused || st == proglink::Status::Mismatch) {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_writeError = std::string("write refused: ") + proglink::StatusText(st);
    } else if (st != proglink::Status::Ok) {
      return st;
    }
  }
  std::vector<std::string> values;
  for (const Watch& w : rows) {
    if (iecGone(w)) {
      values.push_back("no IEC application is loaded");
      continue;
    }
    if (!w.iecName.empty()) {
      values.push_back(w.unplaced ? w.value : "?");
      continue;
    }
    proglink::Bytes v;
    const proglink::Status st = link.ReadRegister(w.address, w.bits, &v);
    if (st == proglink::Status::Mismatch) {
      values.push_back("no such register");
      continue;
    }
    if (st != proglink::Status::Ok) return st;
    values.push_back(WatchText(w, v));
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  for (size_t i = 0; i < rows.size(); ++i)
    for (Watch& w : g_watch)
      if (w.name == rows[i].name) {
        if (rows[i].iecName.empty() || iecGone(rows[i])) w.value = values[i];
        w.forced = rows[i].forced;
      }
  return proglink::Status::Ok;
}

// How long a pass waits for another tool's turn on the panel's port before it skips.
constexpr int kPassWaitMs = 200;

// Polls the controller a few times a second over the programming port.
void Poller(const Options& o) {
  std::unique_ptr<proglink::Link> link;
  uint32_t sr4 = 0, sr53 = 0, sr55 = 0, sr218 = 0;
  proglink::ParseRegister("%SR4", &sr4);
  proglink::ParseRegister("%SR218", &sr218);
  proglink::ParseRegister("%SR53", &sr53);
  proglink::ParseRegister("%SR55", &sr55);
  bool nodeKnown = false;
  // The controller (by its process) whose answers the panel has had: its silence after
  // them is a save holding its answers, not a port nothing answers on.
  int answered = 0;
  uint32_t i1 = 0, q1 = 0;
  proglink::ParseRegister("%I1", &i1);
  proglink::ParseRegister("%Q1", &q1);
  while (!g_stop) {
    Status s;
    s.pid = RootController(o.root);
    s.running = s.pid != 0;
    if (!s.running) {
      link.reset();
      s.mode = "not running";
      s.selftest = s.sr4 = s.fault = s.stored = "-";
    } else {
      proglink::Status st = proglink::Status::NoPort;
      if (!link) {
        link = std::make_unique<proglink::Link>();
        link->SetTimeoutMs(1000);
        nodeKnown = false;
        if (!link->Open(o.link)) link.reset();
      }
      // The port is the panel's for one pass only: a tool beside it on the same port
      // (proglink) has its turn between two passes, and a pass waits for its exchanges.
      bool portBusy = false;
      if (link) {
        st = link->Claim(kPassWaitMs);
        portBusy = st != proglink::Status::Ok;
      }
      // Asked on each new link, until answered (a pass that found the port busy asks on
      // the next).
      if (link && !portBusy && !nodeKnown) {
        st = link->AskNode();
        nodeKnown = st == proglink::Status::Ok;
        if (!nodeKnown) link.reset();
      }
      proglink::Bytes mode, a, b, c, damaged;
      if (link && !portBusy) {
        st = link->Query(1, {}, &mode);
        if (st == proglink::Status::Ok) st = link->ReadRegister(sr4, 16, &a);
        if (st == proglink::Status::Ok) st = link->ReadRegister(sr55, 16, &b);
        if (st == proglink::Status::Ok) st = link->ReadRegister(sr53, 32, &c);
        if (st == proglink::Status::Ok) st = link->ReadRegister(sr218, 32, &damaged);
        // The built-in digital points the panel shows: %I1..%I16 and %Q1..%Q16.
        proglink::Bytes in, out;
        if (st == proglink::Status::Ok) st = link->ReadRegister(i1, 16, &in);
        if (st == proglink::Status::Ok) st = link->ReadRegister(q1, 16, &out);
        if (st == proglink::Status::Ok) {
          s.inputs = Le(in);
          s.outputs = Le(out);
        }
        for (size_t i = 0; i < o.regs.size() && st == proglink::Status::Ok; ++i) {
          proglink::Bytes v;
          st = link->ReadRegister(o.regs[i].second, 16, &v);
          s.regs.emplace_back(o.regs[i].first, std::to_string(Le(v)));
        }
        if (st == proglink::Status::Ok) st = WatchPass(*link);
        link->Unclaim();
      }
      if (st == proglink::Status::Ok && !mode.empty()) {
        answered = s.pid;
        char buf[32];
        s.mode = ModeName(mode[0]);
        s.selftest = SelfTest(Le(b));
        s.stored = StoredProgram(Le(damaged));
        std::snprintf(buf, sizeof buf, "0x%04X", Le(a));
        s.sr4 = buf;
        // %SR53..54 keep the last fault's position: shown only while %SR4 says a ladder fault stands.
        s.fault = !(Le(a) & 0x0100) || Le(c) == 0xFFFFFFFFu
                      ? "none"
                      : std::to_string(Le(c)) + " (the word before it stopped the scan)";
      } else {
        // A download in progress holds the link: keep what was shown, say why it is old.
        // A link that lapsed or closed under the pass (a reset) is opened afresh.
        if (st == proglink::Status::Timeout || st == proglink::Status::NoPort || st == proglink::Status::Gone)
          link.reset();
        std::lock_guard<std::mutex> lock(g_mutex);
        s.mode = g_status.mode;
        s.selftest = g_status.selftest;
        s.sr4 = g_status.sr4;
        s.fault = g_status.fault;
        s.stored = g_status.stored;
        s.regs = g_status.regs;
        s.inputs = g_status.inputs;
        s.outputs = g_status.outputs;
        const bool fellSilent = st == proglink::Status::Timeout && answered == s.pid;
        s.link = std::string("status not updated: ") +
                 (portBusy     ? "another tool on " + o.link + " is using it"
                  : fellSilent ? proglink::FellSilentText()
                               : proglink::StatusText(st));
        // The panel's own link is serial port 0: a program that takes that port (a
        // protocol driver, TALKOPEN) leaves no programming protocol there to answer.
        if (st == proglink::Status::Timeout && o.link.size() >= 7 && o.link.compare(o.link.size() - 7, 7, "/ttySP0") == 0)
          s.link += " on serial port 0 (ttySP0), the panel's link: a program that takes port 0 for a protocol "
                    "driver or TALKOPEN silences it; give that port 1..3, or start the panel with --link "
                    "ROOT/sim/serial/ttyGS0";
      }
    }
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_status = s;
    }
    for (int i = 0; i < 3 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Runs the board tool on the root; its exit status, or -1.
int Board(const Options& o, const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "CONTROLLER_ROOT=", 16) != 0) env.emplace_back(*e);
  env.push_back("CONTROLLER_ROOT=" + o.root);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = {o.board};
  a.insert(a.end(), args.begin(), args.end());
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, o.board.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Kernel builds up to 3548 report the vertical reading as the first axis (code 0):
// the build number is read from the board's kernel text the way the controller reads it.
bool FirstAxisVertical(const std::string& root) {
  std::ifstream in(root + "/dev/shm/rev.txt");
  std::string uname;
  std::getline(in, uname);
  std::string collected;
  for (char c : uname) {
    if ((c >= '0' && c <= '9') || c == '.') {
      if (c == '4' && collected.empty()) continue;
      collected += c;
    } else if (c == ' ' && !collected.empty()) {
      break;
    }
  }
  std::string rev = collected.substr(0, 7);
  if (collected.size() > 7) rev += collected.substr(collected.size() >= 9 ? collected.size() - 2 : 7);
  rev.resize(10, '\0');
  unsigned build = 0;
  for (int i : {4, 5, 7, 8}) build = build * 10 + (rev[i] >= '0' && rev[i] <= '9' ? rev[i] - '0' : 0);
  return build <= 3548;
}

bool Number(const std::string& t, long lo, long hi, long* out) {
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(t.c_str(), &end, 10);
  if (*end || errno || v < lo || v > hi) return false;
  *out = v;
  return true;
}

int BadArg(const std::string& what) {
  std::fprintf(stderr, "front-panel: %s (front-panel --help)\n", what.c_str());
  return 2;
}

std::string SelfDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--http-port") {
      const char* v = value();
      long n = 0;
      if (!v || !Number(v, 0, 65535, &n)) return BadArg("--http-port needs a port number 0..65535");
      o.httpPort = static_cast<int>(n);
    } else if (a == "--link" || a == "--board") {
      const char* v = value();
      if (!v) return BadArg(a + " needs a path");
      (a == "--link" ? o.link : o.board) = v;
    } else if (a == "--reg") {
      const char* v = value();
      uint32_t address = 0;
      if (!v) return BadArg("--reg needs a register");
      if (!proglink::ParseRegister(v, &address)) return BadArg(std::string("--reg: \"") + v + "\" names no register");
      o.regs.emplace_back(v, address);
    } else if (a.size() > 1 && a[0] == '-') {
      return BadArg("unknown option \"" + a + "\"");
    } else if (o.root.empty()) {
      o.root = a;
    } else {
      return BadArg("one ROOT only; \"" + a + "\" is one too many");
    }
  }
  if (o.root.empty()) return BadArg("ROOT is needed (the controller's CONTROLLER_ROOT)");
  while (o.root.size() > 1 && o.root.back() == '/') o.root.pop_back();
  if (::access(o.root.c_str(), F_OK) != 0) return BadArg("ROOT " + o.root + ": " + std::strerror(errno));
  if (o.link.empty()) o.link = o.root + "/sim/serial/ttySP0";
  if (o.board.empty()) o.board = SelfDir() + "/../board/board";

  httplib::Server http;
  // Address reuse only: with the port shared (SO_REUSEPORT) a second panel would serve
  // beside the first instead of saying that the port is taken.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPanelPage, "text/html"); });
  http.Get("/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(StatusJson(), "application/json");
  });
  http.Get("/frame.png", [&o](const httplib::Request&, httplib::Response& res) {
    Rgb565Image img;
    std::string error;
    std::vector<uint8_t> png;
    if (!Frame_Read(o.root, &img, &error) || !Png_Encode565(img, &png, &error)) {
      res.status = 503;
      res.set_content(error, "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::string(png.begin(), png.end()), "image/png");
  });
  http.Post("/touch", [&o](const httplib::Request& req, httplib::Response& res) {
    long x = 0, y = 0;
    Rgb565Image size;
    std::string error;
    Frame_Read(o.root, &size, &error);  // the screen size, also without a display file
    if (!Number(req.get_param_value("x"), 0, static_cast<long>(size.width) - 1, &x) ||
        !Number(req.get_param_value("y"), 0, static_cast<long>(size.height) - 1, &y)) {
      res.status = 400;
      res.set_content("x and y must be inside the screen", "text/plain");
      return;
    }
    const bool swap = FirstAxisVertical(o.root);
    std::vector<std::string> args = {"touch", std::to_string(swap ? y : x), std::to_string(swap ? x : y)};
    if (req.get_param_value("up") == "1") args.push_back("up");
    const int rc = Board(o, args);
    res.status = rc == 0 ? 200 : 502;
    res.set_content(rc == 0 ? "ok" : "the board tool failed (is the controller running?)", "text/plain");
  });
  http.Post("/key", [&o](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.get_param_value("name"), action = req.get_param_value("action");
    const bool known = name == "sys" || name == "f1" || name == "f2" || name == "f3" || name == "f4" || name == "f5";
    if (!known || (action != "press" && action != "release")) {
      res.status = 400;
      res.set_content("name sys|f1..f5 and action press|release", "text/plain");
      return;
    }
    const int rc = Board(o, {"key", action, name});
    res.status = rc == 0 ? 200 : 502;
    res.set_content(rc == 0 ? "ok" : "the board tool failed", "text/plain");
  });

  // The watch table: add or remove a row, write a value once, force or release it.
  http.Post("/watch/add", [](const httplib::Request& req, httplib::Response& res) {
    Watch w;
    std::string why;
    if (!WatchOf(req.get_param_value("ref"), &w, &why)) {
      res.status = 400;
      res.set_content(why, "text/plain");
      return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const Watch& x : g_watch)
      if (x.name == w.name) return res.set_content("already watched", "text/plain");
    if (g_watch.size() >= kMaxWatch) {
      res.status = 400;
      res.set_content("the table is full (" + std::to_string(kMaxWatch) + " rows)", "text/plain");
      return;
    }
    g_watch.push_back(w);
    res.set_content("ok", "text/plain");
  });
  http.Post("/watch/remove", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const std::string name = req.get_param_value("ref");
    for (size_t i = 0; i < g_watch.size(); ++i)
      if (g_watch[i].name == name) g_watch.erase(g_watch.begin() + static_cast<long>(i));
    res.set_content("ok", "text/plain");
  });
  http.Post("/watch/write", [](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.get_param_value("ref"), hold = req.get_param_value("hold");
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Watch& w : g_watch) {
      if (w.name != name) continue;
      // A force holds registers of the register file; the IEC runtime locks its own variables.
      ForceOp op;
      std::string why;
      if (!hold.empty() && hold != "0" && hold != "1") {
        res.status = 400;
        res.set_content("hold is 1 (force) or 0 (release)", "text/plain");
        return;
      }
      if (!hold.empty()) {
        if (w.type != 0 || !w.iecRef.empty()) {
          res.status = 409;
          res.set_content(w.name + " is an IEC variable: the force table holds registers; the IEC runtime "
                          "forces its variables (ieclink force NAME VALUE)", "text/plain");
          return;
        }
        if (!proglink::Force_Target(w.name, w.bits == 1 ? 1 : 16, &op.target, &why)) {
          res.status = 409;
          res.set_content(why, "text/plain");
          return;
        }
      }
      if (hold == "0") {  // release: the value stays as the scan leaves it
        op.release = true;
        g_writeError.clear();
        g_forceOps.push_back(op);
        return res.set_content("ok", "text/plain");
      }
      proglink::Bytes v;
      if (!w.iecName.empty()) {
        res.status = 409;
        res.set_content(w.name + " is not placed yet", "text/plain");
        return;
      }
      if (!WatchValue(w, req.get_param_value("value"), &v)) {
        res.status = 400;
        res.set_content("\"" + req.get_param_value("value") + "\" does not fit " + w.name, "text/plain");
        return;
      }
      g_writeError.clear();
      if (hold == "1") {
        for (size_t i = 0; i < v.size() && i < 8; ++i) op.value |= static_cast<uint64_t>(v[i]) << (8 * i);
        g_forceOps.push_back(op);
        return res.set_content("ok", "text/plain");
      }
      g_writes.push_back({w.address, w.bits, v});
      // Inputs a module drives are read from it at every scan: a value written lasts a scan.
      const bool input = (w.name.rfind("%I", 0) == 0 && w.name.size() > 2 && std::isdigit(static_cast<unsigned char>(w.name[2]))) ||
                         w.name.rfind("%AI", 0) == 0;
      if (input)
        return res.set_content("written once: " + w.name + " is an input: the module that drives it writes over "
                               "it at the next scan (force holds it)", "text/plain");
      return res.set_content("ok", "text/plain");
    }
    res.status = 404;
    res.set_content(name + " is not watched", "text/plain");
  });

  // A click on an input: the board's module in slot 0 turns the pin on or off.
  http.Post("/input", [&o](const httplib::Request& req, httplib::Response& res) {
    const std::string pin = req.get_param_value("pin"), on = req.get_param_value("on");
    long n = 0;
    if (!Number(pin.c_str(), 1, 12, &n) || (on != "0" && on != "1")) {
      res.status = 400;
      res.set_content("pin 1..12 and on 0|1", "text/plain");
      return;
    }
    const int rc = Board(o, {"io", "0", "pin", pin, on == "1" ? "on" : "off"});
    res.status = rc == 0 ? 200 : 502;
    res.set_content(rc == 0 ? "ok" : "the board tool refused (a module in slot 0? docs/io.md)", "text/plain");
  });

  const int port = o.httpPort == 0 ? http.bind_to_any_port("127.0.0.1") : (http.bind_to_port("127.0.0.1", o.httpPort) ? o.httpPort : -1);
  if (port <= 0) {
    std::fprintf(stderr, "front-panel: cannot serve on 127.0.0.1:%d (in use?); try --http-port 0\n", o.httpPort);
    return 1;
  }
  BusView_Start(o.root);
  std::thread poller(Poller, std::cref(o));
  std::printf("front panel: http://127.0.0.1:%d/\n", port);
  std::fflush(stdout);
  http.listen_after_bind();
  g_stop = true;
  poller.join();
  BusView_Stop();
  return 0;
}
