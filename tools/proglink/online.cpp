/*
 * Replaces the running ladder program while the controller keeps scanning. Online_Change first
 * only reads: it refuses unless the controller runs a ladder program of the same feature word and
 * every other item given matches the stored one. It then enters mode 3, sends item 0, asks for the
 * installation through the handshake word, and returns to mode 2, which makes the controller store
 * what it installed. Handshake reads, writes and polls that word, with each exchange passing
 * through the caller's retrier. Link failures return their Status as the exit code, refusals
 * return kExitNotChanged.
 */
#include "tools/proglink/online.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "core/olp_handshake.h"
#include "tools/proglink/bitmaps.h"
#include "tools/proglink/iecmap.h"
#include "tools/proglink/items.h"

namespace proglink {

namespace {

// The handshake word with the controller's scan (core/olp_handshake.h).
constexpr uint32_t kSr193 = 0x10030000;
// How long the scan may take to step through the handshake.
constexpr int kHandshakeMs = 15000;

std::function<int64_t()> g_clock;
// Deadlines are differences of this value, so the default is the steady clock: setting the wall
// clock neither shortens nor stretches a wait.
int64_t NowMs() {
  if (g_clock) return g_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes four bytes, low byte first, starting nine bytes before the end: in a 100-byte payload,
// bytes 91 to 94. A payload under ten bytes, or one whose last byte is 254 or 255, gives 0, which
// compares equal to a feature word with no bit set.
uint32_t FeatureWord(const Bytes& payload) {
  const size_t n = payload.size();
  if (n < 10 || payload[n - 1] >= 254) return 0;
  const uint8_t* f = payload.data() + n - 9;
  return f[0] | (f[1] << 8) | (f[2] << 16) | (static_cast<uint32_t>(f[3]) << 24);
}

int Refuse(const std::string& why) {
  std::fprintf(stderr, "proglink: change: %s\n", why.c_str());
  return kExitNotChanged;
}

// The count of tries is printed only when it is above one, so steps that pass no count leave it
// out.
int Failed(Status s, const std::string& what, int tries = 1) {
  std::fprintf(stderr, "proglink: change: %s: %s%s\n", what.c_str(), StatusText(s),
               tries > 1 ? (", " + std::to_string(tries) + " tries").c_str() : "");
  return static_cast<int>(s);
}

// The scan did not step through the handshake in time: what it did not do, the word
// as last read, and what that leaves.
int Lapsed(const char* what, uint16_t h, const char* leaves) {
  // Only the fixed middle part is formatted in the buffer; the caller's texts are joined to it as
  // strings, so their length does not matter here.
  char buf[64];
  std::snprintf(buf, sizeof buf, " within %d s (%%SR193 = 0x%04X): ", kHandshakeMs / 1000, h);
  return Refuse(what + std::string(buf) + leaves);
}

// Keeps references to the link and the retrier, so both must outlive it.
class Handshake {
 public:
  Handshake(Link& link, const Retrier& tried) : link_(link), tried_(tried) {}
  Status Read(uint16_t* h) {
    Bytes v;
    int tries = 0;
    // The length is checked inside the retried exchange, so that a reply of the wrong size reaches
    // the retrier as BadReply instead of passing as Ok. Clearing the buffer on each try keeps
    // bytes of an earlier one out of that check.
    const Status s = tried_([&] {
      v.clear();
      const Status r = link_.ReadRegister(kSr193, 16, &v);
      return r == Status::Ok && v.size() != 2 ? Status::BadReply : r;
    }, &tries);
    // Low byte first: bytes 0x02 0x01 read as 0x0102. On a failure *h keeps its former value.
    if (s == Status::Ok) *h = static_cast<uint16_t>(v[0] | (v[1] << 8));
    return s;
  }
  Status Write(uint16_t h) {
    int tries = 0;
    return tried_([&] { return link_.WriteRegister(kSr193, 16, {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)}); },
                  &tries);
  }
  // Reads the word until `done` holds for it; *timedOut when kHandshakeMs passed
  // first (*h the last value read).
  template <typename Done>
  Status WaitFor(Done done, uint16_t* h, bool* timedOut) {
    // One deadline covers the whole wait, retries inside Read included.
    const int64_t end = NowMs() + kHandshakeMs;
    *timedOut = false;
    for (;;) {
      // The word is read before the clock is looked at, so it is read at least once, and a last
      // read that satisfies `done` counts even when it comes after the deadline.
      const Status s = Read(h);
      if (s != Status::Ok || done(*h)) return s;
      if (NowMs() > end) {
        *timedOut = true;
        // A lapse returns Ok too, so callers have to test the status first and then *timedOut.
        return Status::Ok;
      }
      ::usleep(5000);
    }
  }

 private:
  Link& link_;
  const Retrier& tried_;
};

}  // namespace

void Online_SetClock(std::function<int64_t()> nowMs) { g_clock = std::move(nowMs); }

int Online_Change(Link& link, const std::map<int, Bytes>& items, const Retrier& tried) {
  const auto program = items.find(0);
  if (program == items.end())
    return Refuse("no ladder program (item 0) among the items: only the program changes on line; the other items "
                  "go to the controller with download");
  const Bytes& next = program->second;
  if (IecApp_FromItem(next).iec)
    return Refuse("the new program is an IEC application: change a running IEC application with `ieclink change` "
                  "(docs/iec.md), or download it");

  Bytes mode;
  int tries = 0;
  // Only a one-byte reply passes as Ok, which is what lets mode[0] be read below.
  Status s = tried([&] {
    mode.clear();
    const Status r = link.Query(1, {}, &mode);
    return r == Status::Ok && mode.size() != 1 ? Status::BadReply : r;
  }, &tries);
  if (s != Status::Ok) return Failed(s, "getmode", tries);
  // Mode 3 is accepted beside mode 2, so a controller that is already in on-line change mode can
  // still be changed.
  if (mode[0] != 2 && mode[0] != 3)
    return Refuse("the controller is in mode " + std::to_string(mode[0]) +
                  ", not running: a program changes on line only while it runs; download it (proglink download) "
                  "and set the mode to run");

  Bytes current;
  s = tried([&] { return UploadItem(link, 0, &current); }, &tries);
  if (s != Status::Ok) return Failed(s, "upload of the running program (item 0)", tries);
  if (IecApp_FromItem(current).iec)
    return Refuse("the controller runs an IEC application: change it with `ieclink change` (docs/iec.md), or "
                  "download the ladder program (proglink download), which stops the controller");
  // Bit 0x8000 is compared first to give the operand form its own message. With 0x8001 running and
  // 0x0001 new, the XOR leaves 0x8000 and the form is refused; with 0x8003 new it leaves 2, so the
  // next test refuses and prints 0x3 against 0x1.
  const uint32_t was = FeatureWord(current), now = FeatureWord(next);
  if ((was ^ now) & 0x8000)
    return Refuse(std::string("the new program uses the ") + (now & 0x8000 ? ".compact" : ".full") +
                  " operand form and the running one the " + (was & 0x8000 ? ".compact" : ".full") +
                  " form, which the controller takes only at the first scan: download it (proglink download), "
                  "which stops the controller");
  if (was != now) {
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "the new program's feature bits (0x%X) differ from the running one's (0x%X): the blocks it "
                  "needs are taken only at a download; download it (proglink download)",
                  static_cast<unsigned>(now & 0x7FFF), static_cast<unsigned>(was & 0x7FFF));
    return Refuse(buf);
  }
  // The other items must be those stored: only the program changes on line.
  for (const auto& [item, payload] : items) {
    if (item == 0) continue;
    // Refused and Mismatch both count as a different item; any other failure says nothing about
    // the contents and is reported as a link error.
    s = VerifyItem(link, item, payload);
    if (s == Status::Refused || s == Status::Mismatch)
      return Refuse("item " + std::to_string(item) + " (" + ItemName(item) +
                    ") differs from the stored one: only the ladder program changes on line; download the "
                    "whole program (proglink download), which stops the controller");
    if (s != Status::Ok) return Failed(s, "verify of item " + std::to_string(item), 1);
  }
  // Compared only after the other items were verified, so this success also means that they match.
  if (current == next) {
    std::printf("the running program is already this one: nothing to change\n");
    return 0;
  }

