#include "platform/iobatch.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if CONTROLLER_URING
#include <liburing.h>
#endif

namespace {

#if CONTROLLER_URING
// A pass's sends and receives: sixteen Modbus masters on each of four ports and
// their answers fit; past these the caller makes its call plainly.
constexpr unsigned kSends = 64, kReceives = 64;
// An answer written whole (Modbus, a web `info`) fits; a bigger one is sent plainly.
// A receive reads at most this (a segment of the servers, a web request buffer).
constexpr u32 kEntryMax = 4096;
// A submit whose calls have not all ended (they are made inside the enter; this
// is the kernel failing its own rule) is waited for this long at most.
constexpr int kStuckMs = 10;

// The ring copies what it sends and receives into buffers of its own: a
// caller's buffer is never written by the kernel after a call returns.
struct SendEntry {
  int fd;
  u32 length;
  u8 data[kEntryMax];
};
struct ReceiveEntry {
  int fd;
  int result;
  u32 room;
  bool done, taken;
  u8 data[kEntryMax];
};

constexpr u64 kReceiveTag = 1ull << 32;

struct Ring {
  io_uring ring{};
  unsigned sends = 0, receives = 0;  // queued since the last submit
  bool broken = false;               // a submit left calls under way: plain calls from then on
  Ring* givenUp = nullptr;           // the next ring given up (g_givenUp)
  u64 sent = 0, submits = 0;
  SendEntry send[kSends];
  ReceiveEntry receive[kReceives];
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Rings given up outlive their threads: calls still under way may end in their
// buffers at any time.
Ring* g_givenUp = nullptr;
int g_env = 0;  // 0 not read, 1 rings allowed, -1 CONTROLLER_IO_URING=0
bool g_saidOn = false, g_saidPlain = false;

void Say(bool& said, const char* text, const char* why) {
  pthread_mutex_lock(&g_lock);
  const bool first = !said;
  said = true;
  pthread_mutex_unlock(&g_lock);
  if (first) std::fprintf(stderr, "network: %s%s%s\n", text, why ? ": " : "", why ? why : "");
}

Ring* Make() {
  pthread_mutex_lock(&g_lock);
  if (g_env == 0) {
    const char* env = std::getenv("CONTROLLER_IO_URING");
    g_env = env && std::strcmp(env, "0") == 0 ? -1 : 1;
  }
  const bool allowed = g_env > 0;
  pthread_mutex_unlock(&g_lock);
  if (!allowed) {
    Say(g_saidPlain, "socket calls made one by one (CONTROLLER_IO_URING=0)", nullptr);
    return nullptr;
  }
  Ring* r = new (std::nothrow) Ring;
  if (!r) {
    Say(g_saidPlain, "socket calls made one by one", "no memory for the ring");
    return nullptr;
  }
  // No polling thread: the calls are made in the submitting thread's own enter.
  // Older kernels without the flags below take the ring without them.
  io_uring_params params{};
  params.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER;
  int rc = io_uring_queue_init_params(kSends + kReceives, &r->ring, &params);
  if (rc == -EINVAL) {
    params = io_uring_params{};
    rc = io_uring_queue_init_params(kSends + kReceives, &r->ring, &params);
  }
  if (rc < 0) {
    Say(g_saidPlain, "socket calls made one by one (io_uring)", std::strerror(-rc));
    delete r;
    return nullptr;
  }
  Say(g_saidOn, "a pass's socket calls made together through io_uring", nullptr);
  return r;
}

// A send that did not go out whole: the stream lost part of an answer, and the
// connection ends as a failed send ends it.
void Sent(const SendEntry& e, int res) {
  if (res < 0 || static_cast<u32>(res) != e.length) ::shutdown(e.fd, SHUT_RDWR);
}

void Complete(Ring& r, const io_uring_cqe* cqe, unsigned& left) {
  const u64 k = cqe->user_data;
  if (k & kReceiveTag) {
    const u64 i = k & ~kReceiveTag;
    if (i >= r.receives || r.receive[i].done) return;
    r.receive[i].result = cqe->res;
    r.receive[i].done = true;
  } else {
    if (k >= r.sends || r.send[k].length == 0) return;
    Sent(r.send[k], cqe->res);
    r.send[k].length = 0;
  }
  --left;
}

unsigned Reap(Ring& r, unsigned left) {
  io_uring_cqe* cqe = nullptr;
  while (left && io_uring_peek_cqe(&r.ring, &cqe) == 0 && cqe) {
    Complete(r, cqe, left);
    io_uring_cqe_seen(&r.ring, cqe);
  }
  return left;
}

// The kernel left calls under way or refused the submit (`refused`, -errno):
// they are waited for a bounded while, then the ring is given up (left open, so
// their late ends write only its own buffers) and the connections they belonged
// to end: their streams may lack a part. Said once, with the kernel's refusal.
void Stuck(Ring& r, unsigned left, int refused) {
  for (int ms = 0; left && ms < kStuckMs; ++ms) {
    io_uring_cqe* cqe = nullptr;
    __kernel_timespec t{0, 1'000'000};
    if (io_uring_wait_cqe_timeout(&r.ring, &cqe, &t) == 0 && cqe) left = Reap(r, left);
  }
  if (!left) return;
  static bool said = false;
  char why[128];
  if (refused < 0)
    std::snprintf(why, sizeof why, "the kernel refused the submit (%s), %u calls not made", std::strerror(-refused), left);
  else
    std::snprintf(why, sizeof why, "%u calls still under way after %d ms", left, kStuckMs);
  Say(said, "io_uring given up for this thread, its socket calls made one by one", why);
  r.broken = true;
  for (unsigned i = 0; i < r.sends; ++i) {
    if (r.send[i].length) ::shutdown(r.send[i].fd, SHUT_RDWR);
    r.send[i].length = 0;
  }
  for (unsigned i = 0; i < r.receives; ++i) {
    if (r.receive[i].done) continue;
    ::shutdown(r.receive[i].fd, SHUT_RDWR);
    r.receive[i].result = -EIO;
    r.receive[i].done = true;
  }
}

void Submit(Ring& r) {
  if (r.broken || (!r.sends && !r.receives)) return;
  unsigned prepared = 0;
  for (unsigned i = 0; i < r.sends; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&r.ring);
    if (!sqe) break;
    io_uring_prep_send(sqe, r.send[i].fd, r.send[i].data, r.send[i].length, MSG_NOSIGNAL | MSG_DONTWAIT);
    io_uring_sqe_set_data64(sqe, i);
    ++prepared;
  }
  for (unsigned i = 0; i < r.receives; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&r.ring);
    if (!sqe) break;
    ReceiveEntry& e = r.receive[i];
    io_uring_prep_recv(sqe, e.fd, e.data, e.room, MSG_DONTWAIT);
    io_uring_sqe_set_data64(sqe, kReceiveTag | i);
    ++prepared;
  }
  // The queue holds exactly a batch (it is emptied by every submit): all prepared.
  unsigned left = prepared;
  int refused = 0;  // the last submit's error, -errno
  for (int tries = 0; tries < 4;) {
    const int n = io_uring_submit(&r.ring);
    refused = n < 0 ? n : 0;
    if (n >= 0 && io_uring_sq_ready(&r.ring) == 0) break;
    if (n < 0 && n != -EINTR && n != -EAGAIN && n != -EBUSY) break;
    if (n <= 0) ++tries;
  }
  ++r.submits;
  left = Reap(r, left);
  if (left) Stuck(r, left, refused);
  r.sends = 0;
  r.receives = 0;
}

