// Ping client of each IP instance: the user program's target and time-out in,
// the round trip in ms (or 0xFFFFFFFF, no answer) out, one step per pass over
// the socket emulation's echo machinery; nothing waits.
#include "comm/enet/enet.h"

namespace {

constexpr u32 kNoAnswer = 0xFFFFFFFFu;

struct PingInstance {
  u32 target, timeout;
  u32 sent;    // when the echo request went out (ms)
  u32 result;
};
PingInstance g_ping[ENET_INSTANCES];

}  // namespace

u32 Ping_Init(u32 inst, NX_PACKET_POOL*) {
  if (inst >= ENET_INSTANCES) return 1;
  g_ping[inst] = PingInstance{0, 0, 0, kNoAnswer};
  NX_IP* ip = &Enet_IpInstance[inst];
  ip->pingRequests = ip->pingReplies = 0;
  return 0;
}

u32 Ping_Scan(u32 target, u32 timeout, u32 inst) {
  if (inst >= ENET_INSTANCES) return kNoAnswer;
  PingInstance& p = g_ping[inst];
  NX_IP* ip = &Enet_IpInstance[inst];
  if (target != p.target || timeout != p.timeout) p.result = kNoAnswer;
  p.target = target;
  p.timeout = timeout;
  if (target == 0) return p.result;
  // The subnet's broadcast address is never pinged, nor the limited broadcast;
  // a time-out under 100 ms means no ping.
  const u32 mask = ip->netmask;
  if (mask && (target & mask) == (ip->address & mask) && (target | mask) == 0xFFFFFFFFu) return p.result;
  if (target == 0xFFFFFFFFu || timeout <= 99) return p.result;
  if (!Enet_LinkUp[inst]) {
    p.result = kNoAnswer;
    return p.result;
  }
  const u32 now = Enet_Now();
  NX_PACKET* reply = nullptr;
  const u32 st = _nx_icmp_ping(ip, target, nullptr, 0, &reply, timeout);
  if (st == NX_SUCCESS) {
    p.result = Conn_Since(now, p.sent);
    if (reply) _nx_packet_release(reply);
  } else if (st == NX_IN_PROGRESS) {
    p.sent = now;
  } else if (ip->pingRequests != ip->pingReplies && Conn_Since(now, p.sent) > timeout) {
    p.result = kNoAnswer;
    ip->pingRequests = ip->pingReplies;  // the outstanding request is forgotten
  }
  return p.result;
}
