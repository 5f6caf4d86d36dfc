#!/usr/bin/env bash
# Installs what is missing, builds everything twice (plain, and with AddressSanitizer
# and UndefinedBehaviorSanitizer) and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs=$(nproc)
for cfg in build:OFF build-asan:ON; do
  dir=${cfg%%:*} san=${cfg##*:}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCONTROLLER_SANITIZE="$san" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
done
