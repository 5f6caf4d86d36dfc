#!/usr/bin/env bash
# The combined load against a controller already running the example on this
# network's 127.0.0.1, for SECONDS: 16 Modbus pollers (mbpoll, 10 ms), a mosquitto
# broker with MQTT publishes to the controller (and its own to controller/scans
# read back), an EtherNet/IP class-1 connection at RPI 10 ms (tools/eip/io.js, again
# whenever it ends), and the web clients of bench/web/load_clients.py. Exits with the
# web clients' code (1: a long poll ended without its answer, or a new connection
# was refused or not answered). Every peer it starts is stopped at its end.
# Usage: bench/web/load_peers.sh SECONDS
set -uo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-600}
groups=()
cleanup() {
  for g in "${groups[@]}"; do kill -- -"$g" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
# Each peer in a process group of its own, so that its loop and the loop's current
# program stop together.
peer() {
  setsid bash -c "$1" >/dev/null 2>&1 &
  groups+=($!)
}
peer "exec mosquitto -p 1883"
for i in $(seq 16); do peer "exec mbpoll -m tcp -a 1 -t 4 -r 1 -c 10 -l 10 -o 2 127.0.0.1"; done
peer "exec mosquitto_sub -h 127.0.0.1 -t controller/scans"
peer "while :; do seq 1 1000 | sed 's/^/5/' | mosquitto_pub -h 127.0.0.1 -t controller/r5/set -l -q 1 || sleep 1; done"
peer "while :; do node tools/eip/io.js 127.0.0.1 32 32 4321 65535 10 || sleep 1; done"
python3 bench/web/load_clients.py 127.0.0.1 80 "$secs" 4
