#!/usr/bin/env bash
# The gateway side by side with its peers, on a loopback of its own (root: the
# whole run is in a network namespace made for it; nothing leaves it).
#
#   bench/gateway/run.sh [--build DIR] [--controller PATH] [--rounds N] [--seconds S] [--only LIST]
#                        [--modbus-waits LIST] [--modbus-cpus CONTROLLER/PEER/CLIENTS]
#                        [--web-cpus SERVERS/LOAD] [--one-cpu SERVER/LOAD|none]
#                        [--tail-seconds S] [--tail-rate N] [--rows FILE]
#       The table: median and min..max over N alternating rounds (default 5) of S-second
#       phases (default 3), ratio ours/peer per round. LIST: some of
#       modbus,load,web,tail,mqtt,eip,idle,paint (default all). The Modbus rows: with the
#       board's own pass wait (-1) and with none (0), --modbus-waits picks (default
#       "-1,0"); bench_scan's processors (default 2,3 / 2,3 / 4-7), e.g. 4/5/5.
#       --web-cpus: the web rows' servers (the controller, nginx) on SERVERS and wrk on
#       LOAD, e.g. 4,5/6,7 (default: all on the run's processors, wrk with 4 threads),
#       so neither server shares a processor with the load that measures it. The Modbus
#       rows end with one client's ceiling on this host: the bench's libmodbus server
#       busy-polling against it sleeping in select() (mbpeer.c).
#       One processor, as on the board: the Modbus and web rows once more with the
#       controller (every thread of it) and its peer on SERVER and their clients on LOAD
#       (default: the run's last two processors, e.g. 6/7 under taskset -c 4-7; none:
#       not run). LOAD may be a list (6/4,5,7): sixteen clients on one processor keep
#       it full before either server is (bench_scan's "clients' processors busy" rows).
#       tail: the scan's tail under every server at once, paced (16 Modbus pollers at N
#       rounds a second each, default 1000, as --combined --modbus-rate), for S seconds a
#       round (default 60): the controller's defaults against the plain path (every
#       socket call made on its own: CONTROLLER_IO_URING=0), in turns; scans over 1 ms
#       and 2 ms a minute, p99 and p99.9.
#       --rows: the table's rows, every round's values, also to FILE (bench/gateway/table.sh
#       reads them).
#   bench/gateway/run.sh --combined [MINUTES] [--build DIR] [--controller PATH] [--modbus-rate N]
#       Every server at once for MINUTES (default 10): every 30 s scans/s, the
#       scan-to-scan histogram, RSS and descriptors of the controller, refused and
#       dropped connections, and values lost on write / read-back pairs over Modbus,
#       the web server and MQTT. --modbus-rate paces each of the 16 Modbus pollers
#       to N rounds a second (default: as fast as answers come), so that two builds
#       can be compared under the same load.
#
# The controller runs as tools/example/run.sh starts it: default board.conf with the
# example's module fitted (io_slot0=0xA20F), an SD card, the example program
# downloaded and run, mosquitto beside it, CONTROLLER_NETNS=1. Peers: a libmodbus
# server (bench_scan's), nginx (one worker), plain libmosquitto (bench_mqtt's), 1/RPI (st-ethernet-ip,
# the scanner, takes no RPI under 8 ms), for the scans over 2 ms a plain loop doing
# only the pass-end wait beside the controller (waitfloor.c: the host's floor).
# Bench-only peers missing are installed here (apt-get), not by tools/deps.sh.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
here=$repo/bench/gateway
build=$repo/build
ctl=""
rounds=5
secs=3
only=modbus,load,web,tail,mqtt,eip,idle,paint
combined=""
mbwaits=-1,0
mbcpus=""
webcpus=""
mbrate=""
onecpu=""
tailsecs=60
tailrate=1000
rowsout=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath "$2"); shift 2 ;;
    --controller) ctl=$(realpath "$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) secs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --modbus-waits) mbwaits=$2; shift 2 ;;
    --modbus-cpus) mbcpus=$2; shift 2 ;;
    --web-cpus) webcpus=$2; shift 2 ;;
    --modbus-rate) mbrate=$2; shift 2 ;;
    --one-cpu) onecpu=$2; shift 2 ;;
    --tail-seconds) tailsecs=$2; shift 2 ;;
    --tail-rate) tailrate=$2; shift 2 ;;
    --rows) rowsout=$(realpath -m "$2"); shift 2 ;;
    --combined) combined=10; shift; case ${1:-} in [0-9]*) combined=$1; shift ;; esac ;;
    -h|--help) sed -n '2,/^set -euo/{/^#/p}' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1 (--help lists them)" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "run.sh: root needed (a network namespace of its own)" >&2; exit 1; }
