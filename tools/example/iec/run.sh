#!/usr/bin/env bash
# Starts the controller on the simulated board, downloads the example IEC
# application as item 0 (with its Ethernet port, item 5, docs/modbus.md), runs it, stops and runs it again, and shows the files
# the runtime keeps: the banner "t5info.txt", the saved database "t5.hot" and the
# retained variables "t5.ret". As root the controller runs in a network namespace of
# its own (CONTROLLER_ROOT=$PWD/run/iec-root tools/inside COMMAND reaches it there).
set -euo pipefail
cd "$(dirname "$0")/../../.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build controller proglink t5img-tool iec-example-program iec-example-network
export CONTROLLER_ROOT="${CONTROLLER_ROOT:-$PWD/run/iec-root}"
mkdir -p "$CONTROLLER_ROOT"
# Links left by a killed controller lead to terminal numbers the system hands out again:
# the new controller makes its own.
find "$CONTROLLER_ROOT/sim/serial" -maxdepth 1 -type l -delete 2>/dev/null || true
# As root the controller gets a network namespace of its own, as tools/start.sh gives it:
# on the host's network its ports (Modbus 502, ...) may be taken.
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  CONTROLLER_NETNS=1 unshare -n -- bash -c 'ip link set lo up && exec "$0" "$@"' "$PWD/build/controller" &
else
  build/controller &
fi
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
port="$CONTROLLER_ROOT/sim/serial/ttyGS0"
for _ in $(seq 100); do [ -e "$port" ] && break; sleep 0.1; done
link=(build/tools/proglink/proglink --port "$port")
for _ in $(seq 50); do "${link[@]}" id >/dev/null 2>&1 && break; sleep 0.2; done
"${link[@]}" download build/tools/example/iec-program
"${link[@]}" mode run
sleep 2
"${link[@]}" mode stop
"${link[@]}" mode run
sleep 1
cfg="$CONTROLLER_ROOT/mnt/cfg"
echo "Runtime files: $(ls "$cfg")"
cat "$cfg/t5info.txt"
build/tools/t5img/t5img dis "$cfg/t5.cod" | head -3
wait $pid
