#!/usr/bin/env bash
# Throughput of the example's web server: wrk on "info" with 64 keep-alive
# connections beside nginx answering a small JSON body on the same loopback (one
# worker: the web server is one thread), then Python clients on "read" (ten names).
# Root only (a network namespace of its own); needs wrk, nginx-light, python3-requests.
# Usage: sudo bench/web/run_bench.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
secs=${2:-10}
if [ "${WEB_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare -n env WEB_BENCH_INSIDE=1 bash "$0" "$@"
fi
ip link set lo up
tmp=$(mktemp -d)
trap 'kill $(cat $tmp/nginx.pid 2>/dev/null) $ctl 2>/dev/null; wait 2>/dev/null; rm -rf $tmp' EXIT
root=$tmp/root
mkdir -p $root/sim
printf 'io_slot0=0xA20F\npass_wait_us=0\n' > $root/sim/board.conf
CONTROLLER_ROOT=$root $build/tools/board/board card insert sd >/dev/null
CONTROLLER_ROOT=$root $build/controller >$tmp/ctl.out 2>&1 &
ctl=$!
link="$build/tools/proglink/proglink --port $root/sim/serial/ttyGS0"
until [ -e $root/sim/serial/ttyGS0 ]; do sleep 0.1; done
until $link id >/dev/null 2>&1; do sleep 0.2; done
$link --quiet download $build/tools/example/program
$link mode run
until curl -s -m 2 -X POST 'http://127.0.0.1/Tovia/?info' >/dev/null; do sleep 0.2; done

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
}
NGINX
nginx -c $tmp/nginx.conf
rate() { sed -n 's/^Requests\/sec: *//p'; }
ours=$(wrk -t4 -c64 -d${secs}s -s bench/web/post.lua 'http://127.0.0.1/Tovia/?info' | rate)
peer=$(wrk -t4 -c64 -d${secs}s -s bench/web/post.lua 'http://127.0.0.1:8080/' | rate)
echo "info, wrk, 64 keep-alive connections: web server $ours req/s, nginx (1 worker, same body) $peer req/s, ratio $(python3 -c "print('%.2f' % ($ours / $peer))")"
reads=$(python3 bench/web/read_clients.py http://127.0.0.1 tools/web $secs 4 8)
echo "read of 10 names, Python clients (4 sessions x 8 keep-alive connections): $reads req/s"
