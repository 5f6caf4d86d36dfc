#!/usr/bin/env bash
# The example's web server under a combined load for SECONDS (default 600): the peers
# of bench/web/load_peers.sh (16 Modbus pollers, MQTT, EtherNet/IP class 1, web long
# polls and new connections) against a controller of its own. Exits 1 when a web
# client failed (the test WebServer.HoldsUnderCombinedLoad runs the same under
# tools/test.sh --soak).
# Root only (a network namespace of its own); needs mbpoll, mosquitto (and its
# clients), node with tools/eip's st-ethernet-ip (bash tools/deps.sh), python3.
# Usage: sudo bench/web/combined_load.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
secs=${2:-600}
if [ "${WEB_LOAD_INSIDE:-}" != 1 ]; then
  exec unshare -n env WEB_LOAD_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
root=$tmp/root
mkdir -p $root/sim
printf 'io_slot0=0xA20F\n' > $root/sim/board.conf
CONTROLLER_ROOT=$root $build/tools/board/board card insert sd >/dev/null
mkdir -p $root/sim/cards/sd/Tovia/wwwroot
CONTROLLER_ROOT=$root $build/controller >$tmp/ctl.out 2>&1 &
ctl=$!
pids+=($ctl)
link="$build/tools/proglink/proglink --port $root/sim/serial/ttyGS0 --timeout 60000"
until [ -e $root/sim/serial/ttyGS0 ]; do sleep 0.1; done
until $link id >/dev/null 2>&1; do sleep 0.2; done
$link --quiet download $build/tools/example/program
$link mode run
until curl -s -m 2 -X POST 'http://127.0.0.1/Tovia/?info' >/dev/null; do sleep 0.2; done
echo "controller up (pid $ctl); load for $secs s"

# The controller's descriptors every 10 s (a leak would reach the 1024 that select() takes).
(while :; do sleep 10; echo "descriptors: $(ls /proc/$ctl/fd 2>/dev/null | wc -l)"; done) &
pids+=($!)
rc=0
bash bench/web/load_peers.sh "$secs" || rc=$?
if ! kill -0 $ctl 2>/dev/null; then
  echo "the controller ended:"
  tail -20 $tmp/ctl.out
  rc=1
fi
echo "controller's descriptors: $(ls /proc/$ctl/fd 2>/dev/null | wc -l)"
grep -i "web\|accept\|error" $tmp/ctl.out | sort | uniq -c | sort -rn | head -20 || true
exit $rc
