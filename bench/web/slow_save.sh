#!/usr/bin/env bash
# The longest web answer beside `ieclink stop` on slow storage: the IEC example runs, a
# web session watches its name Scans (as an open page does), a client asks `info` every
# 50 ms, every sync waits SYNC_MS (default 1000; tests/support/slow_sync.c), and the IEC
# link stops the application (which saves it). Prints the stop's time and the longest
# `info` answer, with the watcher and without.
# Root only (a network namespace of its own); needs python3-requests.
# Usage: sudo bench/web/slow_save.sh [BUILD_DIR] [SYNC_MS]
#   CONTROLLER=path runs that controller binary instead of BUILD_DIR's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
sync_ms=${2:-1000}
ctlbin=${CONTROLLER:-$build/controller}
if [ "${SLOW_SAVE_INSIDE:-}" != 1 ]; then
  exec unshare -n env SLOW_SAVE_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
tmp=$(mktemp -d)
ctl=
trap 'kill $ctl 2>/dev/null; wait 2>/dev/null; rm -rf $tmp' EXIT
root=$tmp/root
mkdir -p $root/sim
printf 'io_slot0=0xA20F\n' > $root/sim/board.conf
echo 0 > $tmp/slow
CONTROLLER_ROOT=$root $build/tools/board/board card insert sd >/dev/null
link="$build/tools/proglink/proglink --port $root/sim/serial/ttyGS0 --timeout 60000"
ieclink=$build/tools/ieclink/ieclink
for watch in Scans ""; do
  CONTROLLER_ROOT=$root LD_PRELOAD=$build/tests/tools/libslow_sync.so SLOW_SYNC_FILE=$tmp/slow $ctlbin >$tmp/ctl.out 2>&1 &
  ctl=$!
  until [ -e $root/sim/serial/ttyGS0 ]; do sleep 0.1; done
  until $link id >/dev/null 2>&1; do sleep 0.2; done
  $link --quiet download $build/tools/example/iec-program >/dev/null 2>&1
  $link mode run
  until curl -s -m 2 -X POST 'http://127.0.0.1/Tovia/?info' >/dev/null; do sleep 0.2; done
  until $ieclink --timeout 30000 switch --tcp 127.0.0.1 >/dev/null 2>&1; do sleep 0.2; done
  python3 bench/web/slow_save.py http://127.0.0.1 tools/web $ieclink $tmp/slow $sync_ms $watch
  kill $ctl
  wait $ctl || true
  ctl=
done
