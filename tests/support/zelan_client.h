// A raw client of the programming link over TCP (port 18501): each message is a
// 28-byte header (version at bytes 4..5, status at 7, data length at 26..27), then a
// piece of the programming protocol's byte stream.
#pragma once
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "support/loopback.h"
#include "support/wait_until.h"

namespace zelan_client {

using Bytes = std::vector<uint8_t>;

inline Bytes Message(const Bytes& data, uint16_t version = 1) {
  Bytes m(28, 0);
  m[4] = static_cast<uint8_t>(version);
  m[5] = static_cast<uint8_t>(version >> 8);
  m[26] = static_cast<uint8_t>(data.size());
  m[27] = static_cast<uint8_t>(data.size() >> 8);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// The reply to one message: its status byte and data; status -1 when none came whole.
struct Reply {
  int status = -1;
  Bytes data;
};

// Connects to the controller's port 18501 on loopback once it listens; -1 when it
// never does. Each reply is waited for up to a minute (a bound only: a loaded machine
// answers late).
inline int Connect() {
  int fd = -1;
  if (!WaitUntil([&] { return (fd = LoopbackConnect(18501)) >= 0; })) return -1;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends one message and reads one reply whole: the header, then as many data bytes
// as it announces.
inline Reply Exchange(int fd, const Bytes& data, uint16_t version = 1) {
  Reply r;
  const Bytes m = Message(data, version);
  if (::send(fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) return r;
  uint8_t h[28];
  if (::recv(fd, h, sizeof h, MSG_WAITALL) != static_cast<ssize_t>(sizeof h)) return r;
  Bytes d(static_cast<size_t>(h[26] | h[27] << 8));
  if (!d.empty() && ::recv(fd, d.data(), d.size(), MSG_WAITALL) != static_cast<ssize_t>(d.size())) return r;
  r.status = h[7];
  r.data = std::move(d);
  return r;
}

}  // namespace zelan_client
