#!/usr/bin/env bash
# Download throughput over the simulated USB device port: the controller runs on a
# fresh root, proglink downloads a 1 MB ladder item and reports bytes per second.
# usage: bench/proglink/download_pty.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
root=$(mktemp -d /tmp/dlbench.XXXXXX)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$root"' EXIT
mkdir -p "$root/sim" && echo "pass_wait_us=0" >"$root/sim/board.conf"  # passes back to back, as on the target
CONTROLLER_ROOT=$root "$build/controller" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 100); do [ -e "$root/sim/serial/ttyGS0" ] && break; sleep 0.1; done
mkdir "$root/prog"
python3 -c "import os,sys; d=bytearray(os.urandom(1<<20)); d[0]=9; d[1]=0; d[-1]=255; open(sys.argv[1],'wb').write(d)" "$root/prog/item-0.bin"
"$build/tools/proglink/proglink" --port "$root/sim/serial/ttyGS0" --quiet download "$root/prog"
