#!/bin/sh
# libsonvek against libmpg123's generic (portable C) decoder on 20 s of
# 128 kbit/s stereo, side by side in one run: decode time (the thread's
# processor time) per second of audio as the median of alternating rounds
# (min..max beside it), and
# callgrind instructions per second of audio; the ratios are ours/peer.
# BEFORE=<another sonvek_bench> adds an older build to the same rounds;
# REPEAT=n decodes the stream n times a round (default 10).
# Needs: valgrind, lame, sox, libmpg123-dev.
#   bench/audiodec/ratio_mpg123.sh [build-dir] [rounds]
# The build goes to a folder outside the source tree (default
# ${TMPDIR:-/tmp}/sonvek-bench), Release, with at most 3 compile jobs.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${TMPDIR:-/tmp}/sonvek-bench}
rounds=${2:-7}
cmake -S "$repo/audiodec/standalone" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_TESTS=OFF >/dev/null
ninja -C "$build" -j3 sonvek_bench sonvek_bench_valgrind_shim >/dev/null
bench=$build/bench/audiodec/sonvek_bench
shim=$build/bench/audiodec/libsonvek_bench_valgrind_shim.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 2 "$work/src.wav" synth 20 pluck 220 pluck 330 tremolo 3 40 reverb 2>/dev/null
lame --quiet -b 128 -m s "$work/src.wav" "$work/s128.mp3"
s=$work/s128.mp3

# runs: label binary decoder
runs="ours $bench sonvek
peer $bench mpg123generic"
[ -n "${BEFORE:-}" ] && runs="$runs
before $BEFORE sonvek"

# ms of decoding per second of audio, one decode of $REPEAT repeats: the
# thread's processor time (CLOCK=wall for the wall clock)
field=cpu
[ "${CLOCK:-cpu}" = wall ] && field=decode
ms_per_s() {
    "$2" "$3" "$s" "${REPEAT:-10}" | awk -v f="$field" '{ for (i = 1; i <= NF; ++i) { if ($i == "audio") a = $(i + 1); if ($i == f) d = $(i + 1) } }
        END { printf "%.4f\n", d / a }'
}
r=1
while [ $r -le "$rounds" ]; do
    echo "$runs" | while read -r label bin dec; do
        echo "$label $(ms_per_s "$label" "$bin" "$dec")" >> "$work/times"
    done
    r=$((r + 1))
done
# callgrind: instructions per second of audio
echo "$runs" | while read -r label bin dec; do
    audio=$("$bin" "$dec" "$s" 1 | awk '{ for (i = 1; i <= NF; ++i) if ($i == "audio") print $(i + 1) }')
    LD_PRELOAD=$shim valgrind --tool=callgrind --callgrind-out-file="$work/cg.$label" --toggle-collect="*run_$dec(*" \
        "$bin" "$dec" "$s" 1 >/dev/null 2>&1
    ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$work/cg.$label" | head -1)
    echo "$label $(awk -v ir="$ir" -v a="$audio" 'BEGIN { printf "%.3f", ir / a / 1e6 }')" >> "$work/instr"
done

awk -v rounds="$rounds" '
    function sort(a, n,   i, j, t) { for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
    function med(a, n) { sort(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    FILENAME ~ /times$/ { n[$1]++; t[$1, n[$1]] = $2 }
    FILENAME ~ /instr$/ { ir[$1] = $2 }
    END {
        printf "128 kbit/s stereo, %d alternating rounds (ms of decoding per second of audio; Minstr per second of audio)\n", rounds
        split("ours peer before", labels, " ")
        for (li = 1; li <= 3; ++li) {
            l = labels[li]
            if (!n[l]) continue
            for (i = 1; i <= n[l]; ++i) v[i] = t[l, i]
            m[l] = med(v, n[l])
            printf "%-7s %s  time %.3f ms/s (%.3f..%.3f)  instr %.2f M/s\n", l, l == "peer" ? "libmpg123 generic" : "libsonvek        ", m[l], v[1], v[n[l]], ir[l]
        }
        for (li = 1; li <= 3; ++li) {
            l = labels[li]
            if (l == "peer" || !n[l]) continue
            for (i = 1; i <= n[l]; ++i) q[i] = t[l, i] / t["peer", i]
            mq = med(q, n[l])
            printf "%s/peer: time %.2fx (%.2f..%.2f per round), instructions %.2fx\n", l, mq, q[1], q[n[l]], ir[l] / ir["peer"]
        }
    }' "$work/times" "$work/instr"
