// Scan-to-scan times at 0.1-us resolution, for benchmarks on the simulated board:
// the same delta the PLC keeps in %SR6..8, whose 100-us ticks are too coarse for
// passes of a few microseconds. Off unless the file "/sim/scanprobe" (under the
// root) exists, zero-filled and of the record's size, when the first scan runs;
// then every scan adds its period to the histogram in that file, which a
// benchmark maps and reads while the controller runs. The target has no probe.
#pragma once
#include <cstddef>

#include "core/types.h"

constexpr u32 kScanProbeMagic = 0x53504231;  // "SPB1", written once the controller mapped the file
constexpr u32 kScanProbeBucketNs = 100;
constexpr u32 kScanProbeBuckets = 20000;  // 0..2 ms; the last one holds everything longer

// The file's layout (host byte order; the benchmark and the controller run on
// the same host). Written by the main thread only; a reader may see a scan half
// counted, which a histogram of millions shrugs off.
struct ScanProbeFile {
  u32 magic;
  u32 bucketNs;
  u64 scans;   // periods counted
  u64 sumNs;   // their sum
  u64 maxNs;   // the longest
  u64 bucket[kScanProbeBuckets];  // [i]: periods in [i, i + 1) x bucketNs
};
static_assert(sizeof(ScanProbeFile) == 32 + 8 * kScanProbeBuckets);
static_assert(offsetof(ScanProbeFile, bucket) == 32);

// Adds one period to the histogram.
inline void ScanProbe_Add(ScanProbeFile& f, u64 periodNs) {
  const u64 i = periodNs / kScanProbeBucketNs;
  f.bucket[i < kScanProbeBuckets ? i : kScanProbeBuckets - 1]++;
  f.scans++;
  f.sumNs += periodNs;
  if (periodNs > f.maxNs) f.maxNs = periodNs;
}

// One scan starts: counts the period since the last call. `counted` false (the
// first scan after a mode change, which the PLC leaves out of its statistics
// too) only restarts the period. Inline, so that without the file a scan pays
// one predictable branch and no call.
#if CONTROLLER_HOST
extern bool ScanProbe_Maybe;  // until the first scan found no file
void ScanProbe_Count(bool counted);
inline void ScanProbe_Mark(bool counted) {
  if (ScanProbe_Maybe) ScanProbe_Count(counted);
}
#else
inline void ScanProbe_Mark(bool) {}
#endif
