#!/usr/bin/env bash
# Cost of reading an IEC variable through the programming link against a register read:
# the controller runs the example IEC application on a fresh root, and proglink reads
# `get IEC:Scans` and `get %R1` N times each (one process per read, as a user or a
# script calls it). Prints the milliseconds per read and their ratio; BEFORE=<an older
# proglink> times its `get IEC:Scans` too.
# usage: [BEFORE=old/proglink] bench/proglink/iec_get.sh [BUILD_DIR] [N]
set -euo pipefail
build=${1:-build}
n=${2:-20}
root=$(mktemp -d /tmp/iecget.XXXXXX)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$root"' EXIT
mkdir -p "$root/sim"
CONTROLLER_ROOT=$root "$build/controller" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do [ -e "$root/sim/serial/ttyGS0" ] && break; sleep 0.1; done
export XDG_CACHE_HOME=$root/cache  # the first read fills it, as a user's first read does
pl=("$build/tools/proglink/proglink" --port "$root/sim/serial/ttyGS0")
"$build/tools/t5img/t5img" asm tools/example/iec/example.t5 "$root/app" >/dev/null
"${pl[@]}" --quiet download "$root/app" >/dev/null
"${pl[@]}" mode run
"${pl[@]}" get IEC:Scans >/dev/null
ms() {
  local t0 t1 tool=("${pl[@]}")
  [ $# -gt 1 ] && tool=("$2" "${pl[@]:1}")
  t0=$(date +%s%N)
  for _ in $(seq "$n"); do "${tool[@]}" get "$1" >/dev/null; done
  t1=$(date +%s%N)
  echo $(((t1 - t0) / n / 1000))
}
reg=$(ms %R1)
[ "${NOCACHE:-}" ] && export XDG_CACHE_HOME=relative HOME=relative  # no cache: every read uploads item 0
iec=$(ms IEC:Scans)
awk -v r="$reg" -v i="$iec" 'BEGIN { printf "get %%R1 %.1f ms, get IEC:Scans %.1f ms, ratio %.2f\n", r / 1000, i / 1000, i / r }'
if [ -n "${BEFORE:-}" ]; then
  old=$(ms IEC:Scans "$BEFORE")
  awk -v r="$reg" -v i="$old" 'BEGIN { printf "before: get IEC:Scans %.1f ms, ratio %.2f\n", i / 1000, i / r }'
fi
