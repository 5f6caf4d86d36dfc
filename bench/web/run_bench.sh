#!/usr/bin/env bash
# Throughput of the example's web server beside nginx (one worker: the web server is
# one thread) on the same loopback, in alternating rounds (ours, nginx, ours, ...):
#   info: wrk, 64 keep-alive connections; nginx answers the same body (return 200);
#   read: ten subscribed names, wrk with 32 keep-alive connections (four sessions, each
#         request signed: bench/web/read.lua); nginx serves a file of the answer's size
#         to the same POST requests.
# Prints each side's median and min..max requests per second and the ratio of medians.
# Root only (a network namespace of its own); needs wrk, nginx (installed here from
# Debian when missing), python3-requests.
# Usage: sudo bench/web/run_bench.sh [BUILD_DIR] [SECONDS_PER_ROUND] [ROUNDS]
#   CONTROLLER=path runs that controller binary instead of BUILD_DIR's.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath "${1:-build}")
secs=${2:-5}
rounds=${3:-5}
ctlbin=${CONTROLLER:-$build/controller}
if [ "${WEB_BENCH_INSIDE:-}" != 1 ]; then
  if ! command -v nginx >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null
  fi
  exec unshare -n env WEB_BENCH_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
tmp=$(mktemp -d)
ctl=
trap 'kill $(cat $tmp/nginx.pid 2>/dev/null) $ctl 2>/dev/null; wait 2>/dev/null; rm -rf $tmp' EXIT
root=$tmp/root
mkdir -p $root/sim
printf 'io_slot0=0xA20F\npass_wait_us=0\n' > $root/sim/board.conf
CONTROLLER_ROOT=$root $build/tools/board/board card insert sd >/dev/null
CONTROLLER_ROOT=$root $ctlbin >$tmp/ctl.out 2>&1 &
ctl=$!
link="$build/tools/proglink/proglink --port $root/sim/serial/ttyGS0 --timeout 60000"
until [ -e $root/sim/serial/ttyGS0 ]; do sleep 0.1; done
until $link id >/dev/null 2>&1; do sleep 0.2; done
$link --quiet download $build/tools/example/program
$link mode run
until curl -s -m 2 -X POST 'http://127.0.0.1/Tovia/?info' >/dev/null; do sleep 0.2; done

mkdir -p $tmp/www
export READ_SESSIONS=$tmp/sessions
python3 bench/web/read_setup.py http://127.0.0.1 tools/web 4 $READ_SESSIONS > $tmp/www/read.json
grep -q '"result"' $tmp/www/read.json
cat >$tmp/nginx.conf <<NGINX
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  client_body_temp_path $tmp; proxy_temp_path $tmp; fastcgi_temp_path $tmp; uwsgi_temp_path $tmp; scgi_temp_path $tmp;
  server { listen 127.0.0.1:8080; location / { default_type application/json; return 200 '$(curl -s -X POST 'http://127.0.0.1/Tovia/?info')'; } }
  server { listen 127.0.0.1:8081; root $tmp/www; default_type application/json; error_page 405 =200 \$uri; }
}
NGINX
nginx -c $tmp/nginx.conf

rate() { sed -n 's/^Requests\/sec: *//p'; }
# median, min..max of the numbers on standard input
stats() { python3 -c '
import statistics, sys
v = [float(x) for x in sys.stdin.read().split()]
print("%.0f (%.0f..%.0f)" % (statistics.median(v), min(v), max(v)))'; }
median() { python3 -c 'import statistics, sys; print(statistics.median(float(x) for x in sys.stdin.read().split()))'; }

info_ours=() info_peer=() read_ours=() read_peer=()
for r in $(seq $rounds); do
  info_ours+=($(wrk -t4 -c64 -d${secs}s -s bench/web/post.lua 'http://127.0.0.1/Tovia/?info' | rate))
  info_peer+=($(wrk -t4 -c64 -d${secs}s -s bench/web/post.lua 'http://127.0.0.1:8080/' | rate))
  python3 bench/web/read_setup.py http://127.0.0.1 tools/web 4 $READ_SESSIONS >/dev/null
  read_ours+=($(wrk -t4 -c32 -d${secs}s -s bench/web/read.lua 'http://127.0.0.1/Tovia/?read' | rate))
  read_peer+=($(wrk -t4 -c32 -d${secs}s -s bench/web/read.lua 'http://127.0.0.1:8081/read.json' | rate))
done
report() {  # name ours... -- peer...
  local name=$1 o=$2 p=$3
  echo "$name: web server $(echo $o | stats) req/s, nginx $(echo $p | stats) req/s, ratio of medians $(python3 -c "print('%.2f' % ($(echo $o | median) / $(echo $p | median)))")"
}
echo "$rounds alternating rounds of ${secs} s:"
report "info, 64 keep-alive connections" "${info_ours[*]}" "${info_peer[*]}"
report "read of 10 names, 32 keep-alive connections ($(wc -c <$tmp/www/read.json)-byte answer)" "${read_ours[*]}" "${read_peer[*]}"
