// A host's IPv4 address by the tool's deadline. A numeric address needs no look-up;
// a name is looked up on a thread of its own, which the tool leaves behind when no
// answer comes in time (getaddrinfo cannot be stopped, and its own time-outs are the
// resolver's, not the user's --timeout).
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "tools/common/deadline.h"

namespace toolwait {

enum class Resolved { Ok, Unknown, TimedOut };

// *out: the address (port 0) when Ok; *why: the resolver's words when Unknown.
inline Resolved ResolveBy(const std::string& host, const Deadline& d, in_addr* out, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
    *out = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    return Resolved::Ok;
  }
  // What the look-up thread and the waiter share; the last of the two frees it.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    in_addr addr{};
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, host] {
      addrinfo h{};
      h.ai_family = AF_INET;
      h.ai_socktype = SOCK_STREAM;
      addrinfo* r = nullptr;
      int rc = ::getaddrinfo(host.c_str(), nullptr, &h, &r);
      if (rc == 0 && !r) rc = EAI_NONAME;
      std::lock_guard<std::mutex> l(shared->m);
      if (rc == 0) shared->addr = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr;
      if (r) ::freeaddrinfo(r);
      shared->rc = rc;
      shared->done = true;
      shared->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    *why = std::string("no thread for the look-up: ") + e.what();
    return Resolved::Unknown;
  }
  std::unique_lock<std::mutex> l(shared->m);
  if (!shared->cv.wait_for(l, std::chrono::milliseconds(d.MsLeft()), [&] { return shared->done; }))
    return Resolved::TimedOut;
  if (shared->rc != 0) {
    *why = ::gai_strerror(shared->rc);
    return Resolved::Unknown;
  }
  *out = shared->addr;
  return Resolved::Ok;
}

}  // namespace toolwait
