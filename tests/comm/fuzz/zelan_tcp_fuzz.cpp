// Fuzz target: the programming link over TCP, in process: a client on loopback
// sends the bytes, the link parses headers, logins and long blocks, and the
// harness serves the command channel in the command processor's place, or the
// command processor itself does.
//
// Input: byte 0 the serving rule (bits 0..1: 0 answer 0xA0, 1 answer a block
// of byte 1's length, 2 answer busy (0x60), 3 mark the end of an answer;
// bit 2: the command processor serves instead; bits 3..7 the clock words'
// seed); then chunks {u8 length, bytes}, each sent as its own write so messages
// split and join across segments.
//
// Liveness after every input: once the client has gone, a valid request on a
// fresh connection is answered by the command processor within a few passes of
// the target's own clock (5 ms a pass), far less than any time-out of the link or
// the processor: nothing the input left behind may hold it up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/enet/dpr.h"
#include "comm/enet/enet.h"
#include "core/command.h"
#include "core/main.h"
#include "core/plc_regs.h"
#include "core/vcomm.h"
#include "graphics/gdi.h"
#include "platform/board.h"
#include "platform/fpga.h"
#include "support/fuzz_root.h"
#include "support/loopback.h"

namespace {

NX_PACKET_POOL g_pool;
u16 g_port = 0;
u32 g_ms = 1000;
u32 Clock() { return g_ms; }
void ReadClock(timespec* ts) { *ts = timespec{static_cast<time_t>(g_ms / 1000), static_cast<long>(g_ms % 1000) * 1000000}; }
constexpr u8 kNode = 7;
constexpr int kAnswerPasses = 20;  // 100 ms of the target's clock

void Once() {
  if (g_port) return;
  static u8 memory[200 * 1600];
  _nx_packet_pool_create(&g_pool, "zelan fuzz pool", 1520, memory, sizeof memory);
  // Below the ephemeral range: the clients' closed connections never hold it.
  const int offset = 2000 + ::getpid() % 10000;
  ::setenv("CONTROLLER_PORT_OFFSET", std::to_string(offset).c_str(), 1);
  g_port = static_cast<u16>(18501 + offset);
  FuzzRoot_Display("zelan_tcp_fuzz");
  Board_Init();
  Enet_SetClock(Clock);
  FPGA_SetClockSource(ReadClock);
  _nx_ip_create(&Enet_IpInstance[2], "lo", 0x7F000001, 0xFF000000, &g_pool);
  if (Zelan_Init(2, &g_pool) != 0) std::abort();
}

void Serve(u8 rule, u8 blockLen) {
  if (rule & 4) {
    Cmd_Check();
    return;
  }
  bool got = false;
  while (Etn_CheckRx()) {
    Etn_GetRx();
    got = true;
  }
  if (!got) return;
  switch (rule & 3) {
    case 0: Etn_PutTx(0xA0); break;
    case 1: {
      u8 block[DPR_TX_MAX];
      const u32 n = blockLen % DPR_TX_MAX;
      for (u32 i = 0; i < n; ++i) block[i] = static_cast<u8>(i == 0 ? 0xFF : i);
      Etn_PutnTx(block, n);
      break;
    }
    case 2: Etn_PutTx(0x60); break;
    default: Etn_PutTx(0x70); break;
  }
}

void Poll(int fd, u8 rule, u8 blockLen, int n) {
  for (int i = 0; i < n; ++i) {
    g_ms += 5;
    Zelan_Scan(2);
    EnetThread();
    Serve(rule, blockLen);
    u8 sink[4096];
    while (fd >= 0 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
}

int Connect() {
  const int fd = LoopbackConnect(g_port);
  if (fd < 0) {
    std::perror("connect");
    std::abort();
  }
  const int one = 1;  // each write goes out at once: the passes take no real time
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

[[noreturn]] void Stuck(const char* what) {
  std::fprintf(stderr, "programming link stuck: %s\n", what);
  std::abort();
}

// A valid request on a fresh connection gets its answer (the node's id, or busy
// while a tool holds the link) within kAnswerPasses passes.
void CheckAnswered() {
  for (int i = 0; Zelan_ConnCnt(2) != 0; ++i) {
    if (i > 50) Stuck("a closed client's connection is kept");
    Poll(-1, 4, 0, 1);
  }
  const int fd = Connect();
  for (int i = 0; Zelan_ConnCnt(2) == 0; ++i) {
    if (i > 50) Stuck("a fresh client is not taken");
    g_ms += 5;
    Zelan_Scan(2);
    EnetThread();
  }
  const u8 frame[3] = {9, 0, Cmd_CheckByte(9, nullptr, 0)};
  u8 m[28 + 3] = {};
  LE_Put16(m + 4, 1);
  LE_Put16(m + 26, 3);
  std::memcpy(m + 28, frame, 3);
  ::send(fd, m, sizeof m, MSG_NOSIGNAL);
  std::vector<u8> in;
  for (int i = 0;; ++i) {
    if (i > kAnswerPasses) Stuck("a valid request is not answered at once");
    g_ms += 5;
    Zelan_Scan(2);
    EnetThread();
    Cmd_Check();
    u8 buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) in.insert(in.end(), buf, buf + n);
    if (in.size() >= 28 && in.size() >= 28u + LE_Get16(&in[26])) break;
  }
  const std::vector<u8> data(in.begin() + 28, in.begin() + 28 + LE_Get16(&in[26]));
  const std::vector<u8> id = {0xFF, 1, kNode, Cmd_CheckByte(0xFF, &kNode, 1)};
  if (data != id && !(in[7] == 8 && data == std::vector<u8>{0x60})) Stuck("a valid request got a wrong answer");
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Once();
  g_ms += 100000;  // every hold-off and idle time of the last input has passed
  Dpr_Init();
  LE_Put16(&DprMap[DPR_CLOCK], data[0] >> 3);
  std::memset(plc_reg, 0, PLC_REG_SIZE);
  std::memcpy(plc_reg + OFS_WATCHBAT, "WATCHBAT", 8);
  SR_Put(29, kNode);
  Vcomm_Lock = Vcomm_Host = Vcomm_Mode = 0;
  Cmd_Downloading = 0;
  Cmd_Init(0);
  Zelan_Init(2, &g_pool);
  for (int i = 0; i < 4; ++i) Poll(-1, 0, 0, 1);  // listening
  const int fd = Connect();
  Poll(fd, 0, 0, 4);
  const u8 rule = data[0], blockLen = data[1];
  size_t pos = 2;
  while (pos < size) {
    size_t n = data[pos++];
    if (n > size - pos) n = size - pos;
    if (n) ::send(fd, data + pos, n, MSG_NOSIGNAL);
    pos += n;
    Poll(fd, rule, blockLen, 3);
  }
  Poll(fd, rule, blockLen, 24);
  ::close(fd);
  Poll(-1, rule, blockLen, 4);
  CheckAnswered();
  return 0;
}
