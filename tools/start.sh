#!/usr/bin/env bash
# Installs what is missing, builds, starts the controller on the simulated board
# (root ./run/root, or $CONTROLLER_ROOT), downloads the example user program and
# runs it. Stop the controller with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
exec bash tools/example/run.sh "$@"
