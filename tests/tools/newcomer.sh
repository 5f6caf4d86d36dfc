#!/usr/bin/env bash
# A newcomer's first hour, as the README tells it: start the example, tap to pages 2
# and 3, download the latch with the 5 s on-delay and the start counter from
# docs/ladder.md, press its start with `board io`, read the results with proglink and
# over Modbus with mbpoll. The second hour takes lines of the docs as they are written:
# the IEC application and its link (docs/iec.md), the CANopen master (docs/fieldbus.md),
# the e-mail (docs/email.md), then EGD once eth0 is added; stop with SIGTERM. The third
# takes the controller over for a project of its own (docs/proglink.md).
# Usage: newcomer.sh [BUILD_DIR]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
export BUILD=${1:-build}
export CONTROLLER_ROOT=$(mktemp -d /tmp/newcomer.XXXXXX)
export PANEL_PORT=0   # any free port: several runs may share the machine
out=$CONTROLLER_ROOT.out
runner=
finish() {
  # A kill of what has already ended fails: that must not end the clean-up (set -e).
  set +e
  if [ -n "$runner" ]; then
    kill -TERM "$runner" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$runner" 2>/dev/null
  fi
  for p in "${beside[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$CONTROLLER_ROOT" "$out" "$scratch"
}
trap finish EXIT
fail() {
  echo "--- what tools/example/run.sh printed:" >&2
  cat "$out" >&2
  echo "--- the controller's console, its last lines:" >&2
  tail -n 30 "$CONTROLLER_ROOT/sim/console.log" >&2 2>/dev/null || echo "(no console log)" >&2
  echo "newcomer: $*" >&2
  exit 1
}
# Waits (up to 60 s) until the command prints the text.
until_prints() {
  local want=$1 got=
  shift
  for _ in $(seq 600); do
    got=$("$@" 2>&1) || true
    [[ $got == *"$want"* ]] && return 0
    sleep 0.1
  done
  fail "$* printed \"$got\", not \"$want\""
}

