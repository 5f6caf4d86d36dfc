#!/usr/bin/env bash
# Idle cost of the simulated I/O module and start-up of the real controller, in
# alternating rounds: idle scans per second of the example with the example's
# module fitted (io_slot0=0xA20F) and without, system calls per idle pass of the
# main thread (strace -c, passes counted by %R1), and, with the program stored,
# the time from start to the first RUN scan with the processor time the process
# used until then.
#   [CORE=N] bench/io/idle_module.sh BUILD_DIR [OLD_CONTROLLER] [ROUNDS] [SECONDS]
# The controller runs pinned to core N (default: the last one), and, as root, in a
# network namespace of its own: a controller of another run on the host holding
# its ports would have it retry its binds on every pass.
set -euo pipefail
if [ "$(id -u)" = 0 ] && [ "${IDLE_BENCH_INSIDE:-}" != 1 ]; then
  exec unshare -n env IDLE_BENCH_INSIDE=1 bash "$0" "$@"
fi
[ "${IDLE_BENCH_INSIDE:-}" = 1 ] && ip link set lo up
build=$(realpath "$1"); old=${2:-}; rounds=${3:-7}; secs=${4:-2}
core=${CORE:-$(($(nproc) - 1))}
prog="$build/tools/proglink/proglink"; example="$build/tools/example/program"
bins=("$build/controller"); [ -n "$old" ] && bins=("$(realpath "$old")" "${bins[@]}")
work=$(mktemp -d /tmp/idlemod.XXXXXX)
pid=
stop() { [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; pid=; }
trap 'stop; rm -rf "$work"' EXIT
r1() { "$prog" --quiet --port "$root/sim/serial/ttyGS0" get %R1 2>/dev/null | grep -o '[0-9]*$' || echo 0; }
start() {  # binary root
  CONTROLLER_ROOT="$2" taskset -c "$core" "$1" >"$2.log" 2>&1 & pid=$!
  for _ in $(seq 300); do [ -e "$2/sim/serial/ttyGS0" ] && break; sleep 0.02; done
}
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
mainticks() { awk '{print $14 + $15}' "/proc/$pid/task/$pid/stat"; }
# Scans per second over $secs, and scans per second of the main thread's processor
# time (what a pass costs, whatever else shares the core). %R1 counts scans in 16
# bits: it is read every 0.2 s (fewer than 65536 scans between two reads) and the
# steps are added.
rate() {
  local a b t0 t1 n=0 end c0 c1
  a=$(r1); t0=$(date +%s.%N); c0=$(mainticks); end=$(echo "$t0 + $secs" | bc -l)
  while :; do
    sleep 0.2; b=$(r1); t1=$(date +%s.%N)
    n=$(( n + (b - a + 65536) % 65536 )); a=$b
    [ "$(echo "$t1 >= $end" | bc -l)" = 1 ] && break
  done
  c1=$(mainticks)
  echo "$(echo "$n / ($t1 - $t0)" | bc -l) $(echo "$n * $(getconf CLK_TCK) / ($c1 - $c0)" | bc -l)"
}
# System calls of the main thread per idle pass over $secs.
calls() {
  local a b
  a=$(r1); strace -c -p "$pid" -o "$work/st" & local sp=$!; sleep "$secs"; kill -INT $sp; wait $sp 2>/dev/null || true; b=$(r1)
  echo "$(awk '/total/{print $4}' "$work/st") / $(( (b - a + 65536) % 65536 ))" | bc -l
}
declare -A res
for ((r = 0; r < rounds; r++)); do
  for bin in "${bins[@]}"; do
    for mod in 1 0; do
      root="$work/root"; rm -rf "$root" "$root.log"; mkdir -p "$root/sim"
      # Passes back to back, as on the target: the board's wait between passes is off.
      echo "pass_wait_us=0" >"$root/sim/board.conf"
      [ $mod = 1 ] && echo "io_slot0=0xA20F" >>"$root/sim/board.conf"
      start "$bin" "$root"
      "$prog" --quiet --timeout 30000 --port "$root/sim/serial/ttyGS0" download "$example" >/dev/null
      "$prog" --quiet --port "$root/sim/serial/ttyGS0" mode run >/dev/null
      sleep 0.5
      read -r wall cpu < <(rate)
      res["$bin,$mod,rate"]+="$wall "; res["$bin,$mod,cpurate"]+="$cpu "
      [ $r = 0 ] && res["$bin,$mod,calls"]=$(calls)
      stop
      if [ $mod = 1 ]; then  # start-up with the program stored
        # %R1 may be kept over the restart: the first scan is its first change.
        t0=$(date +%s%N); start "$bin" "$root"
        v0=""; until [ -n "$v0" ]; do v0=$("$prog" --quiet --port "$root/sim/serial/ttyGS0" get %R1 2>/dev/null | grep -o '[0-9]*$' || true); done
        until [ "$(r1)" != "$v0" ]; do sleep 0.005; done
        t1=$(date +%s%N); cpu=$(ticks)
        res["$bin,start"]+="$(( (t1 - t0) / 1000000 )) "; res["$bin,cpu"]+="$((cpu * 10)) "
        stop
      fi
    done
  done
done
med() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR]=$1} END {printf "%.0f (%.0f..%.0f)", v[int((NR+1)/2)], v[1], v[NR]}'; }
echo "controller pinned to core $core, $rounds rounds of $secs s"
for bin in "${bins[@]}"; do
  echo "$bin"
  echo "  idle scans/s with module: $(echo ${res[$bin,1,rate]} | med)  without: $(echo ${res[$bin,0,rate]} | med)"
  with=(${res[$bin,1,rate]}); without=(${res[$bin,0,rate]}); ratios=""
  for i in "${!with[@]}"; do ratios+="$(echo "100 * ${with[$i]} / ${without[$i]}" | bc -l) "; done
  echo "  with/without, percent: $(echo $ratios | med)"
  echo "  scans per second of main-thread processor time with module: $(echo ${res[$bin,1,cpurate]} | med)  without: $(echo ${res[$bin,0,cpurate]} | med)"
  with=(${res[$bin,1,cpurate]}); without=(${res[$bin,0,cpurate]}); ratios=""
  for i in "${!with[@]}"; do ratios+="$(echo "100 * ${with[$i]} / ${without[$i]}" | bc -l) "; done
  echo "  with/without by processor time, percent: $(echo $ratios | med)"
  printf "  system calls per idle pass of the main thread: with module %.2f, without %.2f\n" "${res[$bin,1,calls]}" "${res[$bin,0,calls]}"
  echo "  start to first RUN scan, ms: $(echo ${res[$bin,start]} | med); processor time until then, ms: $(echo ${res[$bin,cpu]} | med)"
done