[ "$rounds" -ge 1 ] && [ "$secs" -ge 1 ] || { echo "run.sh: --rounds and --seconds must be positive" >&2; exit 2; }
[[ $mbrate =~ ^([1-9][0-9]*)?$ ]] || { echo "run.sh: --modbus-rate takes a positive whole number of rounds a second" >&2; exit 2; }
[[ $tailrate =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --tail-rate takes a positive whole number of rounds a second" >&2; exit 2; }
[[ $tailsecs =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --tail-seconds takes a positive whole number" >&2; exit 2; }
if [ -z "$onecpu" ]; then
  # The run's last two processors: the server's and its load's.
  read -ra mine <<<"$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
  [ ${#mine[@]} -ge 2 ] && onecpu="${mine[-2]}/${mine[-1]}" || onecpu=none
fi
[[ $onecpu == none || $onecpu =~ ^[0-9]+/[0-9]+([,-][0-9]+)*$ ]] || { echo "run.sh: --one-cpu takes SERVER/LOAD (a processor, then a processor or a list such as 4,5 or 4-5) or none" >&2; exit 2; }

if [ "${GATEWAY_BENCH_INSIDE:-}" != 1 ]; then
  # Bench-only peers.
  need=()
  command -v nginx >/dev/null || need+=(nginx-light)
  command -v wrk >/dev/null || need+=(wrk)
  command -v mosquitto >/dev/null || need+=(mosquitto mosquitto-clients)
  command -v strace >/dev/null || need+=(strace)
  pkg-config --exists libmodbus || need+=(libmodbus-dev)
  pkg-config --exists libmosquitto || need+=(libmosquitto-dev)
  python3 -c 'import requests' 2>/dev/null || need+=(python3-requests)
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  [ -d "$repo/tools/eip/node_modules/st-ethernet-ip" ] || (cd "$repo/tools/eip" && npm ci --no-audit --no-fund --silent) || true
  targets=(controller proglink board example-program mqttcfg)
  for t in bench_scan bench_mqtt paint_ratio; do
    case ,$only, in *,modbus,*|*,mqtt,*|*,paint,*) targets+=("$t") ;; esac
  done
  ninja -C "$build" -j4 "${targets[@]}" >/dev/null
  exec unshare -n env GATEWAY_BENCH_INSIDE=1 bash "$0" --build "$build" ${ctl:+--controller "$ctl"} \
    --rounds "$rounds" --seconds "$secs" --only "$only" --modbus-waits "$mbwaits" ${mbcpus:+--modbus-cpus "$mbcpus"} \
    ${webcpus:+--web-cpus "$webcpus"} ${mbrate:+--modbus-rate "$mbrate"} --one-cpu "$onecpu" \
    --tail-seconds "$tailsecs" --tail-rate "$tailrate" ${rowsout:+--rows "$rowsout"} ${combined:+--combined "$combined"}
fi
ip link set lo up
ctl=${ctl:-$build/controller}
prog=$build/tools/proglink/proglink
work=$(mktemp -d /tmp/gwbench.XXXXXX)
pids=()
pids_keep=()
cpid=""
mosq=""
probe_mem=""
cleanup() {
  for p in "${pids[@]}" $mosq ${pids_keep[@]+"${pids_keep[@]}"}; do kill "$p" 2>/dev/null || true; done
  [ -n "$cpid" ] && kill -INT "$cpid" 2>/dev/null && wait "$cpid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work" ${probe_mem:+"$probe_mem"}
}
trap cleanup EXIT
# A class-1 scanner needs a host of its own (both ends use UDP 2222): a namespace
# joined to this one by a veth pair whose end here is the controller's eth0
# (192.168.1.5 from the example's network configuration).
unshare -n sleep 86400 & peerns=$!
pids_keep=($peerns)
sleep 0.2
ip link add eth0 type veth peer name eipp0
ip link set eipp0 netns "$peerns"
inpeer() { nsenter --net="/proc/$peerns/ns/net" "$@"; }
inpeer ip addr add 192.168.1.10/24 dev eipp0
inpeer ip link set eipp0 up
inpeer ip link set lo up
ip link set eth0 up
eip() {  # RPI SECONDS [HOLD] -> eip_rate.js in the scanner's namespace
  HOLD=${3:-0} NODE_PATH=$repo/tools/eip/node_modules inpeer node "$here/eip_rate.js" 192.168.1.5 "$1" "$2"
}
gcc -O2 -o "$work/mbload" "$here/mbload.c" $(pkg-config --cflags --libs libmodbus) -lpthread
gcc -O2 -o "$work/waitfloor" "$here/waitfloor.c"
gcc -O2 -o "$work/mbpeer" "$here/mbpeer.c" $(pkg-config --cflags --libs libmodbus)

# --- the controller ----------------------------------------------------------------
root=$work/root
probe=$root/sim/scanprobe
# The probe's record lives in memory (tmpfs), linked from the root: a shared mapping
# of a file on a disk file system makes the scan that first writes a page after the
# kernel wrote it back wait for the file system, gaps of the probe's own.
probe_mem=$(mktemp /dev/shm/gwprobe.XXXXXX)
# Extra environment of the controller (the plain path's switch).
ctl_env=()
# Every socket call made on its own: this build's switch, and the one builds with a
# send ring had.
plain_env=(CONTROLLER_IO_URING=0 CONTROLLER_SEND_RING=0)
start_example() {  # [extra board.conf lines]
  rm -rf "$root"
  mkdir -p "$root/sim"
  { echo "io_slot0=0xA20F"; [ -n "${1:-}" ] && echo "$1"; } >"$root/sim/board.conf"
  CONTROLLER_ROOT=$root "$build/tools/board/board" card insert sd >/dev/null
  : >"$probe_mem"
  truncate -s $((32 + 8 * 20000)) "$probe_mem"
  ln -s "$probe_mem" "$probe"
  env ${ctl_env[@]+"${ctl_env[@]}"} CONTROLLER_ROOT="$root" CONTROLLER_NETNS=1 "$ctl" >"$root.log" 2>&1 &
  cpid=$!
  for _ in $(seq 300); do [ -e "$root/sim/serial/ttyGS0" ] && break; sleep 0.05; done
  for _ in $(seq 50); do "$prog" --port "$root/sim/serial/ttyGS0" id >/dev/null 2>&1 && break; sleep 0.2; done
  "$prog" --port "$root/sim/serial/ttyGS0" --quiet --timeout 30000 download "$build/tools/example/program" >/dev/null
  "$prog" --port "$root/sim/serial/ttyGS0" mode run >/dev/null
  for _ in $(seq 100); do curl -s -m 2 -X POST 'http://127.0.0.1/Tovia/?info' >/dev/null && break; sleep 0.1; done
  sleep 1
}
stop_example() {
  [ -n "$cpid" ] && kill -INT "$cpid" 2>/dev/null && wait "$cpid" 2>/dev/null || true
  cpid=""
}
start_broker() { mosquitto -p 1883 >"$work/mosquitto.log" 2>&1 & mosq=$!; sleep 0.3; }
stop_broker() { [ -n "$mosq" ] && kill "$mosq" 2>/dev/null && wait "$mosq" 2>/dev/null || true; mosq=""; }
snap() { python3 "$here/probe.py" snap "$probe" "$1"; }
field() { sed -n "s/.*\<$1=\([^ ]*\).*/\1/p"; }  # key=value lines

# --- the table ----------------------------------------------------------------------
# rows: "what|ours values|peer values" (space-separated per round); printed at the end.
rows=$work/rows
touch "$rows"
row() { printf '%s|%s|%s|%s\n' "$1" "$2" "${3:-}" "${4:-}" >>"$rows"; }  # [explicit ratios]
print_table() {
  python3 - "$rows" "$rounds" <<'PY'
import statistics, sys
rows, n = sys.argv[1], sys.argv[2]
def fmt(v):
    return "%.3g" % v if abs(v) < 100 else "%.0f" % v
def spread(v):
    return "%s (%s..%s)" % (fmt(statistics.median(v)), fmt(min(v)), fmt(max(v))) if v else "-"
print("median (min..max) over alternating rounds (asked: %s); ratio = ours/peer per round" % n)
print("%-58s %-24s %-24s %s" % ("", "ours", "peer", "ratio"))
for line in open(rows):
    what, ours, peer, ratio = line.rstrip("\n").split("|")
    o = [float(x) for x in ours.split()]
    p = [float(x) for x in peer.split()]
    r = [float(x) for x in ratio.split()] or [a / b for a, b in zip(o, p) if b]
    print("%-58s %-24s %-24s %s" % (what, spread(o), spread(p), spread(r) if p else ""))
PY
}
has() { case ,$only, in *,$1,*) return 0 ;; esac; return 1; }

run_modbus() {
  # bench_scan: the example's program on a fresh controller a round, libmodbus's server
  # and the controller in turns; once with the board's own pass wait, once with none.
  local cpus=() c="" p="" l=""
  if [ -n "$mbcpus" ]; then
    IFS=/ read -r c p l <<<"$mbcpus"
    cpus=(--server-cpus "$c" --peer-cpus "$p" --client-cpus "$l")
  fi
  for wait in ${mbwaits//,/ }; do
    "$build/bench/scan/bench_scan" --controller "$ctl" --rounds "$rounds" --seconds "$secs" --pass-wait-us "$wait" \
      ${cpus[@]+"${cpus[@]}"} >"$work/scan.$wait" 2>"$work/scan.$wait.err" || { echo "bench_scan failed: $(tail -3 "$work/scan.$wait.err")"; continue; }
    label=$([ "$wait" = 0 ] && echo "pass_wait_us=0" || echo "default board.conf")
    scan_rows "$work/scan.$wait" "$label"
    grep -E "^  p99, (no client|16 clients)  " "$work/scan.$wait" | sed "s/^/  ($label) /" >>"$work/notes.scan" || true
  done
  modbus_ceiling 1 "$c" "$l" ""
  modbus_ceiling 16 "$c" "$l" ""
  if [ "$onecpu" != none ]; then
    # One processor, as on the board: the controller and libmodbus's server take
    # turns on it, every client on another; the board's own pass wait.
    IFS=/ read -r c l <<<"$onecpu"
    "$build/bench/scan/bench_scan" --controller "$ctl" --rounds "$rounds" --seconds "$secs" --pass-wait-us -1 \
      --requests-only --server-cpus "$c" --peer-cpus "$c" --client-cpus "$l" >"$work/scan.one" 2>"$work/scan.one.err" &&
      scan_rows "$work/scan.one" "one processor: controller and peer on $c, clients on $l" ||
      echo "bench_scan failed: $(tail -3 "$work/scan.one.err")"
    modbus_ceiling 16 "$c" "$l" " (one processor)"
  fi
}

scan_rows() {  # BENCH_SCAN_OUTPUT LABEL
  local what
  for what in "1 client, 1 register" "1 client, 125 registers" "16 clients, 1 register" "16 clients, 125 registers"; do
    # bench_scan prints "median [min..max]" over its rounds: given on as the three values.
    trio() { grep -F "  $what, $2" "$1" | awk '{print $(NF-1), $NF}' | tr -d '[]' | sed 's/\.\./ /'; }
    row "Modbus TCP req/s, $what ($2)" "$(trio "$1" controller)" "$(trio "$1" libmodbus)" "$(trio "$1" ratio)"
  done
  # Near 100 % the clients' processors, not the servers, bound both rates.
  for what in "16 clients, 1 register" "16 clients, 125 registers"; do
    busy() { grep -A1 -F "  $what " "$1" | sed -n "${2}p" | awk '{print $(NF-1), $NF}' | tr -d '[]' | sed 's/\.\./ /'; }
    row "  clients' processors busy, %, $what ($2)" "$(busy "$1" 2)" "$(busy "$1" 1)"
  done
}

modbus_ceiling() {  # CLIENTS SERVER_CPUS CLIENT_CPUS LABEL
  # The clients' ceiling on this host: the same libmodbus server never sleeping
  # against it sleeping in select(), in turns on the controller's processors. A
  # ratio to libmodbus cannot be much above this for any server: the clients' own
  # wake-ups and calls stay (with sixteen clients on one processor, theirs is the
  # first to be full).
  local c=$2 l=$3 spin="" sel="" k m n p
  for ((k = 0; k < rounds; k++)); do
    for m in select spin; do
      ${c:+taskset -c "$c"} "$work/mbpeer" "$m" 1502 $((secs + 3)) & p=$!
      for _ in $(seq 50); do ss -ltn | grep -q ':1502 ' && break; sleep 0.05; done
      n=$(${l:+taskset -c "$l"} "$work/mbload" 127.0.0.1 1502 "$1" "$secs" 3000 1 | field requests)
      [ "$m" = spin ] && spin+="$((n / secs)) " || sel+="$((n / secs)) "
      kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true
    done
  done
  row "Modbus TCP req/s, $1 client$([ "$1" = 1 ] || echo s), 1 register: libmodbus busy-polling (ceiling; peer: in select)$4" "$spin" "$sel"
}

load_start() {  # SECONDS STATUS-PREFIX
  MBLOAD_RATE=$mbrate "$work/mbload" 192.168.1.5 502 16 "$1" 3000 1 3600 "$2.mb" >"$2.mb.out" 2>&1 & pids+=($!)
  python3 "$here/web_load.py" http://127.0.0.1 "$repo/tools/web" "$1" 2 "$2.web" >"$2.web.out" 2>&1 & pids+=($!)
  python3 "$here/mqtt_load.py" "$1" 50 "$2.mqtt" "$prog" "$root/sim/serial/ttyGS0" >"$2.mqtt.out" 2>&1 & pids+=($!)
  eip 10 "$1" 1 >"$2.eip.out" 2>&1 & pids+=($!)
}
load_wait() { for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done; pids=(); }

run_load() {
  # Scans/s, scan-to-scan p99 and long scans, idle and with every client at once, in turns.
  start_broker
  start_example
  local i idle_s="" load_s="" idle_p="" load_p="" idle_1="" load_1="" idle_2="" load_2="" idle_f="" load_f=""
  # The floor: a plain loop doing nothing but the controller's pass-end wait
  # (epoll_pwait2, the board's pass_wait_us 500), on the same cores beside the
  # same controller and load; its periods over 2 ms are the host's (timer and
  # scheduling), which no change of ours removes.
  wait_floor() { "$work/waitfloor" 500 "$secs" | field over2ms_per_min; }
  for ((i = 0; i < rounds; i++)); do
    snap "$work/a"; sleep "$secs"; snap "$work/b"
    d=$(python3 "$here/probe.py" diff "$work/a" "$work/b" "$secs")
    idle_s+="$(field scans_per_s <<<"$d") "; idle_p+="$(field p99_us <<<"$d") "
    idle_1+="$(field over1ms_per_min <<<"$d") "; idle_2+="$(field over2ms_per_min <<<"$d") "
    idle_f+="$(wait_floor) "
    load_start $((2 * secs + 5)) "$work/ld"
    sleep 3  # connections up
    snap "$work/a"; sleep "$secs"; snap "$work/b"
    d=$(python3 "$here/probe.py" diff "$work/a" "$work/b" "$secs")
    load_s+="$(field scans_per_s <<<"$d") "; load_p+="$(field p99_us <<<"$d") "
    load_1+="$(field over1ms_per_min <<<"$d") "; load_2+="$(field over2ms_per_min <<<"$d") "
    load_f+="$(wait_floor) "
    load_wait
  done
  row "scans/s, loaded (peer: idle)" "$load_s" "$idle_s"
  row "scan-to-scan p99 us, loaded (peer: idle)" "$load_p" "$idle_p"
  row "scans over 1 ms per minute, loaded (peer: idle)" "$load_1" "$idle_1"
  row "scans over 2 ms per minute, loaded (peer: idle)" "$load_2" "$idle_2"
  row "scans over 2 ms per minute, idle (peer: plain 500-us wait loop beside it)" "$idle_2" "$idle_f"
  row "scans over 2 ms per minute, loaded (peer: plain 500-us wait loop beside it)" "$load_2" "$load_f"
  echo "loaded: 16 Modbus pollers, 2 web long-polls + a web writer, MQTT 50 publishes/s (QoS 1), an EtherNet/IP class-1 connection at RPI 10 ms" >>"$work/notes"
  echo "last loaded round: $(cat "$work/ld.mb.out" "$work/ld.web.out" "$work/ld.mqtt.out" 2>/dev/null | tr '\n' ' ')" >>"$work/notes"
  stop_example
  stop_broker
}

run_web() {
  run_web_on "$webcpus" ""
  # One processor, as on the board: every thread of the controller, and nginx, on
  # one processor; wrk on another.
  [ "$onecpu" = none ] || run_web_on "$onecpu" " (one processor: servers on ${onecpu%/*}, wrk on ${onecpu#*/})"
}

run_web_on() {  # SERVERS/LOAD (empty: the run's processors) LABEL
  start_example
  local body size i ours="" peer="" rours="" rpeer="" srv="" load wrk=(wrk -t4)
  if [ -n "$1" ]; then
    IFS=/ read -r srv load <<<"$1"
    taskset -a -p -c "$srv" "$cpid" >/dev/null
    wrk=(taskset -c "$load" wrk -t"$(taskset -c "$load" nproc)")
  fi
  body=$(curl -s -X POST 'http://127.0.0.1/Tovia/?info')
  # Four sessions with ten names each for bench/web/read.lua; one read answer is the
  # file nginx serves beside it (to the same signed POSTs).
  mkdir -p "$work/www"
  export READ_SESSIONS=$work/sessions
  python3 "$repo/bench/web/read_setup.py" http://127.0.0.1 "$repo/tools/web" 4 "$READ_SESSIONS" >"$work/www/read.json"
  size=$(wc -c <"$work/www/read.json")
  cat >"$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work; uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:8080; root $work/www; default_type application/json; error_page 405 =200 \$uri;
    location = /info { default_type application/json; return 200 '$body'; } }
}
NGINX
  ${srv:+taskset -c "$srv"} nginx -c "$work/nginx.conf"
  rate() { sed -n 's/^Requests\/sec: *//p'; }
  for ((i = 0; i < rounds; i++)); do
    ours+="$("${wrk[@]}" -c64 -d${secs}s -s "$repo/bench/web/post.lua" 'http://127.0.0.1/Tovia/?info' | rate) "
    peer+="$("${wrk[@]}" -c64 -d${secs}s 'http://127.0.0.1:8080/info' | rate) "
    # Fresh sessions a round: every round's signing counters start from the same number.
    python3 "$repo/bench/web/read_setup.py" http://127.0.0.1 "$repo/tools/web" 4 "$READ_SESSIONS" >/dev/null
    rours+="$("${wrk[@]}" -c32 -d${secs}s -s "$repo/bench/web/read.lua" 'http://127.0.0.1/Tovia/?read' | rate) "
    rpeer+="$("${wrk[@]}" -c32 -d${secs}s -s "$repo/bench/web/read.lua" 'http://127.0.0.1:8080/read.json' | rate) "
  done
  row "web info req/s, wrk 64 keep-alive (peer: nginx 1 worker, same body)$2" "$ours" "$peer"
  row "web read of 10 names req/s, 32 conns (peer: nginx, the same answer from a file)$2" "$rours" "$rpeer"
  [ -n "$2" ] || echo "web read: wrk (bench/web/read.lua, 4 sessions, 32 keep-alive connections) on both sides: each read is signed (MD5 digest, rising counter); nginx's file: $size bytes" >>"$work/notes"
  kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -f "$work/nginx.pid"
  stop_example
}

run_tail() {
  # The scan's tail under every server at once, each build path under the same
  # paced load: the controller's defaults and the plain path (every socket call
  # made on its own) in turns, a fresh controller each.
  start_broker
  local i path d v a b c e o1="" o2="" o99="" o999="" p1="" p2="" p99="" p999="" saved=$mbrate
  mbrate=$tailrate
  for ((i = 0; i < rounds; i++)); do
    for path in default plain; do
      if [ "$path" = plain ]; then ctl_env=("${plain_env[@]}"); else ctl_env=(); fi
      start_example
      ctl_env=()
      load_start $((tailsecs + 8)) "$work/tl"
      sleep 3  # connections up
      snap "$work/a"; sleep "$tailsecs"; snap "$work/b"
      d=$(python3 "$here/probe.py" diff "$work/a" "$work/b" "$tailsecs")
      load_wait
      stop_example
      v="$(field over1ms_per_min <<<"$d") $(field over2ms_per_min <<<"$d") $(field p99_us <<<"$d") $(field p999_us <<<"$d")"
      read -r a b c e <<<"$v"
      if [ "$path" = plain ]; then p1+="$a "; p2+="$b "; p99+="$c "; p999+="$e "; else o1+="$a "; o2+="$b "; o99+="$c "; o999+="$e "; fi
    done
  done
  mbrate=$saved
  local what="under every server at once (peer: the plain path)"
  row "scans over 1 ms per minute $what" "$o1" "$p1"
  row "scans over 2 ms per minute $what" "$o2" "$p2"
  row "scan-to-scan p99 us $what" "$o99" "$p99"
  row "scan-to-scan p99.9 us $what" "$o999" "$p999"
  echo "tail: ${tailsecs}-s rounds of the combined load (16 Modbus pollers at $tailrate rounds/s each, 2 web long-polls + a web writer, MQTT 50 publishes/s QoS 1, EtherNet/IP class 1 at RPI 10 ms), the controller's defaults and the plain path (${plain_env[*]}) in turns" >>"$work/notes"
  stop_broker
}

run_mqtt() {
  # bench_mqtt starts its own broker in a namespace of its own, and holds the client
  # itself (linked in: --controller does not apply). It prints per QoS
  # "median (min..max)" for ours, the plain client and the ratio per round: given on
  # as the three values.
  local out=$work/mqtt.out
  "$build/bench/mqtt/bench_mqtt" --rounds "$rounds" --ms $((secs * 1000)) >"$out" 2>"$work/mqtt.err" ||
    { echo "bench_mqtt failed: $(tail -3 "$work/mqtt.err")"; return; }
  for q in 0 1; do
    trio() { awk -v q="$q" -v col="$1" '$1 == q { print $(col), $(col + 1) }' "$out" | tr -d '()x' | sed 's/\.\./ /'; }
    row "MQTT publishes/s QoS $q (peer: plain libmosquitto loop)" "$(trio 2)" "$(trio 4)" "$(trio 6)"
  done
}

run_eip() {
  start_example
  local rpi="" r i ours="" ideal=""
  for r in 1 2 5 8 10 20; do
    if timeout 60 bash -c "$(declare -f eip inpeer); repo=$repo here=$here peerns=$peerns; eip $r 1" >"$work/eip.try" 2>&1 &&
       grep -q datagrams_per_s "$work/eip.try"; then rpi=$r; break; fi
    echo "EtherNet/IP at RPI $r ms: $(grep -m1 -iE "error|refused" "$work/eip.try" || tail -1 "$work/eip.try")" >>"$work/notes"
    sleep 1
  done
  if [ -z "$rpi" ]; then echo "EtherNet/IP: no RPI accepted ($(tail -2 "$work/eip.try"))" >>"$work/notes"; stop_example; return; fi
  for ((i = 0; i < rounds; i++)); do
    eip "$rpi" "$secs" >"$work/eip.out" 2>&1 || true
    ours+="$(field datagrams_per_s <"$work/eip.out") "
    ideal+="$((1000 / rpi)) "
    sleep 1
  done
  row "EtherNet/IP class-1 datagrams/s at RPI $rpi ms, smallest accepted (peer: 1/RPI)" "$ours" "$ideal"
  stop_example
}

run_idle() {
  local args=("$build")
  [ "$ctl" != "$build/controller" ] && args+=("$ctl") || args+=("")
  bash "$repo/bench/io/idle_module.sh" "${args[@]}" "$rounds" 2 >"$work/idle.out" 2>&1 || true
  grep -v "^strace: Process" "$work/idle.out" | sed "s/^/  /" >>"$work/notes.idle"
}

run_paint() {
  bash "$repo/bench/hmi/paint_ratio.sh" "$build" "$rounds" >"$work/paint.out" 2>&1 || true
  sed 's/^/  /' "$work/paint.out" >>"$work/notes.paint"
}

# --- the combined run ---------------------------------------------------------------
combined_run() {
  local minutes=$1 total=$(($1 * 60)) t=0 stat="$work/cl"
  start_broker
  start_example
  echo "combined run, $minutes min: 16 Modbus pollers${mbrate:+ at $mbrate rounds/s each} (write / read-back on %R601..%R616), 2 web long-polls + a web writer (%R621), MQTT 50/s QoS 1 to controller/r5/set (read back over the programming port), EtherNet/IP class 1 at RPI 10 ms"
  load_start "$total" "$stat"
  snap "$work/c0"
  cp "$work/c0" "$work/prev"
  local t0=$SECONDS
  while [ "$t" -lt "$total" ]; do
    # Paced by the clock: the readings below take seconds of their own under load, and
    # the clients end after MINUTES of real time.
    t=$((t + 30))
    sleep $((t0 + t - SECONDS > 0 ? t0 + t - SECONDS : 0))
    snap "$work/now"
    if ! kill -0 "$cpid" 2>/dev/null; then echo "t=${t}s the controller has ended: $(tail -5 "$root.log")"; break; fi
    d=$(python3 "$here/probe.py" diff "$work/prev" "$work/now" 30)
    h=$(python3 "$here/probe.py" hist "$work/prev" "$work/now")
    rss=$(awk '/VmRSS/{print $2 " " $3}' "/proc/$cpid/status")
    fds=$(ls "/proc/$cpid/fd" | wc -l)
    echo "t=${t}s $(cut -d' ' -f1-7 <<<"$d") rss=${rss// /} fds=$fds"
    echo "    periods: $h"
    echo "    modbus: $(cat "$stat.mb" 2>/dev/null)  web: $(cat "$stat.web" 2>/dev/null)  mqtt: $(cat "$stat.mqtt" 2>/dev/null)  $(tail -1 "$stat.eip.out" 2>/dev/null)"
    cp "$work/now" "$work/prev"
  done
  load_wait
  echo "whole run: $(python3 "$here/probe.py" diff "$work/c0" "$work/now" "$t")"
  echo "final: modbus $(cat "$stat.mb.out") | web $(cat "$stat.web.out") | mqtt $(cat "$stat.mqtt.out") | eip $(tail -1 "$stat.eip.out")"
  lost=$(cat "$stat.mb.out" "$stat.web.out" "$stat.mqtt.out" | field lost | paste -sd+ | bc)
  echo "values lost on write / read-back pairs: ${lost:-?}"
  stop_example
  stop_broker
}

if [ -n "$combined" ]; then
  combined_run "$combined"
  exit 0
fi
touch "$work/notes"
for s in modbus load web tail mqtt eip idle paint; do
  has "$s" || continue
  echo "[$(date +%T)] $s" >&2
  "run_$s"
done
echo "controller: $ctl"
print_table
[ -z "$rowsout" ] || cp "$rows" "$rowsout"
cat "$work/notes"
if [ -f "$work/notes.scan" ]; then { echo "bench_scan scan-to-scan (us, before / after columns, median [min..max]):"; cat "$work/notes.scan"; }; fi
if [ -f "$work/notes.idle" ]; then echo "idle passes (bench/io/idle_module.sh, no broker running):"; cat "$work/notes.idle"; fi
if [ -f "$work/notes.paint" ]; then echo "paint (bench/hmi/paint_ratio.sh):"; cat "$work/notes.paint"; fi
