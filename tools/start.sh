#!/usr/bin/env bash
# Installs what is missing, builds, and starts the controller on the simulated board.
# The board's root is ./run/root (CONTROLLER_ROOT); stop the controller with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build controller
export CONTROLLER_ROOT="${CONTROLLER_ROOT:-$PWD/run/root}"
mkdir -p "$CONTROLLER_ROOT"
echo "Simulated board root: $CONTROLLER_ROOT"
exec build/controller "$@"
