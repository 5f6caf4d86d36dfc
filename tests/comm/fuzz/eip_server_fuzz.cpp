// Fuzz target: the EtherNet/IP adapter as the Ethernet step polls it, on
// loopback. The first byte's top bit picks the way in: clear, the input is a
// session's byte stream on TCP, cut into pieces of random sizes (the first byte
// seeds them); set, it is a run of datagrams {u16 length, bytes} on UDP 2222
// while a class-1 consuming connection is open. After it a good scanner on a
// fresh session must read the produced assembly and find in it the value just
// stored in its register (the request sent in pieces too), and in the datagram
// case the connection's own next datagram must still land.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/enet/dpr.h"
#include "comm/enet/eip.h"
#include "core/plc_regs.h"
#include "comm/fuzz/enet_loopback.h"
#include "comm/fuzz/live_server.h"

namespace {
u16 g_tcpPort = 0, g_udpPort = 0;
int g_udp = -1;
u16 g_value = 0;
constexpr u32 kOtId = 0x0A0B0C0D;

void Poll() {
  live::Tick();
  Eip_Scan(0);
  EnetThread();
}

void Put16(u8* p, u16 v) { LE_Put16(p, v); }
void Put32(u8* p, u32 v) { LE_Put32(p, v); }

// A consuming-only class-1 connection (RPI 1 s, time-out 512 s) with kOtId,
// opened through the encapsulation handler as a session's SendRRData would.
void OpenConsuming() {
  u8 m[24 + 16 + 60] = {};
  const u8 path[] = {0x20, 0x04, 0x2C, 0x64};
  u8* cip = m + 24 + 16;
  const u8 head[] = {0x54, 2, 0x20, 0x06, 0x24, 0x01};
  std::memcpy(cip, head, sizeof head);
  u8* d = cip + sizeof head;
  d[0] = 0x0A;
  d[1] = 0x0E;
  Put32(d + 2, kOtId);
  Put32(d + 6, 0x55667788);
  Put16(d + 10, 0x4242);
  Put16(d + 12, 0x1337);
  Put32(d + 14, 0xCAFE0001);
  d[18] = 7;
  Put32(d + 22, 1000000);
  Put16(d + 26, 0x4000 | (4 + 6));
  Put32(d + 28, 1000000);
  Put16(d + 32, 0);
  d[34] = 0x01;
  d[35] = sizeof path / 2;
  std::memcpy(d + 36, path, sizeof path);
  const u16 cipLen = static_cast<u16>(sizeof head + 36 + sizeof path);
  u8* rr = m + 24;
  Put16(rr + 6, 2);
  Put16(rr + 12, 0xB2);
  Put16(rr + 14, cipLen);
  Put16(m, 0x6F);
  Put16(m + 2, static_cast<u16>(16 + cipLen));
  static u8 tx[EIP_BUF];
  u32 txLen = 0;
  EncapMsg(0, 0x7F000001, m, 24u + 16u + cipLen, tx, &txLen);
}

bool ConsumingOpen() {
  for (u32 i = 0; i < 8; ++i) {
    const EipSlotView v = Eip_SlotView(0, i);
    if (v.used && (v.transport & 0x80)) return true;
  }
  return false;
}

void SendDatagram(const u8* d, size_t n) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(g_udpPort);
  ::sendto(g_udp, d, n, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    const int offset = live::EnetOnLoopback({EIP_TCP_PORT, EIP_UDP_PORT});
    g_tcpPort = static_cast<u16>(EIP_TCP_PORT + offset);
    g_udpPort = static_cast<u16>(EIP_UDP_PORT + offset);
    PortConfig& c = Dpr_Configuration[0];
    c.ServiceFlags = SVC_EIP;
    c.EipSlot[0][0] = 32768;
    c.EipSlot[0][1] = 8;
    c.EipSlot[1][0] = 32768 + 16 * 100;
    c.EipSlot[1][1] = 4;
    Eip_Init(0, live::Pool());
    g_udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < 10; ++i) Poll();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  int bad = -1;
  if (data[0] & 0x80) {
    // Only the harness's connection listens on the port: what earlier inputs
    // opened is closed first.
    for (u16 id = 1; id <= CIP_CONNECTIONS; ++id)
      if (ConnCfg* c = Conn_Cfg_Inst_Find(id)) EipConnectionClose(c);
    OpenConsuming();
    for (size_t at = 1; size - at >= 2;) {
      size_t n = data[at] | data[at + 1] << 8;
      at += 2;
      if (n > size - at) n = size - at;
      SendDatagram(data + at, n);
      Poll();
      at += n;
    }
  } else {
    bad = live::Connect(g_tcpPort);
    if (bad < 0) live::Fail("the adapter stopped listening");
    live::Pieces pieces(data[0]);
    live::SendInPieces(bad, data, 1, size, pieces, Poll, true);
  }
  // A good scanner on a fresh session: Get_Attribute_Single of the produced
  // assembly's data, which carries %R1 (just given a value of this input's).
  ++g_value;
  u8 value[2];
  LE_Put16(value, g_value);
  PlcReg_Set(ADDR_R, value, 16);
  Poll();
  const int good = live::Connect(g_tcpPort);
  if (good < 0) live::Fail("the adapter stopped listening");
  const u8 cip[] = {0x0E, 3, 0x20, 0x04, 0x24, 101, 0x30, 3};
  u8 req[24 + 16 + sizeof cip] = {0x6F};
  Put16(req + 2, 16 + sizeof cip);
  Put16(req + 24 + 6, 2);
  Put16(req + 24 + 12, 0xB2);
  Put16(req + 24 + 14, sizeof cip);
  std::memcpy(req + 24 + 16, cip, sizeof cip);
  live::Pieces goodPieces(data[0] ^ static_cast<uint32_t>(size));
  if (!live::SendInPieces(good, req, 0, sizeof req, goodPieces, Poll, false))
    live::Fail("the good client's connection is gone");
  const auto a = live::Answer(good, 24 + 16 + 4 + 8, Poll, 20000);
  if (a.size() != 24 + 16 + 4 + 8 || a[0] != 0x6F || LE_Get32(&a[8]) != 0 || a[24 + 16] != 0x8E || a[24 + 16 + 2] != 0)
    live::Fail("the good client was not answered");
  if (LE_Get16(&a[24 + 16 + 4]) != g_value) live::Fail("the good client read a wrong value");
  live::Abort(good);
  if (data[0] & 0x80) {
    // The connection's own data. Its sequence count must be newer, in wrap-around
    // terms, than what the input's datagrams left: of three counts a third of the
    // range apart one always is, whatever they left.
    if (!ConsumingOpen()) live::Fail("the class-1 connection closed");
    bool landed = false;
    for (const u32 seq : {0u, 0x55555555u, 0xAAAAAAAAu}) {
      ++g_value;
      u8 d[28] = {};
      Put16(d, 2);
      Put16(d + 2, 0x8002);
      Put16(d + 4, 8);
      Put32(d + 6, kOtId);
      Put32(d + 10, seq);
      Put16(d + 14, 0xB1);
      Put16(d + 16, 10);
      Put32(d + 20, 1);  // run
      Put16(d + 24, g_value);
      SendDatagram(d, sizeof d);
      for (int i = 0; i < 20000 && !landed; ++i) {
        Poll();
        landed = LE_Get16(EipRxData) == g_value;
      }
      if (landed) break;
    }
    if (!landed) live::Fail("the connection's own data did not land");
  }
  live::Abort(bad);
  return 0;
}
