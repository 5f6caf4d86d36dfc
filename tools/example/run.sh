#!/usr/bin/env bash
# Builds the controller and every tool, starts the controller on the simulated board
# (as root in a network namespace of its own), keeps the program stored under the root
# and runs it; the example user program (which counts its scans in %R1 and blinks %Q1
# from two timers, counting the blinks in %R2, with the Modbus TCP server, the
# EtherNet/IP adapter and an EGD producer on) goes in only when nothing is stored (the
# first start) or with --example. It starts the front panel and prints how to go on,
# naming the program that runs. Ctrl-C stops everything.
# With --boot the controller starts in boot mode instead: the boot installer's screen,
# no program. EXAMPLE_PROGRAM names another program to download in the example's place
# (a PROGRAM.lad or a folder of items; the tests give one); FRONT_PANEL names a command
# to run in the front panel's place (the tests give one that starts late).
# A step of the start that fails after proglink's own tries (the download, `mode run`)
# is told, and the controller stays up in stop, for the user to mend and run.
# Whatever ends the script, SIGKILL too (no trap sees it), ends the controller and every
# helper: each is started to get SIGTERM when the script is gone.
# The last line says why the controller stopped, or that none started. Exit codes: 0 it
# stopped cleanly (Ctrl-C, SIGTERM, a power cut), 1 the start failed (nothing left
# running), 2 usage, 130 Ctrl-C before the controller started (while building; nothing
# left running), else the controller's own (128+N: ended by signal N).
set -euo pipefail
# Started with SIGINT ignored (a background job of a non-interactive shell), bash can
# set no trap on it, yet a Ctrl-C to the group still stops the controller, and bash's
# own waits then race with it: the script starts again with SIGINT's default action,
# so that its traps see the Ctrl-C the controller sees.
if (( 16#$(awk '/^SigIgn:/ { print $2 }' /proc/$$/status) & 2 )) && env --default-signal=INT true 2>/dev/null; then
  exec env --default-signal=INT bash "$0" "$@"
fi
cd "$(dirname "$0")/../.."
usage="usage: bash tools/start.sh [--example | --boot]
  --example  download the example program in place of the stored one
  --boot     start in boot mode (the boot installer's screen, no program)
exit codes: 0 the controller stopped cleanly, 1 the start failed, 2 usage,
  130 Ctrl-C before the controller started, else the controller's own (128+N: signal N)"
boot=no
example=no
for a in "$@"; do
  case $a in
    --boot) boot=yes ;;
    --example) example=yes ;;
    -h|--help) echo "$usage"; exit 0 ;;
    *) echo "start: unknown option \"$a\"" >&2; echo "$usage" >&2; exit 2 ;;
  esac
