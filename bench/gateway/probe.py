#!/usr/bin/env python3
"""Reads the controller's scan probe (a histogram of scan-to-scan periods in
100-ns buckets, platform/scanprobe.h) and prints figures between two readings.
  probe.py snap FILE OUT          copies the record to OUT
  probe.py diff OLD NEW SECONDS   scans/s, p50/p99/p99.9, max, scans over 1 ms / 2 ms
                                  (and per minute), one line of key=value
  probe.py hist OLD NEW           the periods in a few bands"""
import struct
import sys

HDR = struct.Struct("=IIQQQ")
BUCKETS = 20000


def load(path):
    with open(path, "rb") as f:
        raw = f.read()
    magic, bucket_ns, scans, sum_ns, max_ns = HDR.unpack_from(raw, 0)
    hist = struct.unpack_from("=%dQ" % BUCKETS, raw, HDR.size)
    return magic, bucket_ns, scans, max_ns, hist


def delta(old, new):
    a, b = load(old), load(new)
    if b[0] != 0x53504231:
        sys.exit("probe.py: the controller has not mapped the probe (no scan yet?)")
    return b[1], b[2] - a[2], b[3], [y - x for x, y in zip(a[4], b[4])]


def pct(hist, bucket_ns, q):
    total = sum(hist)
    if total == 0:
        return 0.0
    want, run = q * total, 0
    for i, n in enumerate(hist):
        run += n
        if run >= want:
            return (i + 1) * bucket_ns / 1000.0
    return len(hist) * bucket_ns / 1000.0


def main():
    if sys.argv[1] == "snap":
        with open(sys.argv[2], "rb") as f, open(sys.argv[3], "wb") as g:
            g.write(f.read())
        return
    bucket_ns, scans, max_ns, hist = delta(sys.argv[2], sys.argv[3])
    over = lambda us: sum(hist[int(us * 1000 / bucket_ns):])
    if sys.argv[1] == "diff":
        secs = float(sys.argv[4])
        print("scans_per_s=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f over1ms=%d over2ms=%d over1ms_per_min=%.1f "
              "over2ms_per_min=%.1f max_us_ever=%.0f" % (
                  scans / secs, pct(hist, bucket_ns, 0.5), pct(hist, bucket_ns, 0.99), pct(hist, bucket_ns, 0.999),
                  over(1000), hist[-1], over(1000) * 60 / secs, hist[-1] * 60 / secs, max_ns / 1000.0))
    else:
        # The last bucket holds every period from its start on (2 ms and longer).
        bands = [0, 10, 20, 50, 100, 200, 500, 1000]
        out = []
        for lo, hi in zip(bands, bands[1:] + [None]):
            a = int(lo * 1000 / bucket_ns)
            b = int(hi * 1000 / bucket_ns) if hi else len(hist) - 1
            out.append("%s-%s us: %d" % (lo, hi if hi else 2000, sum(hist[a:b])))
        out.append(">=2000 us: %d" % hist[-1])
        print("  ".join(out))


if __name__ == "__main__":
    main()
