#!/usr/bin/env bash
# The gateway's table as the README gives it, in one command: an older build and
# this one side by side, each measured by run.sh on the same bench code and
# processors, one after the other, RUNS times.
#
#   bench/gateway/table.sh --before OLD_CONTROLLER [--build DIR] [--runs N] [--out DIR] [-- RUN.SH ARGS...]
#       Each run: run.sh --controller OLD_CONTROLLER, then run.sh for this build's
#       controller, with the same arguments (default: --rounds 5 --only modbus,web,tail;
#       see run.sh --help). Prints a Markdown table, one line a row of run.sh's table:
#       each run's median ratio (ours / peer) for the older build and for this one, and
#       for the tail rows each build's own value beside its plain path's (defaults /
#       plain path). The runs' whole outputs stay in DIR (default: a new /tmp/gwtable.*).
#       Root, as run.sh. Exit status: 0 when every run.sh run ended well, 1 otherwise, 2
#       for a wrong argument.
#
# E.g. on the cores 4-7 of a quiet 8-core machine, one processor being 6 (clients on 7):
#   sudo taskset -c 4-7 bash bench/gateway/table.sh --before ../f340/build/controller -- \
#     --rounds 5 --only modbus,web,tail --modbus-waits -1 --modbus-cpus 4,5/4,5/6,7 --web-cpus 4,5/6,7
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$repo/build
before=""
runs=3
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --before) before=$(realpath "$2"); shift 2 ;;
    --build) build=$(realpath "$2"); shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,/^set -euo/{/^#/p}' "$0"; exit 0 ;;
    *) echo "table.sh: unknown argument $1 (--help lists them)" >&2; exit 2 ;;
  esac
done
[ -n "$before" ] && [ -x "$before" ] || { echo "table.sh: --before takes the older build's controller binary" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "table.sh: --runs takes a positive whole number" >&2; exit 2; }
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(--rounds 5 --only modbus,web,tail)
out=${out:-$(mktemp -d /tmp/gwtable.XXXXXX)}
mkdir -p "$out"
status=0
for ((r = 1; r <= runs; r++)); do
  for which in before this; do
    ctl=$([ "$which" = before ] && echo "$before" || echo "$build/controller")
    echo "[$(date +%T)] run $r of $runs: $which ($ctl)" >&2
    bash "$here/run.sh" --build "$build" --controller "$ctl" --rows "$out/rows.$r.$which" "${args[@]}" \
      >"$out/out.$r.$which" 2>&1 || { echo "run.sh failed: see $out/out.$r.$which" >&2; status=1; }
  done
done
python3 - "$out" "$runs" "$before" <<'PY'
import os, statistics, sys
out, runs, before = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def fmt(v):
    return "%.3g" % v if abs(v) < 100 else "%.0f" % v
def load(path):
    rows = {}
    if not os.path.exists(path):
        return rows
    for line in open(path):
        what, ours, peer, ratio = line.rstrip("\n").split("|")
        o = [float(x) for x in ours.split()]
        p = [float(x) for x in peer.split()]
        r = [float(x) for x in ratio.split()] or [a / b for a, b in zip(o, p) if b]
        rows[what] = (o, p, r)
    return rows
order, data = [], {}
for r in range(1, runs + 1):
    for which in ("before", "this"):
        for what, v in load(os.path.join(out, "rows.%d.%s" % (r, which))).items():
            if what not in data:
                order.append(what)
                data[what] = {}
            data[what][(which, r)] = v
def cell(v, tail):
    if v is None:
        return "-"
    o, p, r = v
    if tail:
        return "%s / %s" % (fmt(statistics.median(o)), fmt(statistics.median(p))) if o and p else "-"
    return fmt(statistics.median(r)) if r else "-"
print("before: %s; this build: %s; %d runs of run.sh each (%s)" % (before, out, runs, "medians of each run's rounds"))
print()
print("| row | before (runs 1..%d) | this build (runs 1..%d) |" % (runs, runs))
print("|---|---|---|")
for what in order:
    tail = "(peer: the plain path)" in what
    cells = []
    for which in ("before", "this"):
        cells.append(" · ".join(cell(data[what].get((which, r)), tail) for r in range(1, runs + 1)))
    print("| %s | %s | %s |" % (what, cells[0], cells[1]))
print()
print("ratios are ours / peer; tail rows: the build's defaults / its plain path (every socket call on its own)")
PY
exit $status
