#include "platform/pollset.h"

#include <time.h>

#include <array>

namespace {

constexpr int kMax = 64;
constexpr i64 kFreshNs = 50'000'000;

struct Entry {
  int fd;
  short revents;
  bool seen;  // a result of the last poll is here
};
std::array<Entry, kMax> g_set{};
int g_count = 0;
i64 g_polledNs = 0;

i64 NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);  // no system call (vDSO)
  return static_cast<i64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Entry* Find(int fd) {
  for (int i = 0; i < g_count; ++i) {
    if (g_set[i].fd == fd) return &g_set[i];
  }
  return nullptr;
}

}  // namespace

void PollSet_Add(int fd) {
  if (fd < 0 || Find(fd) || g_count >= kMax) return;
  g_set[g_count++] = Entry{fd, 0, false};
}

void PollSet_Remove(int fd) {
  for (int i = 0; i < g_count; ++i) {
    if (g_set[i].fd == fd) {
      g_set[i] = g_set[--g_count];
      return;
    }
  }
}

PollSeen PollSet_Input(int fd) {
  const Entry* e = Find(fd);
  if (!e || !e->seen || (e->revents & POLLNVAL) || NowNs() - g_polledNs > kFreshNs) return PollSeen::Unknown;
  // A hang-up alone (a FIFO without writer, a pty whose far end closed) has nothing to read.
  return (e->revents & (POLLIN | POLLPRI | POLLERR)) ? PollSeen::Ready : PollSeen::Idle;
}

void PollSet_Drained(int fd) {
  if (Entry* e = Find(fd)) e->revents = 0;
}

int PollSet_Fill(pollfd* fds, int room) {
  int n = 0;
  for (int i = 0; i < g_count && n < room; ++i) fds[n++] = pollfd{g_set[i].fd, POLLIN | POLLPRI, 0};
  return n;
}

void PollSet_Take(const pollfd* fds, int count) {
  for (int i = 0; i < count; ++i) {
    if (Entry* e = Find(fds[i].fd)) {
      e->revents = fds[i].revents;
      e->seen = true;
    }
  }
  g_polledNs = NowNs();
}

void PollSet_PollAlone() {
  pollfd fds[kMax];
  const int n = PollSet_Fill(fds, kMax);
  if (n == 0) return;
  if (::poll(fds, static_cast<nfds_t>(n), 0) < 0) return;
  PollSet_Take(fds, n);
}
