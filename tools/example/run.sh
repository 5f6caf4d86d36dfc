#!/usr/bin/env bash
# Starts the controller on the simulated board, downloads the example user program
# through the USB device port with proglink, sets the controller to run and shows
# the scan counter %R1 climbing. The controller keeps running until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build controller proglink example-program
export CONTROLLER_ROOT="${CONTROLLER_ROOT:-$PWD/run/root}"
mkdir -p "$CONTROLLER_ROOT/sim" && { grep -qs '^io_slot0=' "$CONTROLLER_ROOT/sim/board.conf" || echo 'io_slot0=0xA20F' >> "$CONTROLLER_ROOT/sim/board.conf"; }
build/controller &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
port="$CONTROLLER_ROOT/sim/serial/ttyGS0"
for _ in $(seq 100); do [ -e "$port" ] && break; sleep 0.1; done
sleep 1
link=(build/tools/proglink/proglink --port "$port")
"${link[@]}" download build/tools/example/program
"${link[@]}" mode run
for _ in 1 2 3; do echo "%R1 = $("${link[@]}" get %R1)"; sleep 1; done
echo "Program files: $(ls "$CONTROLLER_ROOT/mnt/cfg")"
wait $pid