done
[ "$boot$example" = yesyes ] && { echo "start: --boot starts no program, --example downloads one: give one of them" >&2; exit 2; }
args=()
[ "$boot" = yes ] && args=(boot)
repo=$PWD
# BUILD names another build folder (the tests use theirs); build/ by default.
build=${BUILD:-build}
case $build in /*) absbuild=$build ;; *) absbuild=$repo/$build ;; esac
echo "== building the controller, its tools and the examples in $build/ (the first build takes 5-15 minutes, later starts seconds)"
# Ctrl-C here ends the build; no controller runs yet, so the last line says so.
trap 'echo "start stopped: Ctrl-C while building, no controller started"; exit 130' INT
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" user-tools
trap - INT

export CONTROLLER_ROOT="${CONTROLLER_ROOT:-$repo/run/root}"
mkdir -p "$CONTROLLER_ROOT"
. tools/common/root.sh
if pid=$(root_controller "$CONTROLLER_ROOT"); then
  echo "A controller already runs on $CONTROLLER_ROOT (pid $pid); stop it first (kill $pid)." >&2
  exit 1
fi
echo "== starting the controller on the simulated board under $CONTROLLER_ROOT"
# The controller and every helper get SIGTERM when this script is gone, however it ended.
ours=()
command -v setpriv >/dev/null 2>&1 && ours=(setpriv --pdeathsig TERM)
log="$CONTROLLER_ROOT/sim/controller.out"
mkdir -p "$CONTROLLER_ROOT/sim"
# The board's watchdog logs each reset it makes: a line after this length is this start's.
wdlog="$CONTROLLER_ROOT/sim/watchdog.log"
wdlog_at=$(stat -c %s "$wdlog" 2>/dev/null) || wdlog_at=0
# Links left by a controller that was killed lead to terminal numbers the system hands
# out again, maybe to another controller's port: this one's are made as it starts.
find "$CONTROLLER_ROOT/sim/serial" -maxdepth 1 -type l -delete 2>/dev/null || true
# The example configures a module in slot 0: the simulated board fits one there.
grep -qs '^io_slot0=' "$CONTROLLER_ROOT/sim/board.conf" || echo 'io_slot0=0xA20F' >> "$CONTROLLER_ROOT/sim/board.conf"
# The web server starts once the SD card is read: the example's root gets a card.
[ "$boot" = yes ] || [ -e "$CONTROLLER_ROOT/sys/block/mmcblk0" ] || "$absbuild/tools/board/board" card insert sd >/dev/null

# As root the controller gets a network namespace of its own, so that it binds its
# real ports (Modbus 502, programming 18501) without touching the host's.
netns=no
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  # CONTROLLER_NETNS=1: the namespace is the controller's own, so it sets its interfaces'
  # addresses as on the board (an eth0 added later gets the configured address).
  CONTROLLER_NETNS=1 "${ours[@]}" unshare -n -- bash -c 'ip link set lo up && exec "$0" "$@"' "$absbuild/controller" "${args[@]}" >"$log" 2>&1 &
  netns=yes
else
  "${ours[@]}" "$build/controller" "${args[@]}" >"$log" 2>&1 &
fi
pid=$!
panel_pid=
mosq_pid=
mail_pid=
stopping=
# Ctrl-C in a terminal reaches the whole process group: the controller powers down by
# itself (it is told again here), the helpers started in the background ignore it and
# are ended by finish.
trap 'stopping=Ctrl-C; kill -TERM "$pid" 2>/dev/null || true' INT
trap 'stopping=SIGTERM; kill -TERM "$pid" 2>/dev/null || true' TERM
# A closed terminal stops it as SIGTERM does.
trap 'stopping=SIGHUP; kill -TERM "$pid" 2>/dev/null || true' HUP
# Whatever ends the script (the controller's end, Ctrl-C, a failed start): the
# controller is waited for (a failed start takes it down first), every helper ends,
# and the last line says why the controller stopped.
finish() {
  local status=$? rc=0 p sent=
  set +e
  [ "$status" -ne 0 ] && [ -z "$stopping" ] && kill -TERM "$pid" 2>/dev/null && sent=yes
  # A trap interrupts the wait, which then returns the trap's signal, while the
  # controller keeps powering down: its own status is asked for once it is gone.
  while kill -0 "$pid" 2>/dev/null; do wait "$pid"; done
  wait "$pid"
  rc=$?
  for p in $panel_pid $mosq_pid $mail_pid; do kill "$p" 2>/dev/null; done
  for p in $panel_pid $mosq_pid $mail_pid; do wait "$p" 2>/dev/null; done
  local last why sig name
  # The last word of this start's lines only: an earlier start's power cut is not this stop's.
  # Only the controller's own lines count: the words at the head of a line, after its
  # time stamp, never words a line quotes.
  last=$(awk '/^\[[^]]*\] controller start, pid / { n = "" } /^\[[^]]*\] (stop: signal|power-fail notice|warm reset|firmware load:)/ { n = $0 } END { print n }' \
    "$CONTROLLER_ROOT/sim/console.log" 2>/dev/null | sed 's/^\[[^]]*\] //')
  # A Ctrl-C or SIGTERM that reached the controller but not the script's traps (started
  # with SIGINT ignored) stops it as a trapped one does, whatever step it cut short.
  if [ -z "$stopping" ] && [ "$rc" -eq 0 ]; then
    case $last in
      "stop: signal 2, powering down") stopping=Ctrl-C ;;
      "stop: signal 15, powering down") [ -n "$sent" ] || stopping=SIGTERM ;;
    esac
  fi
  # The controller leaves its clean-stop mark only when the registers of this end are stored.
  local saved="registers saved" clean="it powered down cleanly"
  if [ ! -e "$CONTROLLER_ROOT/mnt/cfg/saved.dat" ]; then
    saved="registers not stored (see the console): the next start reports them as not saved cleanly"
    clean="it powered down, $saved"
  fi
  # What a start brings back: an erase (the system key's erase and reset, Yes on the crash
  # panel, a firmware load with %SR154 0x800), said whole by the end of the controller's
  # own line (a firmware image's name stands before it), that left neither the program
  # nor the register file.
  local again="bash tools/start.sh starts it as it was" kept=", $saved" erase=no all="the program, the registers and the register backup erased"
  case $last in
    "warm reset: "*", with $all" | "firmware load: "*" staged, $all (%SR154 0x800), rebooting to install it") erase=yes ;;
  esac
  if [ "$erase" = yes ] && [ ! -e "$CONTROLLER_ROOT/mnt/cfg/ladder.pgm" ] &&
    [ ! -e "$CONTROLLER_ROOT/mnt/cfg/autoreg.dta" ]; then
    kept=  # the warm reset's own line says what it erased
    again="bash tools/start.sh starts it without them: no program is stored, so the example goes in, and the registers start cleared"
  fi
  if [ -n "$stopping" ] && [ "$rc" -eq 0 ]; then
    why="$stopping, $clean"
  elif [ "$rc" -eq 0 ] && [ "$last" = "power-fail notice: powering down" ]; then
    why="power cut (power-fail notice, signal 44), $saved"
  elif [ "$rc" -eq 0 ] && [ "${last#warm reset: }" != "$last" ]; then
    why="warm reset (${last#warm reset: })$kept; the simulated board does not start again by itself: ${again% as it was}"
  elif [ "$rc" -eq 0 ] && [ "${last#firmware load: }" != "$last" ]; then
    why="firmware load (${last#firmware load: }); the simulated board has no boot code to install it and does not start again by itself: $again"
  elif [ "$rc" -eq 0 ]; then
    why=${last:-it ended by itself}
  elif [ "$rc" -gt 128 ]; then
    sig=$((rc - 128))
    name=$(kill -l "$sig" 2>/dev/null || echo "signal $sig")
    # A watchdog reset ends the process as SIGKILL does: its log tells the two apart.
    local bite
    bite=$(tail -c +"$((wdlog_at + 1))" "$wdlog" 2>/dev/null | sed -n 's/^watchdog expired after \([0-9]*\) s without a kick.*/\1/p' | tail -n 1)
    case $sig in
      9) if [ -n "$bite" ]; then
           why="the board's watchdog reset it: the main pass gave no sign for $bite s (sim/watchdog.log): no power-down, the next start reports registers not saved cleanly"
         else
           why="killed (SIGKILL): no power-down, the next start reports registers not saved cleanly"
         fi;;
      4|6|7|8|11) why="crash ($name); see $log";;
      *) why="signal $sig ($name)";;
    esac
  else
    why="exit code $rc; see $log"
  fi
  echo "controller stopped: $why"
  # A start that failed says so by its own code, whatever the controller's.
  [ "$status" -ne 0 ] && [ -z "$stopping" ] && exit 1
  exit "$rc"
}
trap finish EXIT
# Whether the controller still runs (one that ended is a zombie until finish waits for it).
controller_runs() {
  local st
  st=$(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "${st:0:1}" != Z ]
}
# Ctrl-C or SIGTERM during the start, or the controller gone (a Ctrl-C the script's trap
# did not see): the rest of the start is not done (finish tells).
stop_if_asked() { [ -z "$stopping" ] && controller_runs || exit 0; }
# The example's MQTT connection goes to a broker on 127.0.0.1:1883 beside the controller.
# Started as root, mosquitto takes its own user, which drops the parent-death signal: a
# shell stays between and passes the SIGTERM on.
passes_term='"$@" & c=$!; trap "kill -TERM $c 2>/dev/null" TERM; while kill -0 $c 2>/dev/null; do wait $c; done'
if command -v mosquitto >/dev/null 2>&1 && [ "$boot" = no ]; then
  if [ "$netns" = yes ]; then
    # The namespace is the controller's once unshare has run: before that, the pid's
    # namespace is still ours, and a broker started there is not the controller's.
    own=$(readlink /proc/self/ns/net)
    while ns_now=$(readlink "/proc/$pid/ns/net" 2>/dev/null) && [ "$ns_now" = "$own" ]; do
      stop_if_asked
      sleep 0.05
    done
    nsenter --net="/proc/$pid/ns/net" "${ours[@]}" bash -c "$passes_term" bash mosquitto -p 1883 >"$CONTROLLER_ROOT/sim/mosquitto.out" 2>&1 &
  else
    "${ours[@]}" bash -c "$passes_term" bash mosquitto -p 1883 >"$CONTROLLER_ROOT/sim/mosquitto.out" 2>&1 &
  fi
  mosq_pid=$!
