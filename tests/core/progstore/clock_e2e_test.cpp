// The board's battery-backed clock with the real controller: it runs on while the
// controller is off, and proglink sets it from outside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "controller_proc.h"
#include "support/wait_until.h"

namespace clock_e2e {

namespace {

std::pair<int, std::string> Proglink(const ControllerProc& ctl, const std::string& args) {
  std::string out;
  FILE* p = ::popen((std::string(PROGLINK_BINARY) + " --timeout 20000 --port " + ctl.Port() + " " + args + " 2>&1").c_str(), "r");
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// "YYYY-MM-DD HH:MM:SS" as seconds of a calendar without zones; -1 when it is none.
long long Seconds(const std::string& text) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(::timegm(&tm));
}

std::string Text(long long seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The host's local time now, in the same calendar.
long long HostLocal() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return Seconds(buf);
}

// The board's local clock as `proglink clock` prints it (first line "local ...").
long long BoardLocal(const ControllerProc& ctl) {
  const auto r = Proglink(ctl, "clock");
  EXPECT_EQ(r.first, 0) << r.second;
  return r.second.rfind("local ", 0) == 0 ? Seconds(r.second.substr(6)) : -1;
}

// The clock file as a board left it `seconds` ago holding `text`: a stop of that length.
void StoppedFor(const TempRoot& root, const std::string& text, long long seconds) {
  const std::string path = root.path("/dev/rtc0");
  std::filesystem::create_directories(root.path("/dev"));
  std::ofstream(path, std::ios::trunc) << text << "\n";
  timespec when[2];
  ::clock_gettime(CLOCK_REALTIME, &when[0]);
  when[0].tv_sec -= seconds;
  when[1] = when[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
}

}  // namespace

// Stops of known lengths: the clock was right (or set to a time of the user's) when the
// controller stopped, and after the stop it is ahead by the stop's length, within 2 s.
TEST(BoardClock, RunsOnWhileTheControllerIsOff) {
  struct Case {
    const char* what;
    long long stop;  // seconds the controller was off
    bool right;      // the clock showed the host's time when it stopped, else 2030-07-02 08:00:00
  } cases[] = {{"30 s off", 30, true}, {"an hour off", 3600, true}, {"a day off, the clock set to 2030", 86400, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    ControllerProc ctl(root);
    const long long then = c.right ? HostLocal() - c.stop : Seconds("2030-07-02 08:00:00");
    ASSERT_NO_FATAL_FAILURE(StoppedFor(root, Text(then), c.stop));
    const long long written = HostLocal();
    ASSERT_TRUE(ctl.Start());
    const long long before = HostLocal();
    const long long board = BoardLocal(ctl);
    const long long host = HostLocal();
    // The stop's length, and what has passed since the file was written.
    EXPECT_GE(board, then + c.stop - 2) << Text(board);
    EXPECT_LE(board, then + c.stop + (host - written) + 2) << Text(board);
    if (c.right) {
      // Read between two readings of the host's clock: a loaded machine answers late.
      EXPECT_GE(board, before - 2) << Text(board) << " against the host's " << Text(before);
      EXPECT_LE(board, host + 2) << Text(board) << " against the host's " << Text(host);
    }
    ctl.Stop(SIGTERM);
  }
}

// The clock keeps its time exactly across stops and power cuts: what it writes at
// a stop is stamped with the moment it was taken, and a start takes up the whole
// time off, the part of a second included. Ten in a row lose less than a second
// in all (each used to lose up to two).
TEST(BoardClock, KeepsItsTimeOverTenStopsAndPowerCutsInARow) {
  TempRoot root;
  ControllerProc ctl(root);
  const long long base = Seconds("2030-07-02 08:00:00");
  ASSERT_NO_FATAL_FAILURE(StoppedFor(root, Text(base), 0));
  struct stat st {};
  ASSERT_EQ(::stat(root.path("/dev/rtc0").c_str(), &st), 0);
  const long double set = st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9L;
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(ctl.Start()) << "round " << round << ": " << ctl.Stderr();
    ASSERT_GE(BoardLocal(ctl), base) << "round " << round;
    const int sig = round % 2 ? 44 : SIGTERM;  // a power cut, a clean stop
    ctl.Stop(sig);
    // The file as the stop left it: the time it holds at the moment it names.
    ASSERT_EQ(::stat(root.path("/dev/rtc0").c_str(), &st), 0);
    std::ifstream in(root.path("/dev/rtc0"));
    std::string text;
    std::getline(in, text);
    const long double at = st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9L;
    const long double lag = (base + (at - set)) - Seconds(text);
    EXPECT_LT(lag, 1.0L) << "round " << round << " (signal " << sig << "): " << text << " is " << static_cast<double>(lag)
                         << " s behind";
    EXPECT_GT(lag, -0.05L) << "round " << round << ": " << text << " is ahead";
  }
}

// `proglink clock set` sets the board's clock from outside: the local time, the
// hardware clock (which then runs on across a stop) and the UTC registers, which
// follow by the time zone. Times the clock does not hold are refused in words.
TEST(BoardClock, IsSetFromOutsideAndTheSetTimeRunsOnAcrossAStop) {
  TempRoot root;
  ControllerProc ctl(root);
  ASSERT_TRUE(ctl.Start());
  // The set clock runs on: what it reads is the set time plus what has passed since,
  // which a loaded machine can make seconds.
  const auto setAt = std::chrono::steady_clock::now();
  const auto since = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - setAt).count());
  };
  const auto set = Proglink(ctl, "clock set 2030-07-02 08:00:00");
  ASSERT_EQ(set.first, 0) << set.second;
  EXPECT_EQ(set.second, "set 2030-07-02 08:00:00\n");
  const long long target = Seconds("2030-07-02 08:00:00");
  long long board = BoardLocal(ctl);
  EXPECT_GE(board, target);
  EXPECT_LE(board, target + since() + 2) << Text(board);
  EXPECT_EQ(root.read("/dev/rtc0").substr(0, 17), "2030-07-02 08:00:");
  // The time zone is 0 on a new board: UTC is the local time.
  EXPECT_TRUE(WaitUntil([&] {
    const auto r = Proglink(ctl, "clock");
    const size_t at = r.second.find("UTC   ");
    const long long utc = at == std::string::npos ? -1 : Seconds(r.second.substr(at + 6));
    return utc >= target && utc <= target + since() + 2;
  }));
  for (const char* bad : {"clock set 2030-02-30 08:00:00", "clock set 2100-01-01 00:00:00", "clock set yesterday",
                          "clock set 2030-07-02 24:00:00"}) {
    const auto r = Proglink(ctl, bad);
    EXPECT_EQ(r.first, 2) << bad << "\n" << r.second;
    EXPECT_NE(r.second.find("clock set: "), std::string::npos) << r.second;
  }
  ctl.Stop(SIGTERM);
  const std::string written = root.read("/dev/rtc0");
  ASSERT_GE(written.size(), 19u);
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StoppedFor(root, written.substr(0, 19), 600));
  ASSERT_TRUE(ctl.Start());
  board = BoardLocal(ctl);
  const long long taken = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - stoppedAt).count();
  EXPECT_GE(board, Seconds(written.substr(0, 19)) + 600) << Text(board);
  EXPECT_LE(board, Seconds(written.substr(0, 19)) + 600 + taken + 2) << Text(board);
}

}  // namespace clock_e2e
