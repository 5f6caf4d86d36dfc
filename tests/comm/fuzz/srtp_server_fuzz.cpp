// Fuzz target: the SRTP server as the Ethernet step polls it, on loopback. The
// input comes from one client as a byte stream cut into pieces of random sizes
// (the first byte seeds them); after it a good client on a fresh connection must
// have its read answered with the register's value, the read itself sent in pieces.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/srtp.h"
#include "core/plc_regs.h"
#include "comm/fuzz/enet_loopback.h"
#include "comm/fuzz/live_server.h"

namespace {
u16 g_port = 0;
u16 g_seq = 0;

void Poll() {
  live::Tick();
  Srtp_Scan(0);
  EnetThread();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    const int offset = live::EnetOnLoopback({SRTP_PORT});
    g_port = static_cast<u16>(SRTP_PORT + offset);
    Dpr_Configuration[0].ServiceFlags = SVC_SRTP;
    Srtp_Init(0, live::Pool());
    for (int i = 0; i < 10; ++i) Poll();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const int bad = live::Connect(g_port);
  if (bad < 0) live::Fail("the server stopped listening");
  live::Pieces pieces(data[0]);
  live::SendInPieces(bad, data, 1, size, pieces, Poll, true);
  Poll();
  // A good client on a fresh connection: a read of %R1 (service 4, selector 8),
  // answered in the header with the value just stored there.
  const int good = live::Connect(g_port);
  if (good < 0) live::Fail("the server stopped listening");
  ++g_seq;
  u8 value[2];
  LE_Put16(value, static_cast<u16>(g_seq * 7 + 1));
  PlcReg_Set(ADDR_R, value, 16);
  u8 req[SRTP_HEADER] = {};
  req[0] = 2;
  LE_Put16(req + 2, g_seq);
  req[9] = 1;
  req[31] = 0xC0;
  req[42] = 4;
  req[43] = 8;
  LE_Put16(req + 46, 1);
  if (!live::SendInPieces(good, req, 0, sizeof req, pieces, Poll, false)) live::Fail("the good client's connection is gone");
  const auto a = live::Answer(good, SRTP_HEADER, Poll, 20000);
  if (a.size() != SRTP_HEADER || a[0] != 3 || LE_Get16(&a[2]) != g_seq || a[31] != SRTP_ACK_DATA)
    live::Fail("the good client was not answered");
  if (LE_Get16(&a[44]) != LE_Get16(value)) live::Fail("the good client read a wrong value");
  live::Abort(good);
  live::Abort(bad);
  return 0;
}
