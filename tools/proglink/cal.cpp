/*
 * Turns one "cal SLOT ..." command line into one calibration command to a module and prints the
 * reply. Cal_Run picks the command bytes from the subcommand word and the argument count, Exchange
 * puts the slot in front and sends them as command 23, and the reply is printed as text for
 * identify or as hex bytes. Store, mark and unmark without a selector need an identify exchange
 * first, whose module ID Cal_StoreSelector turns into the selector.
 */
#include "tools/proglink/cal.h"

#include <cstdio>
#include <cstdlib>

using proglink::Bytes;
using proglink::Status;

const char kCalUsage[] =
    "  cal SLOT identify          module ID, model, calibration flags, ranges\n"
    "  cal SLOT read              live values (12 words and the module's extras)\n"
    "  cal SLOT enter R0 R1 R2 R3 FILTER OPTIONS [WORD...]  calibration mode\n"
    "  cal SLOT set CH GAIN OFFSET  one channel's gain (16384 = 1.0) and offset\n"
    "  cal SLOT store|mark|unmark [SELECTOR]  write constants, marker or no marker\n"
    "  cal SLOT leave | gains | offsets | raw BYTE...\n";

namespace {

struct Row {
  unsigned id, entry;
  bool x600;
};
const Row kRows[] = {{0x0100, 0x6100, true},  {0xA60F, 0x6500, true},  {0xA00F, 0x6600, true},
                     {0xA40F, 0x6400, true},  {0xA20F, 0x6700, false}, {0x720F, 0x6200, false},
                     {0x700F, 0x6200, false}, {0x7F0E, 0x6300, true},  {0x500F, 0x6300, true},
                     {0x520F, 0x6300, true},  {0x8F0F, 0x6200, false}, {0x0F0F, 0x6200, false}};

// Base 0 takes 16384 and 0x4000 alike; a leading 0 means octal, so 010 is 8, and text that is no
// number gives 0.
int Num(const std::string& s) { return static_cast<int>(std::strtol(s.c_str(), nullptr, 0)); }

void Print(const Bytes& r) {
  for (size_t i = 0; i < r.size(); ++i) std::printf("%s%02X", i ? " " : "", r[i]);
  std::printf("\n");
}

Status Exchange(proglink::Link& link, unsigned slot, const Bytes& cmd, Bytes* reply) {
  // The link puts the node first; the slot is the frame's second byte.
  Bytes data(1 + cmd.size(), 0);
  data[0] = static_cast<uint8_t>(slot);
  for (size_t i = 0; i < cmd.size(); ++i) data[1 + i] = cmd[i];
  return link.Query(23, data, reply);
}

}  // namespace

unsigned Cal_StoreSelector(unsigned moduleId) {
  for (const Row& r : kRows) {
    if (r.id != moduleId) continue;
    const unsigned loc = r.x600 ? (r.entry ^ 0x600) : r.entry;
    // Bits 8..10 of loc become bits 1..3 of dev. For ID 0x0100 the entry 0x6100 gives loc 0x6700
    // and dev 0xAE; 0x6100 ^ 0x5700 is 0x3600, which shifted down by 7 is the selector 0x6C.
    const unsigned dev = 0xA0 + ((loc >> 7) & 14);
    return ((r.entry ^ (dev << 7)) >> 7) & 0xFF;
  }
  return 0;
}

int Cal_Run(proglink::Link& link, const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fputs(kCalUsage, stderr);
    return static_cast<int>(Status::Usage);
  }
  const unsigned slot = static_cast<unsigned>(Num(args[0]));
  const std::string& what = args[1];
  Bytes cmd;
  auto put16 = [&](int v) {
    cmd.push_back(static_cast<uint8_t>(v));
    cmd.push_back(static_cast<uint8_t>(v >> 8));
  };
  if (what == "identify" && args.size() == 2) {
    cmd = {0};
  } else if (what == "read" && args.size() == 2) {
    cmd = {1};
  } else if (what == "enter" && args.size() >= 8) {
    cmd = {2};
    // Six single bytes and a 0 make, with the leading 2, a head of 8 bytes; the optional words
    // follow it, low byte first.
    for (size_t i = 2; i < 8; ++i) cmd.push_back(static_cast<uint8_t>(Num(args[i])));
    cmd.push_back(0);
    for (size_t i = 8; i < args.size(); ++i) put16(Num(args[i]));
  } else if (what == "set" && args.size() == 5) {
    const int ch = Num(args[2]);
    // Checked before the shift below, so the mask has exactly one bit, among its low 16.
    if (ch < 0 || ch > 15) {
      std::fputs(kCalUsage, stderr);
      return static_cast<int>(Status::Usage);
    }
    cmd = {3, 0};
    const unsigned mask = 1u << ch;
    // The mask goes out low byte first: channel 5 gives 20 00 00 00, and a gain of 16384 after it
    // gives 00 40.
    for (int i = 0; i < 4; ++i) cmd.push_back(static_cast<uint8_t>(mask >> (8 * i)));
    put16(Num(args[3]));
    put16(Num(args[4]));
  } else if ((what == "store" || what == "mark" || what == "unmark") && args.size() <= 3) {
    unsigned sel = 0;
    if (args.size() == 3) {
      sel = static_cast<unsigned>(Num(args[2]));
    } else {
      Bytes id;
      const Status s = Exchange(link, slot, {0}, &id);
      // The ID sits in bytes 6 and 7, so a shorter reply is of no use even when the exchange was
      // Ok.
      if (s != Status::Ok || id.size() < 8) {
        std::fprintf(stderr, "proglink: cal: no module to identify\n");
        return s == Status::Ok ? static_cast<int>(Status::BadReply) : static_cast<int>(s);
      }
      sel = Cal_StoreSelector(static_cast<unsigned>(id[6] | id[7] << 8));
    }
    cmd = {static_cast<uint8_t>(what == "store" ? 4 : what == "mark" ? 5 : 6), static_cast<uint8_t>(sel)};
  } else if (what == "leave" && args.size() == 2) {
    cmd = {7};
  } else if ((what == "gains" || what == "offsets") && args.size() == 2) {
    cmd = {static_cast<uint8_t>(what == "gains" ? 14 : 15)};
  } else if (what == "raw" && args.size() >= 3) {
    for (size_t i = 2; i < args.size(); ++i) cmd.push_back(static_cast<uint8_t>(Num(args[i])));
  } else {
    std::fputs(kCalUsage, stderr);
    return static_cast<int>(Status::Usage);
  }
  Bytes r;
  const Status s = Exchange(link, slot, cmd, &r);
  if (s != Status::Ok) {
    std::fprintf(stderr, "proglink: cal: %s\n", proglink::StatusText(s));
    return static_cast<int>(s);
  }
  if (what == "identify" && r.size() >= 15) {
    std::printf("id 0x%04X model %.6s flags 0x%04X status %u\n", r[6] | r[7] << 8,
                reinterpret_cast<const char*>(&r[8]), r[2] | r[3] << 8, r[0]);
    return 0;
  }
  Print(r);
  // A lone byte other than 0 is a refusal; a longer reply counts as success whatever its first
  // byte is.
  return r.size() == 1 && r[0] != 0 ? static_cast<int>(Status::Refused) : 0;
}
