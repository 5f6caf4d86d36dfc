// Fuzz target: the register-page HTTP server as the Ethernet step polls it, on
// loopback. The input comes from one client as a byte stream (the first byte's
// low six bits set the segment size); after it a good client's register read
// must still be answered. A login is set, so that only the register pages are
// open to the input (no PUT or DELETE reaches the drive).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "comm/fuzz/enet_loopback.h"
#include "comm/fuzz/live_server.h"
#include "web/tovia.h"

namespace {
u16 g_port = 0;

void Poll() {
  live::Tick();
  Http_Scan(0);
  EnetThread();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    const int offset = live::EnetOnLoopback({80});
    g_port = static_cast<u16>(80 + offset);
    PortConfig& c = Dpr_Configuration[0];
    c.ServiceFlags = SVC_HTTP;
    std::strcpy(c.HttpLogin.text[0], "fuzz");
    std::strcpy(c.HttpLogin.text[1], "not-guessed");
    ToviaHttp = 0;
    Http_Init(0, live::Pool());
    for (int i = 0; i < 10; ++i) Poll();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const int bad = live::Connect(g_port);
  if (bad < 0) live::Fail("the server stopped listening");
  live::SendInSegments(bad, data, size, 29, Poll);
  Poll();
  // The good client: a register page, served while the bad one may still hold
  // the server (it gives way to a client waiting in the queue).
  const int good = live::Connect(g_port);
  if (good < 0) live::Fail("the good client cannot connect");
  static const char kReq[] = "GET /readreg.htm?reg-R1 HTTP/1.0\r\n\r\n";
  if (!live::SendAll(good, reinterpret_cast<const u8*>(kReq), sizeof kReq - 1, Poll)) live::Fail("the good client's connection is gone");
  const auto a = live::Answer(good, 12, Poll, 20000);
  if (a.size() < 12 || std::memcmp(a.data(), "HTTP/1.0 200", 12) != 0) live::Fail("the good client was not answered");
  live::Abort(good);
  live::Abort(bad);
  return 0;
}
