#include "platform/scanprobe.h"

#if CONTROLLER_HOST
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/rootpath.h"

namespace {

enum class State : u8 { Unchecked, Off, On };
State g_state = State::Unchecked;
ScanProbeFile* g_file = nullptr;
i64 g_lastNs = -1;

void Open() {
  g_state = State::Off;
  const int fd = ::open(Root_Path("/sim/scanprobe").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  void* m = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(ScanProbeFile))) {
    m = ::mmap(nullptr, sizeof(ScanProbeFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (m == MAP_FAILED) return;
  g_file = static_cast<ScanProbeFile*>(m);
  g_file->bucketNs = kScanProbeBucketNs;
  g_file->magic = kScanProbeMagic;
  g_state = State::On;
}

}  // namespace

void ScanProbe_Mark(bool counted) {
  if (g_state != State::On) {
    if (g_state == State::Off) return;
    Open();
    if (g_state != State::On) return;
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const i64 now = static_cast<i64>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  const i64 last = g_lastNs;
  g_lastNs = now;
  if (!counted || last < 0 || now < last) return;
  const u64 d = static_cast<u64>(now - last);
  const u64 i = d / kScanProbeBucketNs;
  g_file->bucket[i < kScanProbeBuckets ? i : kScanProbeBuckets - 1]++;
  g_file->scans++;
  g_file->sumNs += d;
  if (d > g_file->maxNs) g_file->maxNs = d;
}

#endif
