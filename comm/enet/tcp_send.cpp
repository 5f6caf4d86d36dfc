// The one send of every TCP server's answers: bounded by what its client has
// not taken. Apart from the slot rule, which needs no socket layer.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "comm/enet/enet.h"
#include "platform/iobatch.h"

namespace {
constexpr u32 kQueuedAsk = CONN_SEND_QUEUE_MAX / 2;
}  // namespace

EnetSent Enet_TcpSend(NX_TCP_SOCKET* s, NX_PACKET_POOL* pool, const u8* data, u32 n, u32 segment) {
  // Answers its client has not taken fill the connection's queue: past the bound
  // it is refused, whatever room the kernel would still give. The queue only grows
  // by what is sent here, so the kernel is asked only when what it held when last
  // asked plus what was sent since could reach the bound: an ioctl an answer was a
  // tenth of a busy server's system calls.
  // Asked before an answer could take it past half the bound: below that it may
  // be queued with the pass's other socket calls (iobatch.h), whose send must not
  // find the kernel's buffer full, and asked first it mostly still is (a plain
  // send of its own costs the pass a system call more); what is queued for the
  // connection goes out first, so the kernel's count is the whole queue.
  const int fd = s->acceptedFd >= 0 ? s->acceptedFd : s->fd;
  if (fd >= 0 && s->queuedAtMost + n > kQueuedAsk) {
    IoBatch_Flush(fd);
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0) {
      s->queuedAtMost = queued > 0 ? static_cast<u32>(queued) : 0u;
      if (s->queuedAtMost >= CONN_SEND_QUEUE_MAX) return EnetSent::Refused;
    }
  }
  for (u32 off = 0; off < n;) {
    const u32 k = n - off < segment ? n - off : segment;
    // An answer cut after its first segments cannot be sent again whole.
    const EnetSent noPacket = off ? EnetSent::Refused : EnetSent::Later;
    NX_PACKET* p = nullptr;
    if (_nx_packet_allocate(pool, &p, 44, NX_NO_WAIT) != NX_SUCCESS) return noPacket;
    if (_nx_packet_data_append(p, data + off, k, pool, NX_NO_WAIT) != NX_SUCCESS) {
      _nx_packet_release(p);
      return noPacket;
    }
    // The send releases the packet whatever becomes of it.
    const bool queue = s->queuedAtMost + k <= kQueuedAsk;
    const u32 st = queue ? Nx_TcpSendQueued(s, p) : _nx_tcp_socket_send(s, p, NX_NO_WAIT);
    if (st != NX_SUCCESS) return EnetSent::Refused;
    s->queuedAtMost += k;
    off += k;
  }
  return EnetSent::Yes;
}
