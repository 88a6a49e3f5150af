#!/usr/bin/env bash
# Sets up everything (see bootstrap.sh) and the scale-out engine
# (dask.distributed, the dependency group "scale"), then runs
# examples/many_frames.py: many frames searched for neighbour pairs and
# reduced on worker processes, against the same frames searched in one
# process. Extra arguments go to the example (--frames, --points,
# --workers). Its last line reads
# "frames: N, workers: W, same as serial: True, speed-up: X".
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups scale
cd "$ROOT"
"$PY" examples/many_frames.py "$@"
