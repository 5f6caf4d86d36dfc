// The DHCP client of the two wired ports: its own IPv4 and UDP headers on a
// packet socket (the interface has no usable address while it runs), polled one
// step per pass from the Ethernet step.
#include "comm/netcfg/dhcp.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/backoff.h"
#include "platform/fpga.h"
#include "platform/nx_api.h"
#include "platform/pollset.h"
#include "platform/system.h"

namespace {

constexpr u32 kFrame = 576, kIpHdr = 20, kUdpHdr = 8, kMsg = kFrame - kIpHdr - kUdpHdr;  // 548
constexpr u32 kReplyTicks = 60000;  // 6 s
const char* const inf[2] = {"eth0", "eth1"};

struct DhcpProc {
  u32 state;
  u8 message, offered, bound, status, leaseRunning, wanted;
  int sock;
  u8 tx[kMsg];
  u8 rx[1536];
  sockaddr_ll dest;
  u8 frame[kFrame];
  u32 replyTimer, leaseTimer;
  u32 xid, offeredAddress;
  // The socket's opening: while it cannot be made (no interface yet, a failed
  // bind) it is tried again after `retryTicks`, doubled each time; `told` is
  // the errno last said on the console.
  u8 opening;
  int told;
  u32 retryStamp, retryTicks;
};

constexpr u32 kRetryFirstTicks = 10000, kRetryMostTicks = 600000;  // 1 s, 60 s

DhcpProc dhcpProcCtrl[4];
u32 dhcpOffered[4][9];
u32 (*g_tick)() = FPGA_GetFrt;

u16 Checksum(const u8* p, size_t n, u32 sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<u32>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<u32>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<u16>(~sum);
}

void Put32(u8* p, u32 v) {
  p[0] = static_cast<u8>(v >> 24);
  p[1] = static_cast<u8>(v >> 16);
  p[2] = static_cast<u8>(v >> 8);
  p[3] = static_cast<u8>(v);
}
u32 Get32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

const u8* Mac(u32 instance) { return &tinyImage[8 + 6 * instance]; }

}  // namespace

int dhcpTimer(u32* stamp, u32 ticks) {
  const u32 now = g_tick();
  if (ticks == 0) {
    *stamp = now;
    return 0;
  }
  return now - *stamp >= ticks ? 1 : 0;
}

namespace {

void CloseSocket(DhcpProc& d) {
  if (d.sock < 0) return;
  PollSet_Remove(d.sock);
  ::close(d.sock);
  d.sock = -1;
}

// Says once why the instance has no socket; an opening that works again resets it.
void Tell(DhcpProc& d, u32 number, int err, const char* what) {
  if (d.told == err) return;
  d.told = err;
  if (err) {
    std::fprintf(stderr, "%s: the DHCP client waits: %s (%s); it tries again later\n", inf[number], what,
                 std::strerror(err));
  }
}

// Only UDP to port 68 of unfragmented IPv4 reaches the socket (it sees the frame
// from its IPv4 header): the rest of the interface's traffic is not queued for it.
const sock_filter kOnlyClientPort[] = {
    BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 17, 0, 6),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),          BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 4, 0),
    BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),         BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 68, 0, 1),  BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
    BPF_STMT(BPF_RET | BPF_K, 0),
};

// Opens the instance's packet socket, bound to its own interface only: with no
// such interface (or a failed bind) no socket is kept, as one bound to index 0
// would take the IPv4 frames of every interface, other ports' answers among them.
u32 OpenSocket(DhcpProc& d, u32 number) {
  CloseSocket(d);
  dhcpTimer(&d.retryStamp, 0);
  d.retryTicks = BackOff_Next(d.retryTicks, kRetryFirstTicks, kRetryMostTicks);
  const int index = static_cast<int>(::if_nametoindex(inf[number]));
  if (index == 0) {
    Tell(d, number, errno, "no interface");
    return 0;
  }
  // Protocol 0 until the bind: a socket made for IPv4 would take frames of every
  // interface before it is bound.
  const int s = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    Tell(d, number, errno, "no packet socket");
    return 67;
  }
  const int aux = 1;
  ::setsockopt(s, SOL_PACKET, PACKET_AUXDATA, &aux, sizeof aux);
  const sock_fprog prog{static_cast<unsigned short>(std::size(kOnlyClientPort)),
                        const_cast<sock_filter*>(kOnlyClientPort)};
  ::setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
  d.dest.sll_family = AF_PACKET;
  d.dest.sll_protocol = htons(ETH_P_IP);
  d.dest.sll_ifindex = index;
  d.dest.sll_halen = 6;
  std::memset(d.dest.sll_addr, 0xFF, 6);
  if (::bind(s, reinterpret_cast<sockaddr*>(&d.dest), sizeof d.dest) != 0) {
    Tell(d, number, errno, "the socket cannot be bound to the interface");
    ::close(s);
    return 67;
  }
  Tell(d, number, 0, "");
  d.sock = s;
  d.retryTicks = 0;
  PollSet_Add(s);
  return 0;
}

