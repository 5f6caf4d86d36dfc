// Fuzz target: the IEC runtime's link server as the host runs it (the listening
// port of the debug switch, its eight slots and the host's passes), over loopback.
//
// Input: one client's byte stream. Each piece is as long as its first byte says
// (1 + byte % 64) and goes out as its own write, with host passes between the
// pieces; then the client closes. Liveness after every input: the server lets the
// closed connection go, and a query on a fresh connection is answered, each within
// a bounded number of passes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "iec/library/gravlin_bind.h"
#include "iec/runtime/t5cs.h"
#include "iec/runtime/t5host.h"
#include "support/free_port.h"
#include "support/fuzz_root.h"
#include "support/loopback.h"

namespace {

u16 g_port = 0;
u32 Clock() { return 1000; }  // the host's passes need no time to go by

void Once() {
  if (g_port) return;
  const std::string& root = FuzzRoot_Make("t5cs_server_fuzz");
  std::filesystem::create_directories(root + "/mnt/cfg");
  T5_SetTickSource(Clock);
  const int off = FreePortOffset({1100, 9000, 11173});
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(off).c_str(), 1);
  g_port = static_cast<u16>(1100 + off);
  GravlinRuntime = 1;  // as a downloaded IEC block leaves it
  T5_init = 0;
  Gravlin_init();
}

// The debug switch: the runtime's link on the listening port.
void Switch() {
  T5_Connect_Ethernet();
  if (eth_conn != 1) {
    std::fprintf(stderr, "the link's port %u cannot be opened\n", g_port);
    std::abort();
  }
}

void Pass(int fd) {
  Gravlin_Comm_service();
  u8 sink[2048];
  if (fd >= 0)
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

int Connect() {
  const int fd = LoopbackConnect(g_port);
  if (fd < 0) {
    std::perror("connect");
    std::abort();
  }
  return fd;
}

[[noreturn]] void Stuck(const char* what) {
  std::fprintf(stderr, "link server stuck: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Once();
  if (!eth_conn || IsCommMode_Zelan) Switch();
  const int bound = 200 + 4 * static_cast<int>(size);
  int fd = Connect();
  for (size_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(size - at, 1 + data[at] % 64);
    // A server that reads no more (it let the client go, or the link went back to
    // the controller) gets the rest of the piece no more.
    for (size_t sent = 0, tries = 0; sent < n && tries < 64; ++tries) {
      const ssize_t w = ::send(fd, data + at + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) sent += static_cast<size_t>(w);
      else if (w == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      Pass(fd);
    }
    at += n;
    Pass(fd);
  }
  ::close(fd);
  int passes = 0;
  while (T5CS_GetNbHostTCP(&csData) != 0) {
    if (++passes > bound) Stuck("a closed client's connection is kept");
    // The programming-command marker hands the link back to the controller (its
    // connections are closed with the listener): the user's next debug switch
    // takes it again.
    if (IsCommMode_Zelan) Switch();
    Pass(-1);
  }
  if (!eth_conn || IsCommMode_Zelan) Switch();
  fd = Connect();
  const std::vector<u8> query = {'T', '5', 0, 3, 21, 0, 1};
  if (::send(fd, query.data(), query.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(query.size())) Stuck("send");
  std::vector<u8> got;
  for (passes = 0; got.size() < 7; ++passes) {
    if (passes > bound) Stuck("a fresh client's query is not answered");
    Gravlin_Comm_service();
    u8 buf[16];
    const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) got.insert(got.end(), buf, buf + r);
  }
  if (got != std::vector<u8>{'T', '5', 0, 3, 21, 0, 0}) Stuck("the query's answer is wrong");
  ::close(fd);
  while (T5CS_GetNbHostTCP(&csData) != 0) {
    if (++passes > 2 * bound) Stuck("the query's connection is kept");
    Pass(-1);
  }
  return 0;
}
