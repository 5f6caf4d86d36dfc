#include "platform/sendring.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/nx_api.h"

#if CONTROLLER_URING
#include <liburing.h>
#endif

namespace {

constexpr int kFds = 4096;  // the open-file limit the controller sets
u16 g_pending[kFds];
u32 g_pendingBytes[kFds];

#if CONTROLLER_URING
constexpr unsigned kDepth = 64;
io_uring g_ring;
int g_state = 0;  // 0 not chosen, 1 ring, -1 plain sends
pthread_t g_owner;
unsigned g_queued = 0;  // in the submission queue, not yet handed over
unsigned g_inFlight = 0;

// The ring sends its own copy: the packet goes back to its pool at once, so a
// pool sized for plain sends is not held by answers on their way.
struct Entry {
  int fd;
  u32 length;
  u8 data[NX_RECEIVE_MAX];
};
Entry g_entry[kDepth];
u64 g_free = ~0ull;  // free entries, one bit each

// The ring pays off where answers go to several clients: one client's answer a
// pass goes faster by send() itself (the ring's thread would add its own hop).
// Answers to two connections between two flushes make the next few flushes' answers go
// through the ring.
constexpr u32 kBusyFlushes = 16;
int g_flushFd = -1;      // the first connection answered since the last flush
bool g_several = false;  // and another one since
u32 g_busyLeft = 0;

bool Choose() {
  const char* env = std::getenv("CONTROLLER_SEND_RING");
  if (env && std::strcmp(env, "0") == 0) {
    std::fprintf(stderr, "network: answers sent by send() (CONTROLLER_SEND_RING=0)\n");
    return false;
  }
  io_uring_params params{};
  params.flags = IORING_SETUP_SQPOLL;
  params.sq_thread_idle = 2;  // ms
  const int rc = io_uring_queue_init_params(kDepth, &g_ring, &params);
  if (rc < 0) {
    std::fprintf(stderr, "network: answers sent by send() (io_uring: %s)\n", std::strerror(-rc));
    return false;
  }
  // A send the thread hands on to a worker stays in order behind the others: one worker.
  unsigned workers[2] = {1, 1};
  const int wr = io_uring_register_iowq_max_workers(&g_ring, workers);
  if (wr < 0) {
    io_uring_queue_exit(&g_ring);
    std::fprintf(stderr, "network: answers sent by send() (io_uring workers: %s)\n", std::strerror(-wr));
    return false;
  }
  g_owner = pthread_self();
  std::fprintf(stderr, "network: answers sent through io_uring\n");
  return true;
}

bool Ready() {
  if (g_state == 0) g_state = Choose() ? 1 : -1;
  return g_state > 0 && pthread_equal(pthread_self(), g_owner);
}

void Complete(const io_uring_cqe* cqe) {
  const u64 k = cqe->user_data;
  if (k >= kDepth) return;
  Entry& e = g_entry[k];
  if (cqe->res < 0 || static_cast<u32>(cqe->res) != e.length) {
    // The stream lost part of an answer: the connection ends, as a failed send ends it.
    ::shutdown(e.fd, SHUT_RDWR);
  }
  if (e.fd >= 0 && e.fd < kFds && g_pending[e.fd]) {
    --g_pending[e.fd];
    g_pendingBytes[e.fd] -= e.length;
  }
  e.fd = -1;
  e.length = 0;
  g_free |= 1ull << k;
  --g_inFlight;
}

void Reap() {
  io_uring_cqe* cqe = nullptr;
  while (g_inFlight && io_uring_peek_cqe(&g_ring, &cqe) == 0 && cqe) {
    Complete(cqe);
    io_uring_cqe_seen(&g_ring, cqe);
  }
}

void Submit() {
  if (!g_queued) return;
  const int n = io_uring_submit(&g_ring);
  if (n > 0) g_queued -= static_cast<unsigned>(n) < g_queued ? static_cast<unsigned>(n) : g_queued;
}
#endif

}  // namespace

bool SendRing_On() {
#if CONTROLLER_URING
  if (g_state == 0) g_state = Choose() ? 1 : -1;
  return g_state > 0;
#else
  return false;
#endif
}

bool SendRing_Queue(int fd, NX_PACKET* packet) {
#if CONTROLLER_URING
  if (fd < 0 || fd >= kFds || packet->nx_packet_length > NX_RECEIVE_MAX || !Ready()) return false;
  if (g_flushFd < 0) g_flushFd = fd;
  else if (fd != g_flushFd) g_several = true;
  if (!g_several && !g_busyLeft && !g_pending[fd]) return false;
  if (!g_free) Reap();
  if (!g_free) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&g_ring);
  if (!sqe) {
    Submit();
    sqe = io_uring_get_sqe(&g_ring);
    if (!sqe) return false;
  }
  const int k = __builtin_ctzll(g_free);
  g_free &= ~(1ull << k);
  Entry& e = g_entry[k];
  e.fd = fd;
  e.length = packet->nx_packet_length;
  std::memcpy(e.data, packet->nx_packet_prepend_ptr, e.length);
  io_uring_prep_send(sqe, fd, e.data, e.length, MSG_NOSIGNAL | MSG_DONTWAIT);
  io_uring_sqe_set_data64(sqe, static_cast<u64>(k));
  ++g_queued;
  ++g_inFlight;
  ++g_pending[fd];
  g_pendingBytes[fd] += e.length;
  _nx_packet_release(packet);
  // The kernel's thread polls the queue: handing it over is a store, a system
  // call only when that thread has gone to sleep.
  Submit();
  return true;
#else
  (void)fd;
  (void)packet;
  return false;
#endif
}

void SendRing_Flush() {
#if CONTROLLER_URING
  if (g_state <= 0 || !pthread_equal(pthread_self(), g_owner)) return;
  Submit();
  Reap();
  if (g_several) g_busyLeft = kBusyFlushes;
  else if (g_busyLeft) --g_busyLeft;
  g_flushFd = -1;
  g_several = false;
#endif
}

void SendRing_Drain(int fd) {
#if CONTROLLER_URING
  if (fd < 0 || fd >= kFds || !g_pending[fd] || g_state <= 0 || !pthread_equal(pthread_self(), g_owner)) return;
  Submit();
  while (g_pending[fd] && g_inFlight) {
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(&g_ring, &cqe) != 0 || !cqe) break;
    Complete(cqe);
    io_uring_cqe_seen(&g_ring, cqe);
  }
#else
  (void)fd;
#endif
}

u32 SendRing_Pending(int fd) { return fd >= 0 && fd < kFds ? g_pending[fd] : 0; }

u32 SendRing_PendingBytes(int fd) { return fd >= 0 && fd < kFds ? g_pendingBytes[fd] : 0; }
