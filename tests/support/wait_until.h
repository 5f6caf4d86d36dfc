// Waits for a condition that another thread, process or the kernel makes true.
// The bound only ends a test that would otherwise hang: a loaded machine (or a
// sanitizer build) may take many times longer than an idle one.
#pragma once
#include <time.h>

#include <chrono>
#include <functional>

inline bool WaitUntil(const std::function<bool()>& ok, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  long pauseUs = 100;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ok()) return true;
    const timespec pause{0, pauseUs * 1000};
    ::nanosleep(&pause, nullptr);
    if (pauseUs < 10000) pauseUs *= 2;
  }
  return ok();
}
