#!/usr/bin/env bash
# Installs what is missing, builds the controller and every tool, starts the
# controller on the simulated board (root ./run/root, or $CONTROLLER_ROOT),
# runs the stored program (the example at the first start or with --example), serves the front panel on
# localhost and prints a banner with the next steps. Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
# The usage and exit codes are run.sh's; asking for them installs nothing.
case " $* " in *" --help "* | *" -h "*) exec bash tools/example/run.sh --help ;; esac
# Ctrl-C while installing: nothing started yet, and the last line says so.
trap 'echo "start stopped: Ctrl-C while installing what is missing, no controller started"; exit 130' INT
bash tools/deps.sh
trap - INT
exec bash tools/example/run.sh "$@"
