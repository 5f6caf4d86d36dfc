#!/usr/bin/env bash
# Installs what is missing, builds the controller, its tools, the examples and the
# benchmarks with gcc (what tools/start.sh runs) and runs the smoke tests of a user's
# start in that build (the start script's tests, the docs' shell blocks and the
# newcomer's walk through the README), then builds everything with clang's
# AddressSanitizer and UndefinedBehaviorSanitizer (the tests and the libFuzzer targets
# included), runs every test once in that build, then each libFuzzer target from its
# seeds; beside those three, at the lowest priority, it compiles the board build (the
# controller with CONTROLLER_HOST off, for the board's 32-bit ARM where its cross
# compiler installs). Prints the time of each phase. Under CI=true warnings are errors.
#   tools/test.sh          long loops (power-cut rounds, fuzz replays and runs) at CI's short count
#   tools/test.sh --soak   the same at their full count (before closing an issue that touches them)
set -euo pipefail
cd "$(dirname "$0")/.."
soak=0
for a in "$@"; do
  case $a in
    --soak) soak=1 ;;
    *) echo "usage: tools/test.sh [--soak]" >&2; exit 2 ;;
  esac
done
export CONTROLLER_SOAK=$soak
jobs=$(nproc)
# On few cores ctest runs twice as many tests as there are cores, and an end-to-end
# binary takes one slot: those binaries mostly wait on the controller's timers (link-up
# steps, upload pauses, scan periods), and the cores would idle. On more cores each
# takes two slots of one per core, so that many of them side by side do not crowd out
# the controllers they wait on.
slots=$jobs e2e_slots=2
if [ "$jobs" -le 4 ]; then slots=$((2 * jobs)) e2e_slots=1; fi

