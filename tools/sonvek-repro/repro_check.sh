#!/bin/sh
# Builds libsonvek twice from the same tree, in two different build folders
# (Release, the project's flags), and checks that the two libraries are the
# same bytes.  Needs: cmake, ninja, a C++ compiler.
#   tools/sonvek-repro/repro_check.sh [build type, default Release]
set -eu
type=${1:-Release}
repo=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for n in one two; do
    cmake -S "$repo/audiodec/standalone" -B "$tmp/$n" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DSONVEK_TESTS=OFF >/dev/null
    ninja -C "$tmp/$n" -j4 sonvek >/dev/null
done
a=$tmp/one/audiodec/libsonvek.so
b=$tmp/two/audiodec/libsonvek.so
if cmp -s "$a" "$b"; then
    echo "ok   libsonvek.so identical in two builds ($(wc -c < "$a") bytes, sha256 $(sha256sum "$a" | cut -c1-16))"
else
    echo "FAIL libsonvek.so differs between two builds of the same tree"
    cmp "$a" "$b" | head -3
    exit 1
fi
