/*
 * Turns the text on protocol drivers into the binary block and back. ProtocolsFromText collects
 * Driver entries, and device and scan lines go to the driver named last. It then writes a 16-byte
 * head, one 32-byte record per driver and, for each driver, its image, settings, devices and scan
 * blocks. ProtocolsToText follows the offsets in those records and can also hand out the driver
 * images. Address and RegName mirror each other, so that a register printed from a block reads
 * back to the same number.
 */
#include "tools/blocks/protocols_block.h"
#include "tools/proglink/link.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "tools/blocks/block_bytes.h"
#include "tools/ladasm/ladasm.h"

namespace blocks {
namespace {


// Has looks a key up without adding it, so lines can stay const; keys.at is used once Has has
// confirmed the key.
struct Line {
  std::vector<std::string> words;
  std::map<std::string, std::string> keys;
  bool Has(const std::string& k) const { return keys.count(k) != 0; }
};
// Cuts at white space and knows no quotes, so a value cannot hold a blank. The first '=' splits a
// word, and a repeated key keeps its last value.
Line Split(const std::string& s) {
  Line l;
  std::istringstream in(s);
  std::string w;
  while (in >> w) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos)
      l.keys[w.substr(0, eq)] = w.substr(eq + 1);
    else
      l.words.push_back(w);
  }
  return l;
}
// Register names to the controller's bit addresses: %T, %M and the upper system
// registers through their windows, as the full operand form has them.
// IEC:KIND:INDEX names an IEC variable as proglink takes it: KIND a type (BOOL, INT,
// DINT, REAL, ...) or a location kind 0..6, INDEX its index in its table.
bool IecAddress(const std::string& name, uint32_t* v) {
  if (name.size() < 4) return false;
  std::string head = name.substr(0, 4);
  // Just the copied head is put in upper case, so iec: is recognised too while the parser gets the
  // name unchanged. The cast is there because toupper is undefined for negative char values.
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return head == "IEC:" && proglink::ParseRegister(name, v);
}
// Tries the IEC form first, then the assembler's names. *v is written by the last step for an
// assembler name, so a failed lookup there does not change it.
bool Address(const std::string& name, uint32_t* v) {
  if (IecAddress(name, v)) return true;
  uint32_t a = 0;
  if (!LadAsm_Address(name, a)) return false;
  // An address given as @number is taken literally. That lets RegName print an address outside the
  // windows and have it come back unmoved.
  if (name[0] != '@') {
    // Each range is moved by its distance from the start: 0xD0403 becomes 0x1001C003.
    if (a >= 0xCC400 && a < 0xD0400) a = a - 0xCC400 + 0x10008000;
    else if (a >= 0xD0400 && a < 0xD4400) a = a - 0xD0400 + 0x1001C000;
    else if (a >= 0xD4400 && a < 0xD5400) a = a - 0xD4400 + 0x10030000;
  }
  *v = a;
  return true;
}
std::string RegName(uint32_t a) {
  // An IEC address has its two top bits set, the kind in bits 26 to 28 and the index in the low 20
  // bits, with the other bits zero. 0xC4000005 prints as IEC:1:5.
  if ((a & 0xC0000000u) == 0xC0000000u && !(a & 0x23F00000u) && ((a >> 26) & 7) <= 6)
    return "IEC:" + std::to_string((a >> 26) & 7) + ":" + std::to_string(a & 0xFFFFF);
  uint32_t flat = a;
  if (a >= 0x10008000 && a < 0x1000C000) flat = a - 0x10008000 + 0xCC400;
  else if (a >= 0x1001C000 && a < 0x10020000) flat = a - 0x1001C000 + 0xD0400;
  else if (a >= 0x10030000 && a < 0x10031000) flat = a - 0x10030000 + 0xD4400;
  // A plain address that already lies in one of the moved ranges did not come through a window.
  // Its name would read back as the window address, so it is printed as @number instead.
  const std::string n = flat == a && a >= 0xCC400 && a < 0xD5400 ? "" : LadAsm_Name(flat);
  return n.empty() ? "@" + std::to_string(a) : n;
}