// What came while no answer is awaited is read and dropped, so the queue never fills.
void Drain(DhcpProc& d) {
  if (d.sock < 0 || PollSet_Input(d.sock) == PollSeen::Idle) return;
  u8 f[kFrame];
  for (int i = 0; i < 64; ++i) {
    if (::recv(d.sock, f, sizeof f, MSG_DONTWAIT) >= 0) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) PollSet_Drained(d.sock);
    return;
  }
}

}  // namespace

u32 dhcpInit(u32 instance, NX_PACKET_POOL*, u32 on, u32 number) {
  if (number > 1) return 67;
  DhcpProc& d = dhcpProcCtrl[number];
  if (d.xid) CloseSocket(d);
  const int told = d.told;
  std::memset(&d, 0, sizeof d);
  d.sock = -1;
  d.told = told;
  d.wanted = static_cast<u8>(on);
  d.status = 1;
  d.xid = 1;
  (void)instance;
  // Never a DHCP exchange on the development machine's own network: there the
  // instance stays without a socket, acquiring nothing (its protocols start as usual).
  if (!Nx_MayConfigure()) {
    d.status = 0;
    return 0;
  }
  d.opening = 1;
  return OpenSocket(d, number);
}

int sendUdpPacket(u32 length, u32 number, u32 destination) {
  DhcpProc& d = dhcpProcCtrl[number];
  (void)length;  // the frame is always 576 bytes
  u8* f = d.frame;
  std::memset(f, 0, kFrame);
  f[0] = 0x45;
  f[2] = kFrame >> 8;
  f[3] = kFrame & 0xFF;
  f[8] = 64;
  f[9] = 17;
  Put32(f + 16, destination);
  const u16 ipSum = Checksum(f, kIpHdr);
  f[10] = static_cast<u8>(ipSum >> 8);
  f[11] = static_cast<u8>(ipSum);
  u8* u = f + kIpHdr;
  u[1] = 68;
  u[3] = 67;
  u[4] = (kFrame - kIpHdr) >> 8;
  u[5] = (kFrame - kIpHdr) & 0xFF;
  std::memcpy(u + kUdpHdr, d.tx, kMsg);
  // Pseudo-header: source 0, destination, protocol 17, UDP length.
  u32 pseudo = (destination >> 16) + (destination & 0xFFFF) + 17 + (kFrame - kIpHdr);
  u16 udpSum = Checksum(u, kFrame - kIpHdr, pseudo);
  if (udpSum == 0) udpSum = 0xFFFF;
  u[6] = static_cast<u8>(udpSum >> 8);
  u[7] = static_cast<u8>(udpSum);
  if (::sendto(d.sock, f, kFrame, 0, reinterpret_cast<sockaddr*>(&d.dest), sizeof d.dest) == kFrame) return 1;
  // The interface went away under the socket: it is opened again once one is there.
  if (errno == ENXIO || errno == ENODEV) {
    Tell(d, number, errno, "the interface went away");
    CloseSocket(d);
    dhcpTimer(&d.retryStamp, 0);
    d.retryTicks = kRetryFirstTicks;
  }
  return 0;
}

