#!/bin/sh
# Decode time and callgrind instruction count per second of audio for
# libsonvek and its peers on the same streams, in one run: libmad and
# libavcodec's "mp3" decoder (fixed point), libmpg123 with its default
# (CPU-specific) decoder and with its generic C decoder.
# Needs: valgrind, lame and sox (to make the test streams), libmad0-dev,
# libavcodec-dev and libmpg123-dev (for the peers).
#   bench/audiodec/run_bench.sh [build-dir]
# The build goes to a folder outside the source tree (default
# ${TMPDIR:-/tmp}/sonvek-bench), Release, with at most 3 compile jobs.
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${TMPDIR:-/tmp}/sonvek-bench}
cmake -S "$repo/audiodec/standalone" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVEK_TESTS=OFF >/dev/null
ninja -C "$build" -j3 sonvek_bench >/dev/null
bench=$build/bench/audiodec/sonvek_bench
shim=$build/bench/audiodec/libsonvek_bench_valgrind_shim.so
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 20 s of music-like material: MPEG-1 stereo 128 kbit/s, joint stereo
# 320 kbit/s, MPEG-2 (22.05 kHz) mono 64 kbit/s
sox -n -r 44100 -c 2 "$work/src.wav" synth 20 pluck 220 pluck 330 tremolo 3 40 reverb 2>/dev/null
lame --quiet -b 128 -m s "$work/src.wav" "$work/s128.mp3"
lame --quiet -b 320 -m j "$work/src.wav" "$work/j320.mp3"
sox "$work/src.wav" -r 22050 -c 1 "$work/mono.wav"
lame --quiet -b 64 "$work/mono.wav" "$work/m2_64.mp3"
streams="$work/s128.mp3 $work/j320.mp3 $work/m2_64.mp3"
td=$repo/../shared/testdata/mpeg-audio
[ -f "$td/l3-sin1k0db.bit" ] && streams="$streams $td/l3-sin1k0db.bit"
decoders="sonvek mad avcodec mpg123generic mpg123"

printf '%-13s %-16s %8s %9s %13s %10s\n' decoder stream audio_s ms_per_s Minstr_per_s vs_sonvek
for s in $streams; do
    ours=
    for d in $decoders; do
        line=$("$bench" "$d" "$s" 20 2>/dev/null) || { printf '%-13s %-16s (not built in)\n' "$d" "$(basename "$s")"; continue; }
        audio=$(echo "$line" | sed -n 's/.*audio *\([0-9.]*\) s.*/\1/p')
        ms=$(echo "$line" | sed -n 's/.*decode *\([0-9.]*\) ms.*/\1/p')
        LD_PRELOAD=$shim valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --toggle-collect="*run_$d(*" \
            "$bench" "$d" "$s" 1 >/dev/null 2>&1
        ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$work/cg.out" | head -1)
        mi=$(awk -v ir="$ir" -v a="$audio" 'BEGIN { printf "%.2f", ir / a / 1e6 }')
        [ "$d" = sonvek ] && ours=$mi
        awk -v d="$d" -v s="$(basename "$s")" -v a="$audio" -v ms="$ms" -v mi="$mi" -v o="$ours" \
            'BEGIN { printf "%-13s %-16s %8.2f %9.3f %13.2f %9.2fx\n", d, s, a, ms / a, mi, mi / o }'
    done
done
