#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need (only the missing ones).
# clang, lld and libclang-rt-dev (libFuzzer and the sanitizer runtimes) build the fuzz targets.
# --board-cross (tools/test.sh): also the board build's cross compiler; starting the
# controller never adds a foreign architecture to the machine.
set -euo pipefail
cross=0
case "${1:-}" in
  --board-cross) cross=1 ;;
  "") ;;
  *) echo "usage: bash tools/deps.sh [--board-cross]" >&2; exit 2 ;;
esac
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
if ((${#missing[@]})); then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  need=()
  for p in "${missing[@]}"; do [[ " ${optional[*]} " == *" $p "* ]] || need+=("$p"); done
  if ((${#need[@]})); then DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"; fi
  for p in "${optional[@]}"; do
    if [[ " ${missing[*]} " == *" $p "* ]]; then
      DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$p" ||
        echo "deps.sh: $p could not be installed; the tests that need it are skipped" >&2
    fi
  done
fi
# The board build's cross compiler and the board's libraries (multiarch armhf), for
# tools/test.sh's board build; without them it compiles the board build natively only.
if ((cross)) && { ! command -v arm-linux-gnueabihf-g++ >/dev/null || ! dpkg-query -W -f='${Status}' libtommath-dev:armhf 2>/dev/null | grep -q 'install ok installed'; }; then
  SUDO=; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  { dpkg --print-foreign-architectures | grep -qx armhf || { $SUDO dpkg --add-architecture armhf && $SUDO apt-get update -qq; }; } &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq g++-arm-linux-gnueabihf libtommath-dev:armhf ||
    echo "deps.sh: the cross compiler (g++-arm-linux-gnueabihf, libtommath-dev:armhf) could not be installed; the board build compiles natively only" >&2
fi
# The EtherNet/IP scanner the tests and the banner's line use (tools/eip/package-lock.json).
here=$(cd "$(dirname "$0")" && pwd)
if command -v npm >/dev/null && [ ! -d "$here/eip/node_modules/st-ethernet-ip" ]; then
  (cd "$here/eip" && npm ci --no-audit --no-fund --silent) ||
    echo "deps.sh: st-ethernet-ip could not be installed; the tests that need it are skipped" >&2
fi
