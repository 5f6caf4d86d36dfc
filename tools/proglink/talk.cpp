/*
 * Translates `talk` command lines into the control bytes of command 37, and the replies of command
 * 36 into lines of text. Talk_Run handles `recv` by itself, as a query; every other line goes
 * through TalkControl and is sent only when that accepts it. Numbers wider than a byte travel low
 * byte first in both directions.
 */
#include "tools/proglink/talk.h"

#include <cstdio>
#include <cstdlib>

namespace proglink {

namespace {

// The number must reach the end of the string, so "12x" fails. A value too large for strtoull
// comes back as its maximum, which is above every limit used here and so fails as well. *v is
// written even when the result is false.
bool Num(const std::string& s, unsigned long long hi, unsigned long long* v, int base = 0) {
  if (s.empty()) return false;
  char* end = nullptr;
  *v = std::strtoull(s.c_str(), &end, base);
  return end && !*end && *v <= hi;
}

// Low byte first: 250 becomes FA 00 00 00.
void Put32(Bytes& b, unsigned long long v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Each branch tests the word, the argument count and, for some, the number together, so a line
// such as "baud 300" matches none and ends at the general usage text. `return *error = "...",
// false` sets the reason and returns false. On false *out may already hold some bytes and must not
// be sent.
bool TalkControl(const std::vector<std::string>& a, Bytes* out, std::string* error) {
  out->clear();
  unsigned long long v = 0, w = 0;
  const std::string sub = a.empty() ? "" : a[0];
  // Nine bytes: the code 1, four zero bytes, then the wait, which is 0 when not given.
  if (sub == "open" && a.size() <= 2) {
    out->push_back(1);
    Put32(*out, 0);
    if (a.size() == 2 && !Num(a[1], 0xFFFFFFFFu, &v)) return *error = "open [WAIT_MS]", false;
    Put32(*out, a.size() == 2 ? v : 0);
    return true;
  }
  if (sub == "close" && a.size() == 1) return out->push_back(2), true;
  if (sub == "flush" && a.size() == 1) return out->push_back(7), true;
  if (sub == "baud" && a.size() == 2 && Num(a[1], 255, &v)) {
    out->push_back(3);
    Put32(*out, v);
    return true;
  }
  if (sub == "wait" && a.size() == 2 && Num(a[1], 0xFFFFFFFFu, &v)) {
    out->push_back(6);
    out->push_back(1);
    Put32(*out, v);
    return true;
  }
  if (sub == "send" && a.size() == 2) {
    // ID#HEX, ID#R (remote), ID#HEX/L (length code L).
    const std::string& f = a[1];
    const size_t hash = f.find('#');
    if (hash == std::string::npos || !Num(f.substr(0, hash), 0xFFFF, &v, 16)) return *error = "send ID#HEX|ID#R[/L]", false;
    std::string data = f.substr(hash + 1);
    unsigned long long len = 0;
    // The length code is cut off before the data is looked at, so "R/4" is still seen as a remote
    // frame, with length 4.
    const size_t slash = data.find('/');
    bool lenGiven = false;
    if (slash != std::string::npos) {
      if (!Num(data.substr(slash + 1), 255, &len)) return *error = "send: bad length code", false;
      lenGiven = true;
      data.resize(slash);
    }
    const bool remote = data == "R" || data == "r";
    Bytes bytes;
    if (!remote) {
      // No digits at all is allowed: "123#" is a frame with no data.
      if (data.size() % 2 || data.size() > 16) return *error = "send: up to 8 data bytes in hex", false;
      for (size_t i = 0; i < data.size(); i += 2) {
        if (!Num(data.substr(i, 2), 255, &w, 16)) return *error = "send: bad hex", false;
        bytes.push_back(static_cast<uint8_t>(w));
      }
    }
    // Always 15 bytes, the data padded with zeros to eight. "123#1122" becomes 04 23 01 02 00 00
    // 00 11 22 and six zeros. A length given after the slash replaces the count of data bytes.
    out->push_back(4);
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(lenGiven ? len : bytes.size()));
    out->push_back(0);
    out->push_back(0);
    out->push_back(remote ? 1 : 0);
    bytes.resize(8, 0);
    out->insert(out->end(), bytes.begin(), bytes.end());
    return true;
  }
  if (sub == "filter" && a.size() >= 2) {
    const std::string& op = a[1];
    uint8_t code = 0;
    if (op == "add" || op == "remove") {
      if (a.size() != 4 || !Num(a[2], 0xFFFFFFFFu, &v) || !Num(a[3], 0xFFFFFFFFu, &w))
        return *error = "filter add|remove FIRST LAST", false;
      code = op == "add" ? 1 : 2;
    } else if (op == "all" && a.size() == 2) {
      code = 3;
    } else if (op == "none" && a.size() == 2) {
      code = 4;
    } else {
      return *error = "filter add FIRST LAST | remove FIRST LAST | all | none", false;
    }
    // Ten bytes for every operation; `all` and `none` leave both bounds at their initial 0.
    out->push_back(5);
    out->push_back(code);
    Put32(*out, v);
    Put32(*out, w);
    return true;
  }
  *error = "talk open [WAIT_MS] | close | baud CODE | send ID#HEX | filter ... | wait MS | flush | recv [--wait]";
  return false;
}

std::vector<std::string> TalkFrames(const Bytes& r) {
  std::vector<std::string> lines;
  if (r.empty()) return lines;
  const size_t n = r[0];
  // Byte 0 announces the number of 14-byte records, but a record is read only if it lies wholly in
  // the reply: a count of 3 in 29 bytes gives two lines.
  for (size_t i = 0; i < n && 1 + 14 * (i + 1) <= r.size(); ++i) {
    const uint8_t* f = r.data() + 1 + 14 * i;
    // The longest line is four ID digits, '#', 16 data digits and "/255", 25 characters, so the
    // buffer holds it.
    char buf[64];
    int k = std::snprintf(buf, sizeof buf, "%03X#", f[0] | f[1] << 8);
    if (f[5]) {
      k += std::snprintf(buf + k, sizeof buf - k, "R");
    } else {
      // A record carries eight data bytes at most, so a larger length code prints those eight and
      // is then added after a slash.
      for (int j = 0; j < (f[2] < 8 ? f[2] : 8); ++j) k += std::snprintf(buf + k, sizeof buf - k, "%02X", f[6 + j]);
    }
    if (f[2] > 8) std::snprintf(buf + k, sizeof buf - k, "/%d", f[2]);
    lines.push_back(buf);
  }
  return lines;
}

int Talk_Run(Link& link, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "recv") {
    const bool wait = args.size() == 2 && args[1] == "--wait";
    if (args.size() > 2 || (args.size() == 2 && !wait)) {
      std::fprintf(stderr, "proglink: talk recv [--wait]\n");
      return static_cast<int>(Status::Usage);
    }
    Bytes reply;
    const Status s = link.Query(36, {static_cast<uint8_t>(wait ? 1 : 0)}, &reply);
    if (s != Status::Ok) {
      std::fprintf(stderr, "proglink: talk recv: %s\n", StatusText(s));
      return static_cast<int>(s);
    }
    for (const std::string& l : TalkFrames(reply)) std::printf("%s\n", l.c_str());
    // The controller's own count, which is higher than the number of lines when the reply is cut
    // short.
    std::printf("count %d\n", reply.empty() ? 0 : reply[0]);
    return 0;
  }
  Bytes control;
  std::string error;
  if (!TalkControl(args, &control, &error)) {
    std::fprintf(stderr, "proglink: talk: %s\n", error.c_str());
    return static_cast<int>(Status::Usage);
  }
  const Status s = link.Command(37, control);
  if (s != Status::Ok) {
    // args[0] exists here, because TalkControl turns down an empty line.
    std::fprintf(stderr, "proglink: talk %s: %s\n", args[0].c_str(),
                 s == Status::Mismatch ? "refused by the controller (0x0F)" : StatusText(s));
    return static_cast<int>(s);
  }
  return 0;
}

}  // namespace proglink