// The low four bits of flags hold a small code, and 2 there says that the record carries a disable
// register. peer has the first part of the IPv4 address in its top byte.
struct Device {
  uint32_t status = 0, disable = 0, flags = 0, peer = 0, peerPort = 0;
};
// "a.b.c.d:port" to a host-order address and a port.
bool Peer(const std::string& s, uint32_t* addr, uint32_t* port) {
  // As with a plain address, %c catches trailing characters: exactly five converted items are
  // accepted.
  unsigned a, b, c, d, p;
  char tail;
  if (std::sscanf(s.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &p, &tail) != 5 || a > 255 || b > 255 || c > 255 ||
      d > 255 || p > 65535)
    return false;
  *addr = a << 24 | b << 16 | c << 8 | d;
  *port = p;
  return true;
}
// The initial values apply when a scan line leaves a key out: station 1, type 3, one register,
// device 0.
struct Scan {
  uint32_t flags = 0, reg = 0, trigger = 0, station = 1, type = 3, device = 0, count = 1, address = 0;
  uint32_t page = 0;  // 0 static; else the screen page whose dynamic list holds it
};
// version is held as major times 100 plus minor, so the initial 100 means 1.0. devices and scans
// keep the order of the text, and a scan names its device by position.
struct Driver {
  Bytes image;
  std::string file;
  uint32_t port = 0, baud = 6, version = 100, interval = 0, retries = 3, recovery = 100, timeout = 0;
  uint32_t trigger = 0, station = 0, stats = 0, release = 0, flags = 0;
  std::vector<Device> devices;
  std::vector<Scan> scans;
};

// Sizes in bytes of the settings, device and scan records, then the number written at offset 12 of
// the head.
constexpr uint32_t kCfg = 48, kDev = 32, kScan = 28, kFormat = 6;

}  // namespace

