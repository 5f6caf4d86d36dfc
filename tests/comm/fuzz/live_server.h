// For fuzz targets that run a server as the controller polls it, on loopback:
// the mutated input comes from one client, and after it a good client's
// request must still be answered by the same polled server.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "support/loopback.h"

namespace live {

// A finding: what failed, then the crash the fuzzer records.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "server liveness: %s\n", what);
  __builtin_trap();
}

// A blocking connect to 127.0.0.1:port (the listen queue takes it before any
// accept); the descriptor is non-blocking afterwards. -1 when refused.
inline int Connect(uint16_t port) {
  const int fd = LoopbackConnect(port);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Closes with a reset: a fuzzer makes connections by the ten thousand, and
// closed ones must not sit in TIME_WAIT holding local ports.
inline void Abort(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Sends all of `data` (polling the server while the socket is full); false
// when the connection is gone.
template <typename Poll>
bool SendAll(int fd, const uint8_t* data, size_t n, Poll poll) {
  for (int spins = 0; n && spins < 100000; ++spins) {
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      data += k;
      n -= static_cast<size_t>(k);
    } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    } else {
      poll();
    }
  }
  return n == 0;
}

// Drops what the server sent on `fd` so far; false once it closed.
inline bool Drain(int fd) {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (k > 0) continue;
    return !(k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK));
  }
}

// Sends data[1..size) on `fd` in segments of 1 + (data[0] & 0x3F) * step
// bytes, polling after each and dropping what the server answered; stops
// early once the connection is gone.
template <typename Poll>
void SendInSegments(int fd, const uint8_t* data, size_t size, size_t step, Poll poll) {
  const size_t segment = 1 + (data[0] & 0x3F) * step;
  for (size_t at = 1; at < size; at += segment) {
    const size_t n = size - at < segment ? size - at : segment;
    if (!SendAll(fd, data + at, n, poll)) break;
    poll();
    if (!Drain(fd)) break;
  }
}

// The sizes of the pieces a byte stream is cut into: 1 to 64 bytes, drawn from
// a generator that `seed` starts, so that an input replays the same way.
struct Pieces {
  uint32_t state;
  explicit Pieces(uint32_t seed) : state(0x9E3779B9u ^ seed) {}
  size_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + state % 64;
  }
};

// Sends data[from..to) on `fd` in pieces the generator cuts, each reaching the
// server alone: two polls after each (the first sees the data arrive, the
// second takes it), then what the server answered is dropped when `drain`.
// False once the connection is gone.
template <typename Poll>
bool SendInPieces(int fd, const uint8_t* data, size_t from, size_t to, Pieces& pieces, Poll poll, bool drain) {
  // Each piece goes out at once, not held back until the last is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t at = from; at < to;) {
    const size_t piece = pieces.Next();
    const size_t n = to - at < piece ? to - at : piece;
    if (!SendAll(fd, data + at, n, poll)) return false;
    poll();
    poll();
    if (drain && !Drain(fd)) return false;
    at += n;
  }
  return true;
}

// Polls until `want` bytes came on `fd`, at most `polls` passes: the answer.
// Short when the connection closed or the passes ran out.
template <typename Poll>
std::vector<uint8_t> Answer(int fd, size_t want, Poll poll, int polls) {
  std::vector<uint8_t> got;
  uint8_t buf[4096];
  for (int i = 0; i < polls && got.size() < want; ++i) {
    poll();
    const ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (k > 0) got.insert(got.end(), buf, buf + k);
    if (k == 0) break;
  }
  return got;
}

}  // namespace live
