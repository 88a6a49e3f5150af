#!/usr/bin/env bash
# Sets up everything (see bootstrap.sh), then runs the whole benchmark suite
# and writes benchmarks/results/. Pass --quick to skip the 10^6-point clouds.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
install_groups test bench
# The structure files of the test-data package, without the library they test.
if ! "$PY" -c 'import importlib.util, sys; sys.exit(importlib.util.find_spec("MDAnalysisTests") is None)'; then
    echo "==> installing mdanalysistests' structure files into .venv (about 50 MB, without its dependencies)"
    mapfile -t data < <(pinned bench-data)
    "$PY" -m pip install --quiet --no-deps "${data[@]}"
fi
cd "$ROOT"
"$PY" benchmarks/run_all.py "$@"
