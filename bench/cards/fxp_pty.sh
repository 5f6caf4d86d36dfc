#!/usr/bin/env bash
# File-transfer throughput over the simulated USB device port beside the download's:
# the controller runs on a fresh root with an SD card; proglink sends a 1 MB file to
# the card and fetches it back, then downloads a 1 MB ladder item; bytes per second each.
# usage: bench/cards/fxp_pty.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
root=$(mktemp -d /tmp/fxpbench.XXXXXX)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$root"' EXIT
mkdir -p "$root/sim" && echo "pass_wait_us=0" >"$root/sim/board.conf"  # passes back to back, as on the target
CONTROLLER_ROOT=$root "$build/controller" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do [ -e "$root/sim/serial/ttyGS0" ] && break; sleep 0.1; done
CONTROLLER_ROOT=$root "$build/tools/board/board" card insert sd >/dev/null
sleep 2
link=("$build/tools/proglink/proglink" --port "$root/sim/serial/ttyGS0" --quiet)
mkdir "$root/prog"
python3 -c "import os,sys; d=bytearray(os.urandom(1<<20)); d[0]=9; d[1]=0; d[-1]=255; open(sys.argv[1],'wb').write(d)" "$root/prog/item-0.bin"
rate() { python3 -c "import sys; print(f'{sys.argv[1]}: {(1<<20)/float(sys.argv[2]):.0f} bytes/s')" "$1" "$2"; }
t0=$(date +%s.%N)
"${link[@]}" file put "$root/prog/item-0.bin" 'A:\BENCH.BIN' >/dev/null
t1=$(date +%s.%N)
"${link[@]}" file get 'A:\BENCH.BIN' "$root/back.bin" >/dev/null
t2=$(date +%s.%N)
cmp "$root/prog/item-0.bin" "$root/back.bin"
"${link[@]}" download "$root/prog" >/dev/null
t3=$(date +%s.%N)
rate "file put" "$(python3 -c "print($t1-$t0)")"
rate "file get" "$(python3 -c "print($t2-$t1)")"
rate "download" "$(python3 -c "print($t3-$t2)")"