# Runs the first line of docs/DOC's sh blocks that holds TEXT, as the doc writes it
# (from the repository's folder; this run's build, root and scratch files in place of
# build/, run/root, the other names under run/ and /tmp/), and waits for the text after its `# =>`.
scratch=$CONTROLLER_ROOT.tmp
mkdir -p "$scratch"
doc_line() {
  local doc=$1 text=$2 line cmd want=
  line=$(awk '/^```sh$/ {b = 1; next} b && /^```$/ {b = 0} b' "docs/$doc" | grep -F -m1 -- "$text") ||
    fail "docs/$doc has no line with \"$text\""
  cmd=${line%%# =>*}
  [[ $line == *"# =>"* ]] && want=${line#*# => }
  cmd=$(sed -E "s#(^|[ '\"=:])/tmp/#\1$scratch/#g; s#(^|[ '\"=:])build/#\1$BUILD/#g; s#(^|[ '\"=:])run/root#\1$CONTROLLER_ROOT#g; s#(^|[ '\"=:])run/#\1$scratch/#g" <<<"$cmd")
  if [[ $cmd =~ \&[[:space:]]*$ ]]; then
    bash -c "exec ${cmd%&*}" >/dev/null 2>&1 &
    beside+=($!)
  elif [ -n "$want" ]; then
    until_prints "$want" bash -c "$cmd"
  else
    # What the line printed is what a user who pasted it would read: it says why.
    local said rc=0
    said=$(bash -c "$cmd" 2>&1) || rc=$?
    [ "$rc" -eq 0 ] || fail "docs/$doc: $line
exit code $rc; it printed:
$said"
  fi
}
beside=()

# Start, as tools/start.sh does after installing and building; back once the banner's
# own reads of the registers are over (they read over the same port: one client at a time).
start() {
  : >"$out"
  bash tools/example/run.sh >"$out" 2>&1 &
  runner=$!
  for _ in $(seq 1200); do
    grep -q "controller ready" "$out" && break
    kill -0 "$runner" 2>/dev/null || fail "tools/example/run.sh ended"
    sleep 0.1
  done
  grep -q "controller ready" "$out" || fail "no banner"
  for _ in $(seq 300); do
    [ "$(grep -c '^ scans %R1' "$out")" -ge 4 ] && break
    grep -q '^ status      mode ' "$out" && break
    sleep 0.1
  done
}
# SIGTERM, as a service manager stops it (a background job ignores SIGINT); the last line says why.
stop() {
  kill -TERM "$runner"
  wait "$runner" || true
  runner=
  grep -q "controller stopped: SIGTERM, it powered down cleanly" "$out" || fail "no last line saying why the controller stopped"
}
start
port=$CONTROLLER_ROOT/sim/serial/ttyGS0
proglink=("$BUILD/tools/proglink/proglink" --timeout 20000 --port "$port")
board=("$BUILD/tools/board/board")
pid=$(cat "$CONTROLLER_ROOT/sim/controller.pid")
grep -q "TCP: Modbus 502, programming link 18501, web server 80" "$out" || fail "the banner lists no ports"
# The banner's serial line: %R1 over Modbus RTU on serial port 1's host end.
rtu=$(grep -o 'mbpoll -m rtu [^#]*' "$out" | head -1)
[ -n "$rtu" ] || fail "the banner gives no mbpoll -m rtu line"
if command -v mbpoll >/dev/null; then read -ra rtu_cmd <<<"$rtu"; until_prints "[3000]: 	" "${rtu_cmd[@]}"; fi

# The banner's screen steps: page 1's PAGE button, then "Widgets".
until_prints 2 "${proglink[@]}" get %SR1
"${board[@]}" tap 160 400 | grep -q "tapped 160,400" || fail "board tap"
until_prints 3 "${proglink[@]}" get %SR1
"${board[@]}" tap 640 400 >/dev/null
until_prints 4 "${proglink[@]}" get %SR1

# The example's MQTT configuration built as docs/mqtt.md writes it:
# the add-on it names is found in the build.
"$BUILD/tools/mqttcfg/mqttcfg" build tools/example/mqtt.txt "$CONTROLLER_ROOT/item-33.bin" ||
  fail "mqttcfg build tools/example/mqtt.txt"

# The latch from docs/ladder.md, as a newcomer copies it.
awk '/^A start\/stop latch/ {found = 1} found && /^```lad$/ {inside = 1; next} inside && /^```$/ {exit} inside' \
  docs/ladder.md >"$CONTROLLER_ROOT/latch.lad"
grep -q "TONDS %R60, 50" "$CONTROLLER_ROOT/latch.lad" || fail "no latch in docs/ladder.md"
# The README downloads the copy shipped beside the example: the same text.
cmp -s "$CONTROLLER_ROOT/latch.lad" tools/example/latch.lad || fail "tools/example/latch.lad is not docs/ladder.md's latch"
"${proglink[@]}" --quiet download tools/example/latch.lad >/dev/null || fail "download"
"${proglink[@]}" mode run || fail "mode run"
"${board[@]}" io 0 pin 1 on | grep -q "feeds %I1" || fail "board io names no %I1"
until_prints 1 "${proglink[@]}" get %Q1 1
until_prints 1 "${proglink[@]}" get %R62
"${board[@]}" io 0 pin 1 off >/dev/null
until_prints 1 "${proglink[@]}" get %Q2 1      # 5 s after the start
[ "$("${proglink[@]}" get %Q1 1)" = 1 ] || fail "the latch let go"

# Over Modbus: %R62 is holding register 3062 (docs/modbus.md).
mbpoll=(mbpoll -m tcp -a 1 -t 4 -r 3062 -c 1 -1 127.0.0.1)
if grep -q "own network namespace" "$out"; then mbpoll=(nsenter --net=/proc/$pid/ns/net "${mbpoll[@]}"); fi
if command -v mbpoll >/dev/null; then until_prints "[3062]: 	1" "${mbpoll[@]}"; fi

# The banner's lines as a user copies them: the broker line names no pid, Chromium runs as root.
grep -q "docs/mqtt.md)[0-9]" "$out" && fail "the banner's MQTT line carries the broker's pid"
if [ "$(id -u)" -eq 0 ]; then grep -q "chromium --no-sandbox" "$out" || fail "the banner's chromium line fails as root"; fi

# The stop input (%I2) lets the latch go.
"${board[@]}" io 0 pin 2 on >/dev/null
until_prints 0 "${proglink[@]}" get %Q1 1
# The second hour. The example IEC application (docs/iec.md): the link taken over the
# programming port, a second application downloaded, a variable forced, the link handed
# back, and proglink on the same port downloads the ladder example again.
doc_line iec.md "proglink download build/tools/example/iec-program"
doc_line iec.md "proglink mode run"
doc_line iec.md "ieclink switch --tcp 127.0.0.1"
doc_line iec.md "ieclink state"
doc_line iec.md "ieclink read --names Label Total DINT:2"
doc_line iec.md "ieclink stop && tools/inside ieclink download tools/example/iec/second.t5"
doc_line iec.md "ieclink force Count 42"
doc_line iec.md "ieclink read Count"
doc_line iec.md "ieclink release"
doc_line iec.md "proglink download build/tools/example/program"
doc_line iec.md "proglink mode run"
until_prints 2 "${proglink[@]}" getmode
# The example's e-mail (docs/email.md).
doc_line email.md "proglink set %M100 1"
doc_line email.md "proglink wait %M100 = 0"
doc_line email.md "proglink wait %R920 = 0 32"
doc_line email.md "ls run/root/sim/mail/"
# The CANopen master of two emulated slaves (docs/fieldbus.md).
doc_line fieldbus.md "fieldbus-peer canopen"
doc_line fieldbus.md "port2cfg tools/example/canopen/master.txt"
doc_line fieldbus.md "proglink download run/canopen"
doc_line fieldbus.md "proglink mode run"
doc_line fieldbus.md "proglink get %R2401"
doc_line fieldbus.md "proglink get %R2405"
for p in "${beside[@]}"; do kill "$p" 2>/dev/null; done
beside=()

# EGD once eth0 comes up after the start (docs/egd.md): the producer's status %R721
# goes from 2 (no link) to 1 (sent). Last: from then on the servers answer on eth0's address.
if grep -q "own network namespace" "$out"; then
  inside=(bash tools/inside)
  "${inside[@]}" ip link add eth0 type veth peer name egdb0 || fail "ip link add eth0"
  "${inside[@]}" ip link set eth0 up
  "${inside[@]}" ip link set egdb0 up
  "${inside[@]}" ip route add 224.0.0.0/4 dev eth0
  until_prints 1 "${proglink[@]}" get %R721
  "${inside[@]}" ip -4 addr show eth0 | grep -q "inet 192.168.1.5/" || fail "eth0 has not the configured address"
fi

stop

# The third hour: the takeover (docs/proglink.md, "Your own project on a used controller").
# A project of its own, every item it has no file for cleared to the controller's default;
# from the next start on nothing of the example acts, and the banner announces none of it.
start
mkdir -p "$scratch/own"
"$BUILD/tools/ladasm/ladasm" asm tools/example/my.lad "$scratch/own/item-0.bin" >/dev/null || fail "ladasm asm my.lad"
said=$("${proglink[@]}" --quiet download --clear-missing "$scratch/own" 2>&1) || fail "download --clear-missing: $said"
"${proglink[@]}" mode run >/dev/null || fail "mode run"
stop
start
banner=$(sed -n '/controller ready/,$p' "$out")
grep -q "running     the stored ladder program" <<<"$banner" || fail "the banner names no stored program of its own"
for example in "serial port 1" "mbpoll -m rtu" "MQTT client" "controller/scans" "screens.scr" "board tap 160 400" \
  "%M100" "Modbus 502" "EGD 18246" "EtherNet/IP 44818" "SRTP 18245" "%R100 1" "board io 0 pin 1"; do
  ! grep -qF -- "$example" <<<"$banner" || fail "after the takeover the banner still announces the example's \"$example\""
done
# my.lad counts its scans in %R1: three hundred scans on, the example's mail trigger has
# sent nothing and stays set, no MQTT client came to the broker, serial port 1 answers no
# Modbus.
mails=$(ls "$CONTROLLER_ROOT/sim/mail/" 2>/dev/null | grep -c '\.eml$' || true)
"${proglink[@]}" set %M100 1 >/dev/null || fail "set %M100"
scans=$("${proglink[@]}" get %R1)
for _ in $(seq 600); do
  now=$("${proglink[@]}" get %R1)
  (( (now - scans + 65536) % 65536 >= 300 )) && break
  sleep 0.1
done
(( (now - scans + 65536) % 65536 >= 300 )) || fail "my.lad does not count its scans in %R1"
[ "$("${proglink[@]}" get %M100)" = 1 ] || fail "after the takeover something cleared the example's mail trigger"
[ "$(ls "$CONTROLLER_ROOT/sim/mail/" 2>/dev/null | grep -c '\.eml$' || true)" = "$mails" ] || fail "after the takeover a mail went"
! grep -q "New client connected" "$CONTROLLER_ROOT/sim/mosquitto.out" 2>/dev/null ||
  fail "after the takeover an MQTT client connected: $(cat "$CONTROLLER_ROOT/sim/mosquitto.out")"
if command -v mbpoll >/dev/null; then
  ! mbpoll -m rtu -a 1 -b 19200 -P none -t 4 -r 3000 -c 1 -0 -1 "$CONTROLLER_ROOT/sim/serial/ttySP3" 2>&1 | grep -q '^\[3000\]' ||
    fail "after the takeover serial port 1 still answers Modbus"
fi
stop
echo "newcomer: every step worked"
