// Fuzz target: the Modbus TCP server as the Ethernet step polls it, on
// loopback. The input comes from one master as a byte stream (the first byte's
// low six bits set the segment size); after it a good master, connected all
// along, must still have its read answered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "comm/fuzz/enet_loopback.h"
#include "comm/fuzz/live_server.h"

namespace {
u16 g_port = 0;
int g_good = -1;
u16 g_tid = 0;

void Poll() {
  live::Tick();
  Modbus_Scan(0);
  EnetThread();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    const int offset = live::EnetOnLoopback({502});
    g_port = static_cast<u16>(502 + offset);
    Dpr_Configuration[0].ServiceFlags = SVC_MODBUS;
    Modbus_Init(0, live::Pool());
    for (int i = 0; i < 10; ++i) Poll();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const int bad = live::Connect(g_port);
  if (bad < 0) live::Fail("the server stopped listening");
  live::SendInSegments(bad, data, size, 11, Poll);
  Poll();
  // The good master: a read of holding register 1, answered in 11 bytes.
  if (g_good < 0) g_good = live::Connect(g_port);
  ++g_tid;
  const u8 req[12] = {static_cast<u8>(g_tid >> 8), static_cast<u8>(g_tid), 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
  if (!live::SendAll(g_good, req, sizeof req, Poll)) live::Fail("the good client's connection is gone");
  const auto a = live::Answer(g_good, 11, Poll, 20000);
  if (a.size() != 11 || a[0] != req[0] || a[1] != req[1] || a[7] != 3) live::Fail("the good client was not answered");
  live::Abort(bad);
  return 0;
}
