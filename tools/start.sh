#!/usr/bin/env bash
# Installs what is missing, builds the controller and every tool, starts the
# controller on the simulated board (root ./run/root, or $CONTROLLER_ROOT),
# downloads the example user program, runs it, serves the front panel on
# localhost and prints a banner with the next steps. Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
exec bash tools/example/run.sh "$@"