  s = tried([&] { return link.SetMode(3); }, &tries);
  if (s != Status::Ok) return Failed(s, "on-line change mode (mode 3)", tries);
  Handshake hs(link, tried);
  // From here on a failure leaves on-line change mode again: the running program goes on.
  auto leave = [&] { tried([&] { return link.SetMode(2); }, &tries); };
  s = link.Download(0, next, {}, {});
  if (s != Status::Ok) {
    // `s` is not touched by leave(), so the message and exit code tell of the download and not of
    // the mode change after it.
    leave();
    const int code = Failed(s, "sending the new program");
    if (s == Status::Refused)
      std::fprintf(stderr,
                   "proglink: change: the controller does not take the new program as it stands (cut short or "
                   "damaged: no END, or a call, jump or skip that lands outside its words or on words that end "
                   "without RET or END: its console says why); the running program goes on\n");
    return code;
  }
  // Asked only after the download succeeded, with both bits in one write.
  s = hs.Write(kOlpAsk | kOlpInstall);
  if (s != Status::Ok) {
    leave();
    return Failed(s, "asking for the change (%SR193)");
  }
  uint16_t h = 0;
  bool late = false;
  // A fault ends the wait at once. Otherwise kOlpInstalled must be set and kOlpInstall cleared;
  // while both are set the wait goes on.
  s = hs.WaitFor([](uint16_t v) { return (v & kOlpFaulted) || ((v & kOlpInstalled) && !(v & kOlpInstall)); }, &h,
                 &late);
  if (s != Status::Ok) {
    leave();
    return Failed(s, "reading the change's progress (%SR193)");
  }
  // Used before and after the return to mode 2; in the second case leave() just asks for mode 2
  // again.
  const auto faulted = [&] {
    leave();
    return Refuse("the new program stopped its first scan at a word it could not run: the stored program was "
                  "loaded back and runs (check it with ladasm, or download it to see where it stops)");
  };
  if (h & kOlpFaulted) return faulted();
  // Leaving on-line change mode with the change installed stores it at the next scan;
  // one not installed by then never is.
  s = tried([&] { return link.SetMode(2); }, &tries);
  if (s != Status::Ok) return Failed(s, "leaving on-line change mode (mode 2)", tries);
  // A lapse is not judged until mode 2 is set, because until then the scan could still install the
  // program after it had been reported as not taken. The value from before is kept for that
  // message.
  if (late) {
    // The scan may have stepped on since the last read: what the word reads now decides.
    const uint16_t was = h;
    s = hs.Read(&h);
    if (s != Status::Ok) return Failed(s, "reading the change's progress (%SR193)");
    if (h & kOlpFaulted) return faulted();
    // Still asked and not installed: it never will be. Installed, or the handshake
    // already ended by storing it: the wait below says which.
    if ((h & 0xFF) && !(h & kOlpInstalled))
      return Lapsed("the controller did not take the new program", was,
                    "is it scanning? the running program is unchanged");
  }
  // Only the low byte has to clear: 0x0100 ends the wait, 0x0101 does not. Bits above it stay
  // readable in `h` for the kOlpNotStored test below. The call also resets `late`, so a lapse of
  // the first wait does not count here.
  s = hs.WaitFor([](uint16_t v) { return (v & 0xFF) == 0; }, &h, &late);
  if (s != Status::Ok) return Failed(s, "reading the change's progress (%SR193)");
  if (late)
    return Lapsed("the new program runs, but the controller did not store it", h,
                  "a restart would run the program stored before");
  if (h & kOlpNotStored)
    return Refuse("the new program runs, but the controller could not write its program file (its console says "
                  "so): it is not stored, and a restart would run the program stored before; free room on its "
                  "card or disk and change it again, or download it (proglink download)");
  std::printf("changed on line: the new program (%zu bytes) runs and is the stored program\n", next.size());
  return 0;
}

}  // namespace proglink
