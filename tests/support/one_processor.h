// One processor of those this process may use, as a set: the tests that keep a thread
// from the host's processors put it and a busy thread there.
#pragma once
#include <sched.h>

// False when the process's own set cannot be read.
inline bool OneAllowedProcessor(cpu_set_t* one) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  CPU_ZERO(one);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  CPU_SET(cpu, one);
  return true;
}
