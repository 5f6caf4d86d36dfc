#include "platform/hostport.h"

#include <cstdlib>

long HostPort_Offset() {
#ifdef CONTROLLER_HOST
  // Per thread (the web thread asks too); the text is parsed again only when the
  // variable changed.
  thread_local const char* seen = nullptr;
  thread_local long parsed = 0;
  const char* e = std::getenv("CONTROLLER_PORT_OFFSET");
  if (e != seen) {
    seen = e;
    parsed = e ? std::strtol(e, nullptr, 10) : 0;
  }
  return parsed > 0 ? parsed : 0;
#else
  return 0;
#endif
}

u16 HostPort_Apply(u16 port, long offset) {
  if (offset > 0 && offset + port <= 65535) return static_cast<u16>(port + offset);
  return port;
}
