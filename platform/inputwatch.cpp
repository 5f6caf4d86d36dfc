#include "platform/inputwatch.h"

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if CONTROLLER_URING
#include <liburing.h>
#endif

namespace {

#if CONTROLLER_URING
io_uring g_ring;
int g_state = 0;  // 0 not chosen, 1 ring, -1 none
pthread_t g_owner;
int g_armed = -1;  // the epoll set the poll is on
constexpr unsigned long long kPollTag = 1;

bool Choose() {
  const char* env = std::getenv("CONTROLLER_SEND_RING");
  if (env && std::strcmp(env, "0") == 0) {
    std::fprintf(stderr, "network: every pass polls its sockets (CONTROLLER_SEND_RING=0)\n");
    return false;
  }
  // Deferred task runs: the poll's completion waits for this thread to ask, so no
  // wake-up of the set ever interrupts one of its other system calls; the flag in
  // the shared ring says a completion waits.
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
  const int rc = io_uring_queue_init_params(8, &g_ring, &params);
  if (rc < 0) {
    std::fprintf(stderr, "network: every pass polls its sockets (io_uring input watch: %s)\n", std::strerror(-rc));
    return false;
  }
  g_owner = pthread_self();
  std::fprintf(stderr, "network: a pass polls its sockets only after input was signalled (io_uring)\n");
  return true;
}

// Takes the poll's completions; false when the poll is no longer armed.
bool Reap() {
  bool armed = true;
  io_uring_cqe* cqe = nullptr;
  while (io_uring_peek_cqe(&g_ring, &cqe) == 0 && cqe) {
    if (cqe->user_data == kPollTag && !(cqe->flags & IORING_CQE_F_MORE)) armed = false;
    io_uring_cqe_seen(&g_ring, cqe);
  }
  return armed;
}

bool Submit(int ep) {
  io_uring_sqe* sqe = io_uring_get_sqe(&g_ring);
  if (!sqe) return false;
  io_uring_prep_poll_multishot(sqe, ep, POLLIN);
  io_uring_sqe_set_data64(sqe, kPollTag);
  if (io_uring_submit(&g_ring) != 1) return false;
  g_armed = ep;
  return true;
}
#endif

}  // namespace

bool InputWatch_Arm(int ep) {
#if CONTROLLER_URING
  if (g_state == 0) g_state = Choose() ? 1 : -1;
  if (g_state <= 0 || ep < 0 || !pthread_equal(pthread_self(), g_owner)) return false;
  if (g_armed == ep) return true;
  if (g_armed >= 0) {
    // A set closed and made anew: the old poll is cancelled with it.
    io_uring_sqe* sqe = io_uring_get_sqe(&g_ring);
    if (sqe) {
      io_uring_prep_poll_remove(sqe, kPollTag);
      io_uring_sqe_set_data64(sqe, 0);
    }
    g_armed = -1;
    io_uring_submit_and_get_events(&g_ring);
    Reap();
  }
  if (!Submit(ep)) {
    g_armed = -1;
    return false;
  }
  return true;
#else
  (void)ep;
  return false;
#endif
}

bool InputWatch_MayHaveInput() {
#if CONTROLLER_URING
  if (g_armed < 0) return true;
  const unsigned flags = std::atomic_ref<unsigned>(*g_ring.sq.kflags).load(std::memory_order_acquire);
  // A set found ready when the poll was armed completes at once, without the flag.
  if (!(flags & IORING_SQ_TASKRUN) && io_uring_cq_ready(&g_ring) == 0) return false;
  // Something woke the set: the completion is taken (which clears the flag) before
  // the caller's look, so what comes after that look marks the flag again.
  io_uring_get_events(&g_ring);
  if (!Reap()) {
    const int ep = g_armed;
    g_armed = -1;
    Submit(ep);
  }
  return true;
#else
  return true;
#endif
}

void InputWatch_Forget() {
#if CONTROLLER_URING
  g_state = -1;
  g_armed = -1;
#endif
}
