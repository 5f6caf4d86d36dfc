#!/bin/sh
# Decode time and callgrind instruction count per second of audio for
# libsonvek, libmad and libmpg123 on the same streams, in one run.
# Needs: valgrind, lame and sox (to make the test streams), libmad0-dev and
# libmpg123-dev (for the peers).  Usage: bench/audiodec/run_bench.sh [build-dir]
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build-sonvek}
if [ ! -x "$build/bench/audiodec/sonvek_bench" ]; then
    cmake -S "$repo/audiodec/standalone" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    ninja -C "$build" sonvek_bench >/dev/null
fi
bench=$build/bench/audiodec/sonvek_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# 20 s of music-like material, as MPEG-1 stereo 128k, joint 192k, MPEG-2 mono 32k
sox -n -r 44100 -c 2 "$work/src.wav" synth 20 pluck 220 pluck 330 tremolo 3 40 reverb 2>/dev/null
lame --quiet -b 128 -m s "$work/src.wav" "$work/s128.mp3"
lame --quiet -b 192 -m j "$work/src.wav" "$work/j192.mp3"
sox "$work/src.wav" -r 22050 -c 1 "$work/mono.wav"
lame --quiet -b 32 "$work/mono.wav" "$work/m2_32.mp3"
streams="$work/s128.mp3 $work/j192.mp3 $work/m2_32.mp3"
td=$repo/../shared/testdata/mpeg-audio
[ -f "$td/l3-sin1k0db.bit" ] && streams="$streams $td/l3-sin1k0db.bit"

printf '%-9s %-18s %9s %9s %14s\n' decoder stream audio_s ms_per_s Minstr_per_s
for s in $streams; do
    for d in sonvek mad mpg123; do
        line=$("$bench" "$d" "$s" 20) || continue
        audio=$(echo "$line" | sed -n 's/.*audio *\([0-9.]*\) s.*/\1/p')
        ms=$(echo "$line" | sed -n 's/.*decode *\([0-9.]*\) ms.*/\1/p')
        valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" --toggle-collect="*run_$d*" \
            "$bench" "$d" "$s" 1 >/dev/null 2>&1
        ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$work/cg.out" | head -1)
        awk -v d="$d" -v s="$(basename "$s")" -v a="$audio" -v ms="$ms" -v ir="$ir" \
            'BEGIN { printf "%-9s %-18s %9.2f %9.3f %14.2f\n", d, s, a, ms / a, ir / a / 1e6 }'
    done
done