// Reads all lines, then lays out the block. *item is assigned at the end, so it stays unchanged
// when the text is refused.
bool ProtocolsFromText(const std::string& text, const std::string& folder, Bytes* item, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  int no = 0;
  std::vector<Driver> drivers;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(no) + ": " + why;
    return false;
  };
  // An absent key succeeds and leaves the initial value in place; false means that the key is
  // there but its value is wrong.
  auto reg = [](const Line& l, const char* key, uint32_t* v) { return !l.Has(key) || Address(l.keys.at(key), v); };
  auto num = [](const Line& l, const char* key, uint32_t* v) { return !l.Has(key) || Num(l.keys.at(key), v); };
  while (std::getline(in, raw)) {
    ++no;
    if (raw.empty() || raw[0] == '#') continue;
    const Line l = Split(raw);
    if (l.words.empty()) continue;
    const std::string& k = l.words[0];
    if (k == "driver") {
      // ProtocolsToText refuses a block with more than ten drivers, so both limits have to change
      // together.
      if (drivers.size() == 10) return fail("at most 10 drivers");
      Driver d;
      if (!l.Has("file")) return fail("a driver needs file=");
      d.file = l.keys.at("file");
      // An absolute path, or an empty folder, uses the name as given; otherwise it is taken
      // relative to the text's folder.
      const std::string path = !d.file.empty() && d.file[0] != '/' && !folder.empty() ? folder + "/" + d.file : d.file;
      std::ifstream f(path, std::ios::binary);
      if (!f) return fail("cannot read " + path);
      d.image.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
      // The reader demands that an image end after it starts, so a driver without bytes could not
      // be read back.
      if (d.image.empty()) return fail(path + " is empty");
      if (!num(l, "port", &d.port) || d.port > 0xFF) return fail("port=0..3 (or an Ethernet port byte)");
      if (!num(l, "baud", &d.baud) || !num(l, "interval", &d.interval) || !num(l, "retries", &d.retries) ||
          !num(l, "recovery", &d.recovery) || !num(l, "timeout", &d.timeout))
        return fail("a number");
      if (l.Has("version")) {
        const std::string v = l.keys.at("version");
        const size_t dot = v.find('.');
        uint32_t major = 0, minor = 0;
        // Without a dot the whole value is the major number. 2 gives 200, 2.5 gives 205 and 2.50
        // gives 250.
        if (!Num(v.substr(0, dot), &major) || (dot != std::string::npos && !Num(v.substr(dot + 1), &minor)))
          return fail("version=MAJOR.MINOR");
        d.version = major * 100 + minor;
      }
      if (!reg(l, "trigger", &d.trigger) || !reg(l, "station", &d.station) || !reg(l, "stats", &d.stats) ||
          !reg(l, "release", &d.release))
        return fail("a register");
      // The loop starts at the keyword itself, which is why "driver" has to be let through.
      for (const std::string& w : l.words) {
        if (w == "slave") d.flags |= 0x8000;
        else if (w == "broadcast") d.flags |= 0x100;
        else if (w != "driver") return fail("unknown word " + w);
      }
      // Set from the register so the two cannot disagree; ProtocolsToText prints release= by this
      // bit, not by the value.
      if (d.release) d.flags |= 0x10;
      drivers.push_back(d);
    } else if (k == "device" || k == "scan") {
      if (drivers.empty()) return fail(k + " before its driver");
      Driver& d = drivers.back();
      if (k == "device") {
        Device v;
        if (!reg(l, "status", &v.status) || !reg(l, "disable", &v.disable) || !num(l, "flags", &v.flags))
          return fail("device status=, disable=, flags=");
        if (l.Has("peer") && !Peer(l.keys.at("peer"), &v.peer, &v.peerPort)) return fail("peer=A.B.C.D:PORT");
        // The code 2 replaces whatever low bits were given: flags 0x13 become 0x12.
        if (v.disable) v.flags = (v.flags & ~0xFu) | 2;
        d.devices.push_back(v);
        continue;
      }
      Scan s;
      const std::string kind = l.words.size() > 1 ? l.words[1] : "";
      if (kind == "read") s.flags = 1;
      else if (kind == "rmw") s.flags = 2;
      else if (kind == "write") s.flags = 0x0C;
      else return fail("scan read|rmw|write");
      if (!l.Has("reg") || !Address(l.keys.at("reg"), &s.reg)) return fail("scan needs reg=");
      if (!num(l, "count", &s.count) || s.count < 1 || s.count > 0xFFFF || !num(l, "station", &s.station) ||
          s.station > 255 || !num(l, "type", &s.type) || s.type > 255 || !num(l, "address", &s.address) ||
          !num(l, "device", &s.device) || !reg(l, "trigger", &s.trigger) || !num(l, "page", &s.page))
        return fail("scan count=, station=, type=, address=, device=, trigger=");
      // Device numbers count from 0 within the current driver and must already exist, so device
      // lines come before the scans that use them.
      if (s.device >= d.devices.size()) return fail("device=" + std::to_string(s.device) + " is not defined");
      // A read becomes a triggered read through bit 4. Write already contains that bit in 0x0C,
      // hence the next check insists on a trigger for it.
      if (s.trigger && kind == "read") s.flags |= 4;
      if (kind == "write" && !s.trigger) return fail("a write block needs trigger=");
      for (size_t w = 2; w < l.words.size(); ++w) {
        if (l.words[w] == "sub") s.flags |= 0x10;
        else if (l.words[w] == "dword") s.flags |= 0x100;
        else return fail("unknown word " + l.words[w]);
      }
      if (d.scans.size() == 512) return fail("at most 512 scan blocks a driver");
      d.scans.push_back(s);
    } else {
      return fail("unknown line " + k);
    }
  }
  if (drivers.empty()) return fail("no driver");
  // Head and driver records are reserved first, 80 bytes for two drivers, and filled in as the
  // offsets become known.
  Bytes b(16 + 32 * drivers.size(), 0);
  Put32(b, 8, static_cast<uint32_t>(drivers.size()));
  Put32(b, 12, kFormat);
  for (size_t i = 0; i < drivers.size(); ++i) {
    const Driver& d = drivers[i];
    if (d.devices.empty()) return fail("driver " + std::to_string(i) + " has no device");
    const size_t r = 16 + 32 * i;
    while (b.size() % 8) b.push_back(0);
    // The image starts at a multiple of eight, reached by the zero bytes just added.
    Put32(b, r, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), d.image.begin(), d.image.end());
    const size_t cfg = b.size();
    // The image has no length of its own: it ends where the settings begin, so nothing may be put
    // between the two.
    Put32(b, r + 4, static_cast<uint32_t>(cfg));
    b.resize(cfg + kCfg, 0);
    b[cfg + 1] = static_cast<uint8_t>(d.port);
    Put16(b, cfg + 2, d.baud);
    Put32(b, cfg + 8, d.stats);
    Put32(b, cfg + 12, d.interval);
    Put16(b, cfg + 20, d.flags);
    Put16(b, cfg + 22, d.retries);
    Put16(b, cfg + 24, d.timeout);
    Put32(b, cfg + 28, d.recovery);
    Put32(b, cfg + 32, d.trigger);
    Put32(b, cfg + 36, d.station);
    // Offset 42 is not a multiple of four, so a structure with normal alignment laid over this
    // record would miss the field.
    Put32(b, cfg + 42, d.release);
    Put32(b, r + 8, static_cast<uint32_t>(b.size()));
    Put32(b, r + 12, static_cast<uint32_t>(d.devices.size()));
    for (const Device& v : d.devices) {
      const size_t at = b.size();
      b.resize(at + kDev, 0);
      Put32(b, at, v.status);
      Put32(b, at + 4, v.peer);
      Put16(b, at + 20, v.flags);
      Put16(b, at + 24, v.peerPort);
      // Each record carries its own length, and the reader steps by it instead of assuming 32.
      Put16(b, at + 26, kDev);
      // The disable register takes the last four bytes of the record, which the reader finds from
      // the stored length.
      if (v.disable) Put32(b, at + kDev - 4, v.disable);
    }
    Put32(b, r + 16, static_cast<uint32_t>(b.size()));
    // Static blocks first; each page's dynamic blocks follow, pages in rising order.
    std::vector<Scan> order;
    // Counts the blocks without a page. The record stores this number alone, so the paged blocks
    // behind them are found by walking on to the end of the driver's part.
    uint32_t statics = 0;
    for (const Scan& s : d.scans)
      if (!s.page) order.push_back(s), ++statics;
    // Stops as soon as every block is placed. Blocks of one page keep their text order; pages 0,
    // 2, 1 come out as 0, 1, 2.
    for (uint32_t page = 1; page <= 0xFFFF && order.size() < d.scans.size(); ++page)
      for (const Scan& s : d.scans)
        if (s.page == page) order.push_back(s);
    Put32(b, r + 20, statics);
    for (const Scan& s : order) {
      const size_t at = b.size();
      b.resize(at + kScan, 0);
      Put16(b, at, s.flags);
      Put32(b, at + 4, s.reg);
      Put32(b, at + 8, s.trigger);
      Put16(b, at + 12, kScan);
      b[at + 14] = static_cast<uint8_t>(s.station);
      b[at + 15] = static_cast<uint8_t>(s.type);
      b[at + 16] = static_cast<uint8_t>(s.device);
      // A count above 255 does not fit this byte and is marked with 0: for 300 the reader takes
      // the 16-bit count at offset 20.
      b[at + 17] = static_cast<uint8_t>(s.count <= 255 ? s.count : 0);
      Put16(b, at + 20, s.count);
      Put32(b, at + 24, s.address);
    }
    Put16(b, r + 28, d.version);
  }
  // Written last, when the total size is known.
  Put32(b, 0, static_cast<uint32_t>(b.size()));
  *item = b;
  return true;
}

