#include "platform/sendring.h"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/nx_api.h"

#if CONTROLLER_URING
#include <liburing.h>
#endif

namespace {

// Process-wide by descriptor (a descriptor belongs to one thread's connections):
// each ring's completions only touch the entries of the descriptors it sent on.
constexpr int kFds = 4096;  // the open-file limit the controller sets
u16 g_pending[kFds];
u32 g_pendingBytes[kFds];

#if CONTROLLER_URING
constexpr unsigned kDepth = 64;
// A web answer written whole (info, a read of a few names) fits; a bigger one is sent plainly.
constexpr u32 kEntryMax = 4096;
static_assert(kEntryMax >= NX_RECEIVE_MAX);

// The ring sends its own copy: a packet goes back to its pool at once, so a
// pool sized for plain sends is not held by answers on their way.
struct Entry {
  int fd;
  u32 length;
  u8 data[kEntryMax];
};

// The ring pays off where answers go to several clients: one client's answer a
// pass goes faster by send() itself (the ring's thread would add its own hop).
// Answers to two connections between two flushes make the next few flushes' answers go
// through the ring.
constexpr u32 kBusyFlushes = 16;

struct Ring {
  io_uring ring{};
  unsigned queued = 0;  // in the submission queue, not yet handed over
  unsigned inFlight = 0;
  u64 free = ~0ull;  // free entries, one bit each
  int flushFd = -1;      // the first connection answered since the last flush
  bool several = false;  // and another one since
  u32 busyLeft = 0;
  u64 taken = 0;
  Entry entry[kDepth];
};

// The live rings: the first made polls for the rest (they attach to its kernel
// thread); a thread's ring goes when the thread ends.
constexpr int kRings = 8;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Ring* g_rings[kRings];
int g_ringCount = 0;
int g_env = 0;  // 0 not read, 1 rings allowed, -1 CONTROLLER_SEND_RING=0
bool g_saidOn = false, g_saidPlain = false, g_saidAttach = false;

void Complete(Ring& r, const io_uring_cqe* cqe) {
  const u64 k = cqe->user_data;
  if (k >= kDepth) return;
  Entry& e = r.entry[k];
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
  r.free |= 1ull << k;
  --r.inFlight;
}

void Reap(Ring& r) {
  io_uring_cqe* cqe = nullptr;
  while (r.inFlight && io_uring_peek_cqe(&r.ring, &cqe) == 0 && cqe) {
    Complete(r, cqe);
    io_uring_cqe_seen(&r.ring, cqe);
  }
}

void Submit(Ring& r) {
  if (!r.queued) return;
  const int n = io_uring_submit(&r.ring);
  if (n > 0) r.queued -= static_cast<unsigned>(n) < r.queued ? static_cast<unsigned>(n) : r.queued;
}

// Waits for the ring's sends while `more` says so. A signal (the main thread's
// slice tick) ends the kernel's wait, not this one: a close that went on would
// lose the answers still queued, and their late completions would count against
// (or shut down) the next connection given the same descriptor.
template <typename More>
void WaitWhile(Ring& r, More more) {
  Submit(r);
  while (r.inFlight && more()) {
    io_uring_cqe* cqe = nullptr;
    const int rc = io_uring_wait_cqe(&r.ring, &cqe);
    if (rc == -EINTR || rc == -EAGAIN || rc == -ETIME) continue;
    if (rc != 0 || !cqe) {
      static std::atomic<bool> said{false};
      if (!said.exchange(true)) std::fprintf(stderr, "network: the send ring's wait failed (%s)\n", std::strerror(-rc));
      break;
    }
    Complete(r, cqe);
    io_uring_cqe_seen(&r.ring, cqe);
  }
}

Ring* Make() {
  pthread_mutex_lock(&g_lock);
  if (g_env == 0) {
    const char* env = std::getenv("CONTROLLER_SEND_RING");
    g_env = env && std::strcmp(env, "0") == 0 ? -1 : 1;
    if (g_env < 0) std::fprintf(stderr, "network: answers sent by send() (CONTROLLER_SEND_RING=0)\n");
  }
  Ring* r = nullptr;
  if (g_env > 0 && g_ringCount < kRings) r = new (std::nothrow) Ring;
  if (r) {
    io_uring_params params{};
    params.flags = IORING_SETUP_SQPOLL;
    params.sq_thread_idle = 2;  // ms
    const bool attach = g_ringCount > 0;
    if (attach) {
      params.flags |= IORING_SETUP_ATTACH_WQ;
      params.wq_fd = static_cast<u32>(g_rings[0]->ring.ring_fd);
    }
    int rc = io_uring_queue_init_params(kDepth, &r->ring, &params);
    const char* what = attach ? "io_uring, sharing the kernel thread" : "io_uring";
    if (rc == 0) {
      // A send the kernel hands on to a worker stays in order behind the others: one worker.
      unsigned workers[2] = {1, 1};
      rc = io_uring_register_iowq_max_workers(&r->ring, workers);
      if (rc < 0) {
        io_uring_queue_exit(&r->ring);
        what = "io_uring workers";
      }
    }
    if (rc < 0) {
      // A second kernel thread would poll a processor of its own: this thread sends plainly.
      bool& said = attach ? g_saidAttach : g_saidPlain;
      if (!said) {
        said = true;
        std::fprintf(stderr, "network: %sanswers sent by send() (%s: %s)\n", attach ? "a second thread's " : "", what,
                     std::strerror(-rc));
      }
      delete r;
      r = nullptr;
    } else {
      g_rings[g_ringCount++] = r;
      if (!g_saidOn) {
        g_saidOn = true;
        std::fprintf(stderr, "network: answers sent through io_uring\n");
      }
    }
  }
  pthread_mutex_unlock(&g_lock);
  return r;
}

// A thread's ring ends with the thread, once its sends are done; the rings left
// attach to one of those still open.
void Release(Ring* r) {
  if (!r) return;
  WaitWhile(*r, [] { return true; });
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < g_ringCount; ++i) {
    if (g_rings[i] != r) continue;
    for (int j = i + 1; j < g_ringCount; ++j) g_rings[j - 1] = g_rings[j];
    --g_ringCount;
    break;
  }
  io_uring_queue_exit(&r->ring);
  pthread_mutex_unlock(&g_lock);
  delete r;
}