struct ThreadRing {
  int state = 0;  // 0 not chosen, 1 ring, -1 plain calls
  Ring* ring = nullptr;
  ~ThreadRing() {
    if (!ring) return;
    Submit(*ring);
    if (ring->broken) {  // left open: calls may still end in its buffers
      pthread_mutex_lock(&g_lock);
      ring->givenUp = g_givenUp;
      g_givenUp = ring;
      pthread_mutex_unlock(&g_lock);
      return;
    }
    io_uring_queue_exit(&ring->ring);
    delete ring;
  }
};
thread_local ThreadRing t_ring;

// The calling thread's ring, made at its first call; null: it calls plainly.
Ring* Mine() {
  if (t_ring.state == 0) {
    t_ring.ring = Make();
    t_ring.state = t_ring.ring ? 1 : -1;
  }
  Ring* r = t_ring.ring;
  return r && !r->broken ? r : nullptr;
}

// The ring when it was made (no choice made here).
Ring* MineIfAny() {
  Ring* r = t_ring.ring;
  return r && !r->broken ? r : nullptr;
}
#endif

}  // namespace

bool IoBatch_On() {
#if CONTROLLER_URING
  return Mine() != nullptr;
#else
  return false;
#endif
}

bool IoBatch_Send(int fd, const void* data, u32 n) {
#if CONTROLLER_URING
  if (fd < 0 || n == 0 || n > kEntryMax) return false;
  Ring* rp = Mine();
  if (!rp) return false;
  Ring& r = *rp;
  // One send a connection a batch: what follows an answer is appended to it, so
  // a send cut short cannot have another of the same stream go out behind it.
  for (unsigned i = 0; i < r.sends; ++i) {
    SendEntry& e = r.send[i];
    if (e.fd != fd) continue;
    if (e.length + n > kEntryMax) {
      Submit(r);
      break;
    }
    std::memcpy(e.data + e.length, data, n);
    e.length += n;
    ++r.sent;
    return true;
  }
  if (r.sends == kSends) Submit(r);
  if (r.broken) return false;
  SendEntry& e = r.send[r.sends++];
  e.fd = fd;
  e.length = n;
  std::memcpy(e.data, data, n);
  ++r.sent;
  return true;
#else
  (void)fd;
  (void)data;
  (void)n;
  return false;
#endif
}