// images may be null. Otherwise it receives one image per driver in block order, and may already
// hold some when a later driver is refused.
bool ProtocolsToText(const Bytes& b, std::string* text, std::string* error, std::vector<Bytes>* images) {
  const uint32_t size = Get32(b, 0), n = Get32(b, 8);
  // 48 bytes are the head and one driver record, the smallest block that can hold a driver.
  if (size < 48 || size > b.size() || n < 1 || n > 10 || 16 + 32 * n > size) {
    *error = "not a Protocols block (size or driver count)";
    return false;
  }
  std::ostringstream out;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t r = 16 + 32 * i;
    const uint32_t from = Get32(b, r), cfg = Get32(b, r + 4);
    // The sum is made in 64 bits so that a huge offset cannot wrap around and pass. from below cfg
    // also makes the range copied into images valid.
    if (from >= cfg || uint64_t{cfg} + kCfg > size) {
      *error = "driver " + std::to_string(i) + ": its image or port record lies outside the block";
      return false;
    }
    if (images) images->push_back(Bytes(b.begin() + from, b.begin() + cfg));
    const uint32_t flags = Get16(b, cfg + 20), version = Get16(b, r + 28);
    // The block does not keep the driver's file name, so one is made from its number; an image
    // must be saved under that name for the text to be usable as input.
    out << "driver file=drv" << i << ".so port=" << unsigned(b[cfg + 1]) << " baud=" << Get16(b, cfg + 2)
        << " version=" << version / 100 << "." << version % 100 << " interval=" << Get32(b, cfg + 12)
        << " retries=" << Get16(b, cfg + 22) << " recovery=" << Get32(b, cfg + 28);
    if (Get16(b, cfg + 24)) out << " timeout=" << Get16(b, cfg + 24);
    if (Get32(b, cfg + 32)) out << " trigger=" << RegName(Get32(b, cfg + 32));
    if (Get32(b, cfg + 36)) out << " station=" << RegName(Get32(b, cfg + 36));
    if (Get32(b, cfg + 8)) out << " stats=" << RegName(Get32(b, cfg + 8));
    if (flags & 0x10) out << " release=" << RegName(Get32(b, cfg + 42));
    if (flags & 0x8000) out << " slave";
    if (flags & 0x100) out << " broadcast";
    out << "\n";
    // Devices lie one behind another, each step using the record's own length.
    uint32_t at = Get32(b, r + 8);
    for (uint32_t k = 0, nd = Get32(b, r + 12); k < nd; ++k) {
      const uint32_t len = Get16(b, at + 26);
      // 28 bytes are the least that include the port at 24 and the length at 26.
      if (len < 28 || uint64_t{at} + len > size) {
        *error = "driver " + std::to_string(i) + ": device " + std::to_string(k) + " lies outside the block";
        return false;
      }
      out << "device";
      if (Get32(b, at)) out << " status=" << RegName(Get32(b, at));
      const uint32_t df = Get16(b, at + 20);
      if ((df & 0xF) == 2) out << " disable=" << RegName(Get32(b, at + len - 4));
      // The low four bits are left out because disable= sets them again when the text is read.
      if (df & ~0xFu) out << " flags=" << (df & ~0xFu);
      // Printed when both address and port are nonzero; either one alone gives no peer=.
      if (const uint32_t a = Get32(b, at + 4); a && Get16(b, at + 24))
        out << " peer=" << (a >> 24) << "." << ((a >> 16) & 255) << "." << ((a >> 8) & 255) << "." << (a & 255) << ":"
            << Get16(b, at + 24);
      out << "\n";
      at += len;
    }
    at = Get32(b, r + 16);
    // The static blocks, then those of the pages' dynamic lists up to the next
    // driver's image (or the block's end): the block keeps only their order, the
    // screens' scan-list info which page holds which, so they read back as page 1,
    // which makes the same bytes again.
    const uint32_t statics = Get32(b, r + 20) & 0xFFFF;
    const uint32_t end = i + 1 < n ? std::min<uint32_t>(Get32(b, r + 32), size) : size;
    // Has no condition of its own: it ends through the break below or through the error for a
    // static block.
    for (uint32_t k = 0;; ++k) {
      if (k >= statics) {
        // Behind the static blocks a record that does not fit simply ends the list. The zero bytes
        // that align the next image are at most seven, too few for the 14 needed here.
        if (uint64_t{at} + 14 > end || Get16(b, at + 12) < 22 || uint64_t{at} + Get16(b, at + 12) > end) break;
        if (k == statics) out << "# the pages' dynamic lists (their pages: the screens' scan-list info)\n";
      }
      const uint32_t len = Get16(b, at + 12);
      // A counted static block must be there, so here the same defect is an error. 22 bytes reach
      // just past the 16-bit count at offset 20.
      if (len < 22 || uint64_t{at} + len > size) {
        *error = "driver " + std::to_string(i) + ": scan block " + std::to_string(k) + " lies outside the block";
        return false;
      }
      const uint32_t f = Get16(b, at);
      // Tested in this order because write has neither of the two low bits and is what remains.
      out << "scan " << ((f & 2) ? "rmw" : (f & 1) ? "read" : "write") << " reg=" << RegName(Get32(b, at + 4))
          << " count=" << (b[at + 17] ? b[at + 17] : Get16(b, at + 20)) << " station=" << unsigned(b[at + 14])
          << " type=" << unsigned(b[at + 15]) << " address=" << (len >= 28 ? Get32(b, at + 24) : 0)
          << " device=" << unsigned(b[at + 16]);
      // Covers triggered reads, which have bit 4, and writes, which have both bits.
      if (f & 0x0C) out << " trigger=" << RegName(Get32(b, at + 8));
      if (f & 0x10) out << " sub";
      if (f & 0x100) out << " dword";
      if (k >= statics) out << " page=1";
      out << "\n";
      at += len;
    }
  }
  *text = out.str();
  return true;
}

}  // namespace blocks