fi
port="$CONTROLLER_ROOT/sim/serial/ttyGS0"
for _ in $(seq 300); do
  [ -e "$port" ] && break
  # Stopped by a signal (finish says which), or failed at its start.
  controller_runs || grep -qs '\] stop: signal' "$CONTROLLER_ROOT/sim/console.log" ||
    { echo "The controller ended at start:"; cat "$log"; exit 1; }
  stop_if_asked
  sleep 0.1
done
link=("$build/tools/proglink/proglink" --port "$port")
for _ in $(seq 50); do "${link[@]}" id >/dev/null 2>&1 && break; stop_if_asked; sleep 0.2; done
stop_if_asked
program=${EXAMPLE_PROGRAM:-$build/tools/example/program}
example_text="the ladder example (tools/example/example.lad): %R1 counts the scans, %R50 the tank level"
[ -n "${EXAMPLE_PROGRAM:-}" ] && example_text="$EXAMPLE_PROGRAM"
running=$example_text
# The status lines and the panel's register row read the example's registers (%R1 scans,
# %R2 blinks, timers %R10 and %R12): shown only while the stored ladder is the example's,
# as this start downloaded it or compared it with the stored one byte for byte.
example_runs=no
if [ "$boot" = no ]; then
  # What is stored runs again: a program downloaded or changed on line outlives the
  # restart. The controller's empty program (END alone) counts as nothing stored,
  # unless it stands for a damaged ladder: blocks found damaged (%SR218..219, named in
  # damaged.lst) are kept and told, never gone over with the example.
  stored="$CONTROLLER_ROOT/sim/stored-item-0.bin"
  rm -f "$stored"
  stays=
  kept=no
  damage=0
  damaged_note=
  if [ "$example" = no ]; then
    damage=$("${link[@]}" get %SR218 32 2>/dev/null) || damage=0
    if [ "$damage" != 0 ]; then
      record="$CONTROLLER_ROOT/mnt/cfg/damaged.lst"
      # The blocks as the controller keeps them: its record, one name a line (its
      # console wording is for people).
      names=$(paste -sd, "$record" 2>/dev/null | sed 's/,/, /g') || names=
      damaged_note="the stored program has damaged blocks, each its default until its item is downloaded again: ${names:-%SR218 = $damage} ($record)"
    fi
  fi
  if [ "$example" = yes ]; then
    :
  elif ! "${link[@]}" --quiet upload 0 "$stored" >/dev/null; then
    # What cannot be read is not replaced.
    stays="the stored program could not be read, so nothing was downloaded over it (proglink said why above)"
  elif [ -n "$damaged_note" ] && [ "$(stat -c %s "$stored")" -le 2 ]; then
    # A damaged ladder reads back as the empty program: nothing runs, nothing goes over it.
    stays="$damaged_note; it is kept, the example was not downloaded over it"
  elif [ "$(stat -c %s "$stored")" -gt 2 ]; then
    kept=yes
    if [ -d "$program" ] && cmp -s "$stored" "$program/item-0.bin"; then
      running="$example_text (stored by an earlier start)"
      if [ -z "${EXAMPLE_PROGRAM:-}" ]; then example_runs=yes; fi
    else
      running="the stored ladder program (your download or on-line change); bash tools/start.sh --example puts the example back"
    fi
  fi
  # The banner names what runs: a ladder program, or an IEC application by its name
  # (a ladder program's NUL bytes are dropped: a substitution would warn of each).
  if [ "$kept" = yes ] && [ "$(head -c 7 "$stored" | tail -c 3 | tr -d '\0')" = XTI ]; then
    app=$("$build/tools/t5img/t5img" dis "$stored" 2>/dev/null | sed -n '1s/^app //p')
    running="the stored IEC application ${app:-(its name unread)}; bash tools/start.sh --example puts the ladder example back"
  fi
  rm -f "$stored"
  stop_if_asked
  if [ -n "$stays" ]; then
    :
  elif [ "$kept" = yes ]; then
    echo "== running the stored program (bash tools/start.sh --example downloads the example in its place)"
    "${link[@]}" mode run || stays="mode run left it in stop (proglink said why above)"
  else
    echo "== downloading the example program and setting it to run"
    # proglink asks a lapsed step again itself; what still fails leaves the controller in stop.
    if ! "${link[@]}" --quiet download "$program"; then
      stays="the download failed (proglink said why above)"
    else
      if [ -z "${EXAMPLE_PROGRAM:-}" ]; then example_runs=yes; fi
      if ! "${link[@]}" mode run; then
        stays="mode run left it in stop (proglink said why above)"
      fi
    fi
  fi
  stop_if_asked
  if [ -n "$stays" ]; then
    case $stays in
      "the stored program could not"*) echo "== the controller stays up, in the mode it started in: $stays" ;;
      *) echo "== the controller stays up, in stop: $stays" ;;
    esac
    if [ -n "$damaged_note" ]; then
      running="nothing: $stays; restore your program with
             $build/tools/proglink/proglink download PROGRAM && $build/tools/proglink/proglink mode run
             (or bash tools/start.sh --example puts the example in its place)"
    else
      running="nothing: $stays; mend the program, then
             $build/tools/proglink/proglink download PROGRAM && $build/tools/proglink/proglink mode run"
    fi
  elif [ -n "$damaged_note" ]; then
    echo "== $damaged_note"
    running="$running
             $damaged_note; restore them with $build/tools/proglink/proglink download PROGRAM"
  fi
