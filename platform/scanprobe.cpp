/*
 * Times successive scans and adds each period to a histogram in a shared file mapping, on the host
 * build only. The first call maps the file; if that fails, a cleared flag keeps later scans from
 * calling in.
 */
#include "platform/scanprobe.h"

#if CONTROLLER_HOST
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "platform/monoclock.h"
#include "platform/rootpath.h"

bool ScanProbe_Maybe = true;

namespace {

ScanProbeFile* g_file = nullptr;
i64 g_lastNs = -1;

// Maps the file; without it the probe stays off for the run.
void Open() {
  // Cleared first so that every early return leaves the probe off.
  ScanProbe_Maybe = false;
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
  ScanProbe_Maybe = true;
}

}  // namespace

void ScanProbe_Count(bool counted) {
  if (!g_file) {
    Open();
    if (!g_file) return;
  }
  const i64 now = Mono_Ns();
  const i64 last = g_lastNs;
  g_lastNs = now;
  // The start time is already stored, so a scan left out still begins the next period.
  if (!counted || last < 0 || now < last) return;
  ScanProbe_Add(*g_file, static_cast<u64>(now - last));
}

#endif
