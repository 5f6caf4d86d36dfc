// The one rule of every tool's wait on a peer: it ends by a deadline set from the
// time-out the user gave (--timeout), however the bytes come: none at all, a trickle,
// or a flood of something else. A wait for the next byte asks how much is left of the
// whole, never starts a fresh time-out; bytes that came give the wait only the time
// they take on the slowest line the tools run, so a long answer on a 9600-baud line
// is read whole and a peer slower than that line still ends the wait.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace toolwait {

using Clock = std::chrono::steady_clock;

// A byte's time allowed on the line: 9600 baud carries about one a millisecond; two
// leave room for a loaded host.
constexpr int kByteMs = 2;

// The time-out from now; `lineBytes`: the most bytes whose line time the wait may add
// as they come (the longest answer it waits for), so that no flood holds it past that.
class Deadline {
 public:
  Deadline() = default;  // passed already
  static Deadline In(int ms, size_t lineBytes = 0) {
    Deadline d;
    d.end_ = Clock::now() + std::chrono::milliseconds(std::max(ms, 0));
    d.carryLeft_ = lineBytes;
    return d;
  }
  static Deadline Earlier(const Deadline& a, const Deadline& b) { return a.end_ < b.end_ ? a : b; }
  int MsLeft() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
  }
  bool Passed() const { return Clock::now() >= end_; }
  // Bytes that came: the wait goes on by their time on the line, up to lineBytes' in all.
  void Carry(size_t bytes) {
    const size_t n = std::min(bytes, carryLeft_);
    carryLeft_ -= n;
    end_ += std::chrono::milliseconds(static_cast<int64_t>(kByteMs) * static_cast<int64_t>(n));
  }

 private:
  Clock::time_point end_{};
  size_t carryLeft_ = 0;
};

// poll() of one descriptor by the deadline, an interruption waited through: its
// revents, 0 once the deadline passed. sliceMs > 0 returns after that long at most
// (0 then too), for a caller that looks at something else between the slices.
inline short PollBy(int fd, short events, const Deadline& d, int sliceMs = -1) {
  for (;;) {
    int left = d.MsLeft();
    if (sliceMs > 0) left = std::min(left, sliceMs);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, left);
    if (r > 0) return p.revents;
    if (r == 0 || errno != EINTR) return 0;
  }
}

// A TCP connect that ends by the deadline: 0 with the socket connected (and as blocking
// as it was), -1 with errno otherwise (ETIMEDOUT when nothing answered in time: an
// unreachable host, a listener whose queue is full).
inline int ConnectBy(int fd, const sockaddr* a, socklen_t n, const Deadline& d) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int err = 0;
  if (::connect(fd, a, n) != 0) {
    err = errno;
    if (err == EINPROGRESS || err == EINTR) {
      const short r = PollBy(fd, POLLOUT, d);
      socklen_t len = sizeof err;
      if (r == 0) err = ETIMEDOUT;
      else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  errno = err;
  return err == 0 ? 0 : -1;
}

}  // namespace toolwait