struct ThreadRing {
  int state = 0;  // 0 not chosen, 1 ring, -1 plain sends
  Ring* ring = nullptr;
  ~ThreadRing() { Release(ring); }
};
thread_local ThreadRing t_ring;

// The calling thread's ring, made at its first call; null: it sends plainly.
Ring* Mine() {
  if (t_ring.state == 0) {
    t_ring.ring = Make();
    t_ring.state = t_ring.ring ? 1 : -1;
  }
  return t_ring.ring;
}

// The ring when it was made (no choice made here).
Ring* MineIfAny() { return t_ring.ring; }
#endif

}  // namespace

bool SendRing_On() {
#if CONTROLLER_URING
  return Mine() != nullptr;
#else
  return false;
#endif
}

bool SendRing_QueueBytes(int fd, const void* data, u32 n) {
#if CONTROLLER_URING
  if (fd < 0 || fd >= kFds || n > kEntryMax) return false;
  Ring* rp = Mine();
  if (!rp) return false;
  Ring& r = *rp;
  if (r.flushFd < 0) r.flushFd = fd;
  else if (fd != r.flushFd) r.several = true;
  if (!r.several && !r.busyLeft && !g_pending[fd]) return false;
  if (!r.free) Reap(r);
  if (!r.free) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&r.ring);
  if (!sqe) {
    Submit(r);
    sqe = io_uring_get_sqe(&r.ring);
    if (!sqe) return false;
  }
  const int k = __builtin_ctzll(r.free);
  r.free &= ~(1ull << k);
  Entry& e = r.entry[k];
  e.fd = fd;
  e.length = n;
  std::memcpy(e.data, data, n);
  io_uring_prep_send(sqe, fd, e.data, e.length, MSG_NOSIGNAL | MSG_DONTWAIT);
  io_uring_sqe_set_data64(sqe, static_cast<u64>(k));
  ++r.queued;
  ++r.inFlight;
  ++r.taken;
  ++g_pending[fd];
  g_pendingBytes[fd] += e.length;
  // The kernel's thread polls the queue: handing it over is a store, a system
  // call only when that thread has gone to sleep.
  Submit(r);
  return true;
#else
  (void)fd;
  (void)data;
  (void)n;
  return false;
#endif
}

void SendRing_Flush() {
#if CONTROLLER_URING
  Ring* rp = MineIfAny();
  if (!rp) return;
  Ring& r = *rp;
  Submit(r);
  Reap(r);
  if (r.several) r.busyLeft = kBusyFlushes;
  else if (r.busyLeft) --r.busyLeft;
  r.flushFd = -1;
  r.several = false;
#endif
}

void SendRing_Drain(int fd) {
#if CONTROLLER_URING
  if (fd < 0 || fd >= kFds || !g_pending[fd]) return;
  Ring* rp = MineIfAny();
  if (!rp) return;
  WaitWhile(*rp, [fd] { return g_pending[fd] != 0; });
#else
  (void)fd;
#endif
}

u32 SendRing_Pending(int fd) { return fd >= 0 && fd < kFds ? g_pending[fd] : 0; }

u32 SendRing_PendingBytes(int fd) { return fd >= 0 && fd < kFds ? g_pendingBytes[fd] : 0; }

u64 SendRing_Taken() {
#if CONTROLLER_URING
  const Ring* r = MineIfAny();
  return r ? r->taken : 0;
#else
  return 0;
#endif
}