# Runs one phase, then prints its wall time and the CPU time of what it ran.
summary=()
phase() {
  local name=$1; shift
  local t0 c0 rc=0
  t0=$(date +%s.%N)
  times >"$cpu_file"
  c0=$(cpu_seconds)
  echo "== $name"
  "$@" || rc=$?
  local line
  times >"$cpu_file"
  line=$(awk -v a="$t0" -v b="$(date +%s.%N)" -v c="$c0" -v d="$(cpu_seconds)" -v n="$name" -v rc="$rc" \
    'BEGIN { w = b - a; printf "%-22s %3dm%02ds wall %6.1f CPU-min%s", n, w / 60, w % 60, (d - c) / 60, rc ? "  FAILED" : "" }')
  echo "== $line"
  summary+=("$line")
  return "$rc"
}
# User and system seconds of the finished children of this shell: `times` runs in
# this shell (a command substitution would be a subshell with no children).
cpu_file=$(mktemp)
cpu_seconds() {
  awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); s += p[1] * 60 + p[2] } print s }' "$cpu_file"
}
# Counts the GoogleTest tests of one build's run from their XML results.
passed=0 failed=0 skipped=0
count() {
  local p f s
  read -r p f s < <(cat "$1"/gtest-results/*.xml 2>/dev/null | awk '
    /<testcase / { if (/result="skipped"/ || /status="notrun"/) s++; else if (/\/>$/) p++; else open = 1 }
    open && /<failure/ { f++; open = 0 }
    open && /<\/testcase>/ { p++; open = 0 }
    END { print p + 0, f + 0, s + 0 }')
  echo "== $1: GoogleTest $p passed, $f failed, $s skipped"
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  ((f == 0)) || failures+=("$(failure_lines "$1")")
}
# The failed tests of one build with the first lines of each failure: printed again at
# the very end, where a log cut in its middle still shows them.
failures=()
failure_lines() {
  /usr/bin/python3 - "$1"/gtest-results/*.xml <<'PY'
import sys, xml.etree.ElementTree as ET
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        continue
    for case in root.iter("testcase"):
        for f in case.findall("failure"):
            print(f"FAILED {case.get('classname')}.{case.get('name')}")
            for line in (f.get("message") or "").splitlines()[:6]:
                print(f"  {line[:200]}")
PY
}
# The board build, started beside the sanitizer build (below): stopped whole when the
# run ends before it did.
board_pid= board_rc= board_line=
board_stop() {
  if [ -n "$board_pid" ] && ! [ -s "$board_rc" ]; then kill -TERM -- "-$board_pid" 2>/dev/null || true; fi
  rm -f "$board_line" "$board_rc"
}
report() {
  board_stop
  rm -rf "$cpu_file" "$shims"
  echo "== phases (${jobs} cores$( ((soak)) && echo ', soak'))"
  printf '%s\n' "${summary[@]}"
  if ((passed + failed)); then echo "GoogleTest: $passed passed, $failed failed, $skipped skipped"; fi
  if ((${#failures[@]})); then printf '%s\n' "${failures[@]}"; fi
}
shims=$(mktemp -d)
with_shims() { PATH="$shims/bin:$PATH" "$@"; }
trap report EXIT
# CI's builds take warnings as errors.
werror=OFF
if [ "${CI:-}" = true ]; then werror=ON; fi

phase dependencies bash tools/deps.sh --board-cross

# The tests start python3 and node by their full path: from a bare name as its argv[0],
# python looks itself up on PATH and takes the library beside what it finds there
# (another python's, of a virtual environment or a version manager). They run with a
# python3 first on PATH that stands beside a library that fails at its first import,
# and a node that fails, so that an interpreter started by its bare name shows.
mkdir -p "$shims/bin"
for i in python3 node; do
  printf '#!/bin/sh\necho "%s of PATH ($0) started: the tests start their interpreters by full path" >&2\nexit 97\n' \
    "$i" >"$shims/bin/$i"
  chmod +x "$shims/bin/$i"
done
if [ -x /usr/bin/python3 ]; then
  stdlib=$shims/lib/$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')
  mkdir -p "$stdlib/lib-dynload"
  echo 'raise ImportError("the library of another python3, first on PATH: start /usr/bin/python3 by its full path")' \
    >"$stdlib/os.py"
fi

# The plain build: what tools/start.sh runs and the benchmarks, compiled with gcc, and
# the test programs of the smoke phase (smoke_tests: the start script's tests and the
# docs' blocks, apart from the rest of tools_tests). The tests run once whole, in the sanitizer
# build: every test there also checks memory and undefined behaviour, and on two cores
# a second run of them and the gcc build of their sources took over twenty minutes.
# CI's plain build goes without line tables (CMakeLists.txt says why).
lines=ON
if [ "${CI:-}" = true ]; then lines=OFF; fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONTROLLER_SANITIZE=OFF -DCONTROLLER_BENCH=ON \
  -DCONTROLLER_LINE_TABLES="$lines" -DCONTROLLER_WERROR="$werror" >/dev/null
phase "build build" ninja -C build user-tools benchmarks smoke_tests web_sdk_tsan_tests

# The smoke phase: a user's start in the build users run (gcc, -O2), where behaviour
# that hangs on the compiler or its optimisation shows first. The start script's
# tests start, stop and restart tools/example/run.sh; the docs' shell blocks run
# against its controller; the newcomer follows the README; the web SDK runs under
# ThreadSanitizer (it cannot share the sanitizer build). The four run side by side
# (they mostly wait on their controllers); a failure ends the run red, before the
# sanitizer build.
smoke() {
  local rc=0 pids=() p
  rm -rf build/gtest-results && mkdir -p build/gtest-results build/smoke
  with_shims build/tests/tools/smoke_tests --gtest_filter='StartScript.*' \
    --gtest_output=xml:build/gtest-results/start.xml >build/smoke/start.log 2>&1 &
  pids+=($!)
  with_shims build/tests/tools/smoke_tests --gtest_filter='DocsWithTheExample.EveryShellBlockRunsAsWritten' \
    --gtest_output=xml:build/gtest-results/docs.xml >build/smoke/docs.log 2>&1 &
  pids+=($!)
  with_shims bash tests/tools/newcomer.sh build >build/smoke/newcomer.log 2>&1 &
  pids+=($!)
  # ThreadSanitizer cannot share the sanitizer build: the web SDK's threads are checked here.
  TSAN_OPTIONS=halt_on_error=1 build/tests/web/tsan/web_sdk_tsan_tests \
    --gtest_output=xml:build/gtest-results/tsan.xml >build/smoke/tsan.log 2>&1 &
  pids+=($!)
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  for p in start docs newcomer tsan; do
    echo "-- $p: $(tail -n 1 "build/smoke/$p.log")"
  done
  if ! tail -n 1 build/smoke/newcomer.log | grep -q 'every step worked'; then
    failures+=("FAILED newcomer (tests/tools/newcomer.sh build): build/smoke/newcomer.log")
    tail -n 40 build/smoke/newcomer.log
  fi
  return "$rc"
}
smoke_rc=0
phase "smoke build" smoke || smoke_rc=$?
count build
[ "$smoke_rc" = 0 ] || exit "$smoke_rc"

# The board build: the controller with CONTROLLER_HOST off (no simulated board), which
# no other build compiles, with warnings as errors: with Debian's cross compiler for the
# board's 32-bit ARM where tools/deps.sh could install it and the board's libraries
# (multiarch armhf), else with this machine's gcc. Compile only: the firmware library,
# through ccache. Nothing links (the board's register access, start, CAN interface and
# JPEG decoder come with its board support, which this tree lacks).
board_build() {
  local ccache=()
  if command -v ccache >/dev/null; then ccache=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  local flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONTROLLER_BOARD=ON -DCONTROLLER_TESTS=OFF
    -DCONTROLLER_BENCH=OFF -DCONTROLLER_TOOLS=OFF -DCONTROLLER_LINE_TABLES=OFF -DCONTROLLER_WERROR=ON "${ccache[@]}")
  if ! command -v arm-linux-gnueabihf-g++ >/dev/null || ! [ -e /usr/lib/arm-linux-gnueabihf/libtommath.so ]; then
    echo "board build: no cross compiler or no armhf libraries (tools/deps.sh said why): compiled with this machine's gcc"
    cmake -S . -B build-board "${flags[@]}" >/dev/null
    ninja -C build-board ctlfw
    return
  fi
  # A configure keeps what it found: one of an older toolchain file finds afresh.
  if [ cmake/arm-linux-gnueabihf.cmake -nt build-arm/CMakeCache.txt ]; then rm -rf build-arm/CMakeCache.txt build-arm/CMakeFiles; fi
  # The cross build runs the generators of the firmware's sources the gcc build made.
  cmake -S . -B build-arm "${flags[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
    -DCONTROLLER_HOST_GENERATORS="$PWD/build" >/dev/null
  board_libraries build-arm/CMakeCache.txt || return 1
  ninja -C build-arm ctlfw
}
# Every library (and library folder) the cross configure found is the board's: one of
# this machine's would turn on a path the board cannot take (the send ring on the
# host's liburing) and hide the board's own copies. Prints what it found, and fails
# on a path under the host's triplet or a library that is not 32-bit ARM.
board_libraries() {
  local cache=$1 host path entry machine libs=() bad=()
  host=$(gcc -dumpmachine 2>/dev/null || echo "$(uname -m)-linux-gnu")
  while IFS=$'\t' read -r entry path; do
    case $path in
      */"$host"/* | */"$host") bad+=("$entry=$path"); continue ;;
    esac
    [[ -f $path && $path =~ \.(so(\.[0-9]+)*|a)$ ]] || continue
    machine=$(readelf -h "$path" 2>/dev/null | awk -F: '/Machine:/ { sub(/^ +/, "", $2); print $2; exit }')
    if [ "$machine" = ARM ]; then libs+=("$path"); else bad+=("$entry=$path (${machine:-not ELF})"); fi
  done < <(awk -F= '!/^(#|\/\/)/ && /=/ {
      name = $1; sub(/:.*/, "", name); v = substr($0, index($0, "=") + 1)
      while (match(v, /\/[^; ]*/)) { print name "\t" substr(v, RSTART, RLENGTH); v = substr(v, RSTART + RLENGTH) }
    }' "$cache" | sort -u)
  if ((${#bad[@]})); then
    echo "board build: its configure ($cache) found libraries of this machine ($host), not the board's:"
    printf '  %s\n' "${bad[@]}"
    echo "  the toolchain file (cmake/arm-linux-gnueabihf.cmake) must keep the host's folders out of every search"
    return 1
  fi
  echo "board build: every library its configure found is the board's (32-bit ARM):${libs[*]/#/ }"
}
# It runs beside the sanitizer build, its tests and the fuzz runs, at the lowest CPU
# priority: it takes the cores they leave (their tests mostly wait on controllers and
# tools); on two cores it had cost five minutes on its own. Its output goes to
# build/board-build.log; its phase line and what it found come at the end (board_done), and
# a failure of it ends the run red there. It is no child of this shell (started from
# a subshell that ends at once), so that its CPU time is counted in its own phase only,
# and it has a process group of its own, which an early end of the run stops whole.
board_log=$PWD/build/board-build.log board_line=$(mktemp) board_rc=$(mktemp)
board_pid=$(
  set -m
  (
    renice -n 19 -p "$BASHPID" >/dev/null || true
    cpu_file=$(mktemp)
    rc=0
    phase "board build" board_build >"$board_log" 2>&1 || rc=$?
    printf '%s\n' "${summary[-1]}" >"$board_line"
    rm -f "$cpu_file"
    echo "$rc" >"$board_rc"
  ) </dev/null >/dev/null 2>&1 &
  echo $!
)
board_done() {
  while ! [ -s "$board_rc" ] && kill -0 "$board_pid" 2>/dev/null; do sleep 1; done
  local rc
  rc=$(cat "$board_rc")
  rc=${rc:-1}
  grep '^board build' "$board_log" || true
  if ((rc)); then
    tail -n 40 "$board_log"
    failures+=("FAILED board build: $board_log")
  fi
  summary+=("$(cat "$board_line" 2>/dev/null || echo "board build: ended without its phase line")")
  return "$rc"
}

# The sanitizer build is clang's and holds the tests and the libFuzzer targets: one
# build serves both. Its fuzz targets' own short runs are the fuzz phase's, below.
dir=build-asan
# A sanitizer build dir of an older tree was gcc's: cmake keeps the compiler.
grep -q '^CMAKE_CXX_COMPILER:.*clang' "$dir/CMakeCache.txt" 2>/dev/null || rm -rf "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONTROLLER_SANITIZE=ON -DCONTROLLER_BENCH=OFF \
  -DCONTROLLER_E2E_PROCESSORS="$e2e_slots" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCONTROLLER_FUZZ=ON \
  -DCONTROLLER_WERROR="$werror" >/dev/null
phase "build $dir" ninja -C "$dir"
rm -rf "$dir/gtest-results"
rc=0
# The fuzz targets' short runs registered with ctest are the fuzz phase's.
phase "tests $dir" with_shims bash -c "cd '$dir' && ctest --output-on-failure -j '$slots' --timeout 600 -E '_short\$'" || rc=$?
count "$dir"
[ "$rc" = 0 ] || exit "$rc"

# The libFuzzer targets of the sanitizer build: each runs from its seeds (every seed,
# then mutations up to a bounded count); a crash, a sanitizer report or a leak fails
# the phase. New inputs and crash files stay in build-asan/fuzz-work/<target>.
fuzz_runs=500 fuzz_time=10
if ((soak)); then fuzz_runs=200000 fuzz_time=60; fi
fuzz_one() {
  local name=$1 prog=$2 seeds=${3:-} work=build-asan/fuzz-work/$1
  rm -rf "$work" && mkdir -p "$work/new"
  local rc=0
  "$prog" -runs="$fuzz_runs" -max_total_time="$fuzz_time" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work/new" ${seeds:+"$seeds"} >"$work/log" 2>&1 || rc=$?
  local done_line
  done_line=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$work/log" | tail -1)
  if [ "$rc" = 0 ] && [ -n "$done_line" ]; then
    echo "fuzz $name: ${done_line#Done }s"
  else
    echo "fuzz $name: FAILED (exit $rc; log $work/log)"
    tail -n 40 "$work/log" | sed "s/^/  $name| /"
    return 1
  fi
}
fuzz_all() {
  export -f fuzz_one
  export fuzz_runs fuzz_time
  local rc=0 list=build-asan/fuzz-targets.txt summary=build-asan/fuzz-summary.txt
  [ -s "$list" ] || { echo "no fuzz targets in $list"; return 1; }
  xargs -P "$jobs" -L 1 bash -c 'fuzz_one "$@"' fuzz_one <"$list" >"$summary" || rc=$?
  cat "$summary"
  echo "fuzz targets: $(grep -c ': [0-9]* runs' "$summary") passed, $(grep -c ': FAILED' "$summary") failed"
  return "$rc"
}
fuzz_rc=0
phase "fuzz build-asan" fuzz_all || fuzz_rc=$?
echo "== board build (beside the sanitizer build, its tests and the fuzz runs)"
board_done
exit "$fuzz_rc"
