// Power cuts (SIGKILL) and power-fail notices (signal 44) at random moments of
// downloads and register saves: every restart must find the old or the new
// program (both files of it) and a valid register image, and the controller
// must not have reported a sanitizer error.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "support/soak.h"
#include "controller_proc.h"
#include "core/crc16.h"
#include "core/nvram.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"

// The source compiles in one batch with others of its program: its helpers
// keep to its own namespace.
namespace powercut_test {

namespace {

using proglink::Bytes;
using proglink::Link;

// Ladder payload of round r: END, then a recognisable body.
Bytes Image(int r) {
  Bytes p(60000 + 1000 * (r % 7), static_cast<uint8_t>(r));
  p[0] = 0x09;
  p[1] = 0x00;
  p.back() = 255;  // no feature word
  return p;
}

// The round's I/O configuration: one block of 4 bytes of its number, then the end marker.
Bytes IoItem(int round) {
  const auto r = static_cast<uint8_t>(round);
  return Bytes{r, 0, 4, 0, r, r, r, r, r, 0, 0xFF, 0xFF};
}

// The client's part of a round: a full program download, then mode changes. A
// byte on `ready` tells that the release (which saves the program) goes out next.
// A byte 'F' instead tells that the new program did not get through before the
// release (the round could then judge nothing).
[[noreturn]] void Client(const ControllerProc& ctl, int round, int ready) {
  Link link;
  if (!ctl.Connect(link)) ::_exit(1);
  link.SetTimeoutMs(60000);  // a bound only: a loaded machine answers late
  // This process, on a loaded machine, may send a frame later than the controller's
  // 500 ms reply time-out: it holds the link with one that fits.
  const bool sent = link.SetMode(0) == proglink::Status::Ok && link.CommLock(true, 20000) == proglink::Status::Ok &&
                    link.Download(0, Image(round), {}, nullptr) == proglink::Status::Ok &&
                    link.Download(5, IoItem(round), {}, nullptr) == proglink::Status::Ok;
  const char mark = sent ? 'R' : 'F';
  if (::write(ready, &mark, 1) != 1 || !sent) ::_exit(1);
  link.CommLock(false);
  link.SetMode(2);
  link.SetMode(0);
  ::_exit(0);
}

// Payload of the first block of "config.pgm" (the I/O configuration).
Bytes IoBlock(const Bytes& config) {
  if (config.size() < 8) return {};
  const u32 len = LE_Get32(&config[4]);
  if (config.size() < 8u + len) return {};
  return Bytes(config.begin() + 8, config.begin() + 8 + len);
}

// Every kind of cut (anywhere, in the save, power-fail notice) comes every four
// rounds. The sanitizer build starts each controller several times slower and
// looks for memory faults rather than for rare moments: fewer rounds there keep
// CI's time; the plain build keeps all 200. CI runs a tenth of them (each kind still), a soak all.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 60;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kRounds = 60;
#else
constexpr int kRounds = 200;
#endif
#else
constexpr int kRounds = 200;
#endif

TEST(PowerCut, EveryRestartFindsTheOldOrTheNewProgramAndAValidRegisterImage) {
  TempRoot root;
  const char* env = std::getenv("POWERCUT_ROUNDS");
  const int rounds = env ? std::atoi(env) : SoakCount(kRounds, kRounds / 10);
  std::mt19937 rng(20261212);
  for (int round = 0; round < rounds; ++round) {
    ControllerProc ctl(root);
    ASSERT_TRUE(ctl.Start()) << "round " << round;
    // What the start left stored is the old program of this round.
    const Bytes oldLadder = ReadFileBytes(root.path("/mnt/cfg/ladder.pgm"));
    const Bytes oldConfig = ReadFileBytes(root.path("/mnt/cfg/config.pgm"));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t client = ::fork();
    if (client == 0) Client(ctl, round, ready[1]);
    ::close(ready[1]);
    if (round % 2) {
      // Half the cuts fall anywhere in the exchange, half into the program's save.
      ::usleep(std::uniform_int_distribution<int>(0, 400000)(rng));
    } else {
      pollfd p{ready[0], POLLIN, 0};
      ::poll(&p, 1, 20000);
      ::usleep(std::uniform_int_distribution<int>(0, 60000)(rng));
    }
    // The client goes first: what it tells about its downloads is then from before the cut.
    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    ctl.Stop(round % 4 == 3 ? 44 : SIGKILL);
    char mark = 0;
    pollfd told{ready[0], POLLIN, 0};
    if (::poll(&told, 1, 0) == 1 && ::read(ready[0], &mark, 1) != 1) mark = 0;
    ::close(ready[0]);
    EXPECT_NE(mark, 'F') << "round " << round << ": the new program did not get through the link before the cut";

    // What the next start finds, after it completed an interrupted replacement.
    EXPECT_EQ(LoadProgram(), 1) << "round " << round;
    const Bytes ladder = ReadFileBytes(root.path("/mnt/cfg/ladder.pgm"));
    const Bytes config = ReadFileBytes(root.path("/mnt/cfg/config.pgm"));
    ASSERT_GE(ladder.size(), 8u) << "round " << round;
    const u32 len = LE_Get32(&ladder[4]);
    ASSERT_EQ(ladder.size(), 8u + len) << "round " << round;
    ASSERT_EQ(LE_Get16(&ladder[0]), crc16(&ladder[8], len)) << "round " << round;
    const bool old = ladder == oldLadder && config == oldConfig;
    const bool next = Bytes(ladder.begin() + 8, ladder.end()) == Image(round) &&
                      IoBlock(config) == IoItem(round);
    EXPECT_TRUE(old || next) << "round " << round << ": the files are neither the old nor the new program"
                             << " (ladder: old " << (ladder == oldLadder) << ", new "
                             << (Bytes(ladder.begin() + 8, ladder.end()) == Image(round)) << "; configuration: old "
                             << (config == oldConfig) << ", I/O block of " << IoBlock(config).size() << " bytes "
                             << (IoBlock(config).empty() ? -1 : IoBlock(config)[0]) << ")";
    const Bytes regs = ReadFileBytes(root.path("/mnt/cfg/autoreg.dta"));
    if (!regs.empty()) {
      ASSERT_EQ(regs.size(), 8u + PLC_REG_SIZE) << "round " << round;
      EXPECT_EQ(LE_Get16(&regs[0]), crc16(&regs[8], PLC_REG_SIZE)) << "round " << round;
    }
    const std::string err = ctl.Stderr();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
      ASSERT_EQ(err.find(report), std::string::npos) << "round " << round << "\n" << err;
  }
}

}  // namespace

}  // namespace powercut_test
