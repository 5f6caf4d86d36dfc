#include "platform/pollset.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <array>

namespace {

// By descriptor number: the members are the datagram sockets as well as the
// ports and devices, so a look-up costs the same however many there are.
constexpr int kFdMax = 4096;  // the open-file limit the controller sets
constexpr int kBatch = 64;
constexpr i64 kFreshNs = 50'000'000;

struct Entry {
  bool on;
  bool ready;
};
std::array<Entry, kFdMax> g_set{};
int g_count = 0;
int g_epoll = -1;
i64 g_polledNs = 0;

i64 NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);  // no system call; a few ms resolution is enough here
  return static_cast<i64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Entry* Find(int fd) {
  if (fd < 0 || fd >= kFdMax || !g_set[static_cast<size_t>(fd)].on) return nullptr;
  return &g_set[static_cast<size_t>(fd)];
}

}  // namespace

void PollSet_Add(int fd) {
  if (fd < 0 || fd >= kFdMax) return;
  if (g_epoll < 0) g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (g_epoll < 0) return;
  Entry& e = g_set[static_cast<size_t>(fd)];
  // Edge-triggered: each arrival is reported once, and the entry stays ready
  // until its reader drained it, so a quiet descriptor never wakes the poll.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLPRI | EPOLLRDHUP | EPOLLET;
  ev.data.fd = fd;
  if (::epoll_ctl(g_epoll, EPOLL_CTL_MOD, fd, &ev) != 0 && ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (e.on) --g_count;
    e = Entry{};
    return;
  }
  if (!e.on) ++g_count;
  e = Entry{true, true};  // until its reader has looked once
}

void PollSet_Remove(int fd) {
  Entry* e = Find(fd);
  if (!e) return;
  ::epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
  *e = Entry{};
  --g_count;
}

bool PollSet_Polling() { return NowNs() - g_polledNs <= kFreshNs; }

void PollSet_Forget() { g_polledNs = NowNs() - 2 * kFreshNs; }

PollSeen PollSet_Input(int fd) {
  const Entry* e = Find(fd);
  if (!e || !PollSet_Polling()) return PollSeen::Unknown;
  return e->ready ? PollSeen::Ready : PollSeen::Idle;
}

void PollSet_Drained(int fd) {
  if (Entry* e = Find(fd)) e->ready = false;
}

int PollSet_Fill(pollfd* fds, int room) {
  if (g_epoll < 0 || g_count == 0 || room < 1) return 0;
  fds[0] = pollfd{g_epoll, POLLIN, 0};
  return 1;
}

void PollSet_Take(const pollfd* fds, int count) {
  if (count >= 1 && (fds[0].revents & POLLIN)) {
    epoll_event ev[kBatch];
    int n;
    do {
      n = ::epoll_wait(g_epoll, ev, kBatch, 0);
      for (int i = 0; i < n; ++i) {
        if (Entry* e = Find(ev[i].data.fd)) e->ready = true;
      }
    } while (n == kBatch);
  }
  g_polledNs = NowNs();
}
