#!/bin/sh
# Cross-builds libsonvek and sonvek-decode for ARMv5 (Debian's arm-linux-gnueabi
# tool chain), checks that the library needs nothing but the C library, and
# runs every conformance stream under qemu-arm: the ARM output must be
# bit-identical to the host build's (which the conformance test measures
# against the references).
# Needs: gcc-arm-linux-gnueabi g++-arm-linux-gnueabi qemu-user (and cmake, ninja).
set -eu
repo=$(cd "$(dirname "$0")/../.." && pwd)
host=${HOST_BUILD:-$repo/build-sonvek}
arm=${ARM_BUILD:-$repo/build-sonvek-armv5}
data=${SONVEK_TESTDATA:-$repo/../shared/testdata/mpeg-audio}
sysroot=/usr/arm-linux-gnueabi

cmake -S "$repo/audiodec/standalone" -B "$host" -G Ninja -DSONVEK_TESTS=OFF >/dev/null
ninja -C "$host" -j3 sonvek_tablegen sonvek-decode >/dev/null
cmake -S "$repo/audiodec/standalone" -B "$arm" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=arm \
    -DCMAKE_C_COMPILER=arm-linux-gnueabi-gcc -DCMAKE_CXX_COMPILER=arm-linux-gnueabi-g++ \
    -DCMAKE_C_FLAGS="-march=armv5te -marm" -DCMAKE_CXX_FLAGS="-march=armv5te -marm" \
    -DCMAKE_BUILD_TYPE=Release -DSONVEK_TESTS=OFF \
    -DSONVEK_TABLEGEN="$host/audiodec/sonvek_tablegen" >/dev/null
ninja -C "$arm" -j3 sonvek sonvek-decode >/dev/null

lib=$arm/audiodec/libsonvek.so
echo "== $(arm-linux-gnueabi-readelf -h "$lib" | sed -n 's/ *Machine: *//p'), flags $(arm-linux-gnueabi-readelf -h "$lib" | sed -n 's/ *Flags: *//p')"
needed=$(arm-linux-gnueabi-readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "== NEEDED: $needed"
case "$needed" in
    "libc.so.6 ") ;;
    *) echo "FAIL: libsonvek must need libc only"; exit 1 ;;
esac
echo "== exports: $(arm-linux-gnueabi-nm -D --defined-only "$lib" | awk '{print $3}' | tr '\n' ' ')"

if [ ! -d "$data" ]; then
    echo "conformance streams not found in $data: skipped"
    exit 0
fi
fail=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for bit in "$data"/*.bit; do
    name=$(basename "$bit" .bit)
    "$host/tools/sonvek-decode/sonvek-decode" "$bit" "$tmp/host.pcm"
    qemu-arm -L "$sysroot" -E LD_LIBRARY_PATH="$arm/audiodec" "$arm/tools/sonvek-decode/sonvek-decode" "$bit" "$tmp/arm.pcm"
    if cmp -s "$tmp/host.pcm" "$tmp/arm.pcm"; then
        echo "ok   $name ($(wc -c < "$tmp/arm.pcm") bytes)"
    else
        echo "FAIL $name: ARM output differs from the host's"
        fail=1
    fi
done
exit $fail
