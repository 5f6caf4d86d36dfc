#!/bin/sh
# Painting side by side in one run: a full paint of the example's widgets page
# against a memcpy of the frame, and an 800 x 480 filled rectangle against a
# memset of the frame. Times are the median of alternating rounds (min..max
# beside them), ratios the median of each round's own ratio; callgrind
# instruction counts follow as a repeatable second figure (memset and memcpy
# count one per byte there: string instructions repeat, so they are no peer
# for counts).
# BEFORE=<an older paint_ratio> adds its rounds, alternating with ours.
# Needs valgrind for the instruction counts (skipped without it).
#   bench/hmi/paint_ratio.sh [build-dir] [rounds]
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${2:-7}
ninja -C "$build" -j3 paint_ratio >/dev/null
ours=$build/bench/hmi/paint_ratio
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

runs="ours $ours"
[ -n "${BEFORE:-}" ] && runs="$runs
before $BEFORE"

r=1
while [ "$r" -le "$rounds" ]; do
    echo "$runs" | while read -r label bin; do
        "$bin" 1 | sed "s/^round 1/$label/" >> "$work/times"
    done
    r=$((r + 1))
done
if command -v valgrind >/dev/null; then
    echo "$runs" | while read -r label bin; do
        (cd "$work" && valgrind --tool=callgrind --callgrind-out-file="$work/cg.$label" "$bin" --instr >/dev/null 2>&1) || true
        for f in "$work/cg.$label".*; do
            [ -f "$f" ] || continue
            name=$(sed -n 's/^desc: Trigger: Client Request: *//p' "$f")
            ir=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$f" | head -1)
            [ -n "$name" ] && echo "$label $name $ir" >> "$work/instr"
        done
    done
fi
touch "$work/instr"

awk -v rounds="$rounds" '
    function sort(a, n,   i, j, t) { for (i = 2; i <= n; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
    function med(a, n) { sort(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    FILENAME ~ /times$/ { k = ++n[$1]; for (i = 2; i < NF; i += 2) t[$1, $i, k] = $(i + 1) }
    FILENAME ~ /instr$/ { ir[$1, $2] = $3 }
    function line(l, what, peer,   i, v, q, c) {
        c = n[l]
        for (i = 1; i <= c; ++i) v[i] = t[l, what, i] / 1000
        printf "  %-7s %9.1f us (%.1f..%.1f)", what, med(v, c), v[1], v[c]
        if (peer != "") {
            for (i = 1; i <= c; ++i) q[i] = t[l, what, i] / t[l, peer, i]
            printf "  %5.1fx %s (%.1f..%.1f)", med(q, c), peer, q[1], q[c]
        }
        if (ir[l, what]) printf "  instr %.0f", ir[l, what]
        printf "\n"
    }
    END {
        printf "%d alternating rounds; times per operation, median (min..max); ratio = median of per-round ratios\n", rounds
        split("ours before", labels, " ")
        for (li = 1; li <= 2; ++li) {
            l = labels[li]
            if (!n[l]) continue
            printf "%s\n", l
            line(l, "memset", ""); line(l, "memcpy", ""); line(l, "fill", "memset"); line(l, "paint", "memcpy")
        }
        if (n["before"]) {
            c = n["ours"] < n["before"] ? n["ours"] : n["before"]
            printf "ours/before (per round)\n"
            split("fill paint", whats, " ")
            for (wi = 1; wi <= 2; ++wi) {
                w = whats[wi]
                for (i = 1; i <= c; ++i) q[i] = t["ours", w, i] / t["before", w, i]
                printf "  %-7s time %.2fx (%.2f..%.2f)", w, med(q, c), q[1], q[c]
                if (ir["ours", w] && ir["before", w]) printf "  instr %.2fx", ir["ours", w] / ir["before", w]
                printf "\n"
            }
        }
    }' "$work/times" "$work/instr"
