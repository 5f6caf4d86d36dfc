/* The machine's floor for the controller's pass-end wait: a plain loop doing
   nothing but the same epoll_pwait2 wait (WAIT_US, on an epoll set holding one
   idle pipe), for SECONDS, counting loop-to-loop periods over 1 ms and 2 ms and
   the longest. Run it pinned on the controller's core: what it shows over 2 ms
   is the host's (timer and scheduling), not the controller's.
   Prints one line of key=value:
   loops_per_s=N over1ms_per_min=N over2ms_per_min=N max_us=N
     waitfloor WAIT_US SECONDS */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: waitfloor WAIT_US SECONDS\n");
    return 2;
  }
  const long wait_us = atol(argv[1]);
  const double secs = atof(argv[2]);
  int p[2];
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0 || pipe(p) != 0) return perror("waitfloor"), 1;
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = p[0]};
  epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
  const struct timespec ts = {wait_us / 1000000, (wait_us % 1000000) * 1000};
  struct epoll_event got[8];
  long long loops = 0, over1 = 0, over2 = 0, max = 0;
  const long long start = now_ns(), end = start + (long long)(secs * 1e9);
  long long last = start;
  for (;;) {
    epoll_pwait2(ep, got, 8, &ts, NULL);
    const long long t = now_ns(), d = t - last;
    last = t;
    ++loops;
    if (d > 1000000) ++over1;
    if (d > 2000000) ++over2;
    if (d > max) max = d;
    if (t >= end) break;
  }
  const double s = (last - start) / 1e9;
  printf("loops_per_s=%.0f over1ms_per_min=%.1f over2ms_per_min=%.1f max_us=%lld\n", loops / s, over1 * 60 / s,
         over2 * 60 / s, max / 1000);
  return 0;
}
