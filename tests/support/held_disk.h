// A busy disk for the slow-device shim linked into a test (slow_devices.c): the calls on
// `paths` wait until the save watch, checked from another thread with a bound of one
// second, reports a save past it; the disk then lets them go.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "core/savewatch.h"
#include "platform/monoclock.h"
#include "support/wait_until.h"

class DiskHeldUntilWatched {
 public:
  DiskHeldUntilWatched(std::string control, const std::string& paths) : control_(std::move(control)) {
    std::ofstream(control_) << "600000";
    ::setenv("SLOW_DEVICE_FILE", control_.c_str(), 1);
    ::setenv("SLOW_DEVICE_PATHS", paths.c_str(), 1);
    SaveWatch_SetBound(1);
    reported_ = 0;
    watcher_ = std::thread([this] {
      WaitUntil([] {
        SaveWatch_Check(Mono_Ns(), [](int) { ++reported_; });
        return reported_ > 0;
      }, std::chrono::seconds(30));
      std::ofstream(control_) << "0";
    });
  }
  ~DiskHeldUntilWatched() { Reported(); }
  DiskHeldUntilWatched(const DiskHeldUntilWatched&) = delete;
  DiskHeldUntilWatched& operator=(const DiskHeldUntilWatched&) = delete;

  // Once the held calls are over: the saves the watch reported past the bound.
  int Reported() {
    if (watcher_.joinable()) {
      watcher_.join();
      ::unsetenv("SLOW_DEVICE_FILE");
      ::unsetenv("SLOW_DEVICE_PATHS");
      SaveWatch_SetBound(0);
    }
    return reported_;
  }

 private:
  static inline std::atomic<int> reported_{0};
  std::string control_;
  std::thread watcher_;
};