fi

# Which of the example's items the stored program holds, compared byte for byte with the
# example's (item 0 its ladder: the serial Modbus slave; 5 its Ethernet services; 7 its
# screens; 21 its mail; 33 its MQTT client): the banner announces a service of the example
# only while the item that makes it is stored, so after a project of one's own went in
# (download --clear-missing) it announces none of them.
same_items=" "
if [ "$boot" = no ] && [ -z "${stays:-}" ]; then
  exprog="$build/tools/example/program"
  what=()
  for i in 0 5 7 21 33; do [ -f "$exprog/item-$i.bin" ] && what+=("$i:$exprog/item-$i.bin"); done
  if ((${#what[@]})); then
    # Its exit code says whether all are the same: the lines say which.
    verified=$("${link[@]}" verify "${what[@]}" 2>/dev/null) || true
    same_items=" $(sed -n 's/^item \([0-9]*\) (.*): same$/\1/p' <<<"$verified" | tr '\n' ' ')"
  fi
fi
example_has() { [[ $same_items == *" $1 "* ]]; }

# The example mails its tank report to an SMTP server on 127.0.0.1:2525 (aiosmtpd,
# STARTTLS with a certificate made here, AUTH LOGIN plc/plc-secret); mails land in sim/mail.
mail_note="(python3-aiosmtpd not installed: no mail server)"
if [ "$boot" = no ] && /usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null; then
  maildir="$CONTROLLER_ROOT/sim/mail"
  mkdir -p "$maildir"
  [ -s "$maildir/cert.pem" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=127.0.0.1 \
    -keyout "$maildir/key.pem" -out "$maildir/cert.pem" >/dev/null 2>&1
  [ -e "$CONTROLLER_ROOT/sim/cards/sd/REPORT.TXT" ] ||
    printf 'Tank report of the example controller.\r\n' > "$CONTROLLER_ROOT/sim/cards/sd/REPORT.TXT"
  ns=()
  [ "$netns" = yes ] && ns=(nsenter "--net=/proc/$pid/ns/net")
  "${ns[@]}" "${ours[@]}" /usr/bin/python3 tools/example/mail_server.py 2525 "$maildir" "$maildir/cert.pem" "$maildir/key.pem" \
    starttls plc plc-secret >"$maildir/server.log" 2>&1 &
  mail_pid=$!
  mail_note="$maildir/N.eml (server log $maildir/server.log)"
fi

stop_if_asked
panel_url=
panel=("$build/tools/panel/front-panel")
[ -n "${FRONT_PANEL:-}" ] && panel=("$FRONT_PANEL")
if [ -x "${panel[0]}" ]; then
  panel_out="$CONTROLLER_ROOT/sim/front-panel.out"
  panel_regs=()
  [ "$example_runs" = yes ] && panel_regs=(--reg %R1 --reg %R2)
  "${ours[@]}" "${panel[@]}" "$CONTROLLER_ROOT" --http-port "${PANEL_PORT:-18080}" "${panel_regs[@]}" >"$panel_out" 2>&1 &
  panel_pid=$!
  # The panel's output file is made by its own start, which may come after this read: a
  # file not there yet is read as empty. It prints its address once it serves, or ends.
  for _ in $(seq 600); do
    panel_url=$(sed -n 's/^front panel: //p' "$panel_out" 2>/dev/null) || panel_url=
    [ -n "$panel_url" ] && break
    kill -0 "$panel_pid" 2>/dev/null || { cat "$panel_out" >&2 2>/dev/null || true; panel_pid=; break; }
    stop_if_asked
    sleep 0.1
  done
fi

stop_if_asked
if [ "$netns" = yes ]; then
  inside="tools/inside "
  reach="in its own network namespace: run network clients with tools/inside COMMAND (from $repo)"
else
  inside=""
  reach="on this machine's network (ports 502, 18501, ... must be free)"
fi
b=$build/tools
# The tools find the controller under ./run/root, else under $CONTROLLER_ROOT: a root of
# another place needs that variable in the user's shell.
rootnote=
[ "$CONTROLLER_ROOT" = "$repo/run/root" ] || rootnote="
             export CONTROLLER_ROOT=$CONTROLLER_ROOT   # first, in each shell: the tools below find the controller there"
if [ -n "$mosq_pid" ]; then
  mqtt_note="a mosquitto on 127.0.0.1:1883 beside the controller (tools/example/mqtt.txt, docs/mqtt.md)"
else
  mqtt_note="(mosquitto not installed: apt-get install mosquitto mosquitto-clients)"
fi
# Forces outlive a restart: standing ones are said with how to list and release them.
forces_note=
if [ "$boot" = no ]; then
  if forced=$("${link[@]}" --quiet force list 2>/dev/null); then
    n=$(printf '%s' "$forced" | grep -c . || true)
    if [ "$n" -gt 0 ]; then
      state="forced (%S12 = 1): the scan holds them"
      [ "$("${link[@]}" get %S12 2>/dev/null)" = 0 ] && state="in the force table, suspended (%S12 = 0)"
      values="values are"
      [ "$n" -eq 1 ] && values="value is"
      forces_note="
 forces      $n $values $state
             $b/proglink/proglink force list            # lists them
             $b/proglink/proglink force release all     # releases them (docs/proglink.md, Forcing)"
    fi
  else
    forces_note="
 forces      the force table could not be read: $b/proglink/proglink force list says why"
  fi
fi
# The lines of the example's services, each with the item that makes it.
ports="TCP: programming link 18501, web server 80 (443 with a server.pem on the card); the Ethernet services are those of the stored I/O configuration (item 5: docs/modbus.md, docs/ethernetip.md, docs/srtp.md, docs/egd.md)"
example_has 5 && ports="TCP: Modbus 502, programming link 18501, web server 80 (443 with a server.pem on the card), EtherNet/IP 44818 (UDP 2222), SRTP 18245; UDP: EGD 18246 (%R1..%R8 to 224.0.7.5 every 20 ms once eth0 has a link, docs/egd.md)"
ports="$ports; USB programming port $port"
services=
example_has 0 && services="$services
             serial port 1: Modbus RTU slave 1, 19200 8N1, host end $CONTROLLER_ROOT/sim/serial/ttySP3"
example_has 33 && services="$services
             MQTT client to 127.0.0.1:1883"
screens_line=
example_has 7 && screens_line="
 screens     tools/example/screens.scr: board tap 160 400 (screen pixels) opens page 2; %R100 = 1 German texts"
steps_network=
example_has 5 && steps_network="
   ${inside}mbpoll -m tcp -a 1 -t 4 -r 3001 -c 1 -1 127.0.0.1     # %R1 over Modbus TCP"
example_has 0 && steps_network="$steps_network
   mbpoll -m rtu -a 1 -b 19200 -P none -t 4 -r 3000 -c 1 -0 -1 $CONTROLLER_ROOT/sim/serial/ttySP3   # %R1 over Modbus RTU, serial port 1"
steps_network="$steps_network
   ${inside}curl -X POST 'http://127.0.0.1/Tovia/?info'           # the web server (docs/web.md)"
example_has 5 && steps_network="$steps_network
   ${inside}node tools/eip/identity.js 127.0.0.1                  # EtherNet/IP Identity object (docs/ethernetip.md)
   ${inside}python3 tools/srtp/srtp.py 127.0.0.1 read %R1 2        # %R1..%R2 over SRTP (docs/srtp.md)"
if example_has 33; then
  mqtt_lines="
 mqtt        $mqtt_note
   ${inside}mosquitto_sub -h 127.0.0.1 -t controller/scans -v         # %R1, once a second
   ${inside}mosquitto_pub -h 127.0.0.1 -t controller/r5/set -m 42     # %R5 := 42"
elif [ -n "$mosq_pid" ]; then
  mqtt_lines="
 mqtt        a mosquitto on 127.0.0.1:1883 beside the controller, for an MQTT configuration of your own (docs/mqtt.md)"
else
  mqtt_lines="
 mqtt        $mqtt_note"
fi
steps_screens=
example_has 7 && steps_screens="
   $b/board/board tap 160 400       # page 2"
# %I1 comes from the module its I/O configuration (item 5) sets up in slot 0.
example_has 5 && steps_screens="$steps_screens
   $b/board/board io 0 pin 1 on     # %I1 (docs/io.md)"
example_has 7 && steps_screens="$steps_screens
   $b/proglink/proglink set %R100 1"
mail_lines=
example_has 21 && mail_lines="
 e-mail      $b/proglink/proglink set %M100 1     # mails the tank report over STARTTLS
             to 127.0.0.1:2525; %R920 = 0 once sent (docs/email.md); it lands in $mail_note"
# Chromium refuses to run as root without its sandbox switched off.
chromium_root=
[ "$(id -u)" -eq 0 ] && chromium_root="--no-sandbox "
if [ "$boot" = yes ]; then
  cat <<BANNER

==================================================================== controller ready (boot mode)
 root        $CONTROLLER_ROOT   (pid $pid, output in sim/controller.out)
 live view   ${panel_url:-(front-panel not built: apt-get install libcpp-httplib-dev)}
 screen      the boot installer: it waits for a card
 next steps  (README, "The boot installer"; from $repo)$rootnote
   put merlkern.sb merlinit.ufs merlfirm.ufs merlcfg.ufs corvoe (MACIDS.TXT, brisaef.hex, update.init) in
       $CONTROLLER_ROOT/sim/cards/sd/
   $b/board/board card insert sd
   $b/board/board touch 240 400     # "Install Bootloader"
   $b/board/board touch 260 335     # "Yes"
   cat $CONTROLLER_ROOT/sim/commands.log $CONTROLLER_ROOT/sim/cards/sd/log.txt
 stop        Ctrl-C
=====================================================================================
BANNER
else
cat <<BANNER

==================================================================== controller ready
 root        $CONTROLLER_ROOT   (pid $pid, output in sim/controller.out)$rootnote
 network     $reach
 ports       $ports$services
 live view   ${panel_url:-(front-panel not built: apt-get install libcpp-httplib-dev)}
 running     $running$forces_note$screens_line
 fieldbus    CAN port 2 as CANopen master of two emulated slaves (docs/fieldbus.md):
   $b/fieldbus-peer/fieldbus-peer canopen $CONTROLLER_ROOT/sim/canbus/can1 5 6 --heartbeat 100 &
   d=\$(mktemp -d) && $b/port2cfg/port2cfg tools/example/canopen/master.txt \$d/canopen && $b/proglink/proglink download \$d/canopen && $b/proglink/proglink mode run
 next steps  (from $repo)
   $b/proglink/proglink get %R1$steps_network
   ${inside}python3 tools/web/tovia_client.py watch @R_1_0_INT16 5 # %R1 as the web server pushes it$mqtt_lines
 web page    ${inside}chromium ${chromium_root}--disable-web-security --user-data-dir=\$(mktemp -d) file://$repo/tools/web/panel.html
   $b/proglink/proglink download tools/example/my.lad && $b/proglink/proglink mode run   # your own program (docs/ladder.md)
   ${inside}ieclink state          # an IEC application, once ieclink switch handed it the link (docs/iec.md)
   $b/screenshot/board-screenshot $CONTROLLER_ROOT screen.png
   $b/board/board key tap f1$steps_screens$mail_lines
 language    docs/ladder.md, docs/io.md, docs/modbus.md, docs/ethernetip.md, docs/srtp.md, docs/egd.md
 network     tools/example/network.txt (enetcfg, docs/enetcfg.md): the port's services and records
 stop        Ctrl-C (the controller powers down cleanly)
=====================================================================================
BANNER
if [ "$example_runs" = yes ]; then
  for _ in 1 2 3 4; do
    stop_if_asked
    echo " scans %R1 = $("${link[@]}" get %R1)  blinks %R2 = $("${link[@]}" get %R2)" \
         " timers %R10 = $("${link[@]}" get %R10) %R12 = $("${link[@]}" get %R12)"
    sleep 0.5
  done
else
  # Another program's registers mean what it makes them mean: its mode is said, and how to read them.
  stop_if_asked
  mode=$("${link[@]}" getmode 2>/dev/null) || mode="unread"
  echo " status      mode $mode; the stored program is not the example: $b/proglink/proglink get REG reads its registers"
fi
fi

# Until the controller ends: finish waits for it.
