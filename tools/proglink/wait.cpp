/*
 * Parses a wait condition and polls a controller register until the condition holds or the time
 * runs out. Wait_Parse leaves a value already masked to the register's width, so Wait_Run can
 * compare it directly with the bytes it reads. For a variable given by name the parser stops
 * early, and the caller must fill in address, width and value before the run. Wait_Run keeps the
 * last status and whether a read ever succeeded, and these choose the message and exit code once
 * time is up.
 */
#include "tools/proglink/number.h"
#include "tools/proglink/wait.h"

#include "tools/proglink/iecmap.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace proglink {

namespace {

// Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own. Mask(16) is
// 0xFFFF.
uint64_t Mask(uint8_t bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

}  // namespace

bool Wait_Parse(const std::vector<std::string>& args, WaitArgs* w, std::string* error) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    // --seconds is taken out wherever it stands, so the positions in words count only REG, the
    // comparison, VALUE and BITS. Given twice, the last one counts.
    if (args[i] != "--seconds") {
      words.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size() || !Number(args[i + 1], LLONG_MIN, LLONG_MAX, &w->seconds) || w->seconds < 1 || w->seconds > 3600) {
      *error = "--seconds needs a number of seconds 1..3600" +
               (i + 1 < args.size() ? ", not \"" + args[i + 1] + "\"" : std::string());
      return false;
    }
    ++i;
  }
  if (words.size() < 3 || words.size() > 4) {
    *error = "takes REG = VALUE or REG != VALUE, then [BITS] [--seconds S], not " + std::to_string(words.size()) +
             " word" + (words.size() == 1 ? "" : "s");
    return false;
  }
  w->reg = words[0];
  w->valueText = words[2];
  if (IecVar_NameRef(words[0], &w->iecName)) {
    if (words.size() == 4) {
      *error = words[0] + ": a variable by name is read at its own width (no BITS)";
      return false;
    }
  } else if (!ParseRegister(words[0], &w->address, &w->bits)) {
    *error = "\"" + words[0] + "\" names no register (%R1, %AI3, %I1017, %SR5, ... or a bit address)";
    return false;
  }
  if (words[1] != "=" && words[1] != "!=") {
    *error = "\"" + words[1] + "\" is no comparison: = or != (with spaces around it)";
    return false;
  }
  w->equal = words[1] == "=";
  // The width of a named variable is not known yet, so its VALUE stays as text in valueText, with
  // no range check here.
  if (!w->iecName.empty()) return true;
  if (words.size() == 4) {
    long long b = 0;
    if (!Number(words[3], LLONG_MIN, LLONG_MAX, &b) || (b != 1 && b != 8 && b != 16 && b != 32)) {
      *error = "BITS must be 1, 8, 16 or 32, not \"" + words[3] + "\"";
      return false;
    }
    w->bits = static_cast<uint8_t>(b);
  }
  long long v = 0;
  // Signed and unsigned spellings are both accepted: 16 bits take -32768..65535, a single bit only
  // 0..1.
  const long long hi = static_cast<long long>(Mask(w->bits)), lo = w->bits == 1 ? 0 : -(1ll << (w->bits - 1));
  if (!Number(words[2], LLONG_MIN, LLONG_MAX, &v)) {
    *error = "\"" + words[2] + "\" is not a number";
    return false;
  }
  if (v < lo || v > hi) {
    *error = words[2] + " does not fit in " + std::to_string(w->bits) + " bit" + (w->bits == 1 ? "" : "s") + " (" +
             std::to_string(lo) + ".." + std::to_string(hi) + ")";
    return false;
  }
  // A negative value becomes its two's complement bits: -5 in 16 bits is kept as 0xFFFB, the form
  // in which Wait_Run assembles what it reads.
  w->value = static_cast<uint64_t>(v) & Mask(w->bits);
  return true;
}

int Wait_Run(Link& link, const WaitArgs& w, int portWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(w.seconds);
  Status last = Status::Timeout;
  bool read = false;
  uint64_t v = 0;
  for (;;) {
    Bytes r;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The wait for the port shrinks with the time left, but not below 100 ms: with 2500 ms left
    // and a portWaitMs of 10000 it is 2500. std::clamp requires portWaitMs to be at least 100.
    last = link.Claim(static_cast<int>(std::clamp<int64_t>(left.count(), 100, portWaitMs)));
    if (last == Status::Ok) {
      last = link.ReadRegister(w.address, w.bits, &r);
      // Released whatever the read returned and before the value is judged, so neither the returns
      // below nor the sleep hold the port.
      link.Unclaim();
    }
    if (last == Status::Ok) {
      read = true;
      v = 0;
      // The lowest byte comes first: 0x34, 0x12 gives 0x1234.
      for (size_t i = 0; i < r.size() && i < 8; ++i) v |= static_cast<uint64_t>(r[i]) << (8 * i);
      v &= Mask(w.bits);
      if ((v == w.value) == w.equal) {
        if (w.iecType) std::printf("%s\n", IecVar_Text(w.iecType, r).c_str());
        else std::printf("%llu\n", static_cast<unsigned long long>(v));
        return 0;
      }
    } else if (!Transient(last)) {
      // Refused or a bad address: asking again does not help.
      if (w.whyRefused)
        if (const int rc = w.whyRefused(last)) return rc;
      std::fprintf(stderr, "proglink: wait: get %s: %s\n", w.reg.c_str(), StatusText(last));
      return static_cast<int>(last);
    }
    // Tested after the attempt, so at least one is made however short the time.
    if (std::chrono::steady_clock::now() >= end) break;
    ::usleep(100 * 1000);
  }
  const unsigned long long want = w.value;
  // The last reads lapsed on a link that answered: what it reads now is not known.
  const char* silent = last == Status::Timeout && link.fellSilent() ? FellSilentTextOnce() : nullptr;
  if (silent) {
    std::fprintf(stderr, "proglink: wait: %s: no answer to the last reads in %lld s: %s", w.reg.c_str(), w.seconds,
                 silent);
    if (read) std::fprintf(stderr, "; it read %llu (0x%llX) before", static_cast<unsigned long long>(v),
                           static_cast<unsigned long long>(v));
    std::fprintf(stderr, "; wait again once it answers, or give it longer (--seconds)\n");
    return static_cast<int>(last);
  }
  // One good read during the wait is enough to get here, even if later ones failed; v is then the
  // last value that was read.
  if (read) {
    std::fprintf(stderr,
                 "proglink: wait: %s still reads %llu (0x%llX) after %lld s, wanted %s%llu (0x%llX); give it longer "
                 "(--seconds), or check what should set it\n",
                 w.reg.c_str(), static_cast<unsigned long long>(v), static_cast<unsigned long long>(v), w.seconds,
                 w.equal ? "" : "a value other than ", want, want);
    return kExitWaitTimeout;
  }
  std::fprintf(stderr, "proglink: wait: %s could not be read in %lld s: %s\n", w.reg.c_str(), w.seconds,
               StatusText(last));
  return static_cast<int>(last);
}

}  // namespace proglink