int setQryPacket(u32 number, u32 message, u32 instance) {
  DhcpProc& d = dhcpProcCtrl[number];
  const u32* off = dhcpOffered[number];
  u8* m = d.tx;
  std::memset(m, 0, kMsg);
  m[0] = 1;
  m[1] = 1;
  m[2] = 6;
  Put32(m + 4, d.xid);
  if (message == 1) m[10] = 0x80;
  if (message == 7 || message == 8 || message == 9) Put32(m + 12, d.offeredAddress);
  std::memcpy(m + 28, Mac(instance), 6);
  const u8 cookie[4] = {99, 130, 83, 99};
  std::memcpy(m + 236, cookie, 4);
  u8* o = m + 240;
  *o++ = 53;
  *o++ = 1;
  *o++ = static_cast<u8>(message == 9 ? 3 : message);
  *o++ = 61;
  *o++ = 7;
  *o++ = 1;
  std::memcpy(o, Mac(instance), 6);
  o += 6;
  if (d.offered && (message == 1 || message == 3 || message == 9)) {
    *o++ = 50;
    *o++ = 4;
    Put32(o, d.offeredAddress);
    o += 4;
  }
  if (message == 3 || message == 7) {
    *o++ = 54;
    *o++ = 4;
    Put32(o, off[0]);
    o += 4;
  }
  if (message != 7) {
    const u8 want[5] = {55, 3, 1, 3, 6};
    std::memcpy(o, want, 5);
    o += 5;
  }
  *o = 255;
  const u32 to = (message == 7 || message == 9) ? off[0] : 0xFFFFFFFFu;
  return sendUdpPacket(kMsg, number, to);
}

int Dhcp_AcceptFrame(u32 number, const u8* f, u32 got, bool checksumPending) {
  DhcpProc& d = dhcpProcCtrl[number & 1];
  if (got <= 27) return 0;
  if (f[0] != 0x45 || f[9] != 17) return 0;
  const u8* u = f + kIpHdr;
  if ((u[2] << 8 | u[3]) != 68) return 0;
  const u32 total = static_cast<u32>(f[2] << 8 | f[3]);
  if (total > got || total > kFrame || total < kIpHdr + kUdpHdr) return 0;
  const u32 udpLen = static_cast<u32>(u[4] << 8 | u[5]);
  if (udpLen != total - kIpHdr) return 0;
  if (Checksum(f, kIpHdr) != 0) return 0;
  if ((u[6] | u[7]) && !checksumPending) {
    const u32 pseudo = (Get32(f + 12) >> 16) + (Get32(f + 12) & 0xFFFF) + (Get32(f + 16) >> 16) +
                       (Get32(f + 16) & 0xFFFF) + 17 + udpLen;
    if (Checksum(u, udpLen, pseudo) != 0) return 0;
  }
  std::memset(d.rx, 0, sizeof d.rx);
  std::memcpy(d.rx, u + kUdpHdr, total - kIpHdr - kUdpHdr);
  return 1;
}

int readUdpPacket(u32 number) {
  DhcpProc& d = dhcpProcCtrl[number];
  u8 f[kFrame];
  // The kernel says when a checksum is still to be filled in (a frame made on
  // this machine, handed over before the device would have computed it).
  iovec io{f, sizeof f};
  alignas(cmsghdr) u8 control[CMSG_SPACE(sizeof(tpacket_auxdata))];
  msghdr mh{};
  mh.msg_iov = &io;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  if (d.sock < 0 || PollSet_Input(d.sock) == PollSeen::Idle) return 0;
  const ssize_t n = ::recvmsg(d.sock, &mh, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) PollSet_Drained(d.sock);
  if (n <= 27) return 0;
  bool checksumPending = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      checksumPending = (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
    }
  }
  return Dhcp_AcceptFrame(number, f, static_cast<u32>(n), checksumPending);
}

void procOfferAckPacket(u32 number) {
  DhcpProc& d = dhcpProcCtrl[number];
  u32* off = dhcpOffered[number];
  const u8* m = d.rx;
  off[1] = Get32(m + 16);
  // Options from the first after the cookie; every read stays inside the message.
  u32 at = 240;
  while (at < kMsg && m[at] != 255) {
    const u8 code = m[at];
    if (code == 0) {
      ++at;
      continue;
    }
    if (at + 1 >= kMsg) break;
    const u32 len = m[at + 1];
    const u8* v = m + at + 2;
    if (at + 2 + len > kMsg) break;
    switch (code) {
      case 54: if (len >= 4) off[0] = Get32(v); break;
      case 1: if (len >= 4) off[2] = Get32(v); break;
      case 3: if (len >= 4) off[3] = Get32(v); break;
      case 6:
        if (len >= 4) off[4] = Get32(v);
        if (len >= 8) off[5] = Get32(v + 4);
        break;
      case 51: if (len >= 4) off[6] = Get32(v); break;
      case 58: if (len >= 4) off[7] = Get32(v); break;
      case 59: if (len >= 4) off[8] = Get32(v); break;
      default: break;
    }
    at += 2 + len;
  }
  d.offered = 1;
  d.offeredAddress = off[1];
}

