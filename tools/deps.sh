#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need (only the missing ones).
# clang, lld and libclang-rt-dev (libFuzzer and the sanitizer runtimes) build the fuzz targets.
# --board-cross (tools/test.sh): also the board build's cross compiler; starting the
# controller never adds a foreign architecture to the machine.
# Another package manager holding the package lock (an unattended upgrade, an apt in another
# terminal) is waited for, with a line that says so, up to APT_LOCK_WAIT seconds (600).
# Exit codes: 0 done, 1 apt failed (its lines above say why), 2 usage (or APT_LOCK_WAIT
# not whole seconds), 3 the package lock was still held after the wait.
set -euo pipefail
cross=0
case "${1:-}" in
  --board-cross) cross=1 ;;
  "") ;;
  *) echo "usage: bash tools/deps.sh [--board-cross]" >&2; exit 2 ;;
esac
lock_wait=${APT_LOCK_WAIT:-600}
# Checked before apt is asked: anything but whole seconds would make the wait endless.
if ! [[ $lock_wait =~ ^[0-9]{1,6}$ ]]; then
  echo "deps.sh: APT_LOCK_WAIT is \"$lock_wait\": give the wait for another package manager's lock in whole seconds (0 to 999999)" >&2
  exit 2
fi
lock_wait=$((10#$lock_wait))
# apt-get as root. apt refuses at once (its code 100) while another holds its lock: that is
# tried again every 5 s, said once, until the wait is over.
apt_get() {
  local out rc start=$SECONDS told= holder
  out=$(mktemp)
  while :; do
    rc=0
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get "$@" >"$out" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ] && grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg frontend lock' "$out"; then
      holder=$(grep -oE 'held by process [0-9]+ \([^)]*\)' "$out" | head -n 1) || holder=
      holder=${holder:+ ($holder)}
      if ((SECONDS - start >= lock_wait)); then
        rm -f "$out"
        echo "deps.sh: another package manager still holds the package lock$holder after $lock_wait s: let it end (or end it), then run this again (APT_LOCK_WAIT sets the wait)" >&2
        exit 3
      fi
      [ -n "$told" ] || echo "deps.sh: another package manager holds the package lock$holder: waiting for it to end (up to $lock_wait s; APT_LOCK_WAIT sets the wait)" >&2
      told=yes
      sleep 5
      continue
    fi
    cat "$out"
    rm -f "$out"
    return "$rc"
  done
}
# apt's failure in words, with this script's own code.
apt_failed() { echo "deps.sh: apt-get $1 failed (its lines above say why)" >&2; exit 1; }
pkgs=(cmake ninja-build g++ clang lld libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config libpng-dev socat
      xfonts-base xfonts-terminus libfreetype-dev tshark mbpoll python3-pymodbus libmodbus-dev liburing-dev
      libcpp-httplib-dev python3-ephem imagemagick
      libjpeg62-turbo-dev libjpeg-turbo-progs libasound2-dev lame mpg123 libmpg123-dev libavcodec-dev sox zlib1g-dev
      libssl-dev libtommath-dev curl openssl python3-requests wrk lua5.4 liblua5.4-dev libxml2-utils
      mosquitto mosquitto-clients libmosquitto-dev dnsmasq-base python3-aiosmtpd dnsmasq python3-scapy ccache)
# Headless Chromium drives the front panel's test; without it that test is skipped.
# Node's npm brings the EtherNet/IP scanner (st-ethernet-ip) of tools/eip; without it
# the tests that need the scanner are skipped.
optional=(chromium nodejs npm)
missing=()
for p in "${pkgs[@]}" "${optional[@]}"; do
  # Node's own packages bring npm with nodejs, without Debian's npm package.
  [ "$p" = npm ] && command -v npm >/dev/null && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
if ((${#missing[@]})); then
  echo "deps.sh: installing what is missing: ${missing[*]}"
  apt_get update -qq || apt_failed update
  need=()
  for p in "${missing[@]}"; do [[ " ${optional[*]} " == *" $p "* ]] || need+=("$p"); done
  if ((${#need[@]})); then apt_get install -y -qq "${need[@]}" || apt_failed install; fi
  for p in "${optional[@]}"; do
    if [[ " ${missing[*]} " == *" $p "* ]]; then
      apt_get install -y -qq "$p" ||
        echo "deps.sh: $p could not be installed; the tests that need it are skipped" >&2
    fi
  done
fi
# The board build's cross compiler and the board's libraries (multiarch armhf), for
# tools/test.sh's board build; without them it compiles the board build natively only.
if ((cross)) && { ! command -v arm-linux-gnueabihf-g++ >/dev/null || ! dpkg-query -W -f='${Status}' libtommath-dev:armhf 2>/dev/null | grep -q 'install ok installed'; }; then
  { dpkg --print-foreign-architectures | grep -qx armhf || { $SUDO dpkg --add-architecture armhf && apt_get update -qq; }; } &&
    apt_get install -y -qq g++-arm-linux-gnueabihf libtommath-dev:armhf ||
    echo "deps.sh: the cross compiler (g++-arm-linux-gnueabihf, libtommath-dev:armhf) could not be installed; the board build compiles natively only" >&2
fi
# The EtherNet/IP scanner the tests and the banner's line use (tools/eip/package-lock.json).
here=$(cd "$(dirname "$0")" && pwd)
if command -v npm >/dev/null && [ ! -d "$here/eip/node_modules/st-ethernet-ip" ]; then
  (cd "$here/eip" && npm ci --no-audit --no-fund --silent) ||
    echo "deps.sh: st-ethernet-ip could not be installed; the tests that need it are skipped" >&2
fi
