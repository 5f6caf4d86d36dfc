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
# A failed install is a failed start (1), whatever apt's own code: tools/deps.sh says why.
if ! bash tools/deps.sh; then
  echo "start failed: what is missing could not be installed (tools/deps.sh said why above); no controller started"
  exit 1
fi
trap - INT
exec bash tools/example/run.sh "$@"