int IoBatch_Receive(int fd, u32 room) {
#if CONTROLLER_URING
  if (fd < 0 || room == 0) return -1;
  Ring* rp = Mine();
  if (!rp || rp->receives == kReceives) return -1;
  const int k = static_cast<int>(rp->receives++);
  ReceiveEntry& e = rp->receive[k];
  e.fd = fd;
  e.room = room < kEntryMax ? room : kEntryMax;
  e.result = -EAGAIN;
  e.done = false;
  e.taken = false;
  return k;
#else
  (void)fd;
  (void)room;
  return -1;
#endif
}

void IoBatch_Submit() {
#if CONTROLLER_URING
  if (Ring* r = MineIfAny()) Submit(*r);
#endif
}

int IoBatch_Take(int k, void* out, u32 room) {
#if CONTROLLER_URING
  Ring* r = t_ring.ring;
  if (!r || k < 0 || k >= static_cast<int>(kReceives)) return -EINVAL;
  ReceiveEntry& e = r->receive[k];
  if (!e.done || e.taken) return -EINVAL;
  e.taken = true;
  if (e.result <= 0) return e.result;
  // Never more than asked for: the entry read at most its room.
  const u32 n = static_cast<u32>(e.result) < room ? static_cast<u32>(e.result) : room;
  std::memcpy(out, e.data, n);
  return static_cast<int>(n);
#else
  (void)k;
  (void)out;
  (void)room;
  return -EINVAL;
#endif
}

void IoBatch_Flush(int fd) {
#if CONTROLLER_URING
  Ring* r = MineIfAny();
  if (!r || fd < 0) return;
  for (unsigned i = 0; i < r->sends; ++i) {
    if (r->send[i].fd == fd) {
      Submit(*r);
      return;
    }
  }
  for (unsigned i = 0; i < r->receives; ++i) {
    if (r->receive[i].fd == fd) {
      Submit(*r);
      return;
    }
  }
#else
  (void)fd;
#endif
}

u32 IoBatch_Queued(int fd) {
#if CONTROLLER_URING
  const Ring* r = MineIfAny();
  if (!r || fd < 0) return 0;
  for (unsigned i = 0; i < r->sends; ++i) {
    if (r->send[i].fd == fd) return r->send[i].length;
  }
#else
  (void)fd;
#endif
  return 0;
}

u64 IoBatch_Sent() {
#if CONTROLLER_URING
  const Ring* r = t_ring.ring;
  return r ? r->sent : 0;
#else
  return 0;
#endif
}

u64 IoBatch_Submits() {
#if CONTROLLER_URING
  const Ring* r = t_ring.ring;
  return r ? r->submits : 0;
#else
  return 0;
#endif
}