void dhcpScan(u32 wanted, u32 number) {
  if (number > 1) return;
  DhcpProc& d = dhcpProcCtrl[number];
  d.wanted = static_cast<u8>(wanted);
  if (d.sock < 0 && d.opening && (wanted || d.bound) && dhcpTimer(&d.retryStamp, d.retryTicks)) OpenSocket(d, number);
  if (d.xid == 0 || d.sock < 0) return;  // not opened
  if (d.state != 3) Drain(d);
  u32* off = dhcpOffered[number];
  switch (d.state) {
    case 1:
      d.message = 1;
      d.state = 2;
      break;
    case 2:
      if (d.message == 1) {
        std::memset(off, 0, sizeof dhcpOffered[number]);
        d.status = 1;
      } else if (d.message == 3) {
        d.status = 1;
      }
      if (d.message >= 1 && d.message <= 9) setQryPacket(number, d.message, number);
      dhcpTimer(&d.replyTimer, 0);
      d.state = 3;
      break;
    case 3: {
      if (!readUdpPacket(number)) {
        if (dhcpTimer(&d.replyTimer, kReplyTicks)) d.state = 0;
        break;
      }
      // Frames for other clients or of another kind leave the wait going: only
      // an answer to this client's question ends it.
      const bool asked = d.message == 1 || d.message == 3 || d.message == 9;
      if (!asked) {
        d.state = 0;
        break;
      }
      if (Get32(d.rx + 4) != d.xid || std::memcmp(d.rx + 28, Mac(number), 6) != 0 ||
          Get32(d.rx + 236) != 0x63825363u)
        break;
      const u8 type = d.rx[240] == 53 ? d.rx[242] : 0;
      if (type == 2) {
        procOfferAckPacket(number);
        d.message = 3;
        d.state = 2;
      } else if (type == 5) {
        procOfferAckPacket(number);
        d.state = 0;
        d.status = 0;
        d.message = 8;
        d.bound = 1;
        if (off[7] == 0) off[7] = off[6];
        dhcpTimer(&d.leaseTimer, 0);
        d.leaseRunning = 1;
      } else {
        d.state = 0;
      }
      break;
    }
    case 5:
      d.message = 7;
      d.status = 2;
      d.bound = 0;
      d.state = 2;
      break;
    default:
      if (!wanted) {
        if (d.bound) d.state = 5;
      } else if (!d.bound) {
        d.state = 1;
      } else if (d.leaseRunning) {
        if (dhcpTimer(&d.leaseTimer, off[7] * 10000u)) {
          d.message = 9;
          d.status = 3;
          d.bound = 0;
          d.leaseRunning = 0;
          d.state = 2;
        }
      } else {
        if (off[7] == 0) off[7] = 300;
        dhcpTimer(&d.leaseTimer, 0);
        d.leaseRunning = 1;
      }
      break;
  }
}

u8 getFromDhcp(u32* value, u8* status, u32 item, u32 number) {
  const DhcpProc& d = dhcpProcCtrl[number & 1];
  static constexpr int kItem[4] = {1, 2, 3, 4};
  if (d.bound && item < 4) *value = dhcpOffered[number & 1][kItem[item]];
  *status = d.status;
  return d.status;
}

u32 getFromDhcp(u32 instance, u32 item) {
  u32 v = 0;
  u8 st = 0;
  if (instance > 1) return 0;
  getFromDhcp(&v, &st, item, instance);
  return v;
}

u8 dhcpState(u32 instance) { return instance > 1 ? 0 : dhcpProcCtrl[instance].status; }

void Dhcp_TakeMessage(u32 instance, const u8* msg, u32 length) {
  DhcpProc& d = dhcpProcCtrl[instance & 1];
  std::memset(d.rx, 0, sizeof d.rx);
  // An empty message may come with no buffer at all: nothing to copy.
  if (length) std::memcpy(d.rx, msg, length < sizeof d.rx ? length : sizeof d.rx);
  procOfferAckPacket(instance & 1);
}

void Dhcp_SetTickSource(u32 (*tick)()) { g_tick = tick ? tick : FPGA_GetFrt; }
const u32* Dhcp_Offered(u32 instance) { return dhcpOffered[instance & 1]; }
u8 Dhcp_Bound(u32 instance) { return dhcpProcCtrl[instance & 1].bound; }
